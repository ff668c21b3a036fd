#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <httplib.h>

#include "ios/tunnel/manager.h"
#include "ios/tunnel/tunnel_info.h"
#include "platform/base/log.h"
#include "platform/base/text.h"

namespace ios::tunnel {
namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

bool IsLoopbackIPv4(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t j = i;
    int v = 0;
    while (j < h.size() && std::isdigit(uint8_t(h[j])) && j - i < 3) v = v * 10 + (h[j++] - '0');
    if (j == i || v > 255) return false;
    if (first < 0) first = v;
    ++parts;
    if (j == h.size()) break;
    if (h[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

// The Host header names this machine's loopback interface ("localhost", 127.x.x.x, [::1]), with
// or without a port. A web page whose name resolves to 127.0.0.1 still sends its own name.
bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  return ql::EqualFold(name, "localhost") || IsLoopbackIPv4(name);
}

// Whether a browser marks the request as coming from another site. Clients that are no browser
// send neither header.
bool CrossSite(const httplib::Request& req) {
  if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin") return true;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    return !ql::EqualFold(origin, "http://" + req.get_header_value("Host"));
  }
  return false;
}

void Text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", kTextPlain);
}

void Empty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

using Clock = std::chrono::steady_clock;

// Limits of one connection. No route takes a body, a request is a line and a few headers, and
// every client of this interface sends its request whole at once.
constexpr size_t kMaxHead = 16 * 1024;                  // request line and headers
constexpr size_t kMaxBody = 4 * 1024;                   // read and dropped; more is refused
constexpr auto kRequestTime = std::chrono::seconds(2);  // from a request's first byte to its last
constexpr auto kWriteTime = std::chrono::seconds(5);    // for one answer
constexpr int kKeepAliveSeconds = 2;                    // waiting for the next request
// Connections served at once (the application asks once per device job): a newcomer beyond it
// takes the place of the one that has waited longest for its request, idle or half sent.
constexpr size_t kMaxConnections = 64;
constexpr int kListenBacklog = 128;

#ifdef _WIN32
constexpr int kIoFlags = 0;
int PollSocket(socket_t s, short events, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  return ::WSAPoll(&p, 1, ms);
}
bool Interrupted() { return false; }
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void CloseSocket(socket_t s) { ::closesocket(s); }
void ShutdownSocket(socket_t s) { ::shutdown(s, SD_BOTH); }
#else
constexpr int kIoFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
int PollSocket(socket_t s, short events, int ms) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, ms);
}
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
void CloseSocket(socket_t s) { ::close(s); }
void ShutdownSocket(socket_t s) { ::shutdown(s, SHUT_RDWR); }
#endif

// Until the socket is ready for `events` (or has ended, which the next read or write sees);
// false once the deadline has passed.
bool WaitSocket(socket_t s, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int r = PollSocket(s, events, int(std::min<long long>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && !Interrupted()) return false;
  }
}

bool SendAll(socket_t s, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const auto n = ::send(s, data, int(std::min<size_t>(size, 1 << 20)), kIoFlags);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n == 0 || !WouldBlock() || !WaitSocket(s, POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// What a request head (through its blank line) says of the body that follows.
struct BodyPlan {
  size_t length = 0;
  int refusal = 0;       // 400 or 413: answered at once, the body left unread and the connection ended
  bool expect = false;  // the client waits for an interim answer before it sends the body
};

BodyPlan PlanBody(std::string_view head) {
  BodyPlan plan;
  std::optional<uint64_t> length;
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (ql::EqualFold(name, "Transfer-Encoding")) {
      plan.refusal = 413;  // a body of no announced length
    } else if (ql::EqualFold(name, "Expect")) {
      plan.expect = true;
    } else if (ql::EqualFold(name, "Content-Length")) {
      bool number = !value.empty() && value.size() <= 18;
      uint64_t v = 0;
      for (char c : value) {
        number &= c >= '0' && c <= '9';
        v = v * 10 + uint64_t(c - '0');
      }
      if (!number || (length && *length != v)) {
        if (!plan.refusal) plan.refusal = 400;
        continue;
      }
      length = v;
    }
  }
  if (length && *length > kMaxBody) plan.refusal = 413;
  if (!plan.refusal && length) plan.length = size_t(*length);
  return plan;
}

// An answer of the connection itself, for a request that never reaches the routes.
void Refuse(socket_t s, int status) {
  const char* reason = status == 413   ? "Payload Too Large"
                       : status == 431 ? "Request Header Fields Too Large"
                                       : "Bad Request";
  const char* text = status == 413   ? "request body too large\n"
                     : status == 431 ? "request header too large\n"
                                     : "bad request\n";
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\nContent-Type: {}\r\n\r\n{}", status,
      reason, std::strlen(text), kTextPlain, text);
  SendAll(s, answer.data(), answer.size(), Clock::now() + kWriteTime);
}

