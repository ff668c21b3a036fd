// Sheets: white rounded cards centred over a darkened scrim on the window canvas's overlay stack.
// Every question, message and settings panel of the window is one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/gui/animation.h"
#include "platform/gui/app.h"
#include "platform/gui/entry.h"
#include "platform/gui/events.h"
#include "platform/gui/widget.h"
#include "src/ui/theme.h"
#include "src/ui/widgets.h"

namespace ui {

inline constexpr float messageSheetWidth = 400;
inline constexpr float signingSheetWidth = 480;
inline constexpr float welcomeSheetWidth = 480;
inline constexpr float uninstallSheetWidth = 440;
inline constexpr float docsSheetWidth = 440;

// The overlay widget: a scrim over the whole canvas and the card in the middle.
class ModalSheet : public gui::Widget, public gui::Tappable {
 public:
  gui::ObjectPtr card;
  float width = 0;  // the card's preferred width
  Color tint;       // scrim colour at full strength
  std::shared_ptr<gui::Rectangle> scrim;
  std::function<void()> onDismiss;
  std::function<void(const gui::KeyEvent&)> onKey;

  // A primary tap outside the card.
  void Tapped(const gui::PointEvent& ev) override;
  // The scrim from transparent to `tint` over 150 ms.
  void FadeIn();

  // Whatever must live as long as the sheet is on the overlay stack (its Sheet handle).
  std::shared_ptr<void> owner;

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;

 private:
  gui::AnimationPtr fade_;
};

std::shared_ptr<ModalSheet> NewModalSheet(gui::ObjectPtr card, float width, Color tint,
                                          std::function<void()> onDismiss);

// The handle of one sheet: made, shown once, closed once. While shown it is kept alive by its
// overlay; closures made here hold it weakly, so nothing is left behind once it is closed.
class Sheet : public std::enable_shared_from_this<Sheet> {
 public:
  std::function<void()> OnEnter;  // Return and KP_Enter
  gui::Window* win = nullptr;
  float width = 0;

  // Builds the card around content, puts it on top of the window's overlays and fades it in.
  // From another thread the work is posted to the UI thread.
  void Show(gui::ObjectPtr content);
  // Removes the overlay; nothing when never shown or already closed.
  void Close();
  // Escape closes, Return and KP_Enter call OnEnter.
  void typedKey(const gui::KeyEvent& ev);

  std::shared_ptr<ModalSheet> modal() const { return modal_.lock(); }
  bool closed() const { return closed_; }
  bool shown() const { return shown_; }

 private:
  void showNow(gui::ObjectPtr content);
  void closeNow();
  std::weak_ptr<ModalSheet> modal_;
  bool shown_ = false;
  bool closed_ = false;
};

std::shared_ptr<Sheet> NewSheet(gui::Window* win, float width);

// Keys the canvas receives while no widget has keyboard focus go to the topmost sheet.
void routeKeysToSheet(gui::Canvas& c);

// A text entry that closes its sheet on Escape.
class sheetEntry : public gui::Entry {
 public:
  std::function<void()> onEsc;
  void TypedKey(const gui::KeyEvent& ev) override;
};

std::shared_ptr<sheetEntry> newSheetEntry(std::function<void()> onEsc);

// The glyph of a tone on message sheets.
const Glyph& toneGlyph(Tone t);

// At most this many lines of a message are shown; the last one shown then reads "…".
inline constexpr std::size_t messageMaxLines = 14;

// The message sheet: a tone icon, a title, the wrapped message and an OK button.
std::shared_ptr<Sheet> showMessage(gui::Window* win, Tone tone, const std::string& title,
                                   const std::string& message);
// The message's lines as the sheet shows them.
std::vector<std::string> messageLines(const std::string& message);

}  // namespace ui
