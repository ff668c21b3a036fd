// The pairing conversation with a device's untrusted tunnel service: pair-verify with the host
// identity, pair-setup when that fails, the encrypted stream, and the tunnel-listener request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ios/device_entry.h"
#include "ios/rsd.h"
#include "ios/tunnel/pair_record_manager.h"
#include "ios/tunnel/pairing_channel.h"
#include "ios/tunnel/pairing_cipher.h"
#include "ios/tunnel/tunnel_listener.h"
#include "ios/xpc/connection.h"

namespace ios::tunnel {

inline constexpr std::string_view untrustedTunnelServiceName =
    "com.apple.internal.dt.coredevice.untrusted.tunnelservice";

// One pairing session on one connection, driven by one task. Not movable: the channel and the
// stream point into it.
class tunnelService {
 public:
  // Takes the XPC connection (and the HTTP/2 connection under it, its closer).
  tunnelService(xpc::Connection conn, PairRecordManager pm);
  tunnelService(const tunnelService&) = delete;
  tunnelService& operator=(const tunnelService&) = delete;
  ~tunnelService();

  // Pair-verify with the host identity; when it fails, pair-setup, then the unlock key. Leaves
  // the encrypted stream in place.
  ql::Status ManualPair(const ql::Context& ctx);
  // Asks the paired device to open a QUIC listener for a new host RSA key.
  ql::Result<tunnelListener> createTunnelListener(const ql::Context& ctx);
  // Closes the connection; idempotent, never waits on the device.
  ql::Status Close();

  ql::Status verifyPair(const ql::Context& ctx);
  ql::Status setupManualPairing(const ql::Context& ctx);
  // The device's SRP public value B and the salt.
  ql::Result<std::pair<ql::Bytes, ql::Bytes>> readDeviceKey(const ql::Context& ctx);
  ql::Result<ql::Bytes> setupSessionKey(const ql::Context& ctx);
  ql::Status exchangeDeviceInfo(const ql::Context& ctx, std::span<const uint8_t> sessionKey);
  ql::Status setupCiphers(std::span<const uint8_t> secret);
  ql::Result<ql::Bytes> createUnlockKey(const ql::Context& ctx);

  bool hasCipher() const { return cipher.has_value(); }

 private:
  xpc::Connection xpc_;
  xpcConnection view_;

 public:
  controlChannelReadWriter controlChannel;
  std::optional<cipherStream> cipher;  // set by setupCiphers
  PairRecordManager pairRecords;
};

// The port and device key of a listener reply ("response" -> "_1" -> "createListener"). The
// port must be a whole number 1-65535.
struct listenerReply {
  uint64_t Port = 0;
  ql::Bytes DevicePublicKey;  // PKIX DER, checked to parse
};
ql::Result<listenerReply> readListenerReply(const xpc::Dict& reply);

// The untrusted tunnel service's port from the device's remote service discovery at address
// (rsdPort is the fixed discovery port but for tests).
ql::Result<int> getUntrustedTunnelServicePort(const ql::Context& ctx, std::string_view address,
                                              const DeviceEntry& device, int rsdPort = rsd::port);

}  // namespace ios::tunnel
