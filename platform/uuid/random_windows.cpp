/*
 * Fills a buffer from the system's generator in chunks of at most 0x7fffffff bytes, because the
 * call takes a 32-bit length and size_t may be wider.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/uuid/uuid.h"

namespace ql {

Status SecureRandomBytes(uint8_t* buf, size_t len) {
  // The system-preferred generator needs no algorithm handle.
  while (len > 0) {
    ULONG chunk = len > 0x7fffffff ? 0x7fffffff : ULONG(len);
    NTSTATUS st = BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Fail(Errorf("BCryptGenRandom failed: 0x{:08x}", static_cast<unsigned long>(st)));
    buf += chunk;
    len -= chunk;
  }
  return {};
}

}  // namespace ql
