// Files that hold a secret: created readable by the owner only, complete before they get their name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ios/tunnel/pair_record_manager.h"

namespace ios::tunnel::detail {
namespace {

ql::Error SysError(std::string_view op, const std::string& path, int err) {
  return ql::Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::optional<WriteFailure> WritePrivateFileAtomic(const std::string& path, std::span<const uint8_t> bytes) {
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), ++counter);
  // O_EXCL: never write through a file or link someone else put at the temporary name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return WriteFailure{WriteFailure::kOpen, SysError("open", tmp, errno)};
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return WriteFailure{WriteFailure::kWrite, SysError(op, tmp, err)};
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("write", err);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return WriteFailure{WriteFailure::kRename, ql::Errorf("rename {} {}: {}", tmp, path, std::strerror(err))};
  }
  return std::nullopt;
}

}  // namespace ios::tunnel::detail
