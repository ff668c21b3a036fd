// The device-changing operations of the install and uninstall jobs: stream an IPA onto a device,
// remove an app, re-sign an IPA for one device with the external signing tool. Messages are
// Chinese only; every call runs on a background task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_entry.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace installer {

struct SignResult {
  bool Success = false;
  std::string OutputIPA;  // set only on success
  std::string Message;    // "签名成功" or the reason
  std::string Stdout;     // the tool's output and error output, merged in write order
  std::string Stderr;     // always empty
};

// Installs the IPA through the streaming zip installer.
ql::Status InstallIPA(const ql::Context& ctx, std::string_view ipaPath, const ios::DeviceEntry& device);
// What an uninstall found: the app removed, or not there to begin with (a device answers an
// uninstall of an app it does not have as done, so the app is looked up first).
enum class UninstallOutcome { Removed, NotInstalled };
// Removes the app through the installation proxy.
ql::Result<UninstallOutcome> UninstallApp(const ql::Context& ctx, std::string_view bundleID, const ios::DeviceEntry& device);
// Runs the signing tool, the first of zsignPlaces that is there (looked at anew for every signing,
// so a tool put in place since start is found), as  tool -k cert -m profile -p password -o
// <outputDir>/<udid>.ipa -z 9 originalIPA. Never fails as a value: every failure is a SignResult
// with the reason; with no tool "找不到 zsign: " and every place, in order, joined by ", ". The
// password reaches only the tool's argument list.
SignResult ResignIPA(const ql::Context& ctx, const std::vector<std::string>& zsignPlaces, std::string_view certFile,
                     std::string_view provisionFile, std::string_view password, std::string_view udid,
                     std::string_view originalIPA, std::string_view outputDir);

// A UDID may become a file name only when it is letters, digits and "-".
bool IsSafeUdid(std::string_view udid);

// What tells one file from its replacement: device and file number, size and modification time.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// nullopt when the path cannot be inspected (missing).
std::optional<FileIdentity> IdentityOf(const std::string& path);

}  // namespace installer
