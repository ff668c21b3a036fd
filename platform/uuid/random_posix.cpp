/*
 * Fills a buffer from getrandom, asking again for the rest after a short result and repeating
 * calls that a signal interrupted.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/uuid/uuid.h"

namespace ql {

Status SecureRandomBytes(uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: {}", std::strerror(errno)));
    }
    done += size_t(n);
  }
  return {};
}

}  // namespace ql
