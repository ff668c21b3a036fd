// The tunnel parameter exchange that every tunnel route starts with: one CDTunnel frame each way.
#include "ios/tunnel/tunnel_params.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ios/error_text.h"
#include "platform/base/bytes.h"

namespace ios::tunnel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kMagic = "CDTunnel";
// Eight magic bytes (indexes 0 to 7), one byte at 8, and the body length at 9.
constexpr size_t kHeaderSize = 10;

bool keyIs(const std::string& key, std::string_view want) {
  return key.size() == want.size() && std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           // tolower is undefined for negative values other than EOF, so bytes above 0x7f go
           // through uint8_t first. The size test before it keeps the walk inside want.
           return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
         });
}

// The last value under a key that matches without regard to case (as a later duplicate wins).
const json* field(const json& obj, std::string_view name) {
  // The result points into obj and is good only while obj lives. nlohmann's object iterates in key
  // order, not text order, so with both "Mtu" and "mtu" present the lowercase one is returned, as
  // uppercase sorts first.
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (keyIs(it.key(), name)) found = &it.value();
  return found;
}

ql::Status readText(const json& obj, std::string_view name, std::string& out) {
  const json* v = field(obj, name);
  // An absent or null key is no error: out keeps the default its struct gave it.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return ql::Fail(ql::Errorf("tunnel parameters: {} is not a text", name));
  out = v->get<std::string>();
  return {};
}

ql::Status readUnsigned(const json& obj, std::string_view name, uint64_t& out) {
  const json* v = field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  // The parser stores only non-negative integers as unsigned, so -1, 1280.0 and "1280" are all
  // refused, and get below cannot wrap a negative value.
  if (!v->is_number_unsigned()) return ql::Fail(ql::Errorf("tunnel parameters: {} is not an unsigned number", name));
  out = v->get<uint64_t>();
  return {};
}

}  // namespace

std::vector<uint8_t> tunnelParametersRequest() {
  // The JSON object keeps its keys sorted: {"mtu":1280,"type":"clientHandshakeRequest"}.
  json body = json::object({{"type", "clientHandshakeRequest"}, {"mtu", 1280}});
  std::string text = body.dump();
  std::vector<uint8_t> frame(kMagic.begin(), kMagic.end());
  frame.push_back(0x00);
  // The length has one byte, so the text must stay within 255 bytes or the cast would cut it. The
  // present text is 44 bytes, giving 0x2c here and a frame of 54 bytes.
  frame.push_back(uint8_t(text.size()));
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

ql::Result<tunnelParameters> decodeTunnelParameters(std::span<const uint8_t> body) {
  // With the last argument false, bad input yields a discarded value instead of an exception. An
  // empty body ends up there too.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded())
    return ql::Fail(ql::Errorf("tunnel parameters: invalid JSON: {}",
                               CutForError(std::string(body.begin(), body.end()))));
  if (!doc.is_object()) return ql::Fail(ql::Error("tunnel parameters: the reply is not a JSON object"));
  tunnelParameters p;
  TRY(readText(doc, "ServerAddress", p.ServerAddress));
  TRY(readUnsigned(doc, "ServerRSDPort", p.ServerRSDPort));
  // Without this object the client fields keep their defaults. Mtu then stays 0, which
  // checkTunnelMTU refuses.
  if (const json* c = field(doc, "ClientParameters"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return ql::Fail(ql::Error("tunnel parameters: ClientParameters is not an object"));
    TRY(readText(*c, "Address", p.ClientParameters.Address));
    TRY(readText(*c, "Netmask", p.ClientParameters.Netmask));
    TRY(readUnsigned(*c, "Mtu", p.ClientParameters.Mtu));
  }
  return p;
}

ql::Result<tunnelParameters> exchangeCoreTunnelParameters(const ql::Context& ctx, ql::net::Stream& stream) {
  ql::net::ContextBinding bound(ctx, stream);
  // Ends the exchange before any byte is written if the binding already reports an error.
  TRY(bound.Err());
  auto request = tunnelParametersRequest();
  if (auto st = stream.WriteAll(request); !st) return ql::Fail(bound.Err(std::move(st).error()));
  uint8_t header[kHeaderSize];
  if (auto st = ql::io::ReadFull(stream, header); !st)
    return ql::Fail(ql::Prefixf(bound.Err(std::move(st).error()), "could not header read from stream. "));
  // Byte 9 bounds the body at 255 bytes.
  std::vector<uint8_t> body(header[9]);
  if (auto st = ql::io::ReadFull(stream, body); !st)
    return ql::Fail(ql::Prefixf(bound.Err(std::move(st).error()), "could not read from stream. "));
  // Decoding checks only JSON types. Callers must still run checkServerAddress and checkTunnelMTU
  // on the result.
  return decodeTunnelParameters(body);
}

ql::Status checkServerAddress(const tunnelParameters& params) {
  if (!ql::net::IsIPv6(params.ServerAddress))
    return ql::Fail(ql::Errorf("the device address '{}' is not an IPv6 address", CutForError(params.ServerAddress)));
  return {};
}

ql::Status checkTunnelMTU(uint64_t mtu) {
  // Zero is also what a reply without an Mtu decodes to, so it is told apart from a value that is
  // merely too small. Of the rest, 1279 and 65536 fail while 1280 and 65535 pass.
  if (mtu == 0) return ql::Fail(ql::Error("MTU size is zero"));
  if (mtu < kMinTunnelMTU)
    return ql::Fail(ql::Errorf("MTU size {} is below {}, the least IPv6 allows", mtu, kMinTunnelMTU));
  if (mtu > 65535) return ql::Fail(ql::Errorf("MTU size {} is above 65535", mtu));
  return {};
}

Tunnel tunnelRecord(const tunnelParameters& params, const ios::DeviceEntry& device) {
  Tunnel t;
  // Copies the parameters as they stand, with no check of its own.
  t.Address = params.ServerAddress;
  t.RsdPort = int64_t(params.ServerRSDPort);
  t.Udid = device.Properties.SerialNumber;
  return t;
}

}  // namespace ios::tunnel
