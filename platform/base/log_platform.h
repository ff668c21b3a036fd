// The operating-system part of the loggers (log_posix.cpp / log_windows.cpp). Internal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ql::log::detail {

int StderrHandle();
// Opened create + append + write-only, not inherited by child processes.
Result<int> OpenAppend(const std::filesystem::path& path);
// Writes all of bytes with as few calls as the system allows (one for a line).
void WriteWhole(int handle, std::string_view bytes);
void CloseHandle(int handle);
// Local time: "YYYY/MM/DD HH:MM:SS", or with rfc3339 "YYYY-MM-DDTHH:MM:SS+hh:mm".
std::string LocalTimestamp(int64_t unix_seconds, bool rfc3339);

}  // namespace ql::log::detail
