/*
 * Puts cards over the window's canvas and runs their life from showing to closing. A handle sends
 * its work to the UI thread, wraps the content in an overlay widget and adds that to the canvas's
 * overlay stack. While shown, the overlay owns the handle and the handle only watches the overlay;
 * closing cuts that link. Keys reach a sheet through a canvas handler that looks up the top
 * overlay at each key press. Message sheets are built from these same pieces.
 */
#include "src/ui/sheet.h"

#include <chrono>

#include "platform/gui/canvas.h"
#include "src/ui/lang.h"
#include "src/ui/tasks.h"

namespace ui {

// ---- ModalSheet ----

namespace {

class ModalSheetRenderer : public gui::WidgetRenderer {
 public:
  explicit ModalSheetRenderer(ModalSheet* m) : m_(m) {}

  void Layout(gui::Size size) override {
    m_->scrim->Move({0, 0});
    m_->scrim->Resize(size);
    // Keeps 16 units free on each side when the canvas is narrow: at canvas width 400 a 480 card
    // becomes 368 wide and sits at x = 16. The inner max stops the width from going negative below
    // 32.
    const float cardW = std::min(m_->width, std::max(0.0f, size.width - 32));
    const float cardH = m_->card->MinSize().height;
    m_->card->Resize({cardW, cardH});
    m_->card->Move({roundUnit((static_cast<double>(size.width) - cardW) / 2),
                    roundUnit((static_cast<double>(size.height) - cardH) / 2)});
  }

  gui::Size MinSize() override { return m_->card->MinSize(); }

  // Lays out again first, because changed content can change the card's minimum height and with it
  // the centred position.
  void Refresh() override {
    Layout(m_->GetSize());
    m_->scrim->Refresh();
    m_->card->Refresh();
  }

  // The scrim comes before the card so that the card is drawn on top of it.
  gui::Objects GetObjects() override { return {m_->scrim, m_->card}; }

