// UDP on Linux: a non-blocking socket and an eventfd as the wake-up, waited on together by poll.
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/net/datagram.h"
#include "platform/net/net.h"

namespace ql::net {

// Both descriptors start at -1, so a Dial that fails halfway closes just what it had opened when
// its Impl is destroyed.
struct DatagramSocket::Impl {
  int udp = -1;
  int wake = -1;
  sockaddr_storage local{}, remote{};
  socklen_t localLen = 0, remoteLen = 0;
  ~Impl() {
    if (udp >= 0) ::close(udp);
    if (wake >= 0) ::close(wake);
  }
};

DatagramSocket::DatagramSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DatagramSocket::~DatagramSocket() = default;

// Uses the first address the resolver returns and tries no other. Connecting a UDP socket sends
// nothing: it fixes the peer, so send and recv need no address, and makes the kernel choose the
// local address read below.
Result<std::unique_ptr<DatagramSocket>> DatagramSocket::Dial(std::string_view address) {
  auto hp = TRY(SplitHostPort(address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  if (int rv = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res); rv != 0 || res == nullptr)
    return Fail(Errorf("cannot resolve {}: {}", address, rv != 0 ? ::gai_strerror(rv) : "no address"));
  auto impl = std::make_unique<Impl>();
  // Copied out, like the family below, because freeaddrinfo takes the list away before the socket
  // is made.
  std::memcpy(&impl->remote, res->ai_addr, res->ai_addrlen);
  impl->remoteLen = res->ai_addrlen;
  const int family = res->ai_family;
  ::freeaddrinfo(res);
  impl->udp = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->udp < 0) return Fail(Errorf("UDP socket for {}: {}", address, std::strerror(errno)));
  if (::connect(impl->udp, reinterpret_cast<sockaddr*>(&impl->remote), impl->remoteLen) != 0)
    return Fail(Errorf("cannot reach {}: {}", address, std::strerror(errno)));
  impl->localLen = sizeof impl->local;
  if (::getsockname(impl->udp, reinterpret_cast<sockaddr*>(&impl->local), &impl->localLen) != 0)
    return Fail(Errorf("local address of the socket for {}: {}", address, std::strerror(errno)));
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Fail(Errorf("wake-up for {}: {}", address, std::strerror(errno)));
  return std::unique_ptr<DatagramSocket>(new DatagramSocket(std::move(impl)));
}

Status DatagramSocket::Send(std::span<const uint8_t> datagram) {
  if (::send(impl_->udp, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
    return Fail(Errorf("UDP send: {}", std::strerror(errno)));
  return {};
}

// An empty optional means there is nothing to take now, while 0 is a real, empty datagram.
Result<std::optional<size_t>> DatagramSocket::TryReceive(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(impl_->udp, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(size_t(n));
    if (errno == EINTR) continue;
    // The unreachable errors answer an earlier send. recv has cleared the pending error by now, so
    // they count as nothing received and the socket stays in use.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
        errno == ENETUNREACH)
      return std::optional<size_t>();
    return Fail(Errorf("UDP receive: {}", std::strerror(errno)));
  }
}

// A timeout or a signal returns with neither flag set here, so a caller must expect to come back
// with nothing to do.
Result<DatagramSocket::Ready> DatagramSocket::Wait(int timeoutMs) {
  pollfd fds[2] = {{impl_->udp, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
  if (n < 0 && errno != EINTR) return Fail(Errorf("poll: {}", std::strerror(errno)));
  Ready ready;
  if (n > 0) {
    // POLLERR counts as readable so that the caller goes on to TryReceive, which clears the
    // pending error; left there, it would end the next poll at once.
    ready.readable = (fds[0].revents & (POLLIN | POLLERR)) != 0;
    if (fds[1].revents & POLLIN) {
      // The read sets the counter back to 0: three Wake calls before it give v = 3 and a single
      // woken.
      uint64_t v;
      (void)!::read(impl_->wake, &v, sizeof v);
      ready.woken = true;
    }
  }
  return ready;
}

void DatagramSocket::Wake() {
  // An eventfd takes 8 bytes and adds them to its counter, so a Wake made before Wait is kept for
  // it.
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

const sockaddr* DatagramSocket::LocalAddress() const { return reinterpret_cast<const sockaddr*>(&impl_->local); }
uint32_t DatagramSocket::LocalAddressLength() const { return uint32_t(impl_->localLen); }
const sockaddr* DatagramSocket::RemoteAddress() const { return reinterpret_cast<const sockaddr*>(&impl_->remote); }
uint32_t DatagramSocket::RemoteAddressLength() const { return uint32_t(impl_->remoteLen); }

}  // namespace ql::net
