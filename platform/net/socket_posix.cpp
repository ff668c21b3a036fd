// Sockets on Linux: close-on-exec at creation (SOCK_CLOEXEC, accept4), MSG_NOSIGNAL on every send,
// and descriptors released only when no call is still using them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net/net.h"

namespace ql::net {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Guards a descriptor shared by concurrent calls and a closer: Close() marks it closed and the
// last call still inside releases it, so a number can never be reused under a running call.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}

  // The descriptor for one call, or -1 when closed.
  int Enter() {
    // A refused Enter counts nothing, so only a call that got a descriptor may call Leave. Each
    // such call must do so on every path, or the descriptor is never released.
    std::lock_guard lock(mu_);
    if (closed_) return -1;
    ++inflight_;
    return fd_;
  }
  // Ends a call; true when the stream was closed meanwhile.
  bool Leave() {
    std::lock_guard lock(mu_);
    --inflight_;
    // The last call out releases. With two calls inside, Close leaves the descriptor open; the
    // first Leave brings the count to 1, the second to 0, and that one closes it.
    MaybeRelease();
    return closed_;
  }
  // First call: runs `before_release(fd)` (under the lock) and marks closed. Returns false when
  // it was closed already.
  template <typename F>
  bool Close(F&& before_release) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // This must unblock the calls still inside (a shutdown for a socket, the waker for a
    // listener), since the release waits for them to leave. It runs with mu_ held, so it must not
    // call back into the guard.
    before_release(fd_);
    MaybeRelease();
    return true;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Unlike Enter, this takes no hold on the descriptor, so no Leave follows it.
  int Peek() const {
    std::lock_guard lock(mu_);
    return closed_ ? -1 : fd_;
  }
  // Runs after the descriptor is closed, with mu_ held, and possibly on the thread of the last
  // call to leave. Set it before the guard is shared, because no lock covers the assignment.
  std::function<void()> on_release;

 private:
  void MaybeRelease() {
    if (closed_ && inflight_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      if (on_release) on_release();
    }
  }
  mutable std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int inflight_ = 0;
};

