// Key derivation of the pairing steps.
#pragma once

#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace ios::tunnel {

// HKDF with SHA-512; an empty salt is HKDF's "no salt".
ql::Result<ql::Bytes> hkdfSHA512(std::span<const uint8_t> secret, std::string_view salt, std::string_view info,
                                 size_t length = 32);

}  // namespace ios::tunnel
