/*
 * Carries out the install, uninstall and re-signing work and prints its progress. Install and
 * uninstall each open a service connection for the one job and return a failure with a Chinese
 * prefix that names the step. ResignIPA works on files: it checks its inputs, runs the signing
 * tool as a child process and accepts the result only when the output file has changed. No state
 * is kept between calls, but two signings for the same UDID and folder write to the same output
 * path.
 */
#include "src/installer/installer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ios/installationproxy/installationproxy.h"
#include "ios/paths.h"
#include "ios/zipconduit/zipconduit.h"
#include "platform/process/process.h"
#include "platform/base/console.h"
#include "platform/base/utf8_path.h"
#include "platform/files/files.h"

namespace fs = std::filesystem;

namespace installer {
namespace {

// Only the answer "does not exist" counts; any other error lets the signing go on.
bool Missing(std::string_view path) {
  auto exists = ios::PathExists(path);
  return exists && !*exists;
}

SignResult Failed(std::string message, std::string output = {}) {
  SignResult r;
  r.Message = std::move(message);
  r.Stdout = std::move(output);
  return r;
}

}  // namespace

// Compares bytes with ASCII ranges, so the answer does not depend on the locale; dots, slashes,
// spaces and non-ASCII letters are refused. "00008030-001A" passes, "../x" fails at its first dot.
// Empty is refused too, since the output would be named just ".ipa".
bool IsSafeUdid(std::string_view udid) {
  if (udid.empty()) return false;
  for (char c : udid)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

ql::Status InstallIPA(const ql::Context& ctx, std::string_view ipaPath, const ios::DeviceEntry& device) {
  const std::string& udid = device.Properties.SerialNumber;
  ql::Printf("开始安装 IPA 到设备: {}\n", udid);
  ql::Printf("IPA 文件: {}\n", ipaPath);
  auto conn = TRY_WRAP(ios::zipconduit::New(ctx, device), "连接 zipconduit 失败 (是否已挂载开发者镜像?)");
  // The status is kept rather than returned at once, so that the connection is closed after a
  // failed transfer as well as after a good one.
  auto st = conn.SendFile(ctx, ipaPath);
  (void)conn.Close();
  if (!st) return ql::Fail(ql::Wrap(st.error(), "发送 IPA 文件失败"));
  ql::Printf("✓ IPA 安装成功: {}\n", udid);
  return {};
}

ql::Result<UninstallOutcome> UninstallApp(const ql::Context& ctx, std::string_view bundleID,
                                          const ios::DeviceEntry& device) {
  const std::string& udid = device.Properties.SerialNumber;
  ql::Printf("开始卸载设备 {} 的应用: {}\n", udid, bundleID);
  auto conn = TRY_WRAP(ios::installationproxy::New(ctx, device), "连接 installationproxy 失败");
  auto found = conn.Lookup(ctx, {std::string(bundleID)});
  if (!found) return ql::Fail(ql::Wrap(found.error(), "查询应用失败"));
  if (!found->contains(std::string(bundleID))) {
    ql::Printf("设备 {} 未安装应用 {}，无需卸载\n", udid, bundleID);
    return UninstallOutcome::NotInstalled;
  }
  auto st = conn.Uninstall(ctx, bundleID);
  (void)conn.Close();
  if (!st) return ql::Fail(ql::Wrap(st.error(), "卸载失败"));
  ql::Printf("✓ 卸载成功: {} -> {}\n", udid, bundleID);
  return UninstallOutcome::Removed;
}

SignResult ResignIPA(const ql::Context& ctx, const std::vector<std::string>& zsignPlaces, std::string_view certFile,
                     std::string_view provisionFile, std::string_view password, std::string_view udid,
                     std::string_view originalIPA, std::string_view outputDir) {
  // Places are tried in list order. One whose check ends in an error is not Missing, so it is
  // chosen just like one that exists.
  auto tool = std::find_if(zsignPlaces.begin(), zsignPlaces.end(), [](const std::string& p) { return !Missing(p); });
  if (tool == zsignPlaces.end()) return Failed(fmt::format("找不到 zsign: {}", fmt::join(zsignPlaces, ", ")));
  const std::string& zsignPath = *tool;
  if (Missing(certFile)) return Failed(fmt::format("找不到证书文件: {}", certFile));
  if (Missing(provisionFile)) return Failed(fmt::format("找不到描述文件: {}", provisionFile));
  if (Missing(originalIPA)) return Failed(fmt::format("找不到原始 IPA 文件: {}", originalIPA));
  // The UDID names the output file: nothing in it may lead out of the folder.
  if (!IsSafeUdid(udid)) return Failed(fmt::format("设备 UDID 无效: {:?}", std::string(udid.substr(0, 64))));
  // Missing folders get 0755; one that is there keeps the mode the operator gave it.
  if (auto st = ql::files::MakeFolders(std::string(outputDir)); !st)
    return Failed(fmt::format("创建输出目录失败: {}", st.error().Message()));
  const fs::path dir = ql::PathFromUtf8(outputDir);
  // With outputDir "out" and UDID "00008030-001A" this is 00008030-001A.ipa inside out.
  const std::string outputPath = ql::PathToUtf8(dir / ql::PathFromUtf8(std::string(udid) + ".ipa"));

  const std::vector<std::string> argv = {zsignPath, "-k", std::string(certFile), "-m",
                                         std::string(provisionFile), "-p", std::string(password), "-o",
                                         outputPath, "-z", "9", std::string(originalIPA)};
  ql::Printf("开始签名 IPA: {}\n", originalIPA);
  ql::Printf("输出路径: {}\n", outputPath);

  // An output left by an earlier signing must not pass for this one's.
  const std::optional<FileIdentity> before = IdentityOf(outputPath);
  std::string output;
  ql::process::Options options;
  // Run gets a pointer to the local string, so output has to outlive the call; afterwards it is
  // moved into the result, on failure too.
  options.output = &output;
  auto exit = ql::process::Run(ctx, argv, options);
  if (!exit) return Failed(fmt::format("签名失败: {}", exit.error().Message()), std::move(output));
  // A second kind of failure: above, Run gave no exit at all; here there is one, and Err turns a
  // bad one into an error.
  if (auto st = exit->Err(); !st) return Failed(fmt::format("签名失败: {}", st.error().Message()), std::move(output));
  const std::optional<FileIdentity> after = IdentityOf(outputPath);
  // With no file before, a file now is enough. With one before, at least one of the four
  // FileIdentity fields must differ: an equal identity means the old file was left as it was,
  // which counts as a failure even when the tool's exit was good.
  if (!after || (before && *before == *after)) return Failed("签名完成但输出文件不存在", std::move(output));
  SignResult r;
  r.Success = true;
  r.OutputIPA = outputPath;
  r.Message = "签名成功";
  r.Stdout = std::move(output);
  return r;
}

}  // namespace installer