// A pipe that wakes a poll(); written by Close() or a context hook.
class Waker {
 public:
  Waker() {
    // Non-blocking, so Wake cannot hang on a full pipe; the bytes already in it keep the poll
    // awake anyway. On failure both ends are -1 and ok() tells the owner.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Waker() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  // Nothing here reads the byte back, so a waker stays signalled for good. A Wake that comes
  // before the poll is therefore not lost, and one Wake reaches every thread polling the same
  // pipe.
  void Wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return JoinHostPort(host, ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      return JoinHostPort(host, ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
      // An unnamed unix socket has a length that ends before sun_path, so max is 0 and the path
      // comes out empty. The limit also covers a path that fills the field with no terminator.
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
  }
  return "";
}

Result<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, so the zeroed last byte stays as the terminator:
  // with the 108 bytes of Linux, 107 is the longest that passes.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Fail(Errorf("unix socket path {:?} is empty or too long", std::string(path)));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A context with no deadline that shares the background's done signal cannot end, so the callers
// skip the extra pipe or the non-blocking connect for it.
bool IsBackground(const Context& ctx) { return !ctx.Deadline() && ctx.Done() == Context::Background().Done(); }

// Waits until fd is ready for `events`, ctx ends or the waker fires. Ok(true) when fd is ready.
Result<bool> WaitReady(int fd, short events, const Context& ctx, Waker* closer) {
  std::optional<Waker> ctx_waker;
  // Declared after the waker so that it is destroyed first: the callback writes to the waker and
  // must be gone before the pipe is.
  SignalHook hook;
  if (!IsBackground(ctx)) {
    ctx_waker.emplace();
    if (!ctx_waker->ok()) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
    hook = ctx.OnDone([&] { ctx_waker->Wake(); });
  }
  // Slot 0 is the descriptor itself; the other two are filled only when needed, so their indexes
  // are remembered, with -1 for absent.
  pollfd pfds[3];
  int n = 0;
  pfds[n++] = {fd, events, 0};
  int ctx_index = -1, close_index = -1;
  if (ctx_waker) {
    ctx_index = n;
    pfds[n++] = {ctx_waker->fd(), POLLIN, 0};
  }
  if (closer) {
    close_index = n;
    pfds[n++] = {closer->fd(), POLLIN, 0};
  }
  for (;;) {
    int r = ::poll(pfds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
    // Closing is looked at first, then the context, then the descriptor: when several are ready
    // together, a closed listener reports ErrClosed and does not take one more client.
    if (close_index >= 0 && pfds[close_index].revents) return Fail(ErrClosed());
    if (ctx_index >= 0 && pfds[ctx_index].revents) return Fail(ctx.Err().error());
    // Any event counts, an error or hang-up included; the caller's next system call on the
    // descriptor then finds out which it was.
    if (pfds[0].revents) return true;
  }
}

Result<std::unique_ptr<Socket>> Connect(const Context& ctx, int family, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  // Owns the descriptor from here, so every early return below closes it.
  auto sock = std::make_unique<Socket>(fd);
  if (IsBackground(ctx)) {
    int r;
    do r = ::connect(fd, addr, len);
    while (r != 0 && errno == EINTR);
    if (r != 0) return Fail(Error(ErrnoText(errno)));
  } else {
    // Connecting without blocking lets the wait end with the context. The old flags are put back
    // afterwards because Read and Write count on a blocking socket: on a non-blocking one, a Read
    // with no data yet would fail.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, addr, len) != 0) {
      if (errno != EINPROGRESS) return Fail(Error(ErrnoText(errno)));
      TRY(WaitReady(fd, POLLOUT, ctx, nullptr));
      // The poll ends for a refused connection as well as for a made one; only SO_ERROR tells them
      // apart, with 0 for connected.
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) return Fail(Error(ErrnoText(err)));
    }
    ::fcntl(fd, F_SETFL, flags);
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return sock;
}

// The caller owns the list and must free it with freeaddrinfo. AI_NUMERICSERV fits because the
// port is already a number, so no service name is looked up.
Result<addrinfo*> Resolve(const HostPort& hp, bool passive, int family = AF_UNSPEC) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp.port);
  // An empty host becomes null, which stands for every local interface when passive and for
  // loopback otherwise: ":80" listens everywhere but dials this machine.
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("lookup {}: {}", hp.host, gai_strerror(rc)));
  return res;
}

}  // namespace

