// Sockets on Windows (Winsock 2). Handles are made non-inheritable (WSA_FLAG_NO_HANDLE_INHERIT);
// Winsock has no SIGPIPE. Waiting that a context or Close() must be able to end uses event objects
// (overlapped calls, WSAEventSelect, WSAWaitForMultipleEvents), never polling.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <afunix.h>
#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/net.h"

namespace ql::net {
namespace {

// Implements TCP and Unix-domain stream sockets so that one thread may close a socket while others
// are blocked on it. Dial and DialTcp go through Connect, and Listen yields a Listener whose
// Accept wraps each new connection in a Socket. Reads, writes and accepts enter a HandleGuard,
// work on the handle it lends and leave again; what Leave returns decides whether the caller gets
// ErrClosed. Overlapped does the interruptible waiting for data transfer, WaitEvents for accepting
// and for connecting under a context that can end. Winsock has to be started before other socket
// calls, hence this once-only startup at the entry points.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Turns a Winsock or getaddrinfo code into UTF-8 text without the line break that system messages
// end in. A code the system has no text for, or a failed conversion, falls back to the number, as
// in "winsock error 12345".
std::string WsaText(int err) {
  wchar_t* wide = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the cast pointer, so the buffer has to go back through LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string out;
  if (n && wide) {
    // The first call only measures. Passing n instead of -1 keeps the terminating NUL out of both
    // the count and the string.
    int len = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (wide) LocalFree(wide);
  return out.empty() ? fmt::format("winsock error {}", err) : out;
}

// Winsock hands a released handle value out again at once, so a call that went on with it would
// read or write another connection's bytes: the handle is released only by the last call to leave.
// Calls that may block are overlapped and also wait on the guard's wake events, which Close sets
// (both) and Shutdown sets for its direction, so no blocked call outlives the close.
class HandleGuard {
 public:
  explicit HandleGuard(SOCKET s) : s_(s), readWake_(WSACreateEvent()), writeWake_(WSACreateEvent()) {}
  // Releases the handle whatever inflight_ says, so the owner must make sure every call has left
  // before the guard is destroyed.
  ~HandleGuard() {
    Release();
    if (readWake_ != WSA_INVALID_EVENT) WSACloseEvent(readWake_);
    if (writeWake_ != WSA_INVALID_EVENT) WSACloseEvent(writeWake_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

  bool ok() const { return readWake_ != WSA_INVALID_EVENT && writeWake_ != WSA_INVALID_EVENT; }
  // Lends the handle and counts the caller in. Each successful Enter needs exactly one Leave, or a
  // closed handle is never released; after INVALID_SOCKET there must be no Leave, because nothing
  // was counted.
  SOCKET Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return INVALID_SOCKET;
    ++inflight_;
    return s_;
  }
  // Ends a call; true when the socket was closed meanwhile.
  bool Leave() {
    std::lock_guard lock(mu_);
    --inflight_;
    // With two calls inside when Close runs, the first Leave takes inflight_ from 2 to 1 and keeps
    // the handle; the second reaches 0 and releases it.
    if (closed_ && inflight_ == 0) Release();
    return closed_;
  }
  // First call: runs `before(handle)`, wakes every blocked call and marks closed; the handle goes
  // now when no call is inside, else with the last Leave.
  template <typename F>
  bool Close(F&& before) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // Runs under mu_ while the handle is still valid, even with calls inside. The callback must
    // not call back into this guard, as the mutex is not recursive.
    before(s_);
    WakeReaders();
    WakeWriters();
    if (inflight_ == 0) Release();
    return true;
  }
  // The wake events are manual-reset and nothing here resets them, so a wake is permanent: it ends
  // the blocked call and also every later Overlapped call in that direction.
  void WakeReaders() { WSASetEvent(readWake_); }
  void WakeWriters() { WSASetEvent(writeWake_); }
  WSAEVENT readWake() const { return readWake_; }
  WSAEVENT writeWake() const { return writeWake_; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Returns the handle without counting the caller in, so the value is a snapshot and does not
  // keep the handle open the way Enter does.
  SOCKET Peek() const {
    std::lock_guard lock(mu_);
    return closed_ ? INVALID_SOCKET : s_;
  }

 private:
  void Release() {
    if (s_ != INVALID_SOCKET) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  mutable std::mutex mu_;
  SOCKET s_;
  WSAEVENT readWake_;
  WSAEVENT writeWake_;
  bool closed_ = false;
  // Calls between Enter and Leave, guarded by mu_ like closed_ and s_. Once closed_ is set Enter
  // refuses, so the count can only fall.
  int inflight_ = 0;
};

// One overlapped receive or send, given up (cancelled) when `wake` is set.
struct IoOutcome {
  DWORD bytes = 0;
  int err = 0;
  // May be true together with a non-zero bytes, when the transfer finished before the cancellation
  // reached it.
  bool woken = false;
};

// Runs one WSARecv or WSASend, issued by `start`, to its end. `call` signals completion and must
// not be shared with another call in progress; `wake` gives the operation up.
template <typename Start>
IoOutcome Overlapped(SOCKET s, WSAEVENT call, WSAEVENT wake, Start&& start) {
  IoOutcome out;
  // A wake set earlier must win before anything is started, otherwise a read after Shutdown could
  // still take data.
  if (WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) {
    out.woken = true;
    return out;
  }
  WSAOVERLAPPED ov{};
  ov.hEvent = call;
  WSAResetEvent(call);
  DWORD bytes = 0, flags = 0;
  // Zero means the operation finished at once with its byte count filled in, so there is nothing
  // to wait for.
  if (start(&ov, &bytes) == 0) {
    out.bytes = bytes;
    return out;
  }
  int err = WSAGetLastError();
  if (err != WSA_IO_PENDING) {
    out.err = err;
    return out;
  }
  // When both events are set the wait reports the lowest index, so a completed transfer takes
  // precedence over the wake.
  WSAEVENT list[2] = {call, wake};
  if (WSAWaitForMultipleEvents(2, list, FALSE, WSA_INFINITE, FALSE) != WSA_WAIT_EVENT_0) {
    out.woken = true;
    // Cancels this one operation only; a transfer in the other direction on the same socket has
    // its own OVERLAPPED and carries on.
    CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
  }
  // Waits for the call to be over (done or cancelled): the buffer and ov must outlive it.
  if (WSAGetOverlappedResult(s, &ov, &bytes, TRUE, &flags)) {
    out.bytes = bytes;
  } else {
    out.err = WSAGetLastError();
  }
  return out;
}

// Gives "host:port" for the IP families and the bare path for Unix sockets. Any other family gives
// an empty string.
std::string FormatSockaddr(const sockaddr_storage& ss, int len) {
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
      int off = static_cast<int>(offsetof(sockaddr_un, sun_path));
      // The path length comes from the address length, since an unnamed Unix socket may carry no
      // path at all: if len does not exceed off, max is 0 and the result is empty. strnlen also
      // stops at a terminator inside that range.
      size_t max = len > off ? static_cast<size_t>(len - off) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
  }
  return "";
}

// Requires room for a terminator: sun_path holds 108 bytes, so 107 is the longest path accepted.
// The zeroed struct supplies the final NUL after the copy.
Result<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Fail(Errorf("unix socket path \"{}\" is empty or too long", std::string(path)));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// True when the context has no deadline and shares the background context's Done value, so nothing
// can end it. Connect then uses a plain blocking connect and needs no events.
bool IsBackground(const Context& ctx) { return !ctx.Deadline() && ctx.Done() == Context::Background().Done(); }

// The overlapped flag is what lets Read and Write pass an OVERLAPPED and be cancelled. Unix
// sockets take protocol 0 because IPPROTO_TCP does not apply to them.
SOCKET NewSocket(int family) {
  return WSASocketW(family, SOCK_STREAM, family == AF_UNIX ? 0 : IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Back to an ordinary blocking socket after WSAEventSelect.
void MakeBlocking(SOCKET s) {
  // The event selection has to be cleared first: WSAEventSelect forces non-blocking mode, and
  // FIONBIO cannot be switched off while a selection is active.
  WSAEventSelect(s, nullptr, 0);
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
}

// Waits for `events` on s, the end of ctx, or `closer` being set.
Status WaitEvents(SOCKET s, long events, const Context& ctx, WSAEVENT closer) {
  WSAEVENT ready = WSACreateEvent();
  WSAEVENT ended = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT || ended == WSA_INVALID_EVENT) {
    if (ready != WSA_INVALID_EVENT) WSACloseEvent(ready);
    if (ended != WSA_INVALID_EVENT) WSACloseEvent(ended);
    return Fail(Errorf("WSACreateEvent: {}", WsaText(WSAGetLastError())));
  }
  Status out;
  {
    // The hook lives in this inner block so that it is gone before `ended`, which its callback
    // sets, is closed below.
    SignalHook hook = ctx.OnDone([ended] { WSASetEvent(ended); });
    WSAEventSelect(s, ready, events);
    // The lowest signalled index is reported, so a socket event that has already happened wins
    // over an ended context, and both win over the closer.
    WSAEVENT list[3] = {ready, ended, closer};
    DWORD count = closer ? 3 : 2;
    DWORD r = WSAWaitForMultipleEvents(count, list, FALSE, WSA_INFINITE, FALSE);
    if (r == WSA_WAIT_EVENT_0 + 2) out = Fail(ErrClosed());
    else if (r == WSA_WAIT_EVENT_0 + 1) out = Fail(ctx.Err().error());
    else if (r != WSA_WAIT_EVENT_0) out = Fail(Errorf("wait: {}", WsaText(WSAGetLastError())));
  }
  WSACloseEvent(ready);
  WSACloseEvent(ended);
  return out;
}

Result<std::unique_ptr<Socket>> Connect(const Context& ctx, int family, const sockaddr* addr, int len) {
  SOCKET s = NewSocket(family);
  if (s == INVALID_SOCKET) return Fail(Errorf("socket: {}", WsaText(WSAGetLastError())));
  // From here the Socket owns the handle, so every early return below closes it.
  auto sock = std::make_unique<Socket>(static_cast<NativeSocket>(s));
  if (IsBackground(ctx)) {
    if (connect(s, addr, len) != 0) return Fail(Error(WsaText(WSAGetLastError())));
  } else {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (connect(s, addr, len) != 0) {
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(Error(WsaText(err)));
      // A non-blocking connect reports WSAEWOULDBLOCK while in progress. FD_CONNECT fires for
      // failure as well as success, which is why SO_ERROR is read afterwards to tell them apart.
      TRY(WaitEvents(s, FD_CONNECT, ctx, nullptr));
      int soerr = 0;
      int elen = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &elen);
      if (soerr != 0) return Fail(Error(WsaText(soerr)));
    }
    // The rest of the class expects a blocking socket; TryWrite in particular avoids changing the
    // mode.
    MakeBlocking(s);
  }
  if (family != AF_UNIX) {
    // Sends small writes at once instead of letting Nagle's algorithm hold them back; this is a
    // TCP option, so Unix sockets skip it.
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  return sock;
}

// The caller owns the returned list and must free it with freeaddrinfo. An empty host is passed as
// null, which means the wildcard address when `passive` is set and loopback otherwise. The port is
// already a number, so AI_NUMERICSERV avoids a service lookup.
Result<addrinfo*> Resolve(const HostPort& hp, bool passive, int family = AF_UNSPEC) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp.port);
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("lookup {}: {}", hp.host, WsaText(rc)));
  return res;
}

}  // namespace

// There is no signal to ignore on this platform, so the call only starts Winsock; DialTcp uses it
// for that.
void IgnoreSigpipe() { StartWinsock(); }

// ---- Socket ----

struct Socket::Impl {
  explicit Impl(SOCKET s) : guard(s), readCall(WSACreateEvent()), writeCall(WSACreateEvent()) {}
  ~Impl() {
    if (readCall != WSA_INVALID_EVENT) WSACloseEvent(readCall);
    if (writeCall != WSA_INVALID_EVENT) WSACloseEvent(writeCall);
  }
  HandleGuard guard;
  // One reader and one writer at a time, so one event each for their overlapped calls.
  WSAEVENT readCall;
  // Kept apart from readCall so that a read and a write can wait at the same time without
  // resetting each other's completion event.
  WSAEVENT writeCall;
};

Socket::Socket(NativeSocket handle) : impl_(std::make_unique<Impl>(static_cast<SOCKET>(handle))) { StartWinsock(); }

// Close wakes blocked calls but does not wait for them to leave, and impl_ is freed right after,
// so no other thread may still be inside a method.
Socket::~Socket() { (void)Close(); }

// Returns the bytes received, which may be fewer than asked for. A peer that finished sending and
// a local shutdown for reading both give ErrEndOfStream, while a local Close gives ErrClosed.
Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return Fail(ErrClosed());
  // WSABUF lengths are 32-bit, so one call is capped at 1 GiB: a 3 GiB buffer gets at most
  // 1073741824 bytes.
  WSABUF b{static_cast<ULONG>(std::min<size_t>(buf.size(), 1 << 30)), reinterpret_cast<char*>(buf.data())};
  IoOutcome r = Overlapped(s, impl_->readCall, impl_->guard.readWake(), [&](WSAOVERLAPPED* ov, DWORD* got) {
    DWORD flags = 0;
    return WSARecv(s, &b, 1, got, &flags, ov, nullptr);
  });
  // Checked before the outcome because Close also sets the wake event; without this a closed
  // socket would look like a normal end of stream.
  if (impl_->guard.Leave()) return Fail(ErrClosed());
  if (r.woken || r.err == WSAESHUTDOWN) return Fail(ErrEndOfStream());  // shut down for reading
  // Zero bytes means end of stream only when there was room for data, so an empty buffer returns 0
  // here.
  if (r.err == 0 && (r.bytes > 0 || buf.empty())) return static_cast<size_t>(r.bytes);
  if (r.err == 0) return Fail(ErrEndOfStream());
  if (r.err == WSAECONNRESET) return Fail(Error("read: connection reset by peer"));
  return Fail(Errorf("read: {}", WsaText(r.err)));
}

