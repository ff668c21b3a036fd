// A headless application with the program's theme, one unpadded window and a fake clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/gui/app.h"
#include "platform/gui/headless.h"
#include "platform/gui/text.h"
#include "src/ui/theme.h"

namespace ui::testing {

namespace g = ql::gui;
namespace hl = ql::gui::headless;
using nlohmann::json;

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g::AppOptions opts;
    opts.theme = std::make_shared<ManagerTheme>();
    app = g::App::NewHeadless(opts);
    clock = hl::UseFakeClock(*app);
    win = app->NewWindow("test");
    win->SetPadded(false);
    win->Resize({800, 600});
    win->Show();
  }
  void TearDown() override {
    win.reset();
    app.reset();
  }

  g::Canvas& canvas() { return win->GetCanvas(); }

  // Puts o in the window at its minimum size, top-left, over a plain background.
  void place(const g::ObjectPtr& o, g::Position at = {10, 10}) {
    auto holder = std::make_shared<g::Container>(nullptr, g::Objects{o});
    o->Move(at);
    o->Resize(o->MinSize());
    win->SetContent(holder);
  }

  void settle() {
    app->RunPending();
    hl::Advance(*app, std::chrono::milliseconds(0));
  }

  // Every node of o's subtree.
  std::vector<json> nodes(g::CanvasObject& o) { return hl::Flatten(hl::DumpObject(o)); }

  // The first node of the kind (and text, when given).
  static json find(const std::vector<json>& all, const std::string& kind, const std::string& text = "") {
    for (const json& n : all) {
      if (n.value("kind", "") != kind) continue;
      if (!text.empty() && n.value("text", "") != text) continue;
      return n;
    }
    return nullptr;
  }

  static float textWidth(const std::string& s, float size) { return g::MeasureText(s, size).width; }

  std::shared_ptr<g::App> app;
  std::shared_ptr<g::FakeClock> clock;
  g::WindowPtr win;
};

inline std::string hex(Color c) { return g::ColorHex(c); }

}  // namespace ui::testing