void IgnoreSigpipe() {
  // The setting holds for the whole process, and call_once keeps threads that make their first
  // sockets together from racing on it.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---- Socket ----

struct Socket::Impl {
  explicit Impl(int fd) : guard(fd) {}
  FdGuard guard;
};

Socket::Socket(NativeSocket handle) : impl_(std::make_unique<Impl>(handle)) { IgnoreSigpipe(); }

// Close does not wait for calls still inside, and the guard they use dies with this object, so
// reads and writes on other threads must have returned before.
Socket::~Socket() { (void)Close(); }

Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  int fd = impl_->guard.Enter();
  if (fd < 0) return Fail(ErrClosed());
  ssize_t n;
  do n = ::recv(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  // Saved before Leave, whose lock and possible close may change errno.
  int err = errno;
  // A close wins over the result: bytes that arrived in the same moment are dropped and the caller
  // sees ErrClosed.
  if (impl_->guard.Leave()) return Fail(ErrClosed());
  // The empty buffer is settled first because recv returns 0 for it as well, which would otherwise
  // be taken for the end of the stream.
  if (n > 0 || buf.empty()) return static_cast<size_t>(n < 0 ? 0 : n);
  if (n == 0) return Fail(ErrEndOfStream());
  if (err == ECONNRESET) return Fail(Errorf("read: connection reset by peer"));
  return Fail(Errorf("read: {}", ErrnoText(err)));
}

Result<size_t> Socket::Write(std::span<const uint8_t> buf) {
  int fd = impl_->guard.Enter();
  if (fd < 0) return Fail(ErrClosed());
  ssize_t n;
  do n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  int err = errno;
  if (impl_->guard.Leave()) return Fail(ErrClosed());
  // May be less than buf.size(); WriteAll loops over the rest.
  if (n >= 0) return static_cast<size_t>(n);
  return Fail(Errorf("write: {}", ErrnoText(err)));
}

Result<size_t> Socket::TryWrite(std::span<const uint8_t> buf) {
  int fd = impl_->guard.Enter();
  if (fd < 0) return Fail(ErrClosed());
  ssize_t n;
  do n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  int err = errno;
  if (impl_->guard.Leave()) return Fail(ErrClosed());
  if (n >= 0) return static_cast<size_t>(n);
  // A full send buffer is no failure here: 0 tells the caller that nothing was taken and to try
  // again later.
  if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
  return Fail(Errorf("write: {}", ErrnoText(err)));
}

Status Socket::Close() {
  // The shutdown wakes calls blocked in recv or send. They leave the guard, and the last one
  // closes the descriptor; with none inside it is closed right here. Calling Close again changes
  // nothing and still succeeds.
  impl_->guard.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  return {};
}

Status Socket::Shutdown(ShutdownHow how) {
  int fd = impl_->guard.Enter();
  if (fd < 0) return Fail(ErrClosed());
  int h = how == ShutdownHow::kRead ? SHUT_RD : how == ShutdownHow::kWrite ? SHUT_WR : SHUT_RDWR;
  int r = ::shutdown(fd, h);
  int err = errno;
  impl_->guard.Leave();
  // A socket that is not connected has nothing left to end, so ENOTCONN counts as done.
  if (r != 0 && err != ENOTCONN) return Fail(Errorf("shutdown: {}", ErrnoText(err)));
  return {};
}

Result<size_t> Socket::WaitPeerEnd(const Context& ctx, std::span<Socket* const> sockets) {
  TRY(ctx.Err());
  Waker waker;
  if (!waker.ok()) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  std::vector<pollfd> pfds;
  pfds.reserve(sockets.size() + 1);
  size_t entered = 0;
  // Each descriptor stays ours (not released by a Close) while the poll runs.
  auto leave = [&] {
    for (size_t i = 0; i < entered; ++i) sockets[i]->impl_->guard.Leave();
  };
  for (Socket* s : sockets) {
    int fd = s->impl_->guard.Enter();
    // This socket is closed already, which answers the wait. entered counts the sockets before it,
    // so it is also its index: when the third of three is closed, entered is 2.
    if (fd < 0) {
      leave();
      return entered;
    }
    ++entered;
    // A local Close shuts the socket down, which the poll sees as a hang-up.
    pfds.push_back({fd, POLLRDHUP, 0});
  }
  // The waker goes last, so the indexes before it match those of sockets.
  pfds.push_back({waker.fd(), POLLIN, 0});
  SignalHook hook = ctx.OnDone([&] { waker.Wake(); });
  // Only a starting value: each way out of the loop below sets it first.
  Result<size_t> out = Fail(Error("poll: no socket"));
  for (;;) {
    int r = ::poll(pfds.data(), nfds_t(pfds.size()), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      out = Fail(Errorf("poll: {}", ErrnoText(errno)));
      break;
    }
    // The end of the context is looked at before the sockets, so it wins when both come together.
    if (pfds.back().revents) {
      out = Fail(ctx.Err().error());
      break;
    }
    // Stops before the waker's slot. If several peers have ended, the lowest index is given.
    auto ended = std::find_if(pfds.begin(), pfds.end() - 1, [](const pollfd& p) { return p.revents != 0; });
    if (ended != pfds.end() - 1) {
      out = size_t(ended - pfds.begin());
      break;
    }
  }
  // The hook goes first, while the waker it writes to still exists; then each Enter gets its
  // Leave, which may close a socket that was closed during the wait.
  hook.Remove();
  leave();
  return out;
}

bool Socket::Closed() const { return impl_->guard.Closed(); }

NativeSocket Socket::Handle() const { return impl_->guard.Peek(); }

// Goes through the guard, so the number cannot be released and reused while the kernel is asked. A
// closed socket gives an empty string.
std::string Socket::LocalAddress() const {
  int fd = impl_->guard.Enter();
  if (fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string out = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? FormatSockaddr(ss, len) : "";
  impl_->guard.Leave();
  return out;
}

std::string Socket::RemoteAddress() const {
  int fd = impl_->guard.Enter();
  if (fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string out = ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? FormatSockaddr(ss, len) : "";
  impl_->guard.Leave();
  return out;
}

// ---- Dial ----

Result<std::unique_ptr<Socket>> Dial(const Context& ctx, std::string_view scheme, std::string_view address) {
  IgnoreSigpipe();
  TRY_PREFIXF(ctx.Err(), "dial {} {}: ", scheme, address);
  if (scheme == "unix") {
    auto addr = TRY_PREFIXF(UnixAddress(address), "dial unix {}: ", address);
    auto sock = TRY_PREFIXF(Connect(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                            "dial unix {}: ", address);
    return sock;
  }
  if (scheme != "tcp") return Fail(Errorf("dial {} {}: unknown network {}", scheme, address, scheme));
  auto hp = TRY_PREFIXF(SplitHostPort(address), "dial tcp {}: ", address);
  // The context is checked before the lookup and during the connect; the lookup itself runs to its
  // end.
  auto res = TRY_PREFIXF(Resolve(hp, false), "dial tcp {}: ", address);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);
  Error last("no addresses");
  // Tries the addresses in the resolver's order, one at a time, and keeps the first that connects.
  // If all fail, the caller sees the error of the last one tried.
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    auto sock = Connect(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (sock) return sock;
    last = sock.error();
    // Once the context has ended, the remaining addresses would fail the same way.
    if (ctx.IsDone()) break;
  }
  return Fail(Prefixf(last, "dial tcp {}: ", address));
}

Result<TcpAddr> ResolveTcpAddr(std::string_view network, std::string_view address) {
  // An unknown network also falls to AF_UNSPEC, so the next line tells it from a plain "tcp".
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC && network != "tcp") return Fail(Errorf("unknown network {}", network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto res = Resolve(*hp, false, family);
  if (!res) return Fail(res.error());
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(*res, &freeaddrinfo);
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // An address too long for the storage is passed over, which keeps the memcpy below inside it;
    // the first that fits is the answer.
    if (ai->ai_addrlen > sizeof(TcpAddr::storage)) continue;
    TcpAddr out;
    out.text = std::string(address);
    std::memcpy(out.storage.data(), ai->ai_addr, ai->ai_addrlen);
    out.length = uint32_t(ai->ai_addrlen);
    out.family = ai->ai_family;
    return out;
  }
  return Fail(Errorf("lookup {}: no suitable address", hp->host));
}

Result<std::unique_ptr<Socket>> DialTcp(const Context& ctx, const TcpAddr& addr) {
  IgnoreSigpipe();
  TRY_PREFIXF(ctx.Err(), "dial tcp {}: ", addr.text);
  auto sock =
      TRY_PREFIXF(Connect(ctx, addr.family, reinterpret_cast<const sockaddr*>(addr.storage.data()), addr.length),
                  "dial tcp {}: ", addr.text);
  return sock;
}

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::string t(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

Status SetKeepAlive(Socket& socket, bool on) {
  int v = on ? 1 : 0;
  // After Close, Handle gives -1 and the call fails with the system's error for a bad descriptor.
  if (::setsockopt(socket.Handle(), SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0)
    return Fail(Errorf("setsockopt: {}", ErrnoText(errno)));
  return {};
}

Status SetKeepAlivePeriod(Socket& socket, std::chrono::seconds period) {
  // The kernel refuses a period below 1, so 0 or a negative value becomes 1 second.
  int secs = int(std::max<int64_t>(1, period.count()));
  if (::setsockopt(socket.Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(socket.Handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
    return Fail(Errorf("setsockopt: {}", ErrnoText(errno)));
  return {};
}

// ---- Listener ----

struct Listener::Impl {
  explicit Impl(int fd) : guard(fd) {}
  FdGuard guard;
  Waker closer;
  std::string address;
  uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Socket>> Listener::Accept() { return Accept(Context::Background()); }

Result<std::unique_ptr<Socket>> Listener::Accept(const Context& ctx) {
  int fd = impl_->guard.Enter();
  if (fd < 0) return Fail(ErrClosed());
  Result<std::unique_ptr<Socket>> out = Fail(ErrClosed());
  for (;;) {
    // The listening socket is non-blocking, so accept4 cannot hang when the client has gone, or
    // another thread has taken it, since the poll. It then gives EAGAIN or ECONNABORTED and the
    // loop waits again.
    auto ready = WaitReady(fd, POLLIN, ctx, &impl_->closer);
    if (!ready) {
      out = Fail(ready.error());
      break;
    }
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      out = std::make_unique<Socket>(c);
      break;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
    // The client stays in the backlog: the caller may wait and take it later.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      out = Fail(Wrapf(ErrResourceShortage(), "accept: {}", ErrnoText(err)));
    else
      out = Fail(Errorf("accept: {}", ErrnoText(err)));
    break;
  }
  if (impl_->guard.Leave()) {
    if (out) (void)(*out)->Close();  // the listener closed under it; the caller gets ErrClosed
    return Fail(ErrClosed());
  }
  // Only a TCP listener has a port other than 0, so unix sockets skip this. Dialed TCP sockets get
  // the same option in Connect.
  if (out && !impl_->address.empty() && impl_->port != 0) {
    int one = 1;
    ::setsockopt((*out)->Handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return out;
}

Status Listener::Close() {
  // Wakes every Accept inside its poll. The last of them to leave closes the listening socket, or
  // this call does when none is inside; for a unix socket that also removes the file.
  impl_->guard.Close([this](int) { impl_->closer.Wake(); });
  return {};
}

std::string Listener::Address() const { return impl_->address; }
uint16_t Listener::Port() const { return impl_->port; }

Result<std::unique_ptr<Listener>> Listen(std::string_view scheme, std::string_view address) {
  IgnoreSigpipe();
  // Puts the scheme and address in front of each error, so the branches below give only the cause.
  auto fail = [&](const Error& e) { return Fail(Prefixf(e, "listen {} {}: ", scheme, address)); };
  if (scheme == "unix") {
    auto addr = UnixAddress(address);
    if (!addr) return fail(addr.error());
    std::string path(address);
    struct stat st {};
    // Only a socket file is removed. Anything else at the path stays, and bind then fails because
    // the name is taken.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error(ErrnoText(errno)));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // Saved because the close below may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(Error(ErrnoText(err)));
    }
    auto impl = std::make_unique<Listener::Impl>(fd);
    if (!impl->closer.ok()) return fail(Error("pipe failed"));
    impl->address = path;
    // Holds its own copy of the path, and removes the file only once the socket itself is closed.
    impl->guard.on_release = [path] { ::unlink(path.c_str()); };
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
  if (scheme != "tcp") return fail(Errorf("unknown network {}", scheme));
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto res = Resolve(*hp, true);
  if (!res) return fail(res.error());
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(*res, &freeaddrinfo);
  Error last("no addresses");
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error(ErrnoText(errno));
      continue;
    }
    // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that binds and listens is used alone; a failed one leaves its error in
    // last and the next is tried.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Error(ErrnoText(errno));
      ::close(fd);
      continue;
    }
    auto impl = std::make_unique<Listener::Impl>(fd);
    if (!impl->closer.ok()) return fail(Error("pipe failed"));
    // Asked of the socket because the port may have been given as 0: only the kernel knows the one
    // it picked.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    impl->address = FormatSockaddr(ss, len);
    impl->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
  return fail(last);
}

}  // namespace ql::net
