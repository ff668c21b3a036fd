#include "src/device/device.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ios/installationproxy/installationproxy.h"
#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "platform/base/console.h"
#include "platform/http/http.h"

namespace device {
namespace {

// Every activation attempt of the process takes the next port, across devices and retries.
std::atomic<uint32_t> portCounter{18100};

// The list's entries, one per UDID in list order: entries without a serial number are skipped,
// and a later USB entry replaces a kept one that is not USB.
std::vector<ios::DeviceEntry> collapseByUdid(const std::vector<ios::DeviceEntry>& entries) {
  std::vector<ios::DeviceEntry> kept;
  for (const auto& e : entries) {
    const std::string& udid = e.Properties.SerialNumber;
    if (udid.empty()) continue;
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const ios::DeviceEntry& k) { return k.Properties.SerialNumber == udid; });
    if (it == kept.end()) {
      kept.push_back(e);
    } else if (e.Properties.ConnectionType == "USB" && it->Properties.ConnectionType != "USB") {
      *it = e;
    }
  }
  return kept;
}

}  // namespace

ql::Result<std::vector<DeviceInfo>> ListAllDevices(const ql::Context& ctx) {
  auto [listCtx, cancelList] = ql::WithTimeout(ctx, kListTimeout);
  auto list = ios::ListDevices(listCtx);
  cancelList();
  if (!list) return ql::Fail(ql::Prefixf(std::move(list).error(), "获取设备列表失败: "));

  std::vector<DeviceInfo> out;
  for (auto& entry : collapseByUdid(list->DeviceList)) {
    DeviceInfo info;
    info.Entry = entry;
    info.UDID = entry.Properties.SerialNumber;
    info.Name = "未知设备";
    info.Model = "未知型号";
    auto [valuesCtx, cancelValues] = ql::WithTimeout(ctx, kDeviceValuesTimeout);
    auto values = ios::GetValues(valuesCtx, entry);
    cancelValues();
    if (!values) {
      ql::Printf("获取设备 {} 详细信息失败: {}\n", info.UDID, values.error().Message());
    } else {
      info.Name = values->Value.DeviceName;
      info.Model = resolveModel(values->Value.ProductType);
      info.Version = values->Value.ProductVersion;
    }
    info.HasWDA = checkWDAInstalled(ctx, entry);
    out.push_back(std::move(info));
  }
  return out;
}

bool checkWDAInstalled(const ql::Context& ctx, const ios::DeviceEntry& entry) {
  auto [c, cancel] = ql::WithTimeout(ctx, kWDACheckTimeout);
  auto conn = ios::installationproxy::New(c, entry);
  if (!conn) return false;
  auto apps = conn->BrowseUserApps(c);
  (void)conn->Close();
  cancel();
  if (!apps) return false;
  for (const auto& app : *apps) {
    // A bundle identifier that is no text reads as empty and never matches.
    if (app.CFBundleIdentifier().find("WebDriverAgent") != std::string::npos) return true;
  }
  return false;
}

bool checkWDAStatusOnPort(const ql::Context& ctx, uint16_t port) {
  ql::http::Options options;
  options.timeout = kStatusTimeout;
  ql::http::Client client(options);
  // Loopback: the client never sends it through a proxy of the environment. The body is not
  // looked at; a small cap keeps a chatty page from costing memory.
  auto r = client.Get(ctx, fmt::format("http://localhost:{}/status", port), 1 << 20);
  return r && r->status == 200;
}

uint16_t nextForwardPort() { return static_cast<uint16_t>(portCounter.fetch_add(1) + 1); }

void setPortCounter(uint32_t value) { portCounter.store(value); }

}  // namespace device