void SocketAddress(socket_t s, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(s, sa, &len) : ::getsockname(s, sa, &len)) != 0 || a.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) ip = text;
  port = ntohs(in->sin_port);
}

// One request as httplib reads it: the head, already read whole and checked, from memory; the
// answer to the socket within its own deadline.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(socket_t sock, std::string_view head) : sock_(sock), head_(head) {}

  bool is_readable() const override { return at_ < head_.size(); }
  bool is_writable() const override { return !failed_; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, head_.size() - at_);
    std::memcpy(ptr, head_.data() + at_, n);
    at_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_ || !SendAll(sock_, ptr, size, deadline_)) {
      failed_ = true;
      return -1;
    }
    return ssize_t(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { SocketAddress(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { SocketAddress(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }
  bool Failed() const { return failed_; }

 private:
  socket_t sock_;
  std::string_view head_;
  size_t at_ = 0;
  bool failed_ = false;
  Clock::time_point deadline_ = Clock::now() + kWriteTime;
};

// httplib's server with connections of our own: its accept loop hands every socket over, and each
// connection reads its requests whole, within bounds of size and time, before httplib parses and
// routes them. httplib alone reads a line or a body of any length into memory, and holds one of its
// few workers for every connection that waits for a request.
class Server final : public httplib::Server {
 public:
  Server() {
    set_keep_alive_timeout(kKeepAliveSeconds);
    new_task_queue = [this] { return new Handover(*this); };
  }

  // httplib listens with a backlog of 5: a burst of connections (a browser opens six at once)
  // would see its connects dropped and retried a second later.
  void WidenBacklog() {
    const socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, kListenBacklog);
  }

  // The bound socket of a server that never served: httplib closes it only when it stops serving.
  void CloseUnservedListener() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) CloseSocket(s);
  }

 private:
  // kNew until the connection's task has begun to read: a newcomer is not dropped before it had
  // the chance to read a request sent whole, however late its task gets to run.
  enum class State { kNew, kIdle, kReading, kBusy };
  struct Connection {
    explicit Connection(socket_t s) : sock(s) {}
    socket_t sock;      // the owner's until done; others only shut it down, under mu_
    State state = State::kNew;
    Clock::time_point since = Clock::now();
    bool dropped = false;
    bool done = false;  // the socket is closed and the task about to end
    std::thread task;
  };

  // The accept loop's task queue: a socket goes straight on to the connections, which have tasks
  // of their own; the queue's end ends them.
  class Handover final : public httplib::TaskQueue {
   public:
    explicit Handover(Server& server) : server_(server) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { server_.EndConnections(); }

   private:
    Server& server_;
  };

  bool process_and_close_socket(socket_t sock) override {
    Adopt(sock);
    return true;
  }

  void Adopt(socket_t sock);
  bool DropOne();  // under mu_
  void EndConnections();
  // Moves the connection on to `state`; false once it was dropped or the server is stopping.
  bool Enter(Connection& c, State state);
  void ServeConnection(Connection& c);
  // Reads the next request into `in` (bytes after it stay there for the next one). Empty when
  // the connection ends without one, after the answer of a refusal if there was one.
  std::optional<std::string> NextRequest(Connection& c, std::string& in, bool& closeAfter);
  // Reads more into `in` until the deadline; false when the connection or the time has ended.
  static bool ReadMore(Connection& c, std::string& in, Clock::time_point deadline);

  std::mutex mu_;
  std::list<Connection> connections_;  // under mu_, and each task's own entry stays put
  bool stopping_ = false;              // under mu_
  bool warnedTask_ = false;            // under mu_
};

