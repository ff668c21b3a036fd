// The encrypted pairing stream: JSON payloads sealed with ChaCha20-Poly1305 and carried in the
// control channel's encrypted form.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ios/tunnel/pairing_channel.h"

namespace ios::tunnel {

// ChaCha20-Poly1305 with one 32-byte key (the key is wiped with the object).
class chachaCipher {
 public:
  explicit chachaCipher(std::span<const uint8_t, 32> key);
  ~chachaCipher();
  chachaCipher(const chachaCipher&) = delete;
  chachaCipher& operator=(const chachaCipher&) = delete;
  ql::Result<ql::Bytes> Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain) const;
  ql::Result<ql::Bytes> Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed) const;

 private:
  std::array<uint8_t, 32> key_{};
};

class cipherStream {
 public:
  cipherStream(controlChannelReadWriter& channel, std::span<const uint8_t, 32> clientKey,
               std::span<const uint8_t, 32> serverKey)
      : controlChannel(channel), clientCipher(clientKey), serverCipher(serverKey) {}

  ql::Status write(const ql::Context& ctx, const xpc::Dict& payload);
  // Opened with the nonce of the last write (all zero before any).
  ql::Status read(const ql::Context& ctx, xpc::Dict& payload);

  controlChannelReadWriter& controlChannel;
  chachaCipher clientCipher;
  chachaCipher serverCipher;
  std::array<uint8_t, 12> nonce{};
  uint64_t sequence = 0;
};

// The JSON text of a payload (byte strings as padded standard base64) and back (numbers as doubles).
ql::Result<std::string> payloadToJSON(const xpc::Dict& payload);
ql::Result<xpc::Dict> payloadFromJSON(std::string_view text);
// A byte string of such a payload back from its padded standard base64 text (nothing else is
// accepted: no line breaks, no URL alphabet).
ql::Result<ql::Bytes> decodeBase64(std::string_view text);

}  // namespace ios::tunnel
