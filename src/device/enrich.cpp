#include <memory>
#include <string>

#include <fmt/format.h>

#include "ios/rsd.h"
#include "ios/tunnel/tunnel_info.h"
#include "ios/usbmux.h"
#include "platform/base/format.h"
#include "src/device/device.h"

namespace device {

const ql::Error& ErrNoTunnel() { return ios::tunnel::ErrNoTunnel(); }

ql::Result<ios::DeviceEntry> EnrichDeviceWithTunnel(const ql::Context& ctx, const ios::DeviceEntry& device,
                                                    std::string_view tunnelHost, int tunnelPort) {
  auto [c, cancel] = ql::WithTimeout(ctx, kEnrichTimeout);
  const std::string& udid = device.Properties.SerialNumber;
  auto tunnel = TRY_PREFIXF(ios::tunnel::TunnelInfoForDevice(c, udid, tunnelHost, tunnelPort), "获取 tunnel 信息失败: ");
  if (tunnel.Address.empty() || tunnel.RsdPort == 0)
    return ql::Fail(ql::Errorf("tunnel 信息不完整 (address={:?}, rsdPort={})", ql::CutText(tunnel.Address), tunnel.RsdPort));

  // A user-space tunnel is reached through its local proxy: the working entry says where.
  ios::DeviceEntry working = device;
  working.UserspaceTUN = tunnel.UserspaceTUN;
  working.UserspaceTUNHost = std::string(tunnelHost);
  working.UserspaceTUNPort = tunnel.UserspaceTUNPort;

  // A port the record cannot mean must not be cut down to one it does not name.
  if (tunnel.RsdPort < 0 || tunnel.RsdPort > 65535)
    return ql::Fail(ql::Errorf("连接 RSD 失败 (addr={}, port={}): port out of range", ql::CutText(tunnel.Address),
                               tunnel.RsdPort));
  auto rsd = TRY_PREFIXF(ios::NewWithAddrPortDevice(c, tunnel.Address, static_cast<int>(tunnel.RsdPort), working),
                         "连接 RSD 失败 (addr={}, port={}): ", ql::CutText(tunnel.Address), tunnel.RsdPort);
  auto handshake = rsd.Handshake(c);
  (void)rsd.Close();
  if (!handshake) return ql::Fail(ql::Prefixf(std::move(handshake).error(), "RSD 握手失败: "));
  // The tunnel must lead to this device: another device's services would be driven in its name.
  if (handshake->Udid != udid)
    return ql::Fail(ql::Errorf("RSD 握手失败: the device answering is {}, not {}", ql::CutText(handshake->Udid),
                               ql::CutText(udid)));

  auto provider = std::make_shared<ios::RsdHandshakeResponse>(std::move(*handshake));
  auto entry = TRY_PREFIXF(ios::GetDeviceWithAddress(c, udid, tunnel.Address, provider), "获取设备信息失败: ");
  entry.UserspaceTUN = working.UserspaceTUN;
  entry.UserspaceTUNHost = working.UserspaceTUNHost;
  entry.UserspaceTUNPort = working.UserspaceTUNPort;
  return entry;
}

}  // namespace device
