// A network namespace of the test's own: the calling thread, and every thread and process it
// starts from then on, sees only this namespace's interfaces (loopback up), so TUN devices and
// addresses made by a test never touch the machine's. The namespace goes away with its last user.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/context.h"
#include "platform/process/process.h"

namespace ql_test {

class ScopedNetNamespace {
 public:
  ScopedNetNamespace() = default;
  ~ScopedNetNamespace() {
    if (saved_ >= 0) {
      (void)::setns(saved_, CLONE_NEWNET);
      ::close(saved_);
    }
  }
  ScopedNetNamespace(const ScopedNetNamespace&) = delete;
  ScopedNetNamespace& operator=(const ScopedNetNamespace&) = delete;

  // Empty on success, else why it could not.
  std::string Enter() {
    if (::geteuid() != 0) return "needs root for a network namespace";
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) return std::string("cannot open this thread's namespace: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNET) != 0) {
      std::string why = std::string("unshare: ") + std::strerror(errno);
      ::close(saved_);
      saved_ = -1;
      return why;
    }
    auto exit = ql::process::Run(ql::Background(), {"/usr/sbin/ip", "link", "set", "lo", "up"});
    if (!exit || !exit->Success()) return "ip link set lo up failed";
    return "";
  }

 private:
  int saved_ = -1;
};

}  // namespace ql_test
