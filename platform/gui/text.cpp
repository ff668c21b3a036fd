#include "platform/gui/text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <list>
#include <unordered_map>

#include "platform/gui/internal.h"

namespace ql::gui {
namespace {

struct Key {
  std::string text;
  float size;
  TextStyle style;
  bool operator==(const Key& o) const { return size == o.size && style == o.style && text == o.text; }
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h = std::hash<std::string>()(k.text);
    h ^= std::hash<float>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= (k.style.bold ? 1 : 0) | (k.style.italic ? 2 : 0) | (k.style.monospace ? 4 : 0);
    return h;
  }
};

// Bounded caches: cleared whole when full (cheap, and the working set of a window is small).
constexpr size_t kMaxMeasures = 16384;
constexpr size_t kMaxLayouts = 4096;

struct State {
  std::atomic<uint64_t> generation{0};  // read without the lock by measured texts
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;
  std::string overrideFamily;
  std::unordered_map<Key, Size, KeyHash> measures;
  std::unordered_map<Key, PangoLayout*, KeyHash> layouts;
  std::unordered_map<int, float> ascents;

  State() {
#ifdef _WIN32
    // Pango's own Windows back end ignores fontconfig, and so the font override: use fontconfig there too.
    _putenv_s("PANGOCAIRO_BACKEND", "fc");
#endif
    fontMap = pango_cairo_font_map_new();
    context = pango_font_map_create_context(fontMap);
    cairo_font_options_t* opts = cairo_font_options_create();
    // Unhinted outlines with fractional advances: the measured width is the painted width at any scale.
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, opts);
    cairo_font_options_destroy(opts);
    pango_context_set_round_glyph_positions(context, FALSE);
  }

  void clear() {
    generation++;
    measures.clear();
    for (auto& [k, l] : layouts) g_object_unref(l);
    layouts.clear();
    ascents.clear();
  }
};

State& state() {
  static State* s = new State();  // lives for the process: painting may run during exit
  return *s;
}

std::string familiesLocked(TextStyle style) {
  const std::string& ov = state().overrideFamily;
  std::string f;
  if (style.monospace) {
    f = "DejaVu Sans Mono,";
    if (!ov.empty()) f += ov + ",";
    f += "WenQuanYi Micro Hei Mono,Noto Sans Mono CJK SC,monospace";
  } else {
    if (!ov.empty()) f = ov + ",";
    f += "DejaVu Sans,WenQuanYi Micro Hei,Noto Sans CJK SC,sans-serif";
  }
  return f;
}

// Chinese fonts draw "…" centred on the line ("⋯"), as Chinese typesetting wants, and the override
// font comes first: the mark is drawn from a Latin font, whose dots sit on the baseline (Segoe UI
// and Consolas where the program runs on Windows).
std::string latinFamilies(TextStyle style) {
  return style.monospace ? "DejaVu Sans Mono,Consolas,Courier New,monospace"
                         : "DejaVu Sans,Segoe UI,Arial,sans-serif";
}

constexpr std::string_view kEllipsis = "…";

// Every "…" of the text in the Latin families; null when there is none.
PangoAttrList* ellipsisAttributes(std::string_view text, TextStyle style) {
  PangoAttrList* list = nullptr;
  for (size_t at = text.find(kEllipsis); at != std::string_view::npos;
       at = text.find(kEllipsis, at + kEllipsis.size())) {
    if (!list) list = pango_attr_list_new();
    PangoAttribute* a = pango_attr_family_new(latinFamilies(style).c_str());
    a->start_index = static_cast<guint>(at);
    a->end_index = static_cast<guint>(at + kEllipsis.size());
    pango_attr_list_insert(list, a);
  }
  return list;
}

