// The theme: standard colours, icons, fonts and sizes by name. The toolkit's own widgets (entry,
// scroll bar, focus ring, selection) ask the application's theme whenever they paint.
#pragma once

#include <memory>
#include <string_view>

#include "platform/gui/geometry.h"
#include "platform/gui/object.h"
#include "platform/gui/resource.h"

namespace ql::gui {

enum class ThemeVariant { Light, Dark };

// Standard colour names.
inline constexpr std::string_view kColorBackground = "background";
inline constexpr std::string_view kColorButton = "button";
inline constexpr std::string_view kColorDisabled = "disabled";
inline constexpr std::string_view kColorDisabledButton = "disabledButton";
inline constexpr std::string_view kColorError = "error";
inline constexpr std::string_view kColorFocus = "focus";
inline constexpr std::string_view kColorForeground = "foreground";
inline constexpr std::string_view kColorHover = "hover";
inline constexpr std::string_view kColorHyperlink = "hyperlink";
inline constexpr std::string_view kColorInputBackground = "inputBackground";
inline constexpr std::string_view kColorInputBorder = "inputBorder";
inline constexpr std::string_view kColorMenuBackground = "menuBackground";
inline constexpr std::string_view kColorOverlayBackground = "overlayBackground";
inline constexpr std::string_view kColorPlaceholder = "placeholder";
inline constexpr std::string_view kColorPressed = "pressed";
inline constexpr std::string_view kColorPrimary = "primary";
inline constexpr std::string_view kColorScrollBar = "scrollBar";
inline constexpr std::string_view kColorSelection = "selection";
inline constexpr std::string_view kColorSeparator = "separator";
inline constexpr std::string_view kColorShadow = "shadow";
inline constexpr std::string_view kColorSuccess = "success";
inline constexpr std::string_view kColorWarning = "warning";

// Standard size names.
inline constexpr std::string_view kSizeText = "text";
inline constexpr std::string_view kSizePadding = "padding";
inline constexpr std::string_view kSizeInnerPadding = "innerPadding";
inline constexpr std::string_view kSizeInputRadius = "inputRadius";
inline constexpr std::string_view kSizeInputBorder = "inputBorder";
inline constexpr std::string_view kSizeScrollBar = "scrollBar";
inline constexpr std::string_view kSizeScrollBarSmall = "scrollBarSmall";
inline constexpr std::string_view kSizeSelectionRadius = "selectionRadius";
inline constexpr std::string_view kSizeLineSpacing = "lineSpacing";
inline constexpr std::string_view kSizeCaptionText = "captionText";
inline constexpr std::string_view kSizeHeadingText = "headingText";

class Theme {
 public:
  virtual ~Theme() = default;
  virtual Color GetColor(std::string_view name, ThemeVariant variant) const = 0;
  // A standard icon ("cancel", "confirm", "content-copy", "info", "warning", "error", "search");
  // null when unknown.
  virtual ResourcePtr Icon(std::string_view name) const = 0;
  // A font file for a text style; null means the system font chosen by fontconfig (or the font
  // override). Text is always drawn through fontconfig families; see text.h.
  virtual ResourcePtr Font(TextStyle style) const = 0;
  virtual float GetSize(std::string_view name) const = 0;
};
using ThemePtr = std::shared_ptr<const Theme>;

// The built-in theme: a light and a dark palette. Unknown colour names are transparent, unknown sizes 0.
ThemePtr DefaultTheme();

}  // namespace ql::gui
