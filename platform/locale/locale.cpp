/*
 * Derives the locale name from POSIX-style values and prepares font settings through environment
 * variables. The font functions test files first and set a variable only once a usable one is
 * found, returning an empty string otherwise.
 */
#include "platform/locale/locale.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/base/log.h"

namespace ql::locale {

std::string NormalizeLocaleName(std::string_view raw) {
  // Without a '.' or '@', cut is npos and the whole name stays; "zh_CN.UTF-8" becomes "zh-CN".
  size_t cut = raw.find_first_of(".@");
  std::string s(raw.substr(0, cut));
  if (s == "C" || s == "POSIX") return "";
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

std::string LocaleFromValues(std::string_view lcAll, std::string_view lcMessages, std::string_view lang) {
  for (std::string_view v : {lcAll, lcMessages, lang}) {
    // The first non-empty value decides even if it normalises to empty: "C" in lcAll hides "zh_CN"
    // in lang.
    if (!v.empty()) return NormalizeLocaleName(v);
  }
  return "";
}

std::string FirstUsableFont(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // The error_code overloads make an unreadable path a skipped candidate instead of an
    // exception.
    std::error_code ec;
    std::filesystem::path fp = std::filesystem::u8path(p);
    if (!std::filesystem::is_regular_file(fp, ec) || ec) continue;
    auto size = std::filesystem::file_size(fp, ec);
    if (!ec && size > 0) return p;
  }
  return "";
}

std::string ApplyChineseFont(const std::vector<std::string>& candidates, const char* overrideEnv) {
  std::string font = FirstUsableFont(candidates);
  // A refused SetEnv() is handled like having no font.
  if (font.empty() || !SetEnv(overrideEnv, font)) {
    log::line::Print("警告: 未找到中文字体，界面可能显示乱码");
    return "";
  }
  log::line::Printf("使用中文字体: {}", font);
  return font;
}

std::string ApplyChineseFont(const char* overrideEnv) { return ApplyChineseFont(ChineseFontCandidates(), overrideEnv); }

std::string UseFontConfigIn(const std::string& folder) {
  for (const char* named : {"FONTCONFIG_FILE", "FONTCONFIG_PATH"}) {
    const char* v = std::getenv(named);
    if (v && *v) return "";
  }
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::u8path(folder) / "fonts" / "fonts.conf";
  if (!std::filesystem::is_regular_file(file, ec) || ec) return "";
  const std::u8string u8 = file.u8string();
  // Copies the char8_t units into a plain string, still as UTF-8.
  std::string path(u8.begin(), u8.end());
  return SetEnv("FONTCONFIG_FILE", path) ? path : "";
}

}  // namespace ql::locale