// May send less than the whole buffer, at most 1 GiB per call, so the caller has to continue from
// the returned count.
Result<size_t> Socket::Write(std::span<const uint8_t> buf) {
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return Fail(ErrClosed());
  WSABUF b{static_cast<ULONG>(std::min<size_t>(buf.size(), 1 << 30)),
           const_cast<char*>(reinterpret_cast<const char*>(buf.data()))};
  IoOutcome r = Overlapped(s, impl_->writeCall, impl_->guard.writeWake(), [&](WSAOVERLAPPED* ov, DWORD* sent) {
    return WSASend(s, &b, 1, sent, 0, ov, nullptr);
  });
  if (impl_->guard.Leave()) return Fail(ErrClosed());
  // Bytes come first: if a wake raced with a finished send, the data has gone out and must be
  // reported, or the caller might send it twice.
  if (r.bytes > 0 || (r.err == 0 && !r.woken)) return static_cast<size_t>(r.bytes);
  if (r.woken || r.err == WSAESHUTDOWN) return Fail(Error("write: the socket is shut down for writing"));
  return Fail(Errorf("write: {}", WsaText(r.err)));
}

// Winsock has no per-call "don't wait" flag, and switching the socket to non-blocking would
// disturb a read running on another thread: send only when the socket reports room, and only a
// little, which a writable socket takes at once.
Result<size_t> Socket::TryWrite(std::span<const uint8_t> buf) {
  constexpr size_t kSmallSend = 2048;
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return Fail(ErrClosed());
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  // A zero timeout makes select report the present state and return immediately. Winsock ignores
  // its first argument, hence the 0.
  timeval now{0, 0};
  int ready = select(0, nullptr, &writable, nullptr, &now);
  int n = 0;
  if (ready > 0) {
    int want = static_cast<int>(std::min(buf.size(), kSmallSend));
    n = send(s, reinterpret_cast<const char*>(buf.data()), want, 0);
  }
  // Read before Leave, which may close the handle and overwrite the thread's last error.
  int err = WSAGetLastError();
  if (impl_->guard.Leave()) return Fail(ErrClosed());
  if (ready < 0) return Fail(Errorf("write: {}", WsaText(err)));
  if (n >= 0) return static_cast<size_t>(n);
  if (err == WSAEWOULDBLOCK) return size_t{0};
  return Fail(Errorf("write: {}", WsaText(err)));
}

