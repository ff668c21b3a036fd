// Sheet work that runs on background tasks (the folder picker) hands its widget changes to the UI
// thread.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "src/ui/info_sheets.h"
#include "src/ui/signing_sheet.h"
#include "tests/src/ui/sheet_fixture.h"

namespace ui {
namespace {

namespace g = ql::gui;
namespace hl = ql::gui::headless;

class SheetThreadTest : public testing::SheetFixture {
 protected:
  void SetUp() override {
    SheetFixture::SetUp();
    SetTaskRunner([this](std::function<void()> fn) { threads.emplace_back(std::move(fn)); });
  }
  void TearDown() override {
    joinAll();
    SheetFixture::TearDown();
  }
  void joinAll() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::vector<std::thread> threads;
};

TEST_F(SheetThreadTest, FolderPickOnABackgroundTaskRefreshesOnTheUIThread) {
  std::atomic<std::thread::id> pickedOn{};
  SigningState state;
  std::mutex mu;  // the window guards the state its picker writes
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SigningSheetHooks hooks{[&] {
                            std::lock_guard<std::mutex> lock(mu);
                            return state;
                          },
                          nullptr,
                          [&] {
                            released.wait();  // the native picker is open until the test says so
                            pickedOn = std::this_thread::get_id();
                            std::lock_guard<std::mutex> lock(mu);
                            state = {false, "/srv/certs", 3};
                            return true;
                          }};
  SigningSheet sh = showSigningSheet(win.get(), hooks);
  open();
  tap(sh.view->chooseBtn);
  release.set_value();
  joinAll();
  EXPECT_NE(pickedOn.load(), std::this_thread::get_id());
  EXPECT_EQ(sh.view->folder->full, "还没有选择证书目录") << "not touched from the picker's task";
  settle();
  EXPECT_EQ(sh.view->folder->full, "/srv/certs");
  EXPECT_EQ(sh.view->stateMessage, "找到 3 台设备的证书");

  // A pick that ends after the sheet was closed changes nothing.
  tap(sh.view->chooseBtn);
  std::weak_ptr<SigningSheetView> view = sh.view;
  sh = {};
  hl::Key(canvas(), "Escape");
  settle();
  joinAll();
  settle();
  EXPECT_TRUE(view.expired());
}

// Links open on background tasks; their fallback feedback reaches the widgets on the UI thread.
TEST_F(SheetThreadTest, FailedLinksFromBackgroundTasksFlashOnTheUIThread) {
  std::atomic<int> opened{0};
  SetURLOpener([&](std::string_view) -> ql::Status {
    ++opened;
    return ql::Fail("no browser");
  });
  ql::log::Capture lines(ql::log::Sink::kLine);
  ContactSettings contacts;
  contacts.website = "https://www.example.com/";
  contacts.websiteHost = "www.example.com";
  contacts.telegramLink = "https://example.org/telegram";
  contacts.telegramHandle = "@example.org";
  auto sheet = showWelcomeDialog(win.get(), contacts);
  open();
  auto texts = [&] { return sheetTexts(); };
  auto has = [&](const std::string& t) {
    auto all = texts();
    return std::find(all.begin(), all.end(), t) != all.end();
  };
  // The Telegram chip once and the site button twice, while the tasks run.
  auto where = [&](const std::string& t) {
    for (const auto& n : hl::Flatten(hl::DumpObject(*top()))) {
      if (n.value("kind", "") == "text" && n.value("text", "") == t) {
        const auto& f = n["frame"];
        return g::Position{f[0].get<float>() + f[2].get<float>() / 2, f[1].get<float>() + f[3].get<float>() / 2};
      }
    }
    ADD_FAILURE() << t;
    return g::Position{};
  };
  const g::Position chip = where("@example.org");
  const g::Position site = where("访问官网");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The chip's task ends before the site's start, so the clipboard ends with the site's address
  // whatever order the two site tasks finish in.
  hl::Tap(canvas(), chip);
  while (opened.load() < 1 && std::chrono::steady_clock::now() < deadline) app->RunPending();
  joinAll();
  hl::Tap(canvas(), site);
  hl::Tap(canvas(), site);
  while (opened.load() < 3 && std::chrono::steady_clock::now() < deadline) app->RunPending();
  EXPECT_EQ(opened.load(), 3);
  joinAll();
  settle();
  EXPECT_TRUE(has("链接已复制"));
  EXPECT_EQ(win->GetClipboard().Content(), contacts.website);
  hl::Advance(*app, std::chrono::milliseconds(1700));
  EXPECT_FALSE(has("链接已复制"));
  EXPECT_TRUE(has("访问官网"));
  EXPECT_EQ(lines.Writes().size(), 3u);
  SetURLOpener(nullptr);
}

}  // namespace
}  // namespace ui