void Server::Adopt(socket_t sock) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->task));
      it = connections_.erase(it);
    }
    const size_t live = size_t(std::count_if(connections_.begin(), connections_.end(),
                                             [](const Connection& c) { return !c.dropped; }));
    // Dropped connections end at once; the second bound only holds if they do not.
    const bool room = live < kMaxConnections || (connections_.size() < 2 * kMaxConnections && DropOne());
    if (stopping_ || !room) {
      ql::log::Debug("tunnel info: connection refused, all connections busy");
      CloseSocket(sock);
    } else {
      try {
        Connection& c = connections_.emplace_back(sock);
        try {
          c.task = std::thread([this, &c] { ServeConnection(c); });
        } catch (...) {
          connections_.pop_back();
          throw;
        }
      } catch (const std::exception& e) {
        // Out of threads or memory: this connection goes, the server stays.
        if (!std::exchange(warnedTask_, true))
          ql::log::Warn(std::string("tunnel info: cannot start a connection task: ") + e.what());
        CloseSocket(sock);
      }
    }
  }
  for (auto& t : ended) t.join();
}

bool Server::DropOne() {
  // Idle and mid-request alike, the one that has waited longest: a newcomer goes last. Taking the
  // idle ones first handed every newcomer to the next peer that reconnects the moment it is dropped.
  Connection* victim = nullptr;
  for (Connection& c : connections_)
    if (!c.dropped && !c.done && (c.state == State::kIdle || c.state == State::kReading) &&
        (!victim || c.since < victim->since))
      victim = &c;
  if (!victim) return false;
  victim->dropped = true;
  ShutdownSocket(victim->sock);
  return true;
}

void Server::EndConnections() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A connection in a handler writes its answer first, then ends.
    for (Connection& c : connections_)
      if (!c.done && c.state != State::kBusy) ShutdownSocket(c.sock);
    for (Connection& c : connections_) tasks.push_back(std::move(c.task));
  }
  for (auto& t : tasks) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  connections_.clear();
}

bool Server::Enter(Connection& c, State state) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || c.dropped) return false;
  c.state = state;
  c.since = Clock::now();
  return true;
}

bool Server::ReadMore(Connection& c, std::string& in, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    if (!WaitSocket(c.sock, POLLIN, deadline)) return false;
    const auto n = ::recv(c.sock, buf, int(sizeof(buf)), kIoFlags);
    if (n > 0) {
      in.append(buf, size_t(n));
      return true;
    }
    if (n == 0 || !WouldBlock()) return false;
  }
}

std::optional<std::string> Server::NextRequest(Connection& c, std::string& in, bool& closeAfter) {
  if (!Enter(c, in.empty() ? State::kIdle : State::kReading)) return std::nullopt;
  Clock::time_point deadline = Clock::now() + (in.empty() ? std::chrono::seconds(kKeepAliveSeconds) : kRequestTime);
  size_t searched = 0;
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n", searched)) == std::string::npos) {
    if (in.size() >= kMaxHead) {
      Refuse(c.sock, 431);
      return std::nullopt;
    }
    searched = in.size() < 3 ? 0 : in.size() - 3;
    const bool first = in.empty();
    if (!ReadMore(c, in, deadline)) return std::nullopt;
    if (first) {
      if (!Enter(c, State::kReading)) return std::nullopt;
      deadline = Clock::now() + kRequestTime;
    }
  }
  const size_t headSize = headEnd + 4;
  if (headSize > kMaxHead) {
    Refuse(c.sock, 431);
    return std::nullopt;
  }
  const BodyPlan plan = PlanBody(std::string_view(in).substr(0, headSize));
  if (plan.refusal) {
    ql::log::Debug(fmt::format("tunnel info: request refused with {}", plan.refusal));
    Refuse(c.sock, plan.refusal);
    return std::nullopt;
  }
  std::string head = in.substr(0, headSize);
  if (plan.length > 0 && plan.expect) {
    // The body comes only after an interim answer: answer, and end the connection unread.
    closeAfter = true;
    in.clear();
    return head;
  }
  while (in.size() < headSize + plan.length)
    if (!ReadMore(c, in, deadline)) return std::nullopt;
  in.erase(0, headSize + plan.length);
  return head;
}

