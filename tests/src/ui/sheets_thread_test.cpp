// Sheet work that runs on background tasks (the folder picker) hands its widget changes to the UI
// thread.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/ui/signing_sheet.h"
#include "tests/src/ui/sheet_fixture.h"

namespace ui {
namespace {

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
  SigningSheetHooks hooks{[&] {
                            std::lock_guard<std::mutex> lock(mu);
                            return state;
                          },
                          nullptr,
                          [&] {
                            pickedOn = std::this_thread::get_id();
                            std::lock_guard<std::mutex> lock(mu);
                            state = {false, "/srv/certs", 3};
                            return true;
                          }};
  SigningSheet sh = showSigningSheet(win.get(), hooks);
  open();
  tap(sh.view->chooseBtn);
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

}  // namespace
}  // namespace ui
