// The SRP-6a client step of pair-setup: 3072-bit group (generator 5), SHA-512.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace ios::tunnel {

// The fixed pair-setup password the device expects for this pairing method; callers may pass
// another one (kept out of the code paths that log).
inline constexpr std::string_view kPairSetupPassword = "000000";

struct srpSession;  // the client's private value and what the proof check needs

struct srpInfo {
  ql::Bytes ClientPublic;  // A, unpadded
  ql::Bytes ClientProof;   // M1
  ql::Bytes Salt;
  ql::Bytes SessionKey;    // K
  std::shared_ptr<const srpSession> c;

  // M2 == H(A | M1 | K), compared over its whole length without early exit.
  bool verifyServerProof(std::span<const uint8_t> proof) const;
};

ql::Result<srpInfo> newSrpInfo(std::span<const uint8_t> salt, std::span<const uint8_t> serverPublic,
                               std::string_view password = kPairSetupPassword);

}  // namespace ios::tunnel
