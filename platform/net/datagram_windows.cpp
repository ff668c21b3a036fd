// UDP on Windows: the socket signals an event object on arrival (WSAEventSelect, which also makes
// it non-blocking) and a second, manual-reset event is the wake-up; one wait covers both.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/base/system_text.h"
#include "platform/net/datagram.h"
#include "platform/net/net.h"

namespace ql::net {

namespace {

// Reads the calling thread's last Winsock code, so it must run straight after the failed call,
// before another call can replace it.
std::string lastError() { return SystemErrorText(static_cast<unsigned long>(WSAGetLastError())); }

}  // namespace

// The invalid values mark what has not been opened, so a Dial that returns early closes just the
// handles it had made. The socket goes before the event it signals.
struct DatagramSocket::Impl {
  SOCKET udp = INVALID_SOCKET;
  WSAEVENT arrival = WSA_INVALID_EVENT;
  WSAEVENT wake = WSA_INVALID_EVENT;
  sockaddr_storage local{}, remote{};
  int localLen = 0, remoteLen = 0;
  ~Impl() {
    if (udp != INVALID_SOCKET) closesocket(udp);
    if (arrival != WSA_INVALID_EVENT) WSACloseEvent(arrival);
    if (wake != WSA_INVALID_EVENT) WSACloseEvent(wake);
  }
};

DatagramSocket::DatagramSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DatagramSocket::~DatagramSocket() = default;

Result<std::unique_ptr<DatagramSocket>> DatagramSocket::Dial(std::string_view address) {
  IgnoreSigpipe();  // the set-up every socket constructor runs: here it starts Winsock
  auto hp = TRY(SplitHostPort(address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  if (int rv = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res); rv != 0 || res == nullptr)
    return Fail(Errorf("cannot resolve {}: {}", address,
                       rv != 0 ? SystemErrorText(static_cast<unsigned long>(rv)) : std::string("no address")));
  auto impl = std::make_unique<Impl>();
  // The list is freed before the socket is made, so the peer's address, its length and the family
  // are kept here first.
  std::memcpy(&impl->remote, res->ai_addr, res->ai_addrlen);
  impl->remoteLen = static_cast<int>(res->ai_addrlen);
  const int family = res->ai_family;
  ::freeaddrinfo(res);
  impl->udp = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (impl->udp == INVALID_SOCKET) return Fail(Errorf("UDP socket for {}: {}", address, lastError()));
  if (::connect(impl->udp, reinterpret_cast<sockaddr*>(&impl->remote), impl->remoteLen) != 0)
    return Fail(Errorf("cannot reach {}: {}", address, lastError()));
  // Goes in as the room in the buffer and comes back as the real length of the address.
  impl->localLen = sizeof impl->local;
  if (::getsockname(impl->udp, reinterpret_cast<sockaddr*>(&impl->local), &impl->localLen) != 0)
    return Fail(Errorf("local address of the socket for {}: {}", address, lastError()));
  // Both start unsignalled and are manual-reset: once set they stay set until they are reset,
  // which Wait does.
  impl->arrival = WSACreateEvent();
  impl->wake = WSACreateEvent();
  if (impl->arrival == WSA_INVALID_EVENT || impl->wake == WSA_INVALID_EVENT)
    return Fail(Errorf("wake-up for {}: {}", address, lastError()));
  // From here on the socket is non-blocking. The connect above has already run by then, so its
  // result needed no waiting for.
  if (WSAEventSelect(impl->udp, impl->arrival, FD_READ) != 0)
    return Fail(Errorf("arrival event for {}: {}", address, lastError()));
  return std::unique_ptr<DatagramSocket>(new DatagramSocket(std::move(impl)));
}

Status DatagramSocket::Send(std::span<const uint8_t> datagram) {
  if (::send(impl_->udp, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0) ==
      SOCKET_ERROR)
    return Fail(Errorf("UDP send: {}", lastError()));
  return {};
}

// An empty optional means there is nothing to take now, while 0 is a real, empty datagram.
Result<std::optional<size_t>> DatagramSocket::TryReceive(std::span<uint8_t> buf) {
  int n = ::recv(impl_->udp, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
  if (n >= 0) return std::optional<size_t>(size_t(n));
  switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    // A port-unreachable report arrives as a reset of the "connection".
    case WSAECONNRESET:
    // These too tell of an earlier send, so the caller just sees that nothing came and can go on
    // using the socket.
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return std::optional<size_t>();
    case WSAEMSGSIZE:  // cut to the buffer, as on Linux
      // A 1500-byte datagram in a 1200-byte buffer gives 1200, and the other 300 bytes are lost.
      return std::optional<size_t>(buf.size());
    default:
      return Fail(Errorf("UDP receive: {}", lastError()));
  }
}

// A negative timeout waits without limit and 0 only looks. After a timeout both events are still
// checked, so one that was set at the last moment is reported and not left for the next call.
Result<DatagramSocket::Ready> DatagramSocket::Wait(int timeoutMs) {
  WSAEVENT events[2] = {impl_->arrival, impl_->wake};
  DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, timeoutMs < 0 ? WSA_INFINITE : DWORD(timeoutMs), FALSE);
  if (r == WSA_WAIT_FAILED) return Fail(Errorf("wait: {}", lastError()));
  Ready ready;
  // Either may be set whichever one ended the wait.
  WSANETWORKEVENTS seen{};
  // Fetches the recorded events and resets arrival in one step, so no arrival is lost between the
  // two. A recv that leaves more datagrams queued makes Windows signal arrival again, so one
  // TryReceive for each readable does not strand the rest.
  if (WSAEnumNetworkEvents(impl_->udp, impl_->arrival, &seen) == 0) ready.readable = (seen.lNetworkEvents & FD_READ) != 0;
  // The zero timeout only tests the event. It is reset before Wait returns, so a later Wake is
  // kept for the next Wait, while several earlier ones give a single woken.
  if (WaitForSingleObject(impl_->wake, 0) == WAIT_OBJECT_0) {
    WSAResetEvent(impl_->wake);
    ready.woken = true;
  }
  return ready;
}

void DatagramSocket::Wake() { WSASetEvent(impl_->wake); }

const sockaddr* DatagramSocket::LocalAddress() const { return reinterpret_cast<const sockaddr*>(&impl_->local); }
uint32_t DatagramSocket::LocalAddressLength() const { return uint32_t(impl_->localLen); }
const sockaddr* DatagramSocket::RemoteAddress() const { return reinterpret_cast<const sockaddr*>(&impl_->remote); }
uint32_t DatagramSocket::RemoteAddressLength() const { return uint32_t(impl_->remoteLen); }

}  // namespace ql::net
