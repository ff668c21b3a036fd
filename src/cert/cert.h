// The certificate folder: one sub-folder per device, named by its UDID, with the device's .p12
// certificate, .mobileprovision profile and optionally a .txt file holding the password.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace cert {

struct CertInfo {
  std::string CertFile;
  std::string ProvisionFile;
  std::string Password;  // never logged or shown
};

struct ScanResult {
  std::map<std::string, CertInfo> infos;  // the complete device folders; empty on an error
  ql::Status status;
};

// Reads the folder afresh: the complete device folders by name.
ScanResult ScanCertDirectory(std::string_view certDir);
// Scans again and gives the UDID's entry, or "未找到设备 %s 的证书".
ql::Result<CertInfo> GetDeviceCertInfo(std::string_view certDir, std::string_view udid);

// The password in a password file's content: its first line, trimmed, after the first
// full-width or else ordinary colon when it has one.
std::string parsePassword(std::string_view content);
// A .txt name (lower-cased) that names a password file: holds "密码", "password" or "pwd".
bool isPasswordFileName(std::string_view lowerName);
// Trims white space at both ends as Unicode defines it (U+3000 and U+00A0 included).
std::string_view TrimSpace(std::string_view s);

}  // namespace cert
