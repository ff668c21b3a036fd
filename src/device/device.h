// The application's view of the attached devices: the list with the facts the window shows, the
// tunnel enrichment of an entry, and the activation of WebDriverAgent. Every call runs on a
// background task, prints its progress to standard output and returns Chinese error texts. Every
// wait on the daemon, a device or a server carries a deadline of its own beside the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_entry.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace device {

// One device as the window shows it.
struct DeviceInfo {
  ios::DeviceEntry Entry;  // the plain usbmux entry (no tunnel fields)
  std::string UDID;        // Entry's SerialNumber
  std::string Name;        // "未知设备" when its values cannot be read
  std::string Model;       // marketing name, else the raw product type, else "未知型号"
  std::string Version;     // ProductVersion; empty when the values cannot be read
  bool HasWDA = false;     // a user app whose bundle identifier contains "WebDriverAgent"
};

// WebDriverAgent as activation starts it.
inline constexpr std::string_view kWDABundleID = "com.facebook.WebDriverAgentRunner.xctrunner";
inline constexpr std::string_view kWDAXctestConfig = "WebDriverAgentRunner.xctest";
inline constexpr uint16_t kWDADevicePort = 8100;

// Deadlines of the waits inside the operations (the caller's context may end them sooner).
inline constexpr std::chrono::seconds kListTimeout{5};           // the daemon's device list
inline constexpr std::chrono::seconds kDeviceValuesTimeout{10};  // one device's lockdown values
inline constexpr std::chrono::seconds kWDACheckTimeout{20};      // one browse of the user apps
inline constexpr std::chrono::seconds kEnrichTimeout{10};        // tunnel lookup and RSD handshake
inline constexpr std::chrono::minutes kImageDownloadTimeout{10}; // developer disk image download
inline constexpr std::chrono::seconds kMountTimeout{60};         // image mount
inline constexpr std::chrono::seconds kStatusTimeout{2};         // one status page request
inline constexpr std::chrono::seconds kPollTimeout{15};          // activation's status polling

// The attached devices, one per UDID (a USB entry wins over a network one), each with its name,
// model, version and WebDriverAgent state. Fails only when the daemon cannot be asked:
// "获取设备列表失败: …".
ql::Result<std::vector<DeviceInfo>> ListAllDevices(const ql::Context& ctx);

// The entry reaching the device through its tunnel, from the tunnel-information interface at
// tunnelHost:tunnelPort and the device's service discovery. On an error the caller goes on with
// its plain entry.
ql::Result<ios::DeviceEntry> EnrichDeviceWithTunnel(const ql::Context& ctx, const ios::DeviceEntry& device,
                                                    std::string_view tunnelHost, int tunnelPort);
// Found (Is) in EnrichDeviceWithTunnel's error when the interface has no tunnel for the device: a
// device below iOS 17, or one whose tunnel is not up yet. Not a failure: the plain entry is the way.
const ql::Error& ErrNoTunnel();

// One activation attempt: image, forward, runner, status polling; the runner is stopped again
// on every way out, success included.
ql::Status ActivateDevice(const ql::Context& ctx, const ios::DeviceEntry& device, const std::string& imagesDir,
                          std::string_view tunnelHost, int tunnelPort);
// Up to maxRetries attempts (0 or less: 2), 2 seconds apart.
ql::Status ActivateDeviceWithRetry(const ql::Context& ctx, const ios::DeviceEntry& device,
                                   const std::string& imagesDir, std::string_view tunnelHost, int tunnelPort,
                                   int maxRetries);

// ---- internal, visible for tests ----

// The marketing name of a product type; else the product type; else "未知型号".
std::string resolveModel(std::string_view productType);
// Number of entries of the model table.
size_t modelTableSize();
// A user app whose bundle identifier contains "WebDriverAgent" (case-sensitive); false on any error.
bool checkWDAInstalled(const ql::Context& ctx, const ios::DeviceEntry& entry);
// GET http://localhost:<port>/status (2-second exchange, never through a proxy) answered with 200.
bool checkWDAStatusOnPort(const ql::Context& ctx, uint16_t port);
// The next local port of activation: the process-wide counter (18100 at start) plus one, as 16 bits.
uint16_t nextForwardPort();
// Tests: the next port nextForwardPort gives is value + 1 (parallel test processes each find a
// free range instead of all starting at 18101).
void setPortCounter(uint32_t value);
// Tests: waits until no runner task of an activation is running (true) or the time is up.
bool waitForRunners(std::chrono::milliseconds timeout);

}  // namespace device
