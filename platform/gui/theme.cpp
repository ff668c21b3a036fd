/*
 * Supplies the built-in look of the toolkit: colours, sizes and icons looked up by name in
 * constant tables. DefaultTheme hands out one shared object that holds no data of its own; its
 * methods read function-local static maps, each built on first use and never changed afterwards.
 * Icons are put together at request time, by wrapping a stored outline in an SVG document filled
 * with the light foreground colour. An unknown name is not an error: each lookup has a neutral
 * result for it.
 */
#include "platform/gui/theme.h"

#include <fmt/format.h>

#include <map>
#include <string>

namespace ql::gui {
namespace {

struct Pair {
  Color light, dark;
};

// The std::less<> comparator lets find() take a string_view directly; with the default comparator
// each lookup would have to build a std::string first.
const std::map<std::string, Pair, std::less<>>& colors() {
  static const std::map<std::string, Pair, std::less<>> m = {
      {"background", {{255, 255, 255, 255}, {23, 23, 24, 255}}},
      {"button", {{245, 245, 245, 255}, {40, 41, 46, 255}}},
      {"disabled", {{0, 0, 0, 66}, {255, 255, 255, 66}}},
      {"disabledButton", {{229, 229, 229, 255}, {57, 57, 58, 255}}},
      {"error", {{244, 67, 54, 255}, {244, 67, 54, 255}}},
      {"focus", {{41, 111, 246, 127}, {41, 111, 246, 127}}},
      {"foreground", {{33, 33, 33, 255}, {243, 243, 243, 255}}},
      {"hover", {{0, 0, 0, 15}, {255, 255, 255, 15}}},
      {"hyperlink", {{41, 111, 246, 255}, {82, 145, 255, 255}}},
      {"inputBackground", {{243, 243, 243, 255}, {32, 33, 36, 255}}},
      {"inputBorder", {{227, 227, 227, 255}, {57, 57, 58, 255}}},
      {"menuBackground", {{245, 245, 245, 255}, {40, 41, 46, 255}}},
      {"overlayBackground", {{255, 255, 255, 255}, {24, 29, 37, 255}}},
      {"placeholder", {{136, 136, 136, 255}, {178, 178, 178, 255}}},
      {"pressed", {{0, 0, 0, 25}, {255, 255, 255, 25}}},
      {"primary", {{41, 111, 246, 255}, {41, 111, 246, 255}}},
      {"scrollBar", {{0, 0, 0, 153}, {255, 255, 255, 153}}},
      {"selection", {{41, 111, 246, 64}, {41, 111, 246, 64}}},
      {"separator", {{227, 227, 227, 255}, {0, 0, 0, 255}}},
      {"shadow", {{0, 0, 0, 51}, {0, 0, 0, 102}}},
      {"success", {{67, 160, 71, 255}, {67, 160, 71, 255}}},
      {"warning", {{255, 152, 0, 255}, {255, 152, 0, 255}}},
  };
  return m;
}

const std::map<std::string, float, std::less<>>& sizes() {
  static const std::map<std::string, float, std::less<>> m = {
      {"text", 14},          {"padding", 4},         {"innerPadding", 8},   {"inputRadius", 5},
      {"inputBorder", 1},    {"scrollBar", 10},      {"scrollBarSmall", 5}, {"selectionRadius", 3},
      {"lineSpacing", 4},    {"captionText", 11},    {"headingText", 24},
  };
  return m;
}

// Single-path outlines on a 24-unit square.
const std::map<std::string, std::string, std::less<>>& iconPaths() {
  // The data must keep to the commands that svg.h lists. Shapes are filled with the non-zero rule,
  // so a hole has to run against its surrounding outline: in "info" the circle goes
  // counter-clockwise and the bar and dot clockwise.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"cancel", "M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z"},
      {"confirm", "M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z"},
      {"content-copy", "M16 1H4a2 2 0 0 0-2 2v14h2V3h12zm3 4H8a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V7a2 2 0 0 0-2-2zm0 16H8V7h11z"},
      {"info", "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-6h2zm0-8h-2V7h2z"},
      {"warning", "M1 21h22L12 2zm12-3h-2v-2h2zm0-4h-2v-4h2z"},
      {"error", "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-2h2zm0-4h-2V7h2z"},
      {"search", "M15.5 14h-.8l-.3-.3A6.5 6.5 0 1 0 14 15.5l.3.3v.8l5 5 1.5-1.5zm-6 0a4.5 4.5 0 1 1 0-9 4.5 4.5 0 0 1 0 9z"},
  };
  return m;
}

class BuiltinTheme : public Theme {
 public:
  Color GetColor(std::string_view name, ThemeVariant v) const override {
    auto it = colors().find(name);
    if (it == colors().end()) return kTransparent;
    // Every variant other than Dark gets the light colour.
    return v == ThemeVariant::Dark ? it->second.dark : it->second.light;
  }

  // Builds a new resource on each call, or returns null for an unknown name.
  ResourcePtr Icon(std::string_view name) const override {
    auto it = iconPaths().find(name);
    if (it == iconPaths().end()) return nullptr;
    // There is no variant parameter here, so the light entry is used whatever variant is showing.
    Color fg = GetColor("foreground", ThemeVariant::Light);
    // Two digits per channel, zero-padded, because the fill must be "#rrggbb": 33, 33, 33 gives
    // "212121". The fourth component is dropped.
    std::string hex = fmt::format("{:02x}{:02x}{:02x}", fg.r, fg.g, fg.b);
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"#{}\" d=\"{}\"/></svg>", hex,
        it->second);
    // The colour is part of the name, as in "theme-info-212121.svg", so a changed foreground also
    // changes the name.
    return NewStaticResource(fmt::format("theme-{}-{}.svg", name, hex), svg);
  }

  ResourcePtr Font(TextStyle) const override { return nullptr; }

  // Unknown names give 0, which a caller can't tell from a real size of zero.
  float GetSize(std::string_view name) const override {
    auto it = sizes().find(name);
    return it == sizes().end() ? 0.0f : it->second;
  }
};

}  // namespace

ThemePtr DefaultTheme() {
  static const ThemePtr t = std::make_shared<BuiltinTheme>();
  return t;
}

}  // namespace ql::gui
