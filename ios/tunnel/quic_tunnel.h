// The QUIC tunnel to a paired device: IP packets as QUIC datagrams between the device's tunnel
// listener and a TUN adapter on the host, after the parameter exchange on a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "ios/device_entry.h"
#include "ios/rsd.h"
#include "ios/tunnel/pair_record_manager.h"
#include "ios/tunnel/quic.h"
#include "ios/tunnel/tunnel.h"
#include "ios/tunnel/tunnel_listener.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/tun/tun.h"

namespace ios::tunnel {

inline constexpr std::string_view kTunnelAlpn = "RemotePairingTunnelProtocol";

// The client side of the tunnel's TLS: a self-signed certificate for the host key (PKCS #1 DER),
// ALPN "RemotePairingTunnelProtocol", P-256 only, and the device accepted only with the key of
// devicePublicKey (PKIX DER).
ql::Result<quic::ClientTls> createTlsConfig(std::span<const uint8_t> privateKey,
                                            std::span<const uint8_t> devicePublicKey, uint64_t tunnelPort);

// Makes the host's adapter for a tunnel from the device's parameters (MTU already checked).
using TunSetup = std::function<ql::Result<std::shared_ptr<ql::tun::tunWrapper>>(const tunnelParameters&)>;

// Adapter to device: one packet of at most mtu bytes, one datagram. No error when ctx ended.
ql::Status forwardDataToDevice(const ql::Context& ctx, uint64_t mtu, ql::tun::tunWrapper& adapter,
                               quic::Connection& conn);
// Device to adapter: one datagram, one packet. No error when ctx ended.
ql::Status forwardDataToInterface(const ql::Context& ctx, quic::Connection& conn, ql::tun::tunWrapper& adapter);

struct quicTunnelOptions {
  TunSetup setupTun;  // empty: the system's TUN adapter (setupWindowsTUN)
  quic::Config quic{.EnableDatagrams = true, .KeepAlivePeriod = std::chrono::seconds(1)};
};

// Dials the device's listener at [address]:TunnelPort, sends the 1024-byte zero datagram, runs the
// parameter exchange on a stream, makes the adapter and starts both forwarders. The start waits
// only within ctx; the tunnel lives until its record is closed, or until a forwarder fails (the
// record then reports Ended and its connection is closed).
ql::Result<Tunnel> connectToTunnel(const ql::Context& ctx, const tunnelListener& listener, std::string_view address,
                                   const DeviceEntry& device, const quicTunnelOptions& options = {});

// The QUIC route: the device's address on the host's interfaces, then manualPairAndConnect.
ql::Result<Tunnel> ManualPairAndConnectToTunnel(const ql::Context& ctx, const DeviceEntry& device,
                                                const PairRecordManager& pm);
// The route from the device's address on: the untrusted tunnel service's port from discovery at
// rsdPort, pairing over it, the listener request and connectToTunnel. The pairing connection
// stays open until the tunnel closes.
ql::Result<Tunnel> manualPairAndConnect(const ql::Context& ctx, std::string_view address, const DeviceEntry& device,
                                        const PairRecordManager& pm, const quicTunnelOptions& options = {},
                                        int rsdPort = rsd::port);

}  // namespace ios::tunnel
