/*
 * Carries the platform-neutral half of the network layer: splitting and joining addresses, writing
 * a whole buffer, tying a stream to a context, and the short forms of dialing. DialUrl cuts a URL
 * into scheme and address and passes them to Dial, which adds the background context and hands
 * over to the platform's own Dial. The address helpers work on text alone and resolve no names.
 */
#include "platform/net/net.h"

#include <charconv>

namespace ql::net {

Result<size_t> Stream::TryWrite(std::span<const uint8_t>) { return size_t{0}; }

Status Stream::WriteAll(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    size_t n = TRY(Write(buf));
    // A Write that takes nothing and reports no error would otherwise keep this loop running
    // forever.
    if (n == 0) return Fail(Error("write: no progress"));
    buf = buf.subspan(n);
  }
  return {};
}

Status Stream::WriteAll(std::string_view text) {
  return WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

const Error& ErrResourceShortage() {
  static const Error e = Error::NewSentinel("resource shortage");
  return e;
}

// The hook keeps a reference to the stream, so the stream must outlive the binding.
ContextBinding::ContextBinding(const Context& ctx, Stream& stream) : ctx_(ctx) {
  // Shutdown never waits on the peer, so the hook stays quick wherever the context ends. A context
  // that has ended already runs it here and now: no read or write of the call can wait then, even
  // one that does not look at Err() first.
  hook_ = ctx_.OnDone([&stream] { (void)stream.Shutdown(ShutdownHow::kBoth); });
}

Status ContextBinding::Err() const { return ctx_.Err(); }

Error ContextBinding::Err(Error cause) const {
  if (auto st = ctx_.Err(); !st) return std::move(st).error();
  return cause;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("address {}: missing ']'", address));
    // For "[::1]:80", close is 4, so the host is the 3 characters from index 1 and the brackets
    // are dropped.
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Fail(Errorf("address {}: missing port", address));
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port", address));
    host = address.substr(0, colon);
    // The split was at the last colon, so "::1:80" leaves "::1" here and is refused as ambiguous.
    if (host.find(':') != std::string_view::npos)
      return Fail(Errorf("address {}: too many colons (bracket an IPv6 host)", address));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing characters: "80x" parses as 80 but stops before the x. An empty
  // host passes, so ":80" is valid.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Fail(Errorf("address {}: invalid port", address));
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::unique_ptr<Socket>> Dial(std::string_view scheme, std::string_view address) {
  return Dial(Context::Background(), scheme, address);
}

Result<std::unique_ptr<Socket>> DialUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("dial {}: expected scheme://address", url));
  return Dial(url.substr(0, sep), url.substr(sep + 3));
}

}  // namespace ql::net