void Server::ServeConnection(Connection& c) {
  try {
    std::string in;
    for (size_t served = 0;; ++served) {
      bool closeAfter = false;
      const std::optional<std::string> head = NextRequest(c, in, closeAfter);
      if (!head || !Enter(c, State::kBusy)) break;
      const bool last = closeAfter || served + 1 >= keep_alive_max_count_;
      RequestStream stream(c.sock, *head);
      bool closed = false;
      if (!process_request(stream, last, closed, nullptr) || closed || last || stream.Failed()) break;
    }
  } catch (const std::exception& e) {
    ql::log::Error(std::string("tunnel info: connection failed: ") + e.what());
  }
  std::lock_guard<std::mutex> lock(mu_);
  CloseSocket(c.sock);
  c.done = true;
  // A running server lets an ended task go at once: the server may serve until the process ends,
  // and nothing would join the task before the next connection. A stopping one joins them all.
  if (stopping_) return;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (&*it != &c) continue;
    it->task.detach();
    connections_.erase(it);  // c is gone: touch nothing of it from here
    return;
  }
}

}  // namespace

struct TunnelInfoServer::Impl {
  std::shared_ptr<TunnelManager> manager;
  Options options;
  Server server;
  int port = 0;
  std::mutex mu;
  bool servedOnce = false;  // under mu; once true, the listener belongs to httplib
  bool stopped = false;     // under mu
  std::atomic<bool> serving{false};
  std::once_flag shutdownOnce;
  std::thread shutdownTask;

  ~Impl() {
    if (shutdownTask.joinable()) shutdownTask.join();
  }

  void Route(const httplib::Request& req, httplib::Response& res);
  void Shutdown(httplib::Response& res);
  void TunnelRoute(const httplib::Request& req, httplib::Response& res, std::string_view udid);
};

void TunnelInfoServer::Impl::Route(const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Host") && !LoopbackHost(req.get_header_value("Host")))
    return Text(res, 403, "forbidden: the host is not this machine's loopback interface");
  if (CrossSite(req)) return Text(res, 403, "forbidden: cross-site request");

  const std::string& path = req.path;
  if (path == "/health") return Empty(res, 200);
  if (path == "/ready") return Empty(res, manager->FirstUpdateCompleted() ? 200 : 503);
  if (path == "/shutdown") return Shutdown(res);
  if (path == "/tunnels") {
    auto all = manager->ListTunnels();
    if (!all) return Text(res, 500, all.error().Message());
    res.status = 200;
    res.set_content(EncodeTunnelsJSON(*all) + "\n", "application/json");
    return;
  }
  constexpr std::string_view kTunnel = "/tunnel/";
  if (path.starts_with(kTunnel)) return TunnelRoute(req, res, std::string_view(path).substr(kTunnel.size()));
  Text(res, 404, "404 page not found");
}

