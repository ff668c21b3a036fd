#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <httplib.h>

#include "ios/tunnel/manager.h"
#include "ios/tunnel/tunnel_info.h"
#include "platform/base/log.h"

namespace ios::tunnel {
namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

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
  return EqualFold(name, "localhost") || IsLoopbackIPv4(name);
}

// Whether a browser marks the request as coming from another site. Clients that are no browser
// send neither header.
bool CrossSite(const httplib::Request& req) {
  if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin") return true;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    return !EqualFold(origin, "http://" + req.get_header_value("Host"));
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

// The bound socket of a server that never served: httplib closes it only when it stops serving.
class Server final : public httplib::Server {
 public:
  void CloseUnservedListener() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
  }
};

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
  impl->server.set_keep_alive_timeout(2);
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
