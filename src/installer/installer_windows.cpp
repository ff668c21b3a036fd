/*
 * Fills FileIdentity from an open handle, since Windows reports the volume and file index through
 * one; a path that cannot be widened, opened or queried gives nullopt.
 */
#include <windows.h>

#include "platform/base/utf16.h"
#include "src/installer/installer.h"

namespace installer {

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  auto wide = ql::Widen(path);
  if (!wide) return std::nullopt;
  // Access 0 asks for metadata only, and full sharing lets other programs keep the file open for
  // reading, writing or deleting.
  HANDLE h = CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  FileIdentity id;
  id.volume = info.dwVolumeSerialNumber;
  id.file = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  id.size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  id.modifiedNs = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime) * 100);
  return id;
}

}  // namespace installer
