#include <chrono>
#include <string>

#include <fmt/format.h>

#include "ios/tunnel/tunnel_info.h"
#include "platform/base/format.h"
#include "platform/http/http.h"

namespace ios::tunnel {
namespace {

// Everything but the unreserved characters, so a UDID can never add a path segment or a query.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Only white space: the route's empty error text is a lone line end.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

const ql::Error& ErrNoTunnel() {
  static const ql::Error err = ql::Error::NewSentinel("no tunnel for this device");
  return err;
}

ql::Result<Tunnel> TunnelInfoForDevice(const ql::Context& ctx, std::string_view udid, std::string_view host, int port) {
  ql::http::Options options;
  options.timeout = std::chrono::seconds(5);
  ql::http::Client client(options);
  const std::string url = fmt::format("http://{}:{}/tunnel/{}", host, port, PercentEncode(udid));
  // The body arrives with the exchange; a body over the cap fails it here.
  ql::http::Response response =
      TRY_WRAP(client.Get(ctx, url, kMaxTunnelInfoBody), "TunnelInfoForDevice: failed to get tunnel info");
  if (response.status == 404 && Blank(response.body)) return ql::Fail(ql::Wrap(ErrNoTunnel(), "TunnelInfoForDevice"));
  if (response.status != 200) {
    std::string_view text = response.body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return ql::Fail(ql::Errorf("TunnelInfoForDevice: failed to get tunnel info: status {}: {:?}", response.status,
                               ql::CutText(text)));
  }
  return TRY_WRAP(DecodeTunnelJSON(response.body), "TunnelInfoForDevice: failed to parse response");
}

}  // namespace ios::tunnel
