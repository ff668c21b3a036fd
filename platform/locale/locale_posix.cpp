#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>

#include "platform/locale/locale.h"

namespace ql::locale {

std::string UserLocaleName() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  return LocaleFromValues(env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

bool SetEnv(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

std::vector<std::string> ChineseFontCandidates() {
  // The fonts fontconfig knows that cover Simplified Chinese, in its order of preference for a
  // Chinese sans-serif text: the system's own configuration decides, not a list of ours.
  // A configuration of our own, released afterwards: the process-wide one that FcInit makes keeps
  // memory nobody can free (and is the GUI toolkit's business).
  std::vector<std::string> out;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return out;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  if (!pattern) {
    FcConfigDestroy(config);
    return out;
  }
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (!fonts) {
    FcConfigDestroy(config);
    return out;
  }
  for (int i = 0; i < fonts->nfont; i++) {
    FcLangSet* langs = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetLangSet(fonts->fonts[i], FC_LANG, 0, &langs) != FcResultMatch) continue;
    if (FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-cn")) == FcLangDifferentLang) continue;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
    std::string path(reinterpret_cast<const char*>(file));
    // One file holds several faces (a .ttc): list it once.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  FcFontSetDestroy(fonts);
  FcConfigDestroy(config);
  return out;
}

}  // namespace ql::locale