// Shuts both directions down before the handle can be released, since calls still inside may delay
// the release. Closing again does nothing and still succeeds.
Status Socket::Close() {
  impl_->guard.Close([](SOCKET s) { shutdown(s, SD_BOTH); });
  return {};
}

Status Socket::Shutdown(ShutdownHow how) {
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return Fail(ErrClosed());
  int h = how == ShutdownHow::kRead ? SD_RECEIVE : how == ShutdownHow::kWrite ? SD_SEND : SD_BOTH;
  int r = shutdown(s, h);
  // Saved at once because the calls that follow may change the last error. WSAENOTCONN is accepted
  // below: the wakes have ended local use in that direction even without a connection.
  int err = WSAGetLastError();
  // Winsock does not end a receive that is already waiting: wake it, as Linux does.
  if (how != ShutdownHow::kWrite) impl_->guard.WakeReaders();
  if (how != ShutdownHow::kRead) impl_->guard.WakeWriters();
  impl_->guard.Leave();
  if (r != 0 && err != WSAENOTCONN) return Fail(Errorf("shutdown: {}", WsaText(err)));
  return {};
}

// Blocks until one of the sockets hangs up and returns its index; a socket closed locally counts
// as hung up. Event selection makes the sockets non-blocking for the duration, and cleanup undoes
// that on each exit after entry has begun.
Result<size_t> Socket::WaitPeerEnd(const Context& ctx, std::span<Socket* const> sockets) {
  // An ended context is reported before any socket is touched.
  TRY(ctx.Err());
  // One event per socket for FD_CLOSE and its close wake, and one for the context.
  if (sockets.size() > (WSA_MAXIMUM_WAIT_EVENTS - 1) / 2) return Fail(Error("wait: too many sockets"));
  std::vector<WSAEVENT> events;
  std::vector<SOCKET> entered;
  // Works from `entered`, which matches the front of `sockets` index for index, so a failure
  // halfway leaves only the guards that were entered. MakeBlocking precedes Leave because Leave
  // may release the handle.
  auto cleanup = [&] {
    for (size_t i = 0; i < entered.size(); ++i) {
      MakeBlocking(entered[i]);
      sockets[i]->impl_->guard.Leave();
    }
    for (WSAEVENT e : events)
      if (e != WSA_INVALID_EVENT) WSACloseEvent(e);
  };
  for (Socket* sock : sockets) {
    SOCKET s = sock->impl_->guard.Enter();
    if (s == INVALID_SOCKET) {
      // The count entered so far is also the index of the socket found closed.
      size_t at = entered.size();
      cleanup();
      return at;
    }
    entered.push_back(s);
    WSAEVENT ev = WSACreateEvent();
    events.push_back(ev);
    if (ev == WSA_INVALID_EVENT) {
      cleanup();
      return Fail(Errorf("WSACreateEvent: {}", WsaText(WSAGetLastError())));
    }
    WSAEventSelect(s, ev, FD_CLOSE);
  }
  WSAEVENT ended = WSACreateEvent();
  if (ended == WSA_INVALID_EVENT) {
    cleanup();
    return Fail(Errorf("WSACreateEvent: {}", WsaText(WSAGetLastError())));
  }
  events.push_back(ended);
  // A local Close or Shutdown sets the socket's wake events; they end the wait as its hang-up.
  std::vector<WSAEVENT> list(events);
  for (Socket* sock : sockets) list.push_back(sock->impl_->guard.readWake());
  Result<size_t> out = Fail(Error("wait: no socket"));
  {
    SignalHook hook = ctx.OnDone([ended] { WSASetEvent(ended); });
    DWORD r = WSAWaitForMultipleEvents(DWORD(list.size()), list.data(), FALSE, WSA_INFINITE, FALSE);
    const size_t n = sockets.size();
    if (r >= WSA_WAIT_EVENT_0 && r < WSA_WAIT_EVENT_0 + list.size()) {
      // The list holds n close events, then the context event, then n wake events. With n = 3,
      // index 1 is socket 1's FD_CLOSE, index 3 the context, and index 5 the wake of socket 5 - 3
      // - 1 = 1.
      size_t at = size_t(r - WSA_WAIT_EVENT_0);
      if (at == n) out = Fail(ctx.Err().error());
      else out = at < n ? at : at - n - 1;
    } else {
      out = Fail(Errorf("wait: {}", WsaText(WSAGetLastError())));
    }
  }
  cleanup();
  return out;
}

