#include "ios/rsd.h"

#include <charconv>

#include <fmt/format.h>

#include "ios/http/http.h"
#include "ios/remotexpc.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"

namespace ios {

namespace {

std::string cut(std::string_view s) {
  constexpr size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

ql::Result<uint32_t> parsePort(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size() && (v < 0 || v > 65535)))
    return ql::Fail(ql::Errorf("port \"{}\" is outside 0-65535", cut(text)));
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return ql::Fail(ql::Errorf("port \"{}\" is not a decimal number", cut(text)));
  return uint32_t(v);
}

}  // namespace

ql::Result<int> RsdHandshakeResponse::GetPort(std::string_view serviceName) const {
  auto it = Services.find(serviceName);
  if (it == Services.end())
    return ql::Fail(ql::Errorf("GetPort: the device offers no service named '{}'", cut(serviceName)));
  return int(it->second.Port);
}

std::string RsdHandshakeResponse::GetService(uint32_t p) const {
  for (const auto& [name, entry] : Services)
    if (entry.Port == p) return name;
  return "";
}

ql::Result<RsdHandshakeResponse> ParseHandshake(const xpc::Dict& body) {
  RsdHandshakeResponse out;
  const xpc::Value* props = body.Find("Properties");
  const xpc::Dict* pd = props ? props->As<xpc::Dict>() : nullptr;
  const xpc::Value* udid = pd ? pd->Find("UniqueDeviceID") : nullptr;
  const std::string* us = udid ? udid->As<std::string>() : nullptr;
  if (us == nullptr || us->empty()) return ql::Fail(ql::Error("Handshake: could not read UDID"));
  out.Udid = *us;
  const xpc::Value* type = body.Find("MessageType");
  const std::string* ts = type ? type->As<std::string>() : nullptr;
  if (ts == nullptr || *ts != "Handshake") return ql::Fail(ql::Error("Handshake: unknown response"));
  const xpc::Value* services = body.Find("Services");
  const xpc::Dict* sd = services ? services->As<xpc::Dict>() : nullptr;
  if (sd == nullptr) return ql::Fail(ql::Error("Handshake: Services is not a dictionary"));
  for (const auto& [name, v] : *sd) {
    const xpc::Dict* entry = v.As<xpc::Dict>();
    if (entry == nullptr) return ql::Fail(ql::Errorf("Handshake: service '{}' is not a dictionary", cut(name)));
    const xpc::Value* p = entry->Find("Port");
    const std::string* text = p ? p->As<std::string>() : nullptr;
    if (text == nullptr) return ql::Fail(ql::Errorf("Handshake: port of service '{}' is not text", cut(name)));
    auto port = parsePort(*text);
    if (!port) return ql::Fail(ql::Wrapf(port.error(), "Handshake: failed to parse port: {}", port.error().Message()));
    out.Services[name] = RsdServiceEntry{*port};
  }
  return out;
}

ql::Result<RsdHandshakeResponse> RsdService::Handshake(const ql::Context& ctx) {
  ql::log::Debug("execute handshake");
  auto body = xpc_.ReceiveOnClientServerStream(ctx);
  if (!body)
    return ql::Fail(ql::Wrapf(body.error(), "Handshake: failed to receive handshake response. {}", body.error().Message()));
  if (!body->has_value()) return ql::Fail(ql::Error("Handshake: could not read UDID"));
  auto r = TRY(ParseHandshake(**body));
  // Talking on to another device than the one asked for would act on the wrong phone.
  if (!wantUdid_.empty() && r.Udid != wantUdid_)
    return ql::Fail(ql::Errorf("Handshake: the device answering is {}, not the device asked for ({})", cut(r.Udid),
                               cut(wantUdid_)));
  return r;
}

ql::Status RsdService::Close() { return xpc_.Close(); }

ql::Result<RsdService> NewWithAddrPortDevice(const ql::Context& ctx, std::string_view addr, int p,
                                             const DeviceEntry& device) {
  auto conn = ConnectTUNDevice(ctx, addr, p, device);
  if (!conn)
    return ql::Fail(
        ql::Wrapf(conn.error(), "NewWithAddrPortTUNDevice: failed to connect to device: {}", conn.error().Message()));
  auto h = http::NewHttpConnection(ctx, std::shared_ptr<ql::net::Stream>(std::move(*conn)));
  if (!h)
    return ql::Fail(ql::Wrapf(h.error(), "newRsdServiceFromTcpConn: failed to connect to http2: {}", h.error().Message()));
  auto x = CreateXpcConnection(ctx, std::move(*h));
  if (!x)
    return ql::Fail(
        ql::Wrapf(x.error(), "newRsdServiceFromTcpConn: failed to create xpc connection: {}", x.error().Message()));
  return RsdService(std::move(*x), device.Properties.SerialNumber);
}

ql::Result<RsdService> NewWithAddrDevice(const ql::Context& ctx, std::string_view addr, const DeviceEntry& device) {
  return NewWithAddrPortDevice(ctx, addr, rsd::port, device);
}

}  // namespace ios
