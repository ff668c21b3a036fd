// A one-line text entry: placeholder, caret, selection (keys, pointer drag), copy, cut and paste
// through the canvas's clipboard, OnChanged and OnSubmitted. Subclasses may override TypedKey to take
// some keys first and pass the rest to Entry::TypedKey.
#pragma once

#include <functional>
#include <string>

#include "platform/gui/events.h"
#include "platform/gui/widget.h"

namespace ql::gui {

class Entry : public Widget,
              public Tappable,
              public Focusable,
              public Cursorable,
              public Mouseable,
              public Draggable {
 public:
  Entry();

  std::string placeholder;
  std::function<void(const std::string&)> OnChanged;    // after every change of the text
  std::function<void(const std::string&)> OnSubmitted;  // Return or KP_Enter

  const std::string& GetText() const { return text_; }
  // Replaces the text, puts the caret at its end, clears the selection and calls OnChanged.
  void SetText(std::string text);
  void SetPlaceholder(std::string p);

  // Caret and selection in characters (code points).
  size_t CursorColumn() const { return caret_; }
  void SetCursorColumn(size_t col);
  std::string SelectedText() const;
  void SelectAll();
  bool HasFocus() const { return focused_; }

  void Disable();
  void Enable();
  bool Disabled() const { return disabled_; }

  void Tapped(const PointEvent& ev) override;
  void FocusGained() override;
  void FocusLost() override;
  void TypedRune(char32_t r) override;
  // BackSpace, Delete, Left/Right/Home/End (with Shift to select), Return/KP_Enter (submit),
  // Control+A/C/X/V. Unknown keys are ignored.
  void TypedKey(const KeyEvent& ev) override;
  bool AcceptsFocus() override { return !disabled_; }
  bool ClipsChildren() const override { return true; }
  Cursor GetCursor() override { return Cursor::Text; }
  void MouseDown(const MouseEvent& ev) override;
  void MouseUp(const MouseEvent& ev) override;
  void Dragged(const DragEvent& ev) override;
  void DragEnd() override;
  std::string Kind() const override { return "entry"; }

 protected:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  friend class EntryRenderer;
  bool hasSelection() const { return anchor_ != caret_; }
  void deleteSelection();
  void insert(std::string_view s);
  void changed();
  size_t columnAt(float x);
  float prefixWidth(size_t col);
  void setCaret(size_t col, bool extend);
  void copyTo(Canvas* c);

  std::string text_;
  std::u32string runes_;
  size_t caret_ = 0;   // code points
  size_t anchor_ = 0;  // selection is [min(anchor, caret), max(...))
  bool focused_ = false;
  bool disabled_ = false;
  float scrollX_ = 0;  // horizontal offset of the text when it is wider than the entry
  Canvas* canvas_ = nullptr;
};

}  // namespace ql::gui
