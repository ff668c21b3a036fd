// What a paired device answers to the tunnel-listener request: where its QUIC listener waits and
// which key it will present, beside the host key whose public half went with the request.
#pragma once

#include <cstdint>
#include <vector>

namespace ios::tunnel {

struct tunnelListener {
  // The host's RSA key, PKCS #1 DER. A secret: never logged, never in an error text.
  std::vector<uint8_t> PrivateKey;
  // The device's public key as its PKIX (SubjectPublicKeyInfo) DER, checked to parse.
  std::vector<uint8_t> DevicePublicKey;
  uint64_t TunnelPort = 0;  // 1-65535
};

}  // namespace ios::tunnel