 private:
  ModalSheet* m_;
};

}  // namespace

// The right and bottom edges count as outside: with a card at x 100 and 400 wide, a tap at 499 is
// on it and one at 500 dismisses.
void ModalSheet::Tapped(const gui::PointEvent& ev) {
  const gui::Position p = card->GetPosition();
  const gui::Size s = card->GetSize();
  const bool onCard = ev.position.x >= p.x && ev.position.x < p.x + s.width && ev.position.y >= p.y &&
                      ev.position.y < p.y + s.height;
  if (onCard || !onDismiss) return;
  // Runs a copy, since the callback may close the sheet and release the widget that stores the
  // original.
  auto fn = onDismiss;
  fn();
}

void ModalSheet::FadeIn() {
  // Stops a fade still running, so that two animations don't write the scrim's colour in turn.
  if (fade_) fade_->Stop();
  // Held weakly so the animation doesn't keep the scrim alive; ticks after it is gone do nothing.
  std::weak_ptr<gui::Rectangle> scrimRef = scrim;
  fade_ = gui::NewColorAnimation(tint.WithAlpha(0), tint, std::chrono::milliseconds(150), [scrimRef](Color c) {
    if (auto r = scrimRef.lock()) {
      r->fillColor = c;
      r->Refresh();
    }
  });
  fade_->Start();
}

std::unique_ptr<gui::WidgetRenderer> ModalSheet::CreateRenderer() {
  return std::make_unique<ModalSheetRenderer>(this);
}

std::shared_ptr<ModalSheet> NewModalSheet(gui::ObjectPtr card, float width, Color tint,
                                          std::function<void()> onDismiss) {
  auto m = std::make_shared<ModalSheet>();
  m->card = std::move(card);
  m->width = width;
  m->tint = tint;
  m->scrim = std::make_shared<gui::Rectangle>(tint);
  m->onDismiss = std::move(onDismiss);
  return m;
}

// ---- Sheet ----

std::shared_ptr<Sheet> NewSheet(gui::Window* win, float width) {
  auto s = std::make_shared<Sheet>();
  s->win = win;
  s->width = width;
  return s;
}

// The closure holds the handle strongly, so a caller may drop its own reference before the work
// runs.
void Sheet::Show(gui::ObjectPtr content) {
  runOnUI([self = shared_from_this(), content = std::move(content)]() mutable { self->showNow(std::move(content)); });
}

// The flags are tested here and not in Show, so two queued calls still put up one overlay. A null
// window returns before `shown_` is set, which leaves Close without effect too.
void Sheet::showNow(gui::ObjectPtr content) {
  if (shown_ || closed_ || win == nullptr) return;
  shown_ = true;
  auto card = gui::NewStack({roundRect(ColorSurface, 16), std::move(content)});
  // Taps on the card stop at the card and never reach the scrim.
  auto wrapped = NewTappableContainer(card, nullptr);
  std::weak_ptr<Sheet> weak = weak_from_this();
  auto m = NewModalSheet(wrapped, width, ColorScrim, [weak] {
    if (auto s = weak.lock()) s->Close();
  });
  m->onKey = [weak](const gui::KeyEvent& ev) {
    if (auto s = weak.lock()) s->typedKey(ev);
  };
  // Forms the ownership link that closeNow undoes. The way back, `modal_`, is weak, so the two
  // don't keep each other alive by themselves.
  m->owner = shared_from_this();
  modal_ = m;
  gui::Canvas& c = win->GetCanvas();
  routeKeysToSheet(c);
  c.Overlays().Add(m);
  m->Resize(c.GetSize());
  m->FadeIn();
}

void Sheet::Close() {
  runOnUI([self = shared_from_this()] { self->closeNow(); });
}

// Closing before the sheet is shown changes nothing, so it can still be shown later. Once closed
// it can't be shown again.
void Sheet::closeNow() {
  if (!shown_ || closed_) return;
  closed_ = true;
  std::shared_ptr<ModalSheet> m = modal_.lock();
  if (!m) return;
  win->GetCanvas().Overlays().Remove(m);
  // Last: dropping the overlay's hold may end this handle when nobody else keeps it.
  m->owner.reset();
}

// Return does nothing when OnEnter is empty. The callback runs from a copy because it may close
// the sheet that stores it.
void Sheet::typedKey(const gui::KeyEvent& ev) {
  if (ev.name == gui::kKeyEscape) {
    Close();
  } else if (ev.name == gui::kKeyReturn || ev.name == gui::kKeyEnter) {
    if (OnEnter) {
      auto fn = OnEnter;
      fn();
    }
  }
}

namespace {
// The canvas whose key is being handed to a sheet on this thread. A sheet shown from inside that
// hand-over (Return opening the next sheet) must not replace the handler that is running.
thread_local gui::Canvas* routingCanvas = nullptr;
}  // namespace

// The handler asks for the top overlay at each key press, so it serves stacked sheets without
// being installed again for the one below. Keys are dropped when the top overlay is not a sheet.
void routeKeysToSheet(gui::Canvas& c) {
  if (routingCanvas == &c) return;  // installed, and running right now
  gui::Canvas* canvas = &c;
  c.SetOnTypedKey([canvas](const gui::KeyEvent& ev) {
    auto m = std::dynamic_pointer_cast<ModalSheet>(canvas->Overlays().Top());
    if (!m || !m->onKey) return;
    auto fn = m->onKey;
    // Saved and put back, not cleared, so that a hand-over nested inside another leaves the outer
    // one still marked as running.
    gui::Canvas* outer = routingCanvas;
    routingCanvas = canvas;
    fn(ev);
    routingCanvas = outer;
  });
}

// ---- sheetEntry ----

void sheetEntry::TypedKey(const gui::KeyEvent& ev) {
  // The Escape is used up here and the base entry doesn't see it. Without onEsc it goes to the
  // base like other keys.
  if (ev.name == gui::kKeyEscape && onEsc) {
    auto fn = onEsc;
    fn();
    return;
  }
  gui::Entry::TypedKey(ev);
}

std::shared_ptr<sheetEntry> newSheetEntry(std::function<void()> onEsc) {
  auto e = std::make_shared<sheetEntry>();
  e->onEsc = std::move(onEsc);
  return e;
}

// ---- message sheet ----

const Glyph& toneGlyph(Tone t) {
  switch (t) {
    case ToneSuccess:
      return glyphCheckCircle;
    case ToneWarning:
      return glyphWarning;
    case ToneDanger:
      return glyphError;
    default:
      return glyphInfo;
  }
}

// Fourteen lines are shown in full. With twenty, wrapping yields 15, the list is cut to 14 and the
// last is overwritten, leaving 13 lines of text and the "…".
std::vector<std::string> messageLines(const std::string& message) {
  // 298 = 400 - 2 * 24 - 40 - 14: the width beside the icon. Wrapping stops one line past what
  // can be shown, so a huge message costs no more than a short one.
  std::vector<std::string> lines = wrapText(message, 13, 298, messageMaxLines + 1);
  if (lines.size() > messageMaxLines) {
    lines.resize(messageMaxLines);
    lines.back() = "…";
  }
  return lines;
}

std::shared_ptr<Sheet> showMessage(gui::Window* win, Tone tone, const std::string& title,
                                   const std::string& message) {
  auto sheet = NewSheet(win, messageSheetWidth);
  const TonePalette p = palette(tone);
  auto icon = iconTile(toneGlyph(tone), p.accent, p.bg, 40, 22, 20);

  gui::Objects lineTexts;
  for (std::string& line : messageLines(message)) lineTexts.push_back(newText(std::move(line), 13, ColorInkSoft));
  auto body = vstack(6, {newText(title, 16, ColorInk), vstack(3, std::move(lineTexts))});
  // Position 1, the text column, takes the spare width; `true` keeps the icon level with the title
  // when the message is long.
  auto header = hrow(14, 1, true, {icon, body});

  std::weak_ptr<Sheet> weak = sheet;
  auto close = [weak] {
    if (auto s = weak.lock()) s->Close();
  };
  auto ok = NewButton(T("确定", "OK"), tone == ToneDanger ? ButtonDanger : ButtonPrimary, nullptr, close);
  // The empty rectangle at position 0 takes the spare width and so pushes the button to the right
  // edge.
  auto footer = hrow(0, 0, false, {std::make_shared<gui::Rectangle>(), ok});

  auto whole = inset(24, 24, 20, 24, {vstack(22, {header, footer})});
  sheet->OnEnter = close;
  sheet->Show(whole);
  return sheet;
}

}  // namespace ui
