// Sheets in a headless window: the language flag saved and restored, background tasks run inline,
// and helpers to find what a sheet shows and to tap it.
#pragma once

#include <string>
#include <vector>

#include "src/ui/lang.h"
#include "src/ui/sheet.h"
#include "src/ui/tasks.h"
#include "tests/src/ui/headless_fixture.h"

namespace ui::testing {

class SheetFixture : public HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    savedLang_ = globalLang.load();
    globalLang.store(0);
    win->Resize({1250, 750});
    win->SetContent(roundRect(ColorAppBg, 0));
    SetTaskRunner([this](std::function<void()> fn) {
      ++tasksStarted;
      fn();
    });
  }
  void TearDown() override {
    SetTaskRunner(nullptr);
    globalLang.store(savedLang_);
    HeadlessTest::TearDown();
  }

  std::size_t overlays() { return canvas().Overlays().List().size(); }
  std::shared_ptr<ModalSheet> top() { return std::dynamic_pointer_cast<ModalSheet>(canvas().Overlays().Top()); }

  // Settles the fade-in.
  void open() {
    settle();
    hl::Advance(*app, std::chrono::milliseconds(200));
  }

  // Every text of the topmost sheet, in painting order.
  std::vector<std::string> sheetTexts() {
    std::vector<std::string> out;
    auto m = top();
    if (!m) return out;
    for (const json& n : hl::Flatten(hl::DumpObject(*m))) {
      if (n.value("kind", "") == "text" && n.value("visible", true)) out.push_back(n.value("text", ""));
    }
    return out;
  }
  // The texts joined without spaces or line feeds (wrapped lines compare with their paragraph).
  std::string joinedTexts() {
    std::string all;
    for (const std::string& t : sheetTexts()) all += t;
    return squeeze(all);
  }
  static std::string squeeze(std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
    return s;
  }

  g::Position absolute(const g::ObjectPtr& o) {
    auto p = canvas().AbsolutePosition(o);
    EXPECT_TRUE(p.has_value());
    return p.value_or(g::Position{});
  }
  g::Position centre(const g::ObjectPtr& o) {
    const g::Position p = absolute(o);
    return {p.x + o->GetSize().width / 2, p.y + o->GetSize().height / 2};
  }
  void tap(const g::ObjectPtr& o) { hl::Tap(canvas(), centre(o)); }

  int tasksStarted = 0;
  int32_t savedLang_ = 0;
};

}  // namespace ui::testing
