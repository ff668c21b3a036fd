/*
 * Answers the toolkit's lookups of colours and sizes by name and maps a tone to its three colours.
 * GetColor and GetSize scan a small constant table first and pass a name they do not find to the
 * toolkit's default theme, while icons and fonts go there directly. That default theme is one
 * shared object, built at the first lookup that needs it.
 */
#include "src/ui/theme.h"

#include <utility>

namespace ui {
namespace {

namespace g = ql::gui;

// The local static is initialised once, even with concurrent first calls, and its ThemePtr keeps
// the theme alive behind the returned reference.
const g::Theme& fallback() {
  static const g::ThemePtr theme = g::DefaultTheme();
  return *theme;
}

struct NamedColor {
  std::string_view name;
  Color color;
};

constexpr NamedColor kColors[] = {
    {"background", ColorAppBg},
    {"button", ColorSurface},
    {"error", ColorDanger},
    {"focus", {76, 124, 255, 127}},
    {"foreground", ColorInk},
    {"hyperlink", ColorBrand},
    {"inputBackground", ColorSurface},
    {"inputBorder", ColorBorderStrong},
    {"menuBackground", ColorSurface},
    {"overlayBackground", ColorSurface},
    {"placeholder", ColorInkFaint},
    {"primary", ColorBrand},
    {"scrollBar", {100, 116, 139, 110}},
    {"selection", {76, 124, 255, 64}},
    {"separator", ColorDivider},
    {"success", ColorSuccess},
};

struct NamedSize {
  std::string_view name;
  float size;
};

constexpr NamedSize kSizes[] = {
    {"text", 14},
    {"padding", 4},
    {"inputRadius", 8},
    {"innerPadding", 10},
};

}  // namespace

TonePalette palette(Tone t) {
  switch (t) {
    case ToneInfo:
      return {ColorBrandHover, ColorBrandSoft, ColorBrand};
    case ToneSuccess:
      return {{21, 128, 61, 255}, {236, 253, 243, 255}, {34, 197, 94, 255}};
    case ToneWarning:
      return {{180, 83, 9, 255}, {255, 251, 235, 255}, {245, 158, 11, 255}};
    case ToneDanger:
      return {ColorDangerHover, ColorDangerSoft, {239, 68, 68, 255}};
    default:
      // ToneNeutral has no case of its own and lands here too.
      return {{71, 85, 105, 255}, ColorSurfaceHover, ColorInkFaint};
  }
}

Color ManagerTheme::GetColor(std::string_view name, g::ThemeVariant) const {
  for (const NamedColor& c : kColors) {
    if (c.name == name) return c.color;
  }
  // Asking for Light keeps these colours in line with the light ones in kColors.
  return fallback().GetColor(name, g::ThemeVariant::Light);
}

g::ResourcePtr ManagerTheme::Icon(std::string_view name) const { return fallback().Icon(name); }

g::ResourcePtr ManagerTheme::Font(g::TextStyle style) const { return fallback().Font(style); }

float ManagerTheme::GetSize(std::string_view name) const {
  for (const NamedSize& s : kSizes) {
    if (s.name == name) return s.size;
  }
  return fallback().GetSize(name);
}

}  // namespace ui