void TunnelInfoServer::Impl::TunnelRoute(const httplib::Request& req, httplib::Response& res, std::string_view udid) {
  if (udid.empty()) return Empty(res, 200);
  auto found = manager->FindTunnel(udid);
  if (!found) return Text(res, 500, found.error().Message());
  if (found->Udid.empty()) return Text(res, 404, "");
  if (req.method == "GET") {
    res.status = 200;
    res.set_content(EncodeTunnelJSON(*found) + "\n", "application/json");
    return;
  }
  if (req.method == "DELETE") {
    if (auto st = manager->stopTunnel(*found); !st) return Text(res, 500, st.error().Message());
    return Empty(res, 200);
  }
  Empty(res, 200);
}

void TunnelInfoServer::Impl::Shutdown(httplib::Response& res) {
  if (auto st = manager->Close(); !st) ql::log::Error("failed to close tunnel manager" + st.error().Message());
  res.status = 200;
  res.set_content("shutting down in 1 second...", kTextPlain);
  std::call_once(shutdownOnce, [this] {
    std::function<void()> exitProcess = options.exitProcess;
    shutdownTask = std::thread([exitProcess] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (exitProcess) return exitProcess();
      // Ending here, not through exit(): no destructor may race the tasks still running.
      ql::log::Flush();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    });
  });
}

TunnelInfoServer::TunnelInfoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelInfoServer::~TunnelInfoServer() { Stop(); }

ql::Result<std::unique_ptr<TunnelInfoServer>> TunnelInfoServer::Listen(std::shared_ptr<TunnelManager> manager,
                                                                       int port, Options options) {
  constexpr std::string_view kFail = "ServeTunnelInfo: failed to start http server";
  if (port < 0 || port > 65535)
    return ql::Fail(ql::Errorf("{}: listen tcp 127.0.0.1:{}: invalid port", kFail, port));
  auto impl = std::make_unique<Impl>();
  impl->manager = std::move(manager);
  impl->options = std::move(options);
  Impl* self = impl.get();
  // SO_REUSEADDR alone: restarts reuse a port in TIME_WAIT, but a port another server listens on
  // fails (SO_REUSEPORT would let two instances share it without a word).
  impl->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
  });
  impl->server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    self->Route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  errno = 0;
  if (port == 0) {
    const int got = impl->server.bind_to_any_port("127.0.0.1");
    if (got <= 0) {
      const int err = errno;
      return ql::Fail(ql::Errorf("{}: listen tcp 127.0.0.1:0: {}", kFail, err ? std::strerror(err) : "cannot listen"));
    }
    impl->port = got;
  } else {
    if (!impl->server.bind_to_port("127.0.0.1", port)) {
      const int err = errno;
      return ql::Fail(
          ql::Errorf("{}: listen tcp 127.0.0.1:{}: {}", kFail, port, err ? std::strerror(err) : "cannot listen"));
    }
    impl->port = port;
  }
  impl->server.WidenBacklog();
  return std::unique_ptr<TunnelInfoServer>(new TunnelInfoServer(std::move(impl)));
}

int TunnelInfoServer::Port() const { return impl_->port; }

ql::Status TunnelInfoServer::Serve() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped || impl_->servedOnce) return {};
    impl_->servedOnce = true;
    impl_->serving = true;
  }
  const bool clean = impl_->server.listen_after_bind();
  impl_->serving = false;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (clean || impl_->stopped) return {};
  return ql::Fail(ql::Errorf("ServeTunnelInfo: failed to start http server: accept on 127.0.0.1:{} failed",
                             impl_->port));
}

void TunnelInfoServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const bool first = !impl_->stopped;
    impl_->stopped = true;
    if (!impl_->servedOnce) {
      if (first) impl_->server.CloseUnservedListener();
      return;
    }
  }
  // httplib's stop acts only once its loop runs: wait out the moment between Serve's start and that.
  while (impl_->serving && !impl_->server.is_running()) std::this_thread::yield();
  impl_->server.stop();
}

ql::Status ServeTunnelInfo(std::shared_ptr<TunnelManager> manager, int port) {
  auto server = TRY(TunnelInfoServer::Listen(std::move(manager), port));
  return server->Serve();
}

}  // namespace ios::tunnel
