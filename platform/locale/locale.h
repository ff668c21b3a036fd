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

// Font files able to show Chinese, in order of preference, for this platform.
std::vector<std::string> ChineseFontCandidates();
// The first path that names an existing regular file of more than 0 bytes; empty when none does.
std::string FirstUsableFont(const std::vector<std::string>& paths);

}  // namespace ql::locale
