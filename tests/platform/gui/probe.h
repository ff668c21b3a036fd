// Small widgets and helpers for the toolkit's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/headless.h"

namespace ql::gui::testing {

// Gives the tests a widget that counts what it receives, two layouts whose results are easy to
// compute by hand, and a scene that opens a headless window. The widget makes its background and
// label when a renderer is asked for, and the renderer copies hover state and name into them on
// each refresh. The hover handlers change the state first and call Refresh last, so the new fill
// colour is picked up.
inline constexpr Color kRed{255, 0, 0, 255};
inline constexpr Color kGreen{0, 200, 0, 255};
inline constexpr Color kBlue{0, 0, 255, 255};
inline constexpr Color kWhite{255, 255, 255, 255};
inline constexpr Color kBlack{0, 0, 0, 255};

// Hands back the pointer it was given with its type kept, so calls can be nested inside an Objects
// list.
template <typename T>
std::shared_ptr<T> Place(std::shared_ptr<T> o, float x, float y, float w, float h) {
  o->Move({x, y});
  o->Resize({w, h});
  return o;
}

// A button-like widget that records what it receives and shows its hover state in its fill.
class Probe : public Widget, public Tappable, public SecondaryTappable, public Hoverable, public Cursorable {
 public:
  explicit Probe(std::string name, Color normal = kBlue, Color hover = kGreen)
      : name(std::move(name)), normal(normal), hover(hover) {}

  std::string name;
  Color normal, hover;
  int taps = 0, secondary = 0, ins = 0, outs = 0, moves = 0;
  bool hovered = false;
  Position lastTap;
  // Not owned: a test that sets it must keep the vector alive while events can arrive. Null turns
  // logging off.
  std::vector<std::string>* log = nullptr;  // shared event log: "name:event"
  int renderersMade = 0, refreshes = 0;
  Cursor cursor = Cursor::Pointer;

  void Tapped(const PointEvent& ev) override {
    taps++;
    lastTap = ev.position;
    note("tap");
  }
  void TappedSecondary(const PointEvent&) override {
    secondary++;
    note("secondary");
  }
  void MouseIn(const PointEvent&) override {
    ins++;
    hovered = true;
    note("in");
    Refresh();
  }
  // Counts only: a move adds no log entry and causes no refresh.
  void MouseMoved(const PointEvent&) override { moves++; }
  void MouseOut() override {
    outs++;
    hovered = false;
    note("out");
    Refresh();
  }
  Cursor GetCursor() override { return cursor; }
  std::string Kind() const override { return "probe:" + name; }

  // Both stay null until CreateRenderer runs.
  std::shared_ptr<Rectangle> bg;
  std::shared_ptr<Text> label;

 protected:
  std::unique_ptr<WidgetRenderer> CreateRenderer() override;

 private:
  void note(const char* what) {
    if (log) log->push_back(name + ":" + what);
  }
};

class ProbeRenderer : public SimpleRenderer {
 public:
  // The base class receives p->bg and p->label here, so both must exist already. Calling apply()
  // instead of Refresh() keeps construction out of the refreshes count.
  explicit ProbeRenderer(Probe* p) : SimpleRenderer({p->bg, p->label}), p_(p) { apply(); }
  void Refresh() override {
    p_->refreshes++;
    apply();
  }
  Size MinSize() override { return {40, 20}; }

 private:
  void apply() {
    p_->bg->fillColor = p_->hovered ? p_->hover : p_->normal;
    p_->label->text = p_->name;
  }
  Probe* p_;
};

// Defined after ProbeRenderer because make_unique needs the complete type.
inline std::unique_ptr<WidgetRenderer> Probe::CreateRenderer() {
  renderersMade++;
  bg = std::make_shared<Rectangle>(normal);
  label = std::make_shared<Text>(name, kWhite, 12);
  return std::make_unique<ProbeRenderer>(this);
}

// A horizontal row with a fixed gap: children at their minimum size, top-aligned.
class RowLayout : public Layout {
 public:
  explicit RowLayout(float gap) : gap_(gap) {}
  Size MinSize(const Objects& objs) override {
    Size s;
    int n = 0;
    for (auto& o : objs) {
      if (!o->Visible()) continue;
      Size m = o->MinSize();
      // The gap goes before each visible child but the first: two probes with gap 5 give 40 + 5 +
      // 40 = 85. Hidden children add neither width nor gap.
      s.width += m.width + (n++ ? gap_ : 0);
      s.height = std::max(s.height, m.height);
    }
    return s;
  }
  void Arrange(const Objects& objs, Size) override {
    float x = 0;
    for (auto& o : objs) {
      if (!o->Visible()) continue;
      Size m = o->MinSize();
      o->Move({x, 0});
      o->Resize(m);
      x += m.width + gap_;
    }
  }

 private:
  float gap_;
};

// A vertical stack of children at their minimum height, full width.
class ColumnLayout : public Layout {
 public:
  Size MinSize(const Objects& objs) override {
    Size s;
    for (auto& o : objs) {
      Size m = o->MinSize();
      s.width = std::max(s.width, m.width);
      s.height += m.height;
    }
    return s;
  }
  // Unlike the row, it also gives hidden children their height.
  void Arrange(const Objects& objs, Size size) override {
    float y = 0;
    for (auto& o : objs) {
      float h = o->MinSize().height;
      o->Move({0, y});
      o->Resize({size.width, h});
      y += h;
    }
  }
};

// A headless application with one shown window of the given size, unpadded.
struct Scene {
  // Members are initialised in this order, and each needs the one before it.
  std::shared_ptr<App> app = App::NewHeadless();
  WindowPtr win = app->NewWindow("test");
  Canvas& canvas = win->GetCanvas();

  explicit Scene(Size s = {400, 300}) {
    win->SetPadded(false);
    win->Resize(s);
    win->Show();
  }
  void Set(ObjectPtr content) {
    win->SetContent(std::move(content));
    // RunPending gives queued UI work its turn before the test looks at the result.
    app->RunPending();
  }
};

}  // namespace ql::gui::testing