PangoFontDescription* describe(float size, TextStyle style) {
  PangoFontDescription* d = pango_font_description_new();
  std::string fam = familiesLocked(style);
  pango_font_description_set_family(d, fam.c_str());
  pango_font_description_set_absolute_size(d, std::max(0.0, static_cast<double>(size)) * PANGO_SCALE);
  pango_font_description_set_weight(d, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

PangoLayout* newLayout(std::string_view text, float size, TextStyle style) {
  PangoLayout* l = pango_layout_new(state().context);
  PangoFontDescription* d = describe(size, style);
  pango_layout_set_font_description(l, d);
  pango_font_description_free(d);
  // One line: line feeds never start a new line, so measuring and painting agree.
  pango_layout_set_single_paragraph_mode(l, TRUE);
  pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
  if (PangoAttrList* attrs = ellipsisAttributes(text, style)) {
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
  }
  return l;
}

}  // namespace

namespace internal {

std::recursive_mutex& PangoMutex() {
  static std::recursive_mutex* mu = new std::recursive_mutex();
  return *mu;
}

PangoLayout* LayoutFor(std::string_view text, float size, TextStyle style) {
  State& s = state();
  Key k{std::string(text), size, style};
  auto it = s.layouts.find(k);
  if (it != s.layouts.end()) return it->second;
  if (s.layouts.size() >= kMaxLayouts) {
    for (auto& [key, l] : s.layouts) g_object_unref(l);
    s.layouts.clear();
  }
  PangoLayout* l = newLayout(text, size, style);
  s.layouts.emplace(std::move(k), l);
  return l;
}

uint64_t FontGeneration() { return state().generation.load(std::memory_order_acquire); }

}  // namespace internal

Size MeasureText(std::string_view text, float size, TextStyle style) {
  std::lock_guard lock(internal::PangoMutex());
  State& s = state();
  Key k{std::string(text), size, style};
  auto it = s.measures.find(k);
  if (it != s.measures.end()) return it->second;
  PangoLayout* l = internal::LayoutFor(text, size, style);
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  Size out{static_cast<float>(logical.width) / PANGO_SCALE, static_cast<float>(logical.height) / PANGO_SCALE};
  if (s.measures.size() >= kMaxMeasures) s.measures.clear();
  s.measures.emplace(std::move(k), out);
  return out;
}

float TextAscent(float size, TextStyle style) {
  std::lock_guard lock(internal::PangoMutex());
  PangoLayout* l = internal::LayoutFor("Ag", size, style);
  return static_cast<float>(pango_layout_get_baseline(l)) / PANGO_SCALE;
}

std::string FontFamilies(TextStyle style) {
  std::lock_guard lock(internal::PangoMutex());
  return familiesLocked(style);
}

std::string FontOverrideFamily() {
  std::lock_guard lock(internal::PangoMutex());
  return state().overrideFamily;
}

FontSearch SearchFonts() {
  std::lock_guard lock(internal::PangoMutex());
  FontSearch out;
  FcConfig* config = FcConfigGetCurrent();  // loads the configuration and its fonts on first use
  if (!config) return out;
  for (FcSetName set : {FcSetSystem, FcSetApplication}) {
    if (FcFontSet* fonts = FcConfigGetFonts(config, set)) out.fonts += fonts->nfont;
  }
  if (FcStrList* dirs = FcConfigGetFontDirs(config)) {
    while (FcChar8* d = FcStrListNext(dirs)) out.folders.emplace_back(reinterpret_cast<const char*>(d));
    FcStrListDone(dirs);
  }
  return out;
}

Status SetFontOverride(const std::string& path) {
  std::lock_guard lock(internal::PangoMutex());
  State& s = state();
  if (path.empty()) {
    s.overrideFamily.clear();
    s.clear();
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return Fail(Errorf("font override {}: not a readable font file", path));
  }
  int count = 0;
  FcPattern* pat = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &count);
  if (!pat) return Fail(Errorf("font override {}: not a font fontconfig can read", path));
  FcChar8* family = nullptr;
  std::string fam;
  if (FcPatternGetString(pat, FC_FAMILY, 0, &family) == FcResultMatch && family) {
    fam = reinterpret_cast<const char*>(family);
  }
  FcPatternDestroy(pat);
  if (fam.empty()) return Fail(Errorf("font override {}: the font has no family name", path));
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()))) {
    return Fail(Errorf("font override {}: fontconfig refused the file", path));
  }
  if (PANGO_IS_FC_FONT_MAP(s.fontMap)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(s.fontMap));
  pango_context_changed(s.context);
  s.overrideFamily = fam;
  s.clear();
  return {};
}

}  // namespace ql::gui

// Under LeakSanitizer: fontconfig, Pango and Mesa keep caches for the life of the process that it
// reports as leaks although nothing is lost, and none of them is ours. Defined here because every
// program that draws or measures text links this file; weak, so a program's own list takes its place.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libexpat.so\n"
         "leak:libLLVM\n"
         "leak:libGLX_mesa.so\n"
         "leak:swrast_dri.so\n"
         "leak:libgallium\n";
}
#endif
