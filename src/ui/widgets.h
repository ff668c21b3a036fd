// The window's own widget set and the canvas-building helpers every panel uses. Colours, tones and
// glyphs come from theme.h and glyphs.h; containers use the layouts of layouts.h.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/events.h"
#include "platform/gui/object.h"
#include "platform/gui/widget.h"
#include "src/ui/glyphs.h"
#include "src/ui/layouts.h"
#include "src/ui/text_fit.h"
#include "src/ui/theme.h"

// Some Windows SDK headers define `small` as a macro; the button field of that name must survive them.
#pragma push_macro("small")
#undef small

namespace ui {

// ---- text fitting with the toolkit's measurer ----

std::string ellipsize(std::string_view s, float size, gui::TextStyle style, float maxW);
// Regular style. At most maxLines lines are produced.
std::vector<std::string> wrapText(std::string_view s, float size, float maxW,
                                  std::size_t maxLines = (std::numeric_limits<std::size_t>::max)());

// ---- canvas-building helpers ----

std::shared_ptr<gui::Text> newText(std::string s, float size, Color col);
std::shared_ptr<gui::Rectangle> roundRect(Color fill, float radius);
std::shared_ptr<gui::Image> sizedImage(gui::ResourcePtr res, float w, float h);
// The application's icon as set at start-up (null without an application).
gui::ResourcePtr appIcon();
// A size x size cell: a rounded background and, centred in it, the glyph at glyphSize.
std::shared_ptr<gui::Container> iconTile(const Glyph& g, Color fg, Color bg, float size, float glyphSize,
                                         float radius);
std::shared_ptr<gui::Rectangle> vgap(float h);
std::shared_ptr<gui::Rectangle> hline(Color col);
std::shared_ptr<gui::Rectangle> vline(Color col, float h);
// c moved towards base by t; alpha 255.
Color mix(Color c, Color base, double t);
// One text per wrapped line, stacked with gap 3.
std::shared_ptr<gui::Container> wrappedText(std::string_view text, float size, Color col, float width);

// ---- Button ----

struct ButtonMetrics {
  float height;
  float padX;  // each side
  float textSize;
  float iconSize;
};

struct ButtonColors {
  Color fill;
  std::optional<Color> border;  // none: no border
  Color text;
};

class Button : public gui::Widget, public gui::Tappable, public gui::Hoverable, public gui::Cursorable {
 public:
  std::function<void()> OnTapped;
  std::string text;
  ButtonStyle style = ButtonPrimary;
  const Glyph* glyph = nullptr;
  std::optional<Color> glyphTint;
  bool small = false;
  bool disabled = false;
  bool hovered = false;
  // Labels the button keeps room for, so that it keeps its width when its text changes among them.
  std::vector<std::string> widthLabels;
  // Made by the renderer.
  std::shared_ptr<gui::Rectangle> bg;
  std::shared_ptr<gui::Text> label;
  std::shared_ptr<gui::Image> icon;
  std::shared_ptr<gui::Container> box;

  ButtonMetrics metrics() const;
  ButtonColors colors() const;
  Color iconTint() const;

  void SetText(std::string t);
  void SetGlyph(const Glyph* g, std::optional<Color> tint);
  void SetEnabled(bool enabled);
  // Its minimum width becomes that of the widest of these labels and its text.
  void SetWidthLabels(std::vector<std::string> labels);

  void Tapped(const gui::PointEvent& ev) override;
  void MouseIn(const gui::PointEvent& ev) override;
  void MouseMoved(const gui::PointEvent& ev) override;
  void MouseOut() override;
  gui::Cursor GetCursor() override;

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<Button> NewButton(std::string text, ButtonStyle style, const Glyph* glyph,
                                  std::function<void()> onTapped);
std::shared_ptr<Button> NewSmallButton(std::string text, ButtonStyle style, const Glyph* glyph,
                                       std::function<void()> onTapped);

// ---- Badge ----

class Badge : public gui::Widget {
 public:
  std::string text;
  Tone tone = ToneNeutral;
  bool dot = false;
  std::shared_ptr<gui::Rectangle> bg;
  std::shared_ptr<gui::Circle> mark;
  std::shared_ptr<gui::Text> label;
  std::shared_ptr<gui::Container> box;

  void Set(std::string t, Tone tn);

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<Badge> NewBadge(std::string text, Tone tone, bool dot);

// ---- HoverTile ----

class HoverTile : public gui::Widget, public gui::Tappable, public gui::Hoverable, public gui::Cursorable {
 public:
  gui::ObjectPtr content;
  Color normal;
  Color hover;
  std::optional<Color> stroke;
  float radius = 0;
  std::function<void()> onTapped;
  bool hovered = false;
  std::shared_ptr<gui::Rectangle> bg;

  void SetColors(Color n, Color h, std::optional<Color> s);

  void Tapped(const gui::PointEvent& ev) override;
  void MouseIn(const gui::PointEvent& ev) override;
  void MouseMoved(const gui::PointEvent& ev) override;
  void MouseOut() override;
  gui::Cursor GetCursor() override { return gui::Cursor::Pointer; }

  void applyColors();

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<HoverTile> NewHoverTile(gui::ObjectPtr content, Color normal, Color hover,
                                        std::optional<Color> stroke, float radius,
                                        std::function<void()> onTapped);

// ---- TappableContainer ----

// Consumes every tap on its content; a primary tap calls OnTapped when set.
class TappableContainer : public gui::Widget, public gui::Tappable, public gui::SecondaryTappable {
 public:
  gui::ObjectPtr content;
  std::function<void()> OnTapped;

  void Tapped(const gui::PointEvent& ev) override;
  void TappedSecondary(const gui::PointEvent&) override {}

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;
};

std::shared_ptr<TappableContainer> NewTappableContainer(gui::ObjectPtr content, std::function<void()> onTap);

// ---- EllipsisText and ExpandableText ----

class EllipsisText : public gui::Widget {
 public:
  std::string full;
  float size = 14;
  Color color;
  std::shared_ptr<gui::Text> text;
  bool cut = false;

  void SetText(std::string s);

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;
};

class ExpandableText : public EllipsisText, public gui::Tappable, public gui::Cursorable {
 public:
  std::function<void(const std::string&)> OnTapped;

  void Tapped(const gui::PointEvent& ev) override;
  gui::Cursor GetCursor() override { return cut ? gui::Cursor::Pointer : gui::Cursor::Default; }
};

std::shared_ptr<EllipsisText> NewEllipsisText(std::string s, float size, Color col);
std::shared_ptr<ExpandableText> NewExpandableText(std::string s, float size, Color col);

// Runs of spaces, tabs and line feeds as one space, without leading or trailing white space.
std::string collapseWhiteSpace(std::string_view s);

}  // namespace ui

#pragma pop_macro("small")
