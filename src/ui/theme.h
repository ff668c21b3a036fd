// The look of the window: palette, tones, button styles and the theme the toolkit asks for its own
// widgets' colours and sizes. Data only; nothing here draws.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/gui/geometry.h"
#include "platform/gui/theme.h"

namespace ui {

using Color = ql::gui::Color;

inline constexpr Color ColorBrand{76, 124, 255, 255};
inline constexpr Color ColorBrandHover{58, 95, 217, 255};
inline constexpr Color ColorBrandSoft{238, 242, 255, 255};
inline constexpr Color ColorInk{15, 23, 42, 255};
inline constexpr Color ColorInkSoft{100, 116, 139, 255};
inline constexpr Color ColorInkFaint{148, 163, 184, 255};
inline constexpr Color ColorAppBg{244, 246, 250, 255};
inline constexpr Color ColorSurface{255, 255, 255, 255};
inline constexpr Color ColorSurfaceAlt{248, 250, 252, 255};
inline constexpr Color ColorSurfaceHover{241, 245, 249, 255};
inline constexpr Color ColorBorder{226, 232, 240, 255};
inline constexpr Color ColorBorderStrong{203, 213, 225, 255};
inline constexpr Color ColorDivider{238, 241, 245, 255};
inline constexpr Color ColorSuccess{22, 163, 74, 255};
inline constexpr Color ColorDanger{220, 38, 38, 255};
inline constexpr Color ColorDangerHover{185, 28, 28, 255};
inline constexpr Color ColorDangerSoft{254, 242, 242, 255};
inline constexpr Color ColorDangerSoftHover{254, 226, 226, 255};
inline constexpr Color ColorDangerBorder{254, 202, 202, 255};
inline constexpr Color ColorDangerBorderHover{252, 165, 165, 255};
inline constexpr Color ColorWhite{255, 255, 255, 255};
inline constexpr Color ColorScrim{15, 23, 42, 115};

// Brand colours of the two contact services.
inline constexpr Color colorTelegram{38, 165, 228, 255};
inline constexpr Color colorQQ{235, 25, 35, 255};

// The colour family of a status.
using Tone = int32_t;
inline constexpr Tone ToneNeutral = 0;
inline constexpr Tone ToneInfo = 1;
inline constexpr Tone ToneSuccess = 2;
inline constexpr Tone ToneWarning = 3;
inline constexpr Tone ToneDanger = 4;

struct TonePalette {
  Color text;    // text on the tone's background
  Color bg;      // pale background
  Color accent;  // dot, icon, strong mark
  bool operator==(const TonePalette&) const = default;
};

// Values outside 1..4 get the neutral triple.
TonePalette palette(Tone t);

// How a Button is painted.
using ButtonStyle = int32_t;
inline constexpr ButtonStyle ButtonPrimary = 0;
inline constexpr ButtonStyle ButtonSecondary = 1;
inline constexpr ButtonStyle ButtonDanger = 2;
inline constexpr ButtonStyle ButtonDangerSoft = 3;
inline constexpr ButtonStyle ButtonGhost = 4;

// The application theme: the program's answers for a few standard colours and sizes, the toolkit's
// light defaults for everything else, whatever variant is asked for.
class ManagerTheme : public ql::gui::Theme {
 public:
  Color GetColor(std::string_view name, ql::gui::ThemeVariant variant) const override;
  ql::gui::ResourcePtr Icon(std::string_view name) const override;
  ql::gui::ResourcePtr Font(ql::gui::TextStyle style) const override;
  float GetSize(std::string_view name) const override;
};

}  // namespace ui
