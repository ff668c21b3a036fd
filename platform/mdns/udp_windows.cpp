/*
 * Lists the network adapters and implements the browser's UDP socket with Winsock. Open starts
 * Winsock, configures the socket and hands it to WindowsUdp, which closes it when destroyed.
 * Receive has no wake-up descriptor; it polls in short slices and looks at the context between
 * them, so cancellation is noticed with a small delay.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/mdns/mdns.h"
#include "platform/mdns/udp.h"

namespace ql::mdns {

namespace {

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  // With -1 as the length, the count includes the terminating zero: 1 means an empty string and 0
  // a failure. The string is sized to n - 1, and the second call writes its zero onto the string's
  // own terminator.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(size_t(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void startWinsock() {
  // A static local is initialised once even when several threads arrive together. A failed start
  // is not reported here; it shows up as the error of the socket call that follows.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in `size`, and the next try allocates that much.
  // More than one retry is allowed because the adapter list can grow between calls.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Fail(Errorf("GetAdaptersAddresses: error {}", rc));
  std::vector<Interface> out;
  // The list nodes and their strings live inside buf, so everything kept is copied out before it
  // goes.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface i;
    i.Name = narrow(a->FriendlyName);
    // Adapters without IPv6 have 0 here, which UdpSocket::Open refuses.
    i.Index = a->Ipv6IfIndex;
    i.Up = a->OperStatus == IfOperStatusUp;
    i.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    i.Multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    out.push_back(std::move(i));
  }
  return out;
}

namespace detail {

namespace {

class WindowsUdp final : public UdpSocket {
 public:
  WindowsUdp(SOCKET s, uint32_t ifIndex) : s_(s), ifIndex_(ifIndex) {}
  ~WindowsUdp() override { closesocket(s_); }

  Status SendToGroup(std::span<const uint8_t> data) override {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(5353);
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    // Names the link on which the link-local group is meant.
    to.sin6_scope_id = ifIndex_;
    if (sendto(s_, reinterpret_cast<const char*>(data.data()), int(data.size()), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == SOCKET_ERROR)
      return Fail(Errorf("sendto: error {}", WSAGetLastError()));
    return {};
  }

  Result<size_t> Receive(const Context& ctx, std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
    // Short waits let the context's end be seen: a select cannot be woken from another thread.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      WSAPOLLFD p{s_, POLLRDNORM, 0};
      // A wait of 250 ms is split into about 100, 100 and 50, with the context checked before each
      // slice.
      int r = WSAPoll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
      if (r == SOCKET_ERROR) return Fail(Errorf("WSAPoll: error {}", WSAGetLastError()));
      if (r == 0) continue;
      // The sender's address is kept for the interface filter after the receive.
      sockaddr_in6 from{};
      int fromLen = sizeof from;
      int n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), int(buf.size()), 0, reinterpret_cast<sockaddr*>(&from),
                       &fromLen);
      if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        // The first code means a datagram larger than buf, the second an ICMP port-unreachable
        // report caused by an earlier send. Neither harms the socket, so the wait goes on.
        if (e == WSAEMSGSIZE || e == WSAECONNRESET) continue;
        return Fail(Errorf("recvfrom: error {}", e));
      }
      // Link-local senders carry their arrival interface.
      if (IN6_IS_ADDR_LINKLOCAL(&from.sin6_addr) && from.sin6_scope_id != ifIndex_) continue;
      return size_t(n);
    }
  }

 private:
  SOCKET s_;
  uint32_t ifIndex_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(uint32_t ifIndex) {
  // Has to come before the first socket call, which fails if Winsock is not started.
  startWinsock();
  if (ifIndex == 0) return Fail(Error("no interface index"));
  // The last flag keeps child processes from inheriting the socket.
  SOCKET s = WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(Errorf("socket: error {}", WSAGetLastError()));
  // The multicast interface option takes the IPv6 interface index in host byte order, the same
  // number that Interfaces reports.
  DWORD one = 1, idx = ifIndex, hops = 255;
  auto fail = [&](const char* what) {
    // Read before closesocket, which may replace the last error.
    int e = WSAGetLastError();
    closesocket(s);
    return Fail(Errorf("{}: error {}", what, e));
  };
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return fail("IPV6_V6ONLY");
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, reinterpret_cast<const char*>(&idx), sizeof idx) != 0)
    return fail("IPV6_MULTICAST_IF");
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, reinterpret_cast<const char*>(&hops), sizeof hops) != 0)
    return fail("IPV6_MULTICAST_HOPS");
  // Address and port stay zero: any local address, and a free port chosen by the system.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind");
  return std::unique_ptr<UdpSocket>(new WindowsUdp(s, ifIndex));
}

}  // namespace detail
}  // namespace ql::mdns
