// A process out of file descriptors, as under a low descriptor limit: while alive, every free
// descriptor number below a lowered soft limit is taken, so the next accept, socket or open fails
// with EMFILE. Reset() gives them back and restores the limit. Linux only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ql_test {

class FdShortage {
 public:
  // Why a shortage cannot be made in this build, or null. UndefinedBehaviorSanitizer's type check
  // probes memory through a pipe of its own: out of descriptors it reports every object it has not
  // seen yet as having an invalid vptr.
  static const char* Unavailable() {
#if defined(__SANITIZE_ADDRESS__)
    return "the sanitizer build's type check needs free descriptors";
#else
    return nullptr;
#endif
  }

  // Takes the free numbers below (highest open descriptor + 8). False in ok() when it could not.
  FdShortage() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (seed < 0) return;
    fds_.push_back(seed);
    int highest = seed;
    for (int fd = 0; fd < 65536 && fd < int(saved_.rlim_cur); ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit low = saved_;
    low.rlim_cur = rlim_t(highest) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (;;) {
      int fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        ok_ = errno == EMFILE;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~FdShortage() { Reset(); }
  FdShortage(const FdShortage&) = delete;
  FdShortage& operator=(const FdShortage&) = delete;

  bool ok() const { return ok_; }
  void Reset() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
  bool lowered_ = false;
  bool ok_ = false;
};

}  // namespace ql_test
