// The user's locale name and the font files that can show Chinese text, per platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ql::locale {

// The user's locale as a BCP 47-like name ("zh-CN", "en-US"); empty when unknown or "C"/"POSIX".
// Linux: the first non-empty of LC_ALL, LC_MESSAGES, LANG. Windows: GetUserDefaultLocaleName.
std::string UserLocaleName();

// The POSIX rule on given values: the first non-empty one, normalised.
std::string LocaleFromValues(std::string_view lcAll, std::string_view lcMessages, std::string_view lang);
// Cut at '.' or '@', '_' becomes '-', "C" and "POSIX" become empty.
std::string NormalizeLocaleName(std::string_view raw);

// Font files able to show Chinese, in order of preference, for this platform: on Windows six
// fixed files in C:\\Windows\\Fonts, on Linux the fonts fontconfig knows for Simplified Chinese.
std::vector<std::string> ChineseFontCandidates();
// The first path that names an existing regular file of more than 0 bytes; empty when none does.
std::string FirstUsableFont(const std::vector<std::string>& paths);

// The font choice of start-up: the first usable of `candidates` goes into the environment
// variable `overrideEnv` (the GUI toolkit's font override) and the line logger writes
// "使用中文字体: <path>"; when none qualifies it writes "警告: 未找到中文字体，界面可能显示乱码" and
// leaves the variable alone. Returns the chosen path, empty when none.
std::string ApplyChineseFont(const std::vector<std::string>& candidates, const char* overrideEnv);
// The same with this platform's candidates (ChineseFontCandidates).
std::string ApplyChineseFont(const char* overrideEnv);

// Windows' fontconfig has no configuration of the system's, so the package puts one in the folder
// fonts beside the program: FONTCONFIG_FILE becomes `folder`/fonts/fonts.conf when that file
// exists and neither
// FONTCONFIG_FILE nor FONTCONFIG_PATH is set (an empty value counts as unset). Returns the path
// it set, empty when it changed nothing.
std::string UseFontConfigIn(const std::string& folder);

// Sets an environment variable of this process (false when the system refuses).
bool SetEnv(const char* name, const std::string& value);

}  // namespace ql::locale