bool Socket::Closed() const { return impl_->guard.Closed(); }

NativeSocket Socket::Handle() const {
  SOCKET s = impl_->guard.Peek();
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<NativeSocket>(s);
}

// Empty when the socket is closed or the query fails. Entering the guard keeps the handle from
// being reused during the query.
std::string Socket::LocalAddress() const {
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return "";
  sockaddr_storage ss{};
  int len = sizeof ss;
  std::string out = getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? FormatSockaddr(ss, len) : "";
  impl_->guard.Leave();
  return out;
}

std::string Socket::RemoteAddress() const {
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return "";
  sockaddr_storage ss{};
  int len = sizeof ss;
  std::string out = getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? FormatSockaddr(ss, len) : "";
  impl_->guard.Leave();
  return out;
}

// ---- Dial ----

Result<std::unique_ptr<Socket>> Dial(const Context& ctx, std::string_view scheme, std::string_view address) {
  StartWinsock();
  TRY_PREFIXF(ctx.Err(), "dial {} {}: ", scheme, address);
  if (scheme == "unix") {
    auto addr = TRY_PREFIXF(UnixAddress(address), "dial unix {}: ", address);
    auto sock = TRY_PREFIXF(Connect(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                            "dial unix {}: ", address);
    return sock;
  }
  if (scheme != "tcp") return Fail(Errorf("dial {} {}: unknown network {}", scheme, address, scheme));
  auto hp = TRY_PREFIXF(SplitHostPort(address), "dial tcp {}: ", address);
  auto res = TRY_PREFIXF(Resolve(hp, false), "dial tcp {}: ", address);
  // Takes ownership of the address list so that every return below frees it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);
  Error last("no addresses");
  // Tries the addresses in resolver order and returns the first that connects; if none does, the
  // caller sees the error of the last attempt.
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    auto sock = Connect(ctx, ai->ai_family, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (sock) return sock;
    last = sock.error();
    // Once the context has ended, the remaining addresses would only fail the same way.
    if (ctx.IsDone()) break;
  }
  return Fail(Prefixf(last, "dial tcp {}: ", address));
}

// Does the lookup once so that DialTcp can connect later without repeating it. It keeps the first
// address that fits TcpAddr::storage, and `text` holds the address as given, for error messages.
Result<TcpAddr> ResolveTcpAddr(std::string_view network, std::string_view address) {
  StartWinsock();
  // AF_UNSPEC stands for both "tcp" and an unknown name at this point; the next line separates
  // them.
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC && network != "tcp") return Fail(Errorf("unknown network {}", network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto res = Resolve(*hp, false, family);
  if (!res) return Fail(res.error());
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(*res, &freeaddrinfo);
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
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
      TRY_PREFIXF(Connect(ctx, addr.family, reinterpret_cast<const sockaddr*>(addr.storage.data()), int(addr.length)),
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
  BOOL v = on ? TRUE : FALSE;
  if (setsockopt(static_cast<SOCKET>(socket.Handle()), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&v),
                 sizeof v) != 0)
    return Fail(Errorf("setsockopt: {}", WsaText(WSAGetLastError())));
  return {};
}

Status SetKeepAlivePeriod(Socket& socket, std::chrono::seconds period) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  // Winsock takes milliseconds, and the same value sets the idle time and the gap between probes:
  // 15 seconds gives 15000. Zero or negative periods become one second. The call also turns
  // keep-alive on.
  ka.keepalivetime = ka.keepaliveinterval = ULONG(std::max<int64_t>(1, period.count()) * 1000);
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket.Handle()), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr,
               nullptr) != 0)
    return Fail(Errorf("WSAIoctl: {}", WsaText(WSAGetLastError())));
  return {};
}

