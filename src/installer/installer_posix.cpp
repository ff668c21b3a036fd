/*
 * Fills FileIdentity from stat, which follows symbolic links; seconds and nanoseconds become one
 * count, so 2 s and 5 ns give 2000000005.
 */
#include <sys/stat.h>

#include "src/installer/installer.h"

namespace installer {

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.volume = uint64_t(st.st_dev);
  id.file = uint64_t(st.st_ino);
  id.size = uint64_t(st.st_size);
  id.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

}  // namespace installer
