// Files that hold a secret: complete before they get their name. The file inherits the folder's
// access list (a user's own folders are not readable by other users).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "ios/tunnel/pair_record_manager.h"
#include "platform/base/utf16.h"

namespace ios::tunnel::detail {
namespace {

ql::Error WinError(std::string_view op, const std::string& path, DWORD err) {
  return ql::Errorf("{} {}: Windows error {}", op, path, err);
}

}  // namespace

// Writes a temporary file beside the target, flushes it and renames it over `path`, so `path`
// never names a half-written file. nullopt means success.
std::optional<WriteFailure> WritePrivateFileAtomic(const std::string& path, std::span<const uint8_t> bytes) {
  static std::atomic<uint64_t> counter{0};
  // The process id and the counter keep concurrent writers apart; staying in the target's folder
  // keeps the rename on one volume.
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, GetCurrentProcessId(), ++counter);
  auto wtmpR = ql::Widen(tmp);
  auto wpathR = ql::Widen(path);
  if (!wtmpR) return WriteFailure{WriteFailure::kOpen, wtmpR.error()};
  if (!wpathR) return WriteFailure{WriteFailure::kOpen, wpathR.error()};
  const std::wstring& wtmp = *wtmpR;
  const std::wstring& wpath = *wpathR;
  // CREATE_NEW fails if the name exists, and share mode 0 keeps others from opening the file
  // meanwhile.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WriteFailure{WriteFailure::kOpen, WinError("open", tmp, GetLastError())};
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so 3 GiB would go out as three calls of 1 GiB.
    const DWORD want = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) {
      // Saved first, because the clean-up calls below may overwrite the thread's last error.
      const DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return WriteFailure{WriteFailure::kWrite, WinError("write", tmp, err)};
    }
    done += n;
  }
  const BOOL flushed = FlushFileBuffers(h);
  const DWORD flushErr = GetLastError();
  // The handle must be closed before the delete or the rename: it was opened without sharing, so
  // both would fail.
  CloseHandle(h);
  if (!flushed) {
    DeleteFileW(wtmp.c_str());
    return WriteFailure{WriteFailure::kWrite, WinError("sync", tmp, flushErr)};
  }
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return WriteFailure{WriteFailure::kRename, WinError("rename", tmp, err)};
  }
  return std::nullopt;
}

}  // namespace ios::tunnel::detail
