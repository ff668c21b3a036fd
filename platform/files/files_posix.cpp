// POSIX bodies: the temporary file is opened O_CREAT | O_EXCL | O_NOFOLLOW, so a file or link
// someone put at its name makes the open fail instead of being written through; the name is drawn
// afresh for each try.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/base/utf8_path.h"
#include "platform/files/files.h"

namespace ql::files {
namespace {

// Names drawn before giving up: a clash of 64 random bits means someone is filling the folder.
constexpr int kNameTries = 8;

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string FolderOf(const std::string& path) {
  const std::string parent = PathToUtf8(PathFromUtf8(path).parent_path());
  return parent.empty() ? "." : parent;
}

// Writes everything, resuming after signals and short writes.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += size_t(n);
  }
  return 0;
}

}  // namespace

std::optional<WriteFailure> WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes,
                                            const WriteOptions& options) {
  mode_t mode = mode_t(options.mode & 07777);
  struct stat old;
  if (options.keepExistingMode && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    mode = old.st_mode & 07777;

  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    auto name = detail::TemporaryNameFor(path);
    if (!name) return WriteFailure{WriteFailure::kOpen, name.error()};
    tmp = std::move(*name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return WriteFailure{WriteFailure::kOpen, SysError("open", tmp, errno)};
  }
  if (fd < 0) return WriteFailure{WriteFailure::kOpen, SysError("open", tmp, EEXIST)};

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return WriteFailure{WriteFailure::kWrite, SysError(op, tmp, err)};
  };
  // On the descriptor, so the mode lands on our file whatever the name points at by now.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, bytes)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return WriteFailure{WriteFailure::kWrite, SysError("close", tmp, err)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return WriteFailure{WriteFailure::kRename, Errorf("rename {} to {}: {}", tmp, path, std::strerror(err))};
  }
  // The new name must outlive a crash as well as the bytes.
  const std::string folder = FolderOf(path);
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return WriteFailure{WriteFailure::kRename, SysError("open folder", folder, errno)};
  const int synced = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  // EINVAL: a file system that cannot sync folders.
  if (synced != 0 && err != EINVAL) return WriteFailure{WriteFailure::kRename, SysError("sync folder", folder, err)};
  return std::nullopt;
}

Status MakeFolders(const std::string& path) {
  std::filesystem::path so_far;
  for (const auto& part : PathFromUtf8(path)) {
    so_far /= part;
    const std::string p = PathToUtf8(so_far);
    if (p.empty() || p == "/") continue;
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st;
    // A folder, or a link to one, that is there already is left as it is.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(SysError("mkdir", p, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace ql::files
