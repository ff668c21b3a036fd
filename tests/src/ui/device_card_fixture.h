// Device rows in a headless window as wide as the main window's device list.
#pragma once

#include <memory>
#include <string>

#include "src/device/device.h"
#include "src/ui/device_card.h"
#include "src/ui/lang.h"
#include "tests/src/ui/headless_fixture.h"

namespace ui::testing {

// The width the device list gives a row in the 1250-unit main window.
inline constexpr float kListWidth = 1168;

inline device::DeviceInfo deviceInfo(std::string name, std::string model, std::string udid, std::string version,
                                     bool wda) {
  device::DeviceInfo d;
  d.Entry.Properties.SerialNumber = udid;
  d.UDID = std::move(udid);
  d.Name = std::move(name);
  d.Model = std::move(model);
  d.Version = std::move(version);
  d.HasWDA = wda;
  return d;
}

class DeviceCardTest : public HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    savedLang_ = globalLang.load();
    globalLang.store(0);
  }
  void TearDown() override {
    globalLang.store(savedLang_);
    HeadlessTest::TearDown();
  }

  // One row, alone in a window of the given width.
  std::shared_ptr<DeviceCard> showCard(device::DeviceInfo info, UDIDCallback onActivate = nullptr,
                                       UDIDCallback onInstall = nullptr, UDIDCallback onCopy = nullptr,
                                       float width = kListWidth) {
    return showCard(NewDeviceCard(std::move(info), std::move(onActivate), std::move(onInstall), std::move(onCopy)),
                    width);
  }
  std::shared_ptr<DeviceCard> showCard(std::shared_ptr<DeviceCard> c, float width = kListWidth) {
    win->Resize({width, 200});
    win->SetContent(gui::NewStack({roundRect(ColorSurface, 0), vstack(0, {c})}));
    settle();
    return c;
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

  int32_t savedLang_ = 0;
};

}  // namespace ui::testing
