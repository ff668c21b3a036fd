// A job's updates from its own thread reach the row on the UI thread, in the order it made them.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/ui/device_card.h"
#include "tests/src/ui/device_card_fixture.h"

namespace ui {
namespace {

using testing::DeviceCardTest;
using testing::deviceInfo;

void runJob(const std::shared_ptr<DeviceCard>& c, std::atomic<bool>& done) {
  for (int round = 0; round < 20; ++round) {
    c->SetButtonsEnabled(false);
    c->UpdateInstallStatus("连接中...");
    c->UpdateInstallStatus("签名中...");
    c->UpdateInstallStatus("安装中...");
    c->UpdateStatus("激活中...");
    c->UpdateInstallStatus(round % 2 ? "完成" : "安装失败");
    c->UpdateStatus(round % 2 ? "已激活" : "激活失败");
    c->SetButtonsEnabled(true);
  }
  c->SetButtonsEnabled(false);
  done = true;
}

TEST_F(DeviceCardTest, UpdatesFromAJobThreadArePostedInOrder) {
  auto c = showCard(deviceInfo("Lab", "iPhone 14", "00008120-0011223344556677", "17.5", true));
  std::atomic<bool> done{false};
  std::thread first([&] { runJob(c, done); });
  first.join();
  EXPECT_EQ(c->InstallStatus, "待处理") << "the job's thread never writes the row itself";
  EXPECT_FALSE(c->activateBtn->disabled);
  app->RunPending();
  EXPECT_EQ(c->InstallStatus, "完成");
  EXPECT_EQ(c->StatusText, "已激活");
  EXPECT_EQ(c->installBadge->text, "完成");
  EXPECT_EQ(c->installBadge->tone, ToneSuccess);
  EXPECT_EQ(c->statusBadge->tone, ToneSuccess);
  EXPECT_TRUE(c->activateBtn->disabled) << "the last call wins";

  // Again while the UI loop runs (and lays out) beside the job, with a language switch and a copy.
  done = false;
  std::thread second([&] { runJob(c, done); });
  while (!done) {
    app->RunPending();
    c->RefreshLang();
    c->copyUDID();
  }
  second.join();
  app->RunPending();
  EXPECT_EQ(c->InstallStatus, "完成");
  EXPECT_EQ(c->statusBadge->text, "已激活");
  EXPECT_TRUE(c->installBtn->disabled);
}

}  // namespace
}  // namespace ui