// ---- Listener ----

struct Listener::Impl {
  explicit Impl(SOCKET s) : guard(s), closer(WSACreateEvent()) {}
  ~Impl() {
    if (closer != WSA_INVALID_EVENT) WSACloseEvent(closer);
  }
  HandleGuard guard;
  // Set by Close and never reset, so it ends every Accept waiting in WaitEvents.
  WSAEVENT closer;
  std::string address;
  // Empty for TCP; for Unix sockets it names the file that Close deletes.
  std::string unix_path;
  // Stays 0 for Unix listeners, which Accept uses to decide whether TCP options apply.
  uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Socket>> Listener::Accept() { return Accept(Context::Background()); }

// Waits for a connection until ctx ends or the listener is closed. Several threads may wait at
// once, as each call has its own events and the guard counts them all.
Result<std::unique_ptr<Socket>> Listener::Accept(const Context& ctx) {
  SOCKET s = impl_->guard.Enter();
  if (s == INVALID_SOCKET) return Fail(ErrClosed());
  Result<std::unique_ptr<Socket>> out = Fail(ErrClosed());
  for (;;) {
    auto ready = WaitEvents(s, FD_ACCEPT, ctx, impl_->closer);
    if (!ready) {
      out = Fail(ready.error());
      break;
    }
    SOCKET c = accept(s, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // The accepted socket inherits the event selection: make it plain again.
      MakeBlocking(c);
      // accept has no counterpart to the no-inherit flag NewSocket passes, so inheritance is
      // switched off here.
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      if (impl_->port != 0) {
        BOOL one = TRUE;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      }
      out = std::make_unique<Socket>(static_cast<NativeSocket>(c));
      break;
    }
    int err = WSAGetLastError();
    // The wait left the listening socket non-blocking, so a connection that another Accept took,
    // or whose client has gone, shows up as one of these errors; wait for the next one.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) continue;
    // The client stays in the backlog: the caller may wait and take it later.
    if (err == WSAEMFILE || err == WSAENOBUFS)
      out = Fail(Wrapf(ErrResourceShortage(), "accept: {}", WsaText(err)));
    else
      out = Fail(Errorf("accept: {}", WsaText(err)));
    break;
  }
  if (impl_->guard.Leave()) {
    if (out) (void)(*out)->Close();  // the listener closed under it; the caller gets ErrClosed
    return Fail(ErrClosed());
  }
  return out;
}

Status Listener::Close() {
  // Set before the guard closes so that waiting Accepts start leaving; the last one out releases
  // the handle.
  if (impl_->closer != WSA_INVALID_EVENT) WSASetEvent(impl_->closer);
  // Only the first Close deletes the socket file. A repeat, such as the destructor's, could
  // otherwise remove a file that a newer listener has created at the same path.
  if (impl_->guard.Close([](SOCKET) {}) && !impl_->unix_path.empty()) DeleteFileA(impl_->unix_path.c_str());
  return {};
}

std::string Listener::Address() const { return impl_->address; }
uint16_t Listener::Port() const { return impl_->port; }

// Opens one listener, on the first resolved address that can be bound. An empty host listens on
// the wildcard address, and port 0 lets the system choose.
Result<std::unique_ptr<Listener>> Listen(std::string_view scheme, std::string_view address) {
  StartWinsock();
  auto fail = [&](const Error& e) { return Fail(Prefixf(e, "listen {} {}: ", scheme, address)); };
  if (scheme == "unix") {
    auto addr = UnixAddress(address);
    if (!addr) return fail(addr.error());
    std::string path(address);
    // A stale socket file is a reparse point; any other file at the path is left alone.
    DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) DeleteFileA(path.c_str());
    SOCKET s = NewSocket(AF_UNIX);
    if (s == INVALID_SOCKET) return fail(Error(WsaText(WSAGetLastError())));
    if (bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || listen(s, SOMAXCONN) != 0) {
      int err = WSAGetLastError();
      closesocket(s);
      return fail(Error(WsaText(err)));
    }
    auto impl = std::make_unique<Listener::Impl>(s);
    // Returning here drops impl, whose guard closes the socket, so no closesocket is needed.
    if (impl->closer == WSA_INVALID_EVENT) return fail(Error("WSACreateEvent failed"));
    impl->address = path;
    impl->unix_path = path;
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
    SOCKET s = NewSocket(ai->ai_family);
    if (s == INVALID_SOCKET) {
      last = Error(WsaText(WSAGetLastError()));
      continue;
    }
    // A port another program holds must fail to bind: exclusive use, never address sharing.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || listen(s, SOMAXCONN) != 0) {
      // The error text is taken before closesocket, which may replace the last error.
      last = Error(WsaText(WSAGetLastError()));
      closesocket(s);
      continue;
    }
    auto impl = std::make_unique<Listener::Impl>(s);
    if (impl->closer == WSA_INVALID_EVENT) return fail(Error("WSACreateEvent failed"));
    sockaddr_storage ss{};
    int len = sizeof ss;
    // Reads the bound address back so that Address and Port report the port the system picked when
    // 0 was asked for.
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    impl->address = FormatSockaddr(ss, len);
    impl->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
  return fail(last);
}

}  // namespace ql::net
