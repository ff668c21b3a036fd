/*
 * Builds the window's widgets and the small canvas pieces they are made of. Button, Badge and
 * EllipsisText keep their state in public fields; their renderers create the canvas objects, store
 * them back in the widget and copy the state into them again on Refresh, which the setters call
 * after changing a field. HoverTile instead recolours its background directly. The New functions
 * fill the fields before a renderer exists, which matters for those read only while it is built,
 * such as a badge's dot. These renderers hold a plain pointer to their widget, so the widget must
 * outlive them.
 */
#include "src/ui/widgets.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/app.h"
#include "platform/gui/text.h"

namespace ui {

// ---- text fitting ----

std::string ellipsize(std::string_view s, float size, gui::TextStyle style, float maxW) {
  // Measures with the same size and style the text will be drawn in; with another style the cut
  // could come out too wide or too short.
  return ellipsizeWith(s, maxW, [&](std::string_view t) { return gui::MeasureText(t, size, style).width; });
}

std::vector<std::string> wrapText(std::string_view s, float size, float maxW, std::size_t maxLines) {
  return wrapTextWith(
      s, maxW, [&](std::string_view t) { return gui::MeasureText(t, size).width; }, maxLines);
}

// ---- helpers ----

std::shared_ptr<gui::Text> newText(std::string s, float size, Color col) {
  return std::make_shared<gui::Text>(std::move(s), col, size);
}

std::shared_ptr<gui::Rectangle> roundRect(Color fill, float radius) {
  return std::make_shared<gui::Rectangle>(fill, radius);
}

std::shared_ptr<gui::Image> sizedImage(gui::ResourcePtr res, float w, float h) {
  auto img = std::make_shared<gui::Image>(std::move(res));
  img->SetMinSize({w, h});
  return img;
}

// Looks the application up at each call, so an icon fetched before there is an application is
// null.
gui::ResourcePtr appIcon() {
  gui::App* app = gui::CurrentApp();
  return app ? app->Icon() : nullptr;
}

std::shared_ptr<gui::Container> iconTile(const Glyph& g, Color fg, Color bg, float size, float glyphSize,
                                         float radius) {
  // The glyph gets the same margin on all four sides: a 20 unit glyph in a 40 unit tile leaves a
  // pad of 10.
  const float pad = (size - glyphSize) / 2;
  auto glyphCell = inset(pad, pad, pad, pad, {sizedImage(g.In(fg), glyphSize, glyphSize)});
  return fixedSize(size, size, {roundRect(bg, radius), glyphCell});
}

// An invisible rectangle with a minimum width of 0, so it adds height to a stack without making
// the stack wider.
std::shared_ptr<gui::Rectangle> vgap(float h) {
  auto r = std::make_shared<gui::Rectangle>(gui::kTransparent);
  r->SetMinSize({0, h});
  return r;
}

// Only the thickness of 1 is fixed; the minimum width of 0 leaves the length to the container that
// lays the line out.
std::shared_ptr<gui::Rectangle> hline(Color col) {
  auto r = std::make_shared<gui::Rectangle>(col);
  r->SetMinSize({0, 1});
  return r;
}

std::shared_ptr<gui::Rectangle> vline(Color col, float h) {
  auto r = std::make_shared<gui::Rectangle>(col);
  r->SetMinSize({1, h});
  return r;
}

Color mix(Color c, Color base, double t) {
  auto ch = [t](uint8_t a, uint8_t b) {
    // Adding 0.5 before floor rounds to the nearest value: from 0 to 255 at t = 0.5 gives 127.5
    // and so 128. With t between 0 and 1 the result stays between a and b and fits in uint8_t; 0
    // keeps c and 1 gives base.
    return static_cast<uint8_t>(std::floor(a + (static_cast<double>(b) - a) * t + 0.5));
  };
  return {ch(c.r, base.r), ch(c.g, base.g), ch(c.b, base.b), 255};
}

// The text is wrapped once, for the width given here, so a later resize does not move the line
// breaks. An empty text still yields one empty line and keeps that line's place in the stack.
std::shared_ptr<gui::Container> wrappedText(std::string_view text, float size, Color col, float width) {
  gui::Objects lines;
  for (std::string& line : wrapText(text, size, width)) lines.push_back(newText(std::move(line), size, col));
  return vstack(3, std::move(lines));
}

std::string collapseWhiteSpace(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A space is only remembered here and written when the next visible character comes. White
      // space at the start is dropped because out is still empty, and at the end because nothing
      // follows: "  a \n b " becomes "a b". Working byte by byte is fine for UTF-8, whose
      // multi-byte sequences contain none of these four values.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

namespace {

// Places `box` at its minimum size in the middle of W x H, on whole units.
void centreBox(gui::CanvasObject& box, gui::Size size) {
  // The box takes its minimum size before it is moved, so the offsets are half of the space left
  // over: a 60 wide box in a width of 100 starts at 20.
  const gui::Size m = box.MinSize();
  box.Resize(m);
  box.Move({roundUnit((static_cast<double>(size.width) - m.width) / 2),
            roundUnit((static_cast<double>(size.height) - m.height) / 2)});
}

// ---- Button renderer ----

class ButtonRenderer : public gui::WidgetRenderer {
 public:
  // Text and icon size are taken from metrics() only here, so `small` has to be set before the
  // renderer is made. apply() comes last because it writes to the objects created above it.
  explicit ButtonRenderer(Button* b) : b_(b) {
    const ButtonMetrics m = b->metrics();
    b->bg = roundRect(gui::kTransparent, 8);
    b->label = newText(b->text, m.textSize, ColorInk);
    b->icon = sizedImage(nullptr, m.iconSize, m.iconSize);
    b->box = hrow(6, -1, false, {b->icon, b->label});
    apply();
  }

  void Layout(gui::Size size) override {
    b_->bg->Move({0, 0});
    b_->bg->Resize(size);
    centreBox(*b_->box, size);
  }

  gui::Size MinSize() override {
    const ButtonMetrics m = b_->metrics();
    const float box = b_->box->MinSize().width;
    float widest = box;
    // The box is the icon, its gap and the label: another label changes only the label's share.
    for (const std::string& t : b_->widthLabels) {
      // Swaps the current label's width for that of t. With a box of 62, of which the label takes
      // 40, a label 55 wide needs 77; padX of 14 on both sides then makes the button 105 wide.
      widest = std::max(widest, box - b_->label->MinSize().width + gui::MeasureText(t, m.textSize).width);
    }
    return {widest + 2 * m.padX, m.height};
  }

  void Refresh() override {
    // The new text must be in the label before Layout, which centres the box by its minimum size
    // and would otherwise use the old text's width.
    apply();
    Layout(b_->GetSize());
    b_->bg->Refresh();
    b_->box->Refresh();
  }

  gui::Objects GetObjects() override { return {b_->bg, b_->box}; }

 private:
  void apply() {
    const ButtonColors c = b_->colors();
    b_->bg->fillColor = c.fill;
    b_->bg->strokeColor = c.border.value_or(gui::kTransparent);
    // A style without a border gets width 0 as well as a transparent stroke, so an outline left
    // from an earlier state disappears.
    b_->bg->strokeWidth = c.border ? 1 : 0;
    b_->label->text = b_->text;
    b_->label->color = c.text;
    if (b_->glyph != nullptr) {
      b_->icon->resource = b_->glyph->In(b_->iconTint());
      b_->icon->Show();
    } else {
      b_->icon->resource = nullptr;
      b_->icon->Hide();
    }
  }

  Button* b_;
};

}  // namespace

// The values are height, padX, textSize and iconSize, in that order. Height does not depend on the
// text, so buttons of one kind line up in a row.
ButtonMetrics Button::metrics() const {
  if (small) return {30, 11, 12, 14};
  return {34, 14, 13, 16};
}

ButtonColors Button::colors() const {
  // Checked before the style, so hovering has no effect on the colours of a disabled button.
  if (disabled) {
    // Secondary (and any unknown style, drawn as secondary) and danger-soft keep their outline.
    const bool bordered = style != ButtonPrimary && style != ButtonDanger && style != ButtonGhost;
    return {ColorSurfaceHover, bordered ? std::optional<Color>(ColorBorder) : std::nullopt, ColorInkFaint};
  }
  switch (style) {
    case ButtonPrimary:
      return {hovered ? ColorBrandHover : ColorBrand, std::nullopt, ColorWhite};
    case ButtonDanger:
      return {hovered ? ColorDangerHover : ColorDanger, std::nullopt, ColorWhite};
    case ButtonDangerSoft:
      return {hovered ? ColorDangerSoftHover : ColorDangerSoft,
              hovered ? ColorDangerBorderHover : ColorDangerBorder, ColorDanger};
    case ButtonGhost:
      return {hovered ? ColorSurfaceHover : gui::kTransparent, std::nullopt, ColorInkSoft};
    default:  // ButtonSecondary and anything unknown
      return {hovered ? ColorSurfaceAlt : ColorSurface, hovered ? ColorBorderStrong : ColorBorder, ColorInk};
  }
}

// The order decides: a disabled button greys its icon even when a tint was set, then an explicit
// tint wins, then secondary buttons get an icon softer than their label. The other styles draw the
// icon in the label's colour.
Color Button::iconTint() const {
  if (disabled) return colors().text;
  if (glyphTint) return *glyphTint;
  if (style == ButtonSecondary) return ColorInkSoft;
  return colors().text;
}

void Button::SetText(std::string t) {
  text = std::move(t);
  Refresh();
}

void Button::SetGlyph(const Glyph* g, std::optional<Color> tint) {
  glyph = g;
  glyphTint = tint;
  Refresh();
}

void Button::SetEnabled(bool enabled) {
  disabled = !enabled;
  // Without this, a button disabled under the pointer would come back in its hover colours when
  // enabled, even if the pointer had left no further event.
  if (disabled) hovered = false;
  Refresh();
}

void Button::SetWidthLabels(std::vector<std::string> labels) {
  widthLabels = std::move(labels);
  Refresh();
}

void Button::Tapped(const gui::PointEvent&) {
  if (disabled || !OnTapped) return;
  auto fn = OnTapped;  // the callback may replace OnTapped
  fn();
}

// Hover is recorded on a disabled button too; colors() ignores it until the button is enabled, and
// then the hover colours show at once.
void Button::MouseIn(const gui::PointEvent&) {
  hovered = true;
  Refresh();
}

void Button::MouseMoved(const gui::PointEvent&) {}

void Button::MouseOut() {
  hovered = false;
  Refresh();
}

gui::Cursor Button::GetCursor() { return disabled ? gui::Cursor::Default : gui::Cursor::Pointer; }

std::unique_ptr<gui::WidgetRenderer> Button::CreateRenderer() { return std::make_unique<ButtonRenderer>(this); }

// Fills the fields directly, without a Refresh, since the renderer reads them when it is created.
// A null glyph gives a button without an icon, and an empty onTapped one that ignores taps.
std::shared_ptr<Button> NewButton(std::string text, ButtonStyle style, const Glyph* glyph,
                                  std::function<void()> onTapped) {
  auto b = std::make_shared<Button>();
  b->OnTapped = std::move(onTapped);
  b->text = std::move(text);
  b->style = style;
  b->glyph = glyph;
  return b;
}

std::shared_ptr<Button> NewSmallButton(std::string text, ButtonStyle style, const Glyph* glyph,
                                       std::function<void()> onTapped) {
  auto b = NewButton(std::move(text), style, glyph, std::move(onTapped));
  b->small = true;
  return b;
}

// ---- Badge ----

namespace {

// Draws a pill: the radius of 11 is half the fixed height of 22, and the 18 added to the box's
// width becomes 9 on each side once the box is centred.
class BadgeRenderer : public gui::WidgetRenderer {
 public:
  explicit BadgeRenderer(Badge* b) : b_(b) {
    b->bg = roundRect(gui::kTransparent, 11);
    b->mark = std::make_shared<gui::Circle>(gui::kTransparent);
    b->label = newText(b->text, 12, ColorInk);
    auto dotCell = fixedSize(6, 6, {b->mark});
    // The dot is shown or hidden only here. Set changes text and tone, and apply() colours the
    // mark whether or not it is visible.
    if (!b->dot) dotCell->Hide();
    b->box = hrow(6, -1, false, {dotCell, b->label});
    apply();
  }

  void Layout(gui::Size size) override {
    b_->bg->Move({0, 0});
    b_->bg->Resize(size);
    centreBox(*b_->box, size);
  }

  gui::Size MinSize() override { return {b_->box->MinSize().width + 18, 22}; }

  void Refresh() override {
    apply();
    Layout(b_->GetSize());
    b_->bg->Refresh();
    b_->box->Refresh();
  }

  gui::Objects GetObjects() override { return {b_->bg, b_->box}; }

 private:
  void apply() {
    const TonePalette p = palette(b_->tone);
    b_->bg->fillColor = p.bg;
    b_->mark->fillColor = p.accent;
    b_->label->text = b_->text;
    b_->label->color = p.text;
  }

  Badge* b_;
};

}  // namespace

void Badge::Set(std::string t, Tone tn) {
  text = std::move(t);
  tone = tn;
  Refresh();
}

std::unique_ptr<gui::WidgetRenderer> Badge::CreateRenderer() { return std::make_unique<BadgeRenderer>(this); }

std::shared_ptr<Badge> NewBadge(std::string text, Tone tone, bool dot) {
  auto b = std::make_shared<Badge>();
  b->text = std::move(text);
  b->tone = tone;
  b->dot = dot;
  return b;
}

// ---- HoverTile ----

namespace {

// Paints a background behind the tile's content and takes its minimum size from the content alone,
// so content must be set before the renderer is made. The radius is read once, in the constructor.
class HoverTileRenderer : public gui::SimpleRenderer {
 public:
  explicit HoverTileRenderer(HoverTile* t) : gui::SimpleRenderer({}), t_(t) {
    t->bg = roundRect(t->normal, t->radius);
    // The list can be filled only after bg exists, which is why the base class starts with an
    // empty one; bg comes first so that the content lies over it.
    objects_ = {t->bg, t->content};
    t->applyColors();
  }

  gui::Size MinSize() override { return t_->content->MinSize(); }

  void Refresh() override {
    t_->bg->Refresh();
    t_->content->Refresh();
  }

 private:
  HoverTile* t_;
};

}  // namespace

void HoverTile::applyColors() {
  // Before the renderer exists there is no background. SetColors and the hover events then just
  // store their values, and the renderer's constructor applies them.
  if (!bg) return;
  bg->fillColor = hovered ? hover : normal;
  bg->strokeColor = stroke.value_or(gui::kTransparent);
  bg->strokeWidth = stroke ? 1 : 0;
  // Refreshes the background alone, so moving the pointer over a tile does not refresh its
  // content.
  bg->Refresh();
}

void HoverTile::SetColors(Color n, Color h, std::optional<Color> s) {
  normal = n;
  hover = h;
  stroke = s;
  applyColors();
}

void HoverTile::Tapped(const gui::PointEvent&) {
  if (!onTapped) return;
  // Calls a copy: a callback that assigned a new onTapped would otherwise destroy the function
  // object it is still running in.
  auto fn = onTapped;
  fn();
}

void HoverTile::MouseIn(const gui::PointEvent&) {
  hovered = true;
  applyColors();
}

void HoverTile::MouseMoved(const gui::PointEvent&) {}

void HoverTile::MouseOut() {
  hovered = false;
  applyColors();
}

std::unique_ptr<gui::WidgetRenderer> HoverTile::CreateRenderer() {
  return std::make_unique<HoverTileRenderer>(this);
}

std::shared_ptr<HoverTile> NewHoverTile(gui::ObjectPtr content, Color normal, Color hover,
                                        std::optional<Color> stroke, float radius,
                                        std::function<void()> onTapped) {
  auto t = std::make_shared<HoverTile>();
  t->content = std::move(content);
  t->normal = normal;
  t->hover = hover;
  t->stroke = stroke;
  t->radius = radius;
  t->onTapped = std::move(onTapped);
  return t;
}

// ---- TappableContainer ----

void TappableContainer::Tapped(const gui::PointEvent&) {
  if (!OnTapped) return;
  auto fn = OnTapped;
  fn();
}

// Has no background and no state to paint, so the toolkit's simple renderer with the content as
// its single object is enough.
std::unique_ptr<gui::WidgetRenderer> TappableContainer::CreateRenderer() {
  return std::make_unique<gui::SimpleRenderer>(gui::Objects{content});
}

std::shared_ptr<TappableContainer> NewTappableContainer(gui::ObjectPtr content, std::function<void()> onTap) {
  auto c = std::make_shared<TappableContainer>();
  c->content = std::move(content);
  c->OnTapped = std::move(onTap);
  return c;
}

// ---- EllipsisText ----

namespace {

// Shows the text on one line, shortened to the current width. Layout does the cutting, so each
// resize starts again from full, and a wider widget gets back what was cut before.
class EllipsisRenderer : public gui::WidgetRenderer {
 public:
  explicit EllipsisRenderer(EllipsisText* t) : t_(t) { t->text = newText(t->full, t->size, t->color); }

  void Layout(gui::Size size) override {
    const std::string s = collapseWhiteSpace(t_->full);
    std::string shown = ellipsize(s, t_->size, {}, size.width);
    // Compared with the collapsed text, not with full, so folding a line feed into a space does
    // not count as a cut. At width 0 ellipsize returns s unchanged, which leaves cut false.
    t_->cut = shown != s;
    t_->text->text = std::move(shown);
    t_->text->color = t_->color;
    t_->text->textSize = t_->size;
    t_->text->Move({0, 0});
    t_->text->Resize(size);
  }

  // The width is a fixed 40, so a long text does not push its container wider. The height comes
  // from a sample with an ascender and a descender and stays the same for every text, an empty one
  // included.
  gui::Size MinSize() override { return {40, gui::MeasureText("Ag", t_->size).height}; }

  void Refresh() override {
    Layout(t_->GetSize());
    t_->text->Refresh();
  }

  gui::Objects GetObjects() override { return {t_->text}; }

 private:
  EllipsisText* t_;
};

}  // namespace

void EllipsisText::SetText(std::string s) {
  full = std::move(s);
  Refresh();
}

std::unique_ptr<gui::WidgetRenderer> EllipsisText::CreateRenderer() {
  return std::make_unique<EllipsisRenderer>(this);
}

void ExpandableText::Tapped(const gui::PointEvent&) {
  // Layout sets cut, so taps do nothing until the text has been laid out and shortened; a text
  // that fits has nothing more to show.
  if (!cut || !OnTapped) return;
  auto fn = OnTapped;
  // The callback receives the whole original text, with its line feeds, not the collapsed and
  // shortened form on screen.
  fn(full);
}

std::shared_ptr<EllipsisText> NewEllipsisText(std::string s, float size, Color col) {
  auto t = std::make_shared<EllipsisText>();
  t->full = std::move(s);
  t->size = size;
  t->color = col;
  return t;
}

// OnTapped starts empty and taps are ignored until the caller sets it.
std::shared_ptr<ExpandableText> NewExpandableText(std::string s, float size, Color col) {
  auto t = std::make_shared<ExpandableText>();
  t->full = std::move(s);
  t->size = size;
  t->color = col;
  return t;
}

}  // namespace ui
