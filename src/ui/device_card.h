// One attached device as a row of the device list: what the listing found, the install and
// activation statuses as coloured badges (re-translated on a language switch), the two buttons
// that start this device's jobs, and the UDID chip that copies the UDID.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/gui/animation.h"
#include "platform/gui/object.h"
#include "platform/gui/widget.h"
#include "src/device/device.h"
#include "src/ui/theme.h"
#include "src/ui/widgets.h"

namespace ui {

// One row of a bilingual status table.
struct rowStatus {
  std::string_view zh;
  std::string_view en;
  Tone tone;
};

extern const std::array<rowStatus, 4> activationStatuses;
extern const std::array<rowStatus, 12> installStatuses;

// The first row whose Chinese or English text equals s byte for byte.
std::optional<rowStatus> lookupStatus(std::string_view s, std::span<const rowStatus> table);
// That row's tone, else neutral.
Tone statusTone(std::string_view s, std::span<const rowStatus> table);
// That row's text in the current language, else s unchanged.
std::string retranslate(std::string_view s, std::span<const rowStatus> table);

using UDIDCallback = std::function<void(const std::string& udid)>;

// How long the tick replaces the copy glyph after a copy.
inline constexpr std::chrono::milliseconds copyTickDuration{1200};

// Every method may be called from any thread: off the UI thread it posts itself, so the fields
// are only touched on the UI thread and a job's updates land in the order it made them. Read the
// fields on the UI thread only. Held by shared_ptr; the copy timer holds it weakly.
class DeviceCard : public gui::Widget {
 public:
  device::DeviceInfo Info;
  std::string StatusText;     // activation status, in the language it was set in
  std::string InstallStatus;  // install status
  UDIDCallback OnActivate;
  UDIDCallback OnInstall;
  UDIDCallback OnCopyUDID;
  // Made with the renderer, on first display.
  std::shared_ptr<gui::Container> row;  // the six columns
  std::shared_ptr<Badge> wdaBadge, installBadge, statusBadge;
  std::shared_ptr<Button> installBtn, activateBtn;
  std::shared_ptr<gui::Image> copyIcon;
  gui::TimerPtr copyTimer;
  // The texts of the first column, cut to the room the column leaves them.
  std::shared_ptr<gui::Text> nameText, modelText, udidText;
  std::shared_ptr<HoverTile> udidChip;

  void UpdateStatus(std::string status);
  void UpdateInstallStatus(std::string status);
  // Both statuses and the row's own labels in the current language.
  void RefreshLang();
  void SetButtonsEnabled(bool enabled);
  // The UDID chip's tap.
  void copyUDID();

  // A row draws nothing outside its bounds, so painting and the pointer's search pass over the
  // rows out of view without walking them: a list of hundreds of rows costs what the visible do.
  bool ClipsChildren() const override { return true; }

 protected:
  std::unique_ptr<gui::WidgetRenderer> CreateRenderer() override;

 private:
  friend class DeviceCardRenderer;
  std::shared_ptr<DeviceCard> self();
  void applyWDA();
  void restoreCopyGlyph();
  bool buttonsEnabled_ = true;  // kept for buttons not made yet
  std::string wdaText_;         // the WebDriverAgent badge's whole text
};

std::shared_ptr<DeviceCard> NewDeviceCard(device::DeviceInfo info, UDIDCallback onActivate, UDIDCallback onInstall,
                                          UDIDCallback onCopyUDID);

}  // namespace ui
