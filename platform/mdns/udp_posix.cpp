/*
 * Lists the network interfaces and implements the browser's UDP socket with POSIX calls. Open sets
 * up a datagram socket and an event descriptor, and PosixUdp owns both from then on. Receive polls
 * the two together, so either a datagram or the end of the context interrupts the wait, and it
 * drops what came in on another interface. That filter depends on the packet information that Open
 * turns on.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/mdns/mdns.h"
#include "platform/mdns/udp.h"

namespace ql::mdns {

namespace {
std::string errnoText(int e) { return std::strerror(e); }
}  // namespace

// getifaddrs returns an entry for each address, so an interface with one IPv4 and two IPv6
// addresses appears several times. The first entry for a name is kept and the others are skipped.
Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Errorf("getifaddrs: {}", errnoText(errno)));
  std::vector<Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    bool seen = false;
    for (const auto& i : out) seen = seen || i.Name == a->ifa_name;
    if (seen) continue;
    Interface i;
    i.Name = a->ifa_name;
    // This is 0 when the lookup fails, a value that UdpSocket::Open refuses.
    i.Index = ::if_nametoindex(a->ifa_name);
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    i.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(i));
  }
  ::freeifaddrs(list);
  return out;
}

namespace detail {

namespace {

class PosixUdp final : public UdpSocket {
 public:
  PosixUdp(int fd, int wake, uint32_t ifIndex) : fd_(fd), wake_(wake), ifIndex_(ifIndex) {}
  ~PosixUdp() override {
    ::close(fd_);
    ::close(wake_);
  }

  Status SendToGroup(std::span<const uint8_t> data) override {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(5353);
    ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    // A link-local group exists on every link, so the address needs the interface index to say
    // which one is meant.
    to.sin6_scope_id = ifIndex_;
    ssize_t n;
    do n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Errorf("sendto: {}", errnoText(errno)));
    return {};
  }

  Result<size_t> Receive(const Context& ctx, std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
    // The context's end wakes the poll through the event descriptor.
    auto hook = ctx.OnDone([w = wake_] {
      uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    uint64_t drained;
    // A count left from an earlier call would make poll return at once. The descriptor is
    // non-blocking, so the read fails and ends the loop when nothing is left.
    while (::read(wake_, &drained, sizeof drained) > 0) {
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remainder is rounded down to whole milliseconds, so less than one counts as time up
      // and poll is never called with 0.
      if (left.count() <= 0) return 0;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, int(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Errorf("poll: {}", errnoText(errno)));
      if (p[1].revents) continue;  // the context check above ends the call
      if (!p[0].revents) continue;
      alignas(cmsghdr) uint8_t control[256];
      iovec iov{buf.data(), buf.size()};
      sockaddr_in6 from{};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Readiness is only a hint: the kernel may drop the datagram after poll reports it. The
      // socket itself is blocking, so without this flag the call could hang past the deadline.
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(Errorf("recvmsg: {}", errnoText(errno)));
      }
      // A cut datagram is dropped whole, and the wait goes on until the same deadline.
      if (msg.msg_flags & MSG_TRUNC) continue;
      // Only what arrived on our interface counts.
      uint32_t arrived = 0;
      // The data is copied out because it need not be aligned for the struct. If no packet
      // information is found, arrived stays 0, which never equals ifIndex_, and the datagram is
      // dropped.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          arrived = info.ipi6_ifindex;
        }
      }
      if (arrived != ifIndex_) continue;
      return size_t(n);
    }
  }

 private:
  int fd_;
  int wake_;
  uint32_t ifIndex_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(uint32_t ifIndex) {
  if (ifIndex == 0) return Fail(Error("no interface index"));
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", errnoText(errno)));
  auto fail = [&](const char* what) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("{}: {}", what, errnoText(e)));
  };
  int one = 1, hops = 255;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("IPV6_V6ONLY");
  // Receive gets the arrival interface from this; without it every datagram would be dropped.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) return fail("IPV6_RECVPKTINFO");
  unsigned idx = ifIndex;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) return fail("IPV6_MULTICAST_IF");
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) return fail("IPV6_MULTICAST_HOPS");
  // The port stays 0, so the system picks a free one, and responders answer to it.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind");
  // Non-blocking is required by the draining loop in Receive, which would otherwise block on an
  // empty counter.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  return std::unique_ptr<UdpSocket>(new PosixUdp(fd, wake, ifIndex));
}

}  // namespace detail
}  // namespace ql::mdns
