/*
 * Implements a one-line text field with selection and clipboard. The text is held as code points
 * in runes_, with caret_ and anchor_ as indexes into it and the selection between them; text_ is
 * the UTF-8 copy that the renderer and the callbacks get. Input changes these fields, then a
 * refresh copies them into the renderer's shapes and lays them out. Layout also updates scrollX_,
 * which columnAt needs to turn a pointer position back into a column.
 */
#include "platform/gui/entry.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/app.h"
#include "platform/gui/canvas.h"
#include "platform/gui/internal.h"
#include "platform/gui/text.h"

namespace ql::gui {

class EntryRenderer : public WidgetRenderer {
 public:
  explicit EntryRenderer(Entry* e)
      : e_(e),
        bg_(std::make_shared<Rectangle>()),
        selection_(std::make_shared<Rectangle>()),
        text_(std::make_shared<Text>("", kTransparent)),
        placeholder_(std::make_shared<Text>("", kTransparent)),
        caret_(std::make_shared<Rectangle>()) {
    apply();
  }

  void Layout(Size size) override {
    float pad = ThemeSize(kSizeInnerPadding);
    float ts = textSize();
    float lineH = MeasureText("M", ts).height;
    float inner = std::max(0.0f, size.width - 2 * pad);
    bg_->Move({0, 0});
    bg_->Resize(size);

    float caretX = e_->prefixWidth(e_->caret_);
    float fullW = MeasureText(e_->text_, ts).width;
    // Keep the caret inside the visible part of the text.
    if (fullW <= inner) {
      e_->scrollX_ = 0;
    } else {
      // Scrolls just far enough to show the caret. With inner 100, a text 150 wide and the caret
      // at its end, scrollX_ goes from 0 to 50.
      if (caretX - e_->scrollX_ > inner) e_->scrollX_ = caretX - inner;
      if (caretX < e_->scrollX_) e_->scrollX_ = caretX;
      // Pulls the text back after it got shorter: at width 120 and inner 100 the limit is 22. The
      // extra 2 leaves room for the caret at the end.
      e_->scrollX_ = std::clamp(e_->scrollX_, 0.0f, fullW - inner + 2);
    }
    float x0 = pad - e_->scrollX_;
    text_->Move({x0, 0});
    text_->Resize({std::max(fullW, inner) + 2, size.height});
    placeholder_->Move({pad, 0});
    placeholder_->Resize({inner, size.height});
    float lineY = std::round((size.height - lineH) / 2);

    if (e_->hasSelection()) {
      size_t a = std::min(e_->anchor_, e_->caret_), b = std::max(e_->anchor_, e_->caret_);
      float sx0 = e_->prefixWidth(a), sx1 = e_->prefixWidth(b);
      selection_->Move({x0 + sx0, lineY});
      selection_->Resize({sx1 - sx0, lineH});
      selection_->Show();
    } else {
      selection_->Hide();
    }
    // The caret is 2 wide, so moving it back by 1 centres it on the character boundary.
    caret_->Move({x0 + caretX - 1, lineY});
    caret_->Resize({2, lineH});
    if (e_->focused_ && !e_->disabled_) {
      caret_->Show();
    } else {
      caret_->Hide();
    }
  }

  Size MinSize() override {
    float pad = ThemeSize(kSizeInnerPadding);
    float ts = textSize();
    float lineH = MeasureText("M", ts).height;
    // The width follows the placeholder and not the text, so typing does not change the minimum
    // size.
    float w = std::max(MeasureText(e_->placeholder, ts).width, 40.0f);
    return {w + 2 * pad, lineH + 2 * pad};
  }

  // Colours and texts go in first, then the layout is redone for the current size, since a changed
  // text moves the caret and the selection.
  void Refresh() override {
    apply();
    Layout(e_->GetSize());
  }

  Objects GetObjects() override { return {bg_, selection_, text_, placeholder_, caret_}; }

 private:
  float textSize() const {
    float s = ThemeSize(kSizeText);
    return s > 0 ? s : 14;
  }

