// The QUIC route for the tunnel benchmark: the device written on ngtcp2's server API (the tests'
// quic_device) relaying into the device namespace, our QUIC tunnel to it, and the host end a TUN
// adapter in the host namespace, through which the kernel's TCP reaches the device's echo server.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ios/tunnel/quic_tunnel.h"
#include "tests/ios/tunnel/quic_fixture.h"

class QuicRoute {
 public:
  ~QuicRoute() {
    if (tunnel_) (void)tunnel_->Close();
    device_.reset();
    for (const auto& p : files_) std::filesystem::remove(p);
  }
  // Device address fd00:<index>::1, host fd00:<index>::2. Empty on success, else what failed.
  std::string Start(const ql_tunnel_test::DeviceNamespace& dev, const std::string& hostNs, int index, int mtu) {
    const ql_tunnel_test::Key key = ql_tunnel_test::deviceKey();
    for (const auto& [name, text] : {std::pair{"cert", key.certPem}, std::pair{"key", key.keyPem}}) {
      files_.push_back((std::filesystem::temp_directory_path() / fmt::format("qlqb{}-{}.pem", ::getpid(), name)).string());
      std::ofstream(files_.back(), std::ios::binary) << text;
    }
    auto p = ql::testpeer::PeerProcess::Start(
        {QL_QUIC_DEVICE, files_[0], files_[1], dev.Name(), std::to_string(index), std::to_string(mtu)});
    if (!p) return "quic_device: " + p.error().Message();
    device_.emplace(std::move(*p));
    auto line = device_->ReadLine();
    if (!line || !line->starts_with("port ")) return "quic_device did not start";
    ios::tunnel::tunnelListener listener;
    listener.PrivateKey = ql_tunnel_test::hostKeyPkcs1();
    listener.DevicePublicKey = key.publicDer;
    listener.TunnelPort = std::stoul(line->substr(5));
    ios::tunnel::quicTunnelOptions o;
    o.setupTun = [&](const ios::tunnel::tunnelParameters&) -> ql::Result<std::shared_ptr<ql::tun::tunWrapper>> {
      auto tun = std::make_shared<ql_tunnel_test::HostTun>();
      if (std::string why = tun->Create(hostNs, index, mtu); !why.empty()) return ql::Fail(ql::Error(why));
      return std::make_shared<ql::tun::tunWrapper>(tun);
    };
    auto t = ios::tunnel::connectToTunnel(ql::Background(), listener, "::1", ios::DeviceEntry{}, o);
    if (!t) return "QUIC tunnel: " + t.error().Message();
    tunnel_ = std::move(*t);
    return "";
  }

 private:
  std::vector<std::string> files_;
  std::optional<ql::testpeer::PeerProcess> device_;
  std::optional<ios::tunnel::Tunnel> tunnel_;
};
