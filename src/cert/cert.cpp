/*
 * Walks a certificate folder and builds a map from sub-folder name to the paths and password found
 * there. Both public lookups go through scan and differ only in the Reporter they pass, which
 * decides who sees each folder's message. Password text passes through parsePassword, which relies
 * on TrimSpace and the small UTF-8 decoder beneath it. Nothing is kept between calls, so each
 * lookup reads the disk again.
 */
#include "src/cert/cert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include "platform/base/console.h"
#include "platform/base/log.h"
#include "platform/base/utf8_path.h"

namespace fs = std::filesystem;

namespace cert {
namespace {

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside A to Z, so
// Chinese file names come through intact, whatever the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The code point at s[i] and its length; invalid bytes count as one byte that is no space.
std::pair<uint32_t, size_t> Decode(std::string_view s, size_t i) {
  const uint8_t c = uint8_t(s[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the sequence length; 0 marks a stray continuation byte or an impossible
  // lead.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits. For E3 80 80, n is 3 and the mask 0x0F, leaving 3; two
  // rounds of six zero bits then give U+3000.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const uint8_t b = uint8_t(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, n};
}

bool IsSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The last code point ending at s[end-1].
std::pair<uint32_t, size_t> DecodeLast(std::string_view s) {
  // Needs a non-empty s, since size() - 1 would wrap. The loop then steps back over continuation
  // bytes, to four bytes from the end at most.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
  auto [cp, n] = Decode(s, start);
  // The sequence must end exactly at the end of s. In "A\x80" the walk reaches 'A', whose length 1
  // leaves a byte over, so the last byte counts as invalid and trimming stops there.
  if (start + n != s.size()) return {0xFFFD, 1};
  return {cp, n};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = Decode(s, 0);
    if (!IsSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [cp, n] = DecodeLast(s);
    if (!IsSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string parsePassword(std::string_view content) {
  std::string_view s = TrimSpace(content);
  // The byte order mark is not white space to IsSpace, so the trim above leaves it in place.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  // Cutting at '\n' leaves the '\r' of a Windows line ending, which this trim removes.
  s = TrimSpace(s);
  constexpr std::string_view fullWidthColon = "\xEF\xBC\x9A";  // U+FF1A
  if (auto at = s.find(fullWidthColon); at != std::string_view::npos)
    return std::string(TrimSpace(s.substr(at + fullWidthColon.size())));
  // Only the first colon separates label from password: "pwd: a:b" gives "a:b".
  if (auto at = s.find(':'); at != std::string_view::npos) return std::string(TrimSpace(s.substr(at + 1)));
  return std::string(s);
}

bool isPasswordFileName(std::string_view lowerName) {
  return lowerName.find("密码") != std::string_view::npos || lowerName.find("password") != std::string_view::npos ||
         lowerName.find("pwd") != std::string_view::npos;
}

namespace {

// A lookup for one device scans every folder: the lines about that device are the operator's,
// the others' go to the debug log (a batch over n devices would print n lines per device).
// Without a device every folder's line is the operator's.
struct Reporter {
  std::optional<std::string_view> wanted;
  template <typename... Args>
  void operator()(std::string_view folder, fmt::format_string<Args...> f, Args&&... args) const {
    if (!wanted || *wanted == folder) {
      // The finished text goes in as an argument, so braces in a folder name are not read as
      // format fields.
      ql::Printf("{}\n", fmt::format(f, std::forward<Args>(args)...));
    } else if (ql::log::Enabled(ql::log::Level::kDebug)) {
      ql::log::Debug(fmt::format(f, std::forward<Args>(args)...));
    }
  }
};

ScanResult scan(std::string_view certDir, const Reporter& report) {
  ScanResult result;
  const fs::path dir = ql::PathFromUtf8(certDir);
  std::error_code ec;
  // Only a missing folder is told apart here. Other failures, such as a path that names a file,
  // show up in ec when the iterator opens it.
  if (auto st = fs::status(dir, ec); st.type() == fs::file_type::not_found) {
    result.status = ql::Fail(ql::Errorf("证书目录不存在: {}", certDir));
    return result;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // An error part-way through the listing drops the entries already read, so a partial list is
  // never taken for the whole folder.
  if (ec) {
    ql::Error cause(ec.message());
    result.status = ql::Fail(ql::Wrap(cause, "读取证书目录失败"));
    return result;
  }
  auto byName = [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().u8string() < b.path().filename().u8string();
  };
  // Directory iteration has no defined order; sorting makes the messages come out the same way
  // each run.
  std::sort(entries.begin(), entries.end(), byName);
  for (const fs::directory_entry& entry : entries) {
    std::error_code dirEc;
    if (!entry.is_directory(dirEc)) continue;
    const std::string name = ql::PathToUtf8(entry.path().filename());
    std::vector<fs::directory_entry> files;
    std::error_code listEc;
    for (fs::directory_iterator it(entry.path(), listEc), end; !listEc && it != end; it.increment(listEc))
      files.push_back(*it);
    if (listEc) {
      // One unreadable device folder is reported and skipped; the other devices are still found.
      report(name, "读取设备证书目录失败 {}: {}", name, listEc.message());
      continue;
    }
    // The order decides which file wins below, because later matches overwrite earlier ones: of
    // a.p12 and b.p12, b.p12 is kept.
    std::sort(files.begin(), files.end(), byName);
    CertInfo info;
    std::string passwordFile;
    for (const fs::directory_entry& f : files) {
      std::error_code fileEc;
      if (!f.is_regular_file(fileEc)) continue;
      const std::string lower = Lower(ql::PathToUtf8(f.path().filename()));
      const std::string full = ql::PathToUtf8(f.path());
      // The first .txt serves as a fallback until a name that isPasswordFileName accepts replaces
      // it. With a.txt, pwd.txt and z.txt, a.txt is taken, pwd.txt replaces it and z.txt is passed
      // over.
      if (EndsWith(lower, ".p12")) info.CertFile = full;
      else if (EndsWith(lower, ".mobileprovision")) info.ProvisionFile = full;
      else if (EndsWith(lower, ".txt") && (passwordFile.empty() || isPasswordFileName(lower))) passwordFile = full;
    }
    if (!passwordFile.empty()) {
      std::ifstream in(ql::PathFromUtf8(passwordFile), std::ios::binary);
      std::stringstream buf;
      if (in) buf << in.rdbuf();
      // The test looks at in, not buf: copying an empty file sets buf's fail bit, yet that is no
      // read error and simply gives an empty password. A failed read leaves the password empty and
      // does not exclude the device.
      if (!in || in.bad()) report(name, "读取密码文件失败 {}: {}", passwordFile, std::strerror(errno));
      else info.Password = parsePassword(buf.str());
    }
    // The password is not required for a folder to count as complete.
    if (!info.CertFile.empty() && !info.ProvisionFile.empty()) {
      result.infos[name] = std::move(info);
      report(name, "找到设备证书: {}", name);
    } else {
      std::string missing;
      if (info.CertFile.empty()) missing = "证书文件(.p12)";
      if (info.ProvisionFile.empty()) missing += std::string(missing.empty() ? "" : ", ") + "描述文件(.mobileprovision)";
      report(name, "设备 {} 缺少文件: {}", name, missing);
    }
  }
  return result;
}

}  // namespace

ScanResult ScanCertDirectory(std::string_view certDir) { return scan(certDir, Reporter{}); }

ql::Result<CertInfo> GetDeviceCertInfo(std::string_view certDir, std::string_view udid) {
  ScanResult found = scan(certDir, Reporter{udid});
  if (!found.status) return ql::Fail(std::move(found.status).error());
  auto it = found.infos.find(std::string(udid));
  // Also reached when the folder exists but lacks a file; scan has then already printed what is
  // missing. The name must match udid exactly, including case.
  if (it == found.infos.end()) return ql::Fail(ql::Errorf("未找到设备 {} 的证书", udid));
  return it->second;
}

}  // namespace cert