  void apply() {
    float ts = textSize();
    bg_->fillColor = ThemeColor(kColorInputBackground);
    bg_->cornerRadius = ThemeSize(kSizeInputRadius);
    if (e_->focused_ && !e_->disabled_) {
      bg_->strokeColor = ThemeColor(kColorPrimary);
      bg_->strokeWidth = 2;
    } else {
      bg_->strokeColor = ThemeColor(kColorInputBorder);
      bg_->strokeWidth = std::max(1.0f, ThemeSize(kSizeInputBorder));
    }
    selection_->fillColor = ThemeColor(kColorSelection);
    selection_->cornerRadius = 0;
    text_->text = e_->text_;
    text_->textSize = ts;
    text_->color = ThemeColor(e_->disabled_ ? kColorDisabled : kColorForeground);
    placeholder_->text = e_->placeholder;
    placeholder_->textSize = ts;
    placeholder_->color = ThemeColor(kColorPlaceholder);
    if (e_->text_.empty()) {
      placeholder_->Show();
    } else {
      placeholder_->Hide();
    }
    caret_->fillColor = ThemeColor(kColorPrimary);
  }

  Entry* e_;
  std::shared_ptr<Rectangle> bg_, selection_;
  std::shared_ptr<Text> text_, placeholder_;
  std::shared_ptr<Rectangle> caret_;
};

Entry::Entry() = default;

std::unique_ptr<WidgetRenderer> Entry::CreateRenderer() { return std::make_unique<EntryRenderer>(this); }

// Width of the first col code points, measured as one string; a col past the end counts as the
// whole text.
float Entry::prefixWidth(size_t col) {
  col = std::min(col, runes_.size());
  if (col == 0) return 0;
  float ts = ThemeSize(kSizeText);
  return MeasureText(internal::EncodeUTF8(std::u32string_view(runes_).substr(0, col)), ts > 0 ? ts : 14).width;
}

size_t Entry::columnAt(float x) {
  float pad = ThemeSize(kSizeInnerPadding);
  float tx = x - pad + scrollX_;
  if (tx <= 0) return 0;
  float prev = 0;
  for (size_t i = 1; i <= runes_.size(); i++) {
    float w = prefixWidth(i);
    // Takes the nearer boundary, the right one on a tie. With boundaries at 10 and 20, tx 14 gives
    // column 1 and tx 15 gives column 2.
    if (w >= tx) return (tx - prev < w - tx) ? i - 1 : i;
    prev = w;
  }
  return runes_.size();
}

// To be called after each edit of runes_. text_ is rebuilt first because the renderer reads it,
// and OnChanged runs last, when the field is consistent. SetText comes through here too, so it
// also reports a change.
void Entry::changed() {
  text_ = internal::EncodeUTF8(runes_);
  Refresh();
  if (OnChanged) OnChanged(text_);
}

void Entry::SetText(std::string text) {
  runes_ = internal::DecodeUTF8(text);
  caret_ = anchor_ = runes_.size();
  changed();
}

void Entry::SetPlaceholder(std::string p) {
  placeholder = std::move(p);
  Refresh();
}

void Entry::SetCursorColumn(size_t col) {
  caret_ = anchor_ = std::min(col, runes_.size());
  Refresh();
}

// Moves the caret, clamped to the text. With extend the anchor stays, so the range between the two
// becomes the selection; without it the selection collapses.
void Entry::setCaret(size_t col, bool extend) {
  caret_ = std::min(col, runes_.size());
  if (!extend) anchor_ = caret_;
  Refresh();
}

std::string Entry::SelectedText() const {
  size_t a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
  return internal::EncodeUTF8(std::u32string_view(runes_).substr(a, b - a));
}

void Entry::SelectAll() {
  anchor_ = 0;
  caret_ = runes_.size();
  Refresh();
}

void Entry::Disable() {
  disabled_ = true;
  // canvas_ is the one remembered from key and mouse events.
  if (focused_ && canvas_) canvas_->Unfocus();
  Refresh();
}

void Entry::Enable() {
  disabled_ = false;
  Refresh();
}

// Leaves the caret where the selection began. Like insert, it updates neither text_ nor the
// display; the caller must call changed().
void Entry::deleteSelection() {
  size_t a = std::min(anchor_, caret_), b = std::max(anchor_, caret_);
  runes_.erase(a, b - a);
  caret_ = anchor_ = a;
}

void Entry::insert(std::string_view s) {
  std::u32string add = internal::DecodeUTF8(s);
  // One line: line breaks become spaces, other control characters are dropped.
  std::u32string clean;
  for (size_t i = 0; i < add.size(); i++) {
    char32_t c = add[i];
    if (c == '\r') {
      // In a CR LF pair only the LF yields a space, so "a\r\nb" becomes "a b"; a lone CR yields
      // one as well.
      if (i + 1 < add.size() && add[i + 1] == '\n') continue;
      c = ' ';
    }
    if (c == '\n' || c == '\t') c = ' ';
    if (c < 0x20 || c == 0x7F) continue;
    clean.push_back(c);
  }
  // Replaces the selection. This must precede the insertion, because it moves caret_ to the start
  // of the gap.
  if (hasSelection()) deleteSelection();
  runes_.insert(caret_, clean);
  caret_ += clean.size();
  anchor_ = caret_;
}

void Entry::copyTo(Canvas* c) {
  if (c && hasSelection()) c->GetClipboard().SetContent(SelectedText());
}

void Entry::Tapped(const PointEvent& ev) {
  if (disabled_) return;
  // shared_from_this needs the Entry to be owned by a shared_ptr.
  if (ev.canvas && !focused_) ev.canvas->Focus(shared_from_this());
}

void Entry::FocusGained() {
  focused_ = true;
  Refresh();
}

void Entry::FocusLost() {
  focused_ = false;
  Refresh();
}

void Entry::TypedRune(char32_t r) {
  if (disabled_ || r < 0x20 || r == 0x7F) return;
  insert(internal::EncodeUTF8(std::u32string(1, r)));
  changed();
}

void Entry::TypedKey(const KeyEvent& ev) {
  if (ev.canvas) canvas_ = ev.canvas;
  if (disabled_) return;
  const std::string& k = ev.name;
  bool shift = ev.modifiers & kModShift;
  bool ctrl = ev.modifiers & (kModControl | kModSuper);
  // Control and Super act alike. This branch always returns, so a key held with either one does
  // not reach the editing keys below.
  if (ctrl) {
    if (k == "A") {
      SelectAll();
    } else if (k == "C" || k == "Insert") {
      copyTo(ev.canvas);
    } else if (k == "X") {
      if (hasSelection()) {
        // Copy first: after the deletion there is no selection left to read.
        copyTo(ev.canvas);
        deleteSelection();
        changed();
      }
    } else if (k == "V") {
      if (ev.canvas) {
        insert(ev.canvas->GetClipboard().Content());
        changed();
      }
    }
    return;
  }
  if (k == "BackSpace") {
    if (hasSelection()) {
      deleteSelection();
    } else if (caret_ > 0) {
      runes_.erase(caret_ - 1, 1);
      caret_ = anchor_ = caret_ - 1;
    } else {
      return;
    }
    changed();
  } else if (k == "Delete") {
    if (hasSelection()) {
      deleteSelection();
    } else if (caret_ < runes_.size()) {
      runes_.erase(caret_, 1);
    } else {
      return;
    }
    changed();
  } else if (k == "Left") {
    // Without Shift, an arrow key collapses a selection to its edge on that side instead of moving
    // by one.
    if (!shift && hasSelection()) {
      setCaret(std::min(anchor_, caret_), false);
    } else {
      // caret_ is unsigned: 0 - 1 would wrap to a huge value, which setCaret would clamp to the
      // end of the text.
      setCaret(caret_ > 0 ? caret_ - 1 : 0, shift);
    }
  } else if (k == "Right") {
    if (!shift && hasSelection()) {
      setCaret(std::max(anchor_, caret_), false);
    } else {
      // May be one past the end; setCaret clamps it.
      setCaret(caret_ + 1, shift);
    }
  } else if (k == "Home" || k == "Up") {
    setCaret(0, shift);
  } else if (k == "End" || k == "Down") {
    setCaret(runes_.size(), shift);
  } else if (k == "Insert" && shift) {
    if (ev.canvas) {
      insert(ev.canvas->GetClipboard().Content());
      changed();
    }
  } else if (k == kKeyReturn || k == kKeyEnter) {
    if (OnSubmitted) OnSubmitted(text_);
  }
}

void Entry::MouseDown(const MouseEvent& ev) {
  if (ev.canvas) canvas_ = ev.canvas;
  if (disabled_ || ev.button != MouseButton::Primary) return;
  setCaret(columnAt(ev.position.x), (ev.modifiers & kModShift) != 0);
}

void Entry::MouseUp(const MouseEvent&) {}

void Entry::Dragged(const DragEvent& ev) {
  if (disabled_) return;
  // Extends from the anchor that MouseDown set, so dragging selects in both directions.
  setCaret(columnAt(ev.position.x), true);
}

void Entry::DragEnd() {}

}  // namespace ql::gui
