// Windows bodies: the temporary file is created with CREATE_NEW, which fails on any file or link
// already at its name, and moved over the target with a write-through replace. Files get the
// folder's access list; the POSIX mode bits have no meaning here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/system_text.h"
#include "platform/base/utf16.h"
#include "platform/base/utf8_path.h"
#include "platform/files/files.h"

namespace ql::files {
namespace {

constexpr int kNameTries = 8;

Error WinError(std::string_view op, const std::string& path, DWORD err) {
  return Errorf("{} {}: {}", op, path, SystemErrorText(err));
}

}  // namespace

std::optional<WriteFailure> WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes,
                                            const WriteOptions&) {
  auto wpath = Widen(path);
  if (!wpath) return WriteFailure{WriteFailure::kOpen, wpath.error()};
  std::string tmp;
  std::wstring wtmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < kNameTries && h == INVALID_HANDLE_VALUE; ++i) {
    auto name = detail::TemporaryNameFor(path);
    if (!name) return WriteFailure{WriteFailure::kOpen, name.error()};
    tmp = std::move(*name);
    auto wide = Widen(tmp);
    if (!wide) return WriteFailure{WriteFailure::kOpen, wide.error()};
    wtmp = std::move(*wide);
    h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return WriteFailure{WriteFailure::kOpen, WinError("open", tmp, GetLastError())};
  }
  if (h == INVALID_HANDLE_VALUE) return WriteFailure{WriteFailure::kOpen, WinError("open", tmp, ERROR_FILE_EXISTS)};

  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return WriteFailure{WriteFailure::kWrite, WinError("write", tmp, err)};
    }
    done += n;
  }
  const BOOL flushed = FlushFileBuffers(h);
  const DWORD flushErr = GetLastError();
  CloseHandle(h);
  if (!flushed) {
    DeleteFileW(wtmp.c_str());
    return WriteFailure{WriteFailure::kWrite, WinError("sync", tmp, flushErr)};
  }
  // Write-through: the move is on disk when the call returns (the folder's sync on POSIX).
  if (!MoveFileExW(wtmp.c_str(), wpath->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return WriteFailure{WriteFailure::kRename, WinError(fmt::format("rename {} to", tmp), path, err)};
  }
  return std::nullopt;
}

Status MakeFolders(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = PathFromUtf8(path);
  std::filesystem::create_directories(p, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", path, ec.message()));
  return {};
}

}  // namespace ql::files
