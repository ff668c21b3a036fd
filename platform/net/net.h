// Byte streams, sockets, dialing and listening over TCP and local (unix) sockets.
//
// Every stream may be closed from any thread while another thread is blocked reading or writing
// it: Close() shuts the socket down first, so the blocked call returns (with ErrClosed), and the
// descriptor is released exactly once. Writes never raise SIGPIPE; every descriptor is
// close-on-exec.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace ql::net {

enum class ShutdownHow { kRead, kWrite, kBoth };

// A bidirectional byte stream. Read and Write may run on two threads at once (one reader, one
// writer); Close and Shutdown may be called from any thread at any time. A stream is an
// io::Reader and an io::Writer, so it can be handed straight to a codec that reads or writes one.
class Stream : public io::Reader, public io::Writer {
 public:
  ~Stream() override = default;

  // Reads at least one byte (for a non-empty buffer). End of stream: ErrEndOfStream(); after a
  // local Close(): ErrClosed().
  Result<size_t> Read(std::span<uint8_t> buf) override = 0;
  // Writes some of buf (at least one byte for a non-empty buffer, unless it fails).
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Writes what the stream takes at once and never waits: 0 when it would have to wait. A stream
  // that cannot write without the risk of waiting keeps this default, which takes nothing.
  virtual Result<size_t> TryWrite(std::span<const uint8_t> buf);
  // Idempotent; the first call releases the resources.
  virtual Status Close() = 0;
  // Ends one or both directions without releasing the stream: a blocked Read returns end of
  // stream. The owner still calls Close().
  virtual Status Shutdown(ShutdownHow how) = 0;

  // Writes all of buf or fails (Write until it is out).
  Status WriteAll(std::span<const uint8_t> buf) override;
  Status WriteAll(std::string_view text);
  // Exact reads: io::ReadFull.
};

// Binds a stream to a context for the length of one call. While the binding lives, the end of
// ctx shuts the stream down both ways, so a read or write blocked on a silent peer returns (the
// stream stays shut: a connection whose call was given up is done). A context that has ended
// before the binding is made shuts the stream at once, so no read or write of the call can wait on
// the peer. Err(cause) then turns the failure that follows into ctx's own error, which the call
// wraps under its own text. A caller that keeps the stream for later calls looks at ctx first.
//
//   TRY(ctx.Err());                                     // an ended context: the stream untouched
//   ql::net::ContextBinding bound(ctx, *stream);
//   if (auto st = io::ReadFull(*stream, buf); !st) return Fail(bound.Err(std::move(st).error()));
class [[nodiscard]] ContextBinding {
 public:
  ContextBinding(const Context& ctx, Stream& stream);
  ~ContextBinding() = default;
  ContextBinding(const ContextBinding&) = delete;
  ContextBinding& operator=(const ContextBinding&) = delete;

  // Ok while ctx is live, ctx's error once it has ended.
  Status Err() const;
  // ctx's error when ctx has ended, else `cause` unchanged.
  Error Err(Error cause) const;
  // The same for a whole result.
  template <typename T>
  Result<T> Check(Result<T> result) const {
    if (result) return result;
    return Fail(Err(std::move(result).error()));
  }

 private:
  Context ctx_;
  SignalHook hook_;
};

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

// A connected stream socket (TCP or local). Owns its descriptor.
class Socket final : public Stream {
 public:
  // Takes ownership of a connected socket.
  explicit Socket(NativeSocket handle);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Result<size_t> TryWrite(std::span<const uint8_t> buf) override;
  Status Close() override;
  Status Shutdown(ShutdownHow how) override;

  bool Closed() const;
  // The descriptor while open (kInvalidSocket after Close). Do not close it yourself.
  NativeSocket Handle() const;
  // "host:port" ("[v6]:port") for TCP, the path for local sockets; empty when unknown.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

  // Waits until the peer of one of the sockets has ended its side (its end of stream or a reset
  // has arrived, whether or not bytes before it are still unread), one of them is closed here, or
  // ctx ends (its error). Gives the index of that socket. For a relay that must see a peer leave
  // while it is blocked writing to the other. Winsock reports a peer's orderly end only once the
  // bytes before it have been read.
  static Result<size_t> WaitPeerEnd(const Context& ctx, std::span<Socket* const> sockets);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "tcp" with "host:port" (host a name, IPv4 or "[IPv6]"), or "unix" with a socket path.
Result<std::unique_ptr<Socket>> Dial(std::string_view scheme, std::string_view address);
// The same, given up when ctx ends (the dial then fails with the context's error).
Result<std::unique_ptr<Socket>> Dial(const Context& ctx, std::string_view scheme, std::string_view address);
// "scheme://address", e.g. "tcp://127.0.0.1:27015" or "unix:///var/run/usbmuxd".
Result<std::unique_ptr<Socket>> DialUrl(std::string_view url);

// A TCP address resolved for one family. Resolving and dialling apart let a caller tell a name
// that does not resolve from a peer that does not answer.
struct TcpAddr {
  std::string text;                       // "host:port" as given
  std::array<uint8_t, 128> storage{};     // the socket address
  uint32_t length = 0;
  int family = 0;
};
// network "tcp4", "tcp6" or "tcp" (either); address "host:port" or "[v6%zone]:port".
Result<TcpAddr> ResolveTcpAddr(std::string_view network, std::string_view address);
Result<std::unique_ptr<Socket>> DialTcp(const Context& ctx, const TcpAddr& addr);

// An IP address in its 16-byte form (IPv4 as ::ffff:a.b.c.d); nullopt for anything else (a zone
// suffix included).
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);
// Whether text is an IPv6 address in plain form: ParseIP takes IPv4 too, which has no colon.
inline bool IsIPv6(std::string_view text) {
  return text.find(':') != std::string_view::npos && ParseIP(text).has_value();
}

// TCP keep-alive on a connected socket, and its period (the idle time before the first probe and
// the time between probes).
Status SetKeepAlive(Socket& socket, bool on);
Status SetKeepAlivePeriod(Socket& socket, std::chrono::seconds period);

// Splits "host:port" / "[v6]:port". Fails on a missing or non-numeric port.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view address);
// "host:port", bracketing IPv6 hosts.
std::string JoinHostPort(std::string_view host, uint16_t port);

// A shortage that may pass (descriptors, socket buffers or memory ran out for now): the call may
// succeed when tried again later. Accept's error then has this as its cause.
const Error& ErrResourceShortage();  // "resource shortage"

// A listening socket. Close() from any thread unblocks Accept(), which then fails with ErrClosed().
// A shortage (ErrResourceShortage()) leaves the listener as it was: the pending client is still
// there for the next Accept.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Result<std::unique_ptr<Socket>> Accept();
  // Accept that gives up when ctx ends.
  Result<std::unique_ptr<Socket>> Accept(const Context& ctx);
  Status Close();

  // "host:port" for TCP (the real port when 0 was asked for), the path for local sockets.
  std::string Address() const;
  uint16_t Port() const;  // TCP only, 0 otherwise

 private:
  friend Result<std::unique_ptr<Listener>> Listen(std::string_view, std::string_view);
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "tcp" with "host:port" (port 0 picks a free one), or "unix" with a path (an existing socket file
// at the path is replaced; the file is removed again by Close()).
Result<std::unique_ptr<Listener>> Listen(std::string_view scheme, std::string_view address);

// Makes sure a write to a closed peer cannot kill the process (SIGPIPE ignored). Called by every
// socket constructor; cheap after the first call.
void IgnoreSigpipe();

}  // namespace ql::net
