#include "ios/tunnel/userspace_tunnel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ios/error_text.h"
#include "ios/lockdown.h"
#include "platform/base/bytes.h"
#include "platform/base/log.h"

namespace ios::tunnel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kMagic = "CDTunnel";
constexpr size_t kHeaderSize = 10;

bool keyIs(const std::string& key, std::string_view want) {
  return key.size() == want.size() && std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
         });
}

// The last value under a key that matches without regard to case (as a later duplicate wins).
const json* field(const json& obj, std::string_view name) {
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (keyIs(it.key(), name)) found = &it.value();
  return found;
}

ql::Status readText(const json& obj, std::string_view name, std::string& out) {
  const json* v = field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return ql::Fail(ql::Errorf("tunnel parameters: {} is not a text", name));
  out = v->get<std::string>();
  return {};
}

ql::Status readUnsigned(const json& obj, std::string_view name, uint64_t& out) {
  const json* v = field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number_unsigned()) return ql::Fail(ql::Errorf("tunnel parameters: {} is not an unsigned number", name));
  out = v->get<uint64_t>();
  return {};
}

}  // namespace

std::vector<uint8_t> tunnelParametersRequest() {
  // The JSON object keeps its keys sorted: {"mtu":1280,"type":"clientHandshakeRequest"}.
  json body = json::object({{"type", "clientHandshakeRequest"}, {"mtu", 1280}});
  std::string text = body.dump();
  std::vector<uint8_t> frame(kMagic.begin(), kMagic.end());
  frame.push_back(0x00);
  frame.push_back(uint8_t(text.size()));
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

ql::Result<tunnelParameters> decodeTunnelParameters(std::span<const uint8_t> body) {
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded())
    return ql::Fail(ql::Errorf("tunnel parameters: invalid JSON: {}",
                               CutForError(std::string(body.begin(), body.end()))));
  if (!doc.is_object()) return ql::Fail(ql::Error("tunnel parameters: the reply is not a JSON object"));
  tunnelParameters p;
  TRY(readText(doc, "ServerAddress", p.ServerAddress));
  TRY(readUnsigned(doc, "ServerRSDPort", p.ServerRSDPort));
  if (const json* c = field(doc, "ClientParameters"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return ql::Fail(ql::Error("tunnel parameters: ClientParameters is not an object"));
    TRY(readText(*c, "Address", p.ClientParameters.Address));
    TRY(readText(*c, "Netmask", p.ClientParameters.Netmask));
    TRY(readUnsigned(*c, "Mtu", p.ClientParameters.Mtu));
  }
  return p;
}

ql::Result<tunnelParameters> exchangeCoreTunnelParameters(const ql::Context& ctx, ql::net::Stream& stream) {
  ql::net::ContextBinding bound(ctx, stream);
  TRY(bound.Err());
  auto request = tunnelParametersRequest();
  if (auto st = stream.WriteAll(request); !st) return ql::Fail(bound.Err(std::move(st).error()));
  uint8_t header[kHeaderSize];
  if (auto st = ql::io::ReadFull(stream, header); !st)
    return ql::Fail(ql::Prefixf(bound.Err(std::move(st).error()), "could not header read from stream. "));
  // Byte 9 bounds the body at 255 bytes.
  std::vector<uint8_t> body(header[9]);
  if (auto st = ql::io::ReadFull(stream, body); !st)
    return ql::Fail(ql::Prefixf(bound.Err(std::move(st).error()), "could not read from stream. "));
  return decodeTunnelParameters(body);
}

ql::Status checkServerAddress(const tunnelParameters& params) {
  if (!ql::net::IsIPv6(params.ServerAddress))
    return ql::Fail(ql::Errorf("the device address '{}' is not an IPv6 address", CutForError(params.ServerAddress)));
  return {};
}

ql::Status checkTunnelMTU(uint64_t mtu) {
  if (mtu == 0) return ql::Fail(ql::Error("MTU size is zero"));
  if (mtu < kMinTunnelMTU)
    return ql::Fail(ql::Errorf("MTU size {} is below {}, the least IPv6 allows", mtu, kMinTunnelMTU));
  if (mtu > 65535) return ql::Fail(ql::Errorf("MTU size {} is above 65535", mtu));
  return {};
}

Tunnel tunnelRecord(const tunnelParameters& params, const ios::DeviceEntry& device) {
  Tunnel t;
  t.Address = params.ServerAddress;
  t.RsdPort = int64_t(params.ServerRSDPort);
  t.Udid = device.Properties.SerialNumber;
  return t;
}

// ---- inbound framing ----

namespace {
constexpr size_t kIPv6Header = 40;
constexpr size_t kIPv4MinHeader = 20;
}  // namespace

PacketReader::PacketReader(ql::io::Reader& r, uint32_t mtu) : r_(r), mtu_(mtu) {
  buf_.resize(std::max<size_t>(size_t(mtu) * 2, ql::io::kReadPiece));
}

ql::Status PacketReader::fill(size_t need) {
  if (end_ - start_ >= need) return {};
  if (buf_.size() - start_ < need) {  // move what is left to the front
    std::copy(buf_.begin() + ptrdiff_t(start_), buf_.begin() + ptrdiff_t(end_), buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < need) {
    auto n = r_.Read(std::span<uint8_t>(buf_).subspan(end_));
    if (!n) return ql::Fail(ql::io::EndOfRead(n.error(), end_ - start_));
    if (*n == 0) continue;
    end_ += *n;
  }
  return {};
}

ql::Result<std::span<const uint8_t>> PacketReader::Next() {
  TRY(fill(1));
  const uint8_t version = buf_[start_] >> 4;
  size_t length = 0;
  if (version == 6) {
    TRY(fill(kIPv6Header));
    length = kIPv6Header + ql::io::GetBE16(&buf_[start_ + 4]);
  } else if (version == 4) {
    TRY(fill(kIPv4MinHeader));
    length = ql::io::GetBE16(&buf_[start_ + 2]);
    if (length < kIPv4MinHeader)
      return ql::Fail(ql::Errorf("IPv4 packet with a total length of {} bytes", length));
  } else {
    return ql::Fail(ql::Errorf("not an IP packet: the first byte is 0x{:02x}", buf_[start_]));
  }
  if (length > mtu_)
    return ql::Fail(ql::Errorf("packet of {} bytes is longer than the tunnel's MTU of {}", length, mtu_));
  TRY(fill(length));
  std::span<const uint8_t> packet(&buf_[start_], length);
  start_ += length;
  if (start_ == end_) start_ = end_ = 0;
  return packet;
}

std::optional<std::string> inboundPacketRefusal(std::span<const uint8_t> p, std::span<const uint8_t, 16> address) {
  constexpr uint8_t kTCP = 6, kICMPv6 = 58;
  if (p.empty() || (p[0] >> 4) != 6) return "not an IPv6 packet";
  if (p.size() < kIPv6Header) return fmt::format("{} bytes are shorter than the IPv6 header", p.size());
  const size_t payload = ql::io::GetBE16(&p[4]);
  if (p.size() - kIPv6Header != payload)
    return fmt::format("its payload length says {} bytes, {} came", payload, p.size() - kIPv6Header);
  if (!std::equal(address.begin(), address.end(), p.begin() + 24)) return "not for the tunnel's address";
  const uint8_t next = p[6];
  if (next == kTCP && payload < 20) return fmt::format("a TCP segment of {} bytes", payload);
  if (next == kICMPv6 && payload < 8) return fmt::format("an ICMPv6 message of {} bytes", payload);
  if (next != kTCP && next != kICMPv6) return fmt::format("next header {} is neither TCP nor ICMPv6", next);
  return std::nullopt;
}

// ---- two-way copy ----

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

struct copyResults {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<ql::Error>> results;
  std::once_flag closed;
};

void ioCopyWithErr(ql::net::Stream& destination, ql::net::Stream& source, copyResults& results,
                   const std::function<void()>& closeBoth) {
  std::vector<uint8_t> buf(kCopyBuffer);
  std::optional<ql::Error> err;
  for (;;) {
    auto n = source.Read(buf);
    if (!n) {
      if (!ql::Is(n.error(), ql::ErrEndOfStream())) err = std::move(n).error();
      break;
    }
    if (auto st = destination.WriteAll(std::span<const uint8_t>(buf.data(), *n)); !st) {
      err = std::move(st).error();
      break;
    }
  }
  {
    std::lock_guard lock(results.mu);
    results.results.push_back(std::move(err));
  }
  results.cv.notify_all();
  closeBoth();
}

}  // namespace

ql::Status proxyConns(std::shared_ptr<ql::net::Stream> a, std::shared_ptr<ql::net::Stream> b) {
  copyResults results;
  auto closeBoth = [&] {
    std::call_once(results.closed, [&] {
      (void)a->Close();
      (void)b->Close();
    });
  };
  std::thread toA;
  try {
    toA = std::thread([&] { ioCopyWithErr(*a, *b, results, closeBoth); });
  } catch (const std::exception& e) {
    // No thread to be had: this connection ends, the program goes on.
    closeBoth();
    return ql::Fail(ql::Errorf("could not start a copier: {}", e.what()));
  }
  ioCopyWithErr(*b, *a, results, closeBoth);
  toA.join();
  std::vector<ql::Error> errs;
  for (auto& e : results.results)
    if (e) errs.push_back(std::move(*e));
  if (errs.empty()) return {};
  return ql::Fail(ql::Error::Join(std::move(errs)));
}

std::string ipText(std::span<const uint8_t, 16> a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a.begin(), a.begin() + 12, kMapped)) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (ql::io::GetBE16(&a[2 * i]) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ql::io::GetBE16(&a[2 * j]) == 0) ++j;
    if (j - i > bestLen && j - i > 1) best = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", ql::io::GetBE16(&a[2 * i]));
  }
  return s;
}


// ---- the route ----

namespace {

// After an accept that found the process short of descriptors or memory: wait from 5 ms,
// doubling up to 1 s, until accepting works again.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// A run of failures of one kind: logged when it begins, counted until it ends, so a flood of
// them costs one line.
struct failureRun {
  size_t count = 0;
  bool Begin() { return count++ == 0; }
  size_t End() { return std::exchange(count, 0); }
};

// The accept loop and the client tasks of one tunnel's proxy.
class proxyServer {
 public:
  proxyServer(std::shared_ptr<UserSpaceTUNInterface> iface, std::unique_ptr<ql::net::Listener> listener,
              proxyOptions options)
      : iface_(std::move(iface)), listener_(std::move(listener)), options_(std::move(options)) {
    // The tunnel has ended when its pumps have, or when its proxy stopped on its own.
    pumpsEnded_ = iface_->PumpsEnded().OnFire([ended = ended_] { ended.Fire(); });
  }
  // A record dropped without its close must not leave a running task behind.
  ~proxyServer() { (void)Close(); }
  proxyServer(const proxyServer&) = delete;
  proxyServer& operator=(const proxyServer&) = delete;

  ql::Status Start() {
    auto task = startTask([this] { (void)listenToConns(); });
    if (!task) return ql::Fail(ql::Wrap(std::move(task).error(), "could not start the accept loop"));
    acceptLoop_ = std::move(*task);
    return {};
  }

  // Fires when the tunnel stops carrying traffic: its pumps ended or its accept loop did.
  ql::Signal Ended() const { return ended_; }

  // Ends the accept loop and every client; waits for their tasks, which never wait on a peer
  // once their sockets are shut.
  ql::Status Close() {
    closing_.Fire();
    ql::Status st = listener_->Close();
    if (acceptLoop_.joinable()) acceptLoop_.join();
    std::list<client> clients;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      clients.swap(clients_);
    }
    for (auto& c : clients) (void)c.socket->Close();
    for (auto& c : clients) c.task.join();
    return st;
  }

 private:
  struct client {
    std::shared_ptr<ql::net::Socket> socket;
    std::thread task;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // std::thread throws when the process has no thread to give: that fails one start, never the program.
  ql::Result<std::thread> startTask(std::function<void()> fn) {
    try {
      if (options_.startTask) return options_.startTask(std::move(fn));
      return std::thread(std::move(fn));
    } catch (const std::exception& e) {
      return ql::Fail(ql::Error(e.what()));
    }
  }

  ql::Status listenToConns() {
    const std::string local = listener_->Address();
    failureRun shortage, refused, unstarted;
    auto retry = kAcceptRetryFirst;
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) {
        ql::Error err = std::move(conn).error();
        if (ql::Is(err, ql::net::ErrResourceShortage())) {
          // The client waits in the backlog meanwhile.
          if (shortage.Begin())
            ql::log::structured::Warn("Could not accept a connection, trying again",
                                      {{"to", local}, {"error", err.Message()}});
          (void)closing_.WaitFor(retry);
          retry = std::min(retry * 2, kAcceptRetryMax);
          continue;
        }
        if (ql::Is(err, ql::ErrClosed())) {
          ql::log::structured::Info("Stopped listening for connections");
          return ql::Fail(std::move(err));
        }
        ql::log::structured::Error("Stopped listening for connections", {{"to", local}, {"error", err.Message()}});
        // Nobody would serve the port any more: refuse its clients rather than hold them, and
        // let the manager replace the tunnel.
        (void)listener_->Close();
        ended_.Fire();
        return ql::Fail(std::move(err));
      }
      if (size_t n = shortage.End()) {
        ql::log::structured::Info("Accepting connections again", {{"to", local}, {"failedAccepts", n}});
        retry = kAcceptRetryFirst;
      }
      admit(std::move(*conn), local, refused, unstarted);
    }
  }

  // Starts the client's task, unless the proxy is closing, holds kMaxProxyClients clients already
  // or has no thread to give: the connection is closed then.
  void admit(std::shared_ptr<ql::net::Socket> socket, const std::string& local, failureRun& refused,
             failureRun& unstarted) {
    const std::string from = socket->RemoteAddress();
    std::unique_lock lock(mu_);
    reap();
    if (closed_) {
      lock.unlock();
      (void)socket->Close();
      return;
    }
    if (clients_.size() >= kMaxProxyClients) {
      lock.unlock();
      (void)socket->Close();
      // One line for a run of refusals, however many a local process makes.
      if (refused.Begin())
        ql::log::structured::Warn("Refused connection request: too many clients",
                                  {{"from", from}, {"to", local}, {"limit", kMaxProxyClients}});
      return;
    }
    ql::log::structured::Info("Received connection request", {{"from", from}, {"to", local}});
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The preamble is read on the client's own task, so a client that never sends it holds
    // up only itself, until its deadline.
    auto task = startTask([iface = iface_, socket, done, from] {
      serve(*iface, socket, from);
      done->store(true);
    });
    if (!task) {
      lock.unlock();
      (void)socket->Close();
      if (unstarted.Begin())
        ql::log::structured::Warn("Could not start a task for the connection request",
                                  {{"from", from}, {"error", task.error().Message()}});
      return;
    }
    clients_.push_back(client{socket, std::move(*task), done});
    lock.unlock();
    if (size_t n = refused.End())
      ql::log::structured::Info("Accepting connection requests again", {{"refused", n}});
    unstarted.End();
  }

  static void serve(UserSpaceTUNInterface& iface, const std::shared_ptr<ql::net::Socket>& socket,
                    const std::string& from) {
    uint8_t address[16];
    uint8_t port[4];
    bool read = false;
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), kProxyPreambleTimeout);
    {
      ql::net::ContextBinding bound(ctx, *socket);
      read = ql::io::ReadFull(*socket, address) && ql::io::ReadFull(*socket, port);
    }
    // Once the deadline has passed the socket is shut, whether the preamble came or not.
    const bool late = ctx.IsDone();
    cancel();
    if (!read || late) {
      if (late)
        ql::log::structured::Info("Dropped connection request: no preamble in time",
                                  {{"from", from}, {"timeout", fmt::format("{}s", kProxyPreambleTimeout.count())}});
      (void)socket->Close();
      return;
    }
    const uint32_t target = ql::io::GetLE32(port);
    ql::log::structured::Info("Received connection request to device ", {{"ip", ipText(std::span<const uint8_t, 16>(address))}, {"port", target}});
    (void)iface.TunnelRWCThroughInterface(0, address, uint16_t(target), socket);
  }

  // Joins the tasks that have ended. Called under mu_.
  void reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->done->load()) {
        it->task.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<UserSpaceTUNInterface> iface_;
  std::unique_ptr<ql::net::Listener> listener_;
  proxyOptions options_;
  ql::Signal ended_;
  ql::Signal closing_;
  ql::SignalHook pumpsEnded_;
  std::thread acceptLoop_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<client> clients_;
};

}  // namespace

ql::Result<Tunnel> connectToUserspaceTunnelLockdown(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream,
                                                    int64_t ifacePort, const ios::DeviceEntry& device,
                                                    const proxyOptions& options) {
  auto params = exchangeCoreTunnelParameters(ctx, *stream);
  if (!params) {
    (void)stream->Close();
    return ql::Fail(ql::Prefixf(std::move(params).error(), "could not exchange tunnel parameters. "));
  }
  auto iface = std::make_shared<UserSpaceTUNInterface>();
  auto fail = [&](ql::Error err) -> ql::Result<Tunnel> {
    iface->Close();
    (void)stream->Close();
    iface->Wait();
    return ql::Fail(std::move(err));
  };
  // The device's own address goes into every preamble.
  if (auto st = checkServerAddress(*params); !st)
    return fail(ql::Prefixf(std::move(st).error(), "could not setup tunnel interface. "));
  if (auto st = iface->Init(params->ClientParameters.Mtu, stream, params->ClientParameters.Address, 64); !st)
    return fail(ql::Prefixf(std::move(st).error(), "could not setup tunnel interface. "));
  if (ifacePort < 0 || ifacePort > 65535)
    return fail(ql::Prefixf(ql::Errorf("proxy port {} is outside 0..65535", ifacePort), "could not setup listener. "));
  auto listener = ql::net::Listen("tcp", fmt::format("127.0.0.1:{}", ifacePort));
  if (!listener) return fail(ql::Prefixf(std::move(listener).error(), "could not setup listener. "));
  const uint16_t port = (*listener)->Port();
  auto proxy = std::make_shared<proxyServer>(iface, std::move(*listener), options);
  if (auto st = proxy->Start(); !st) return fail(ql::Prefixf(std::move(st).error(), "could not setup listener. "));

  Tunnel t = tunnelRecord(*params, device);
  t.UserspaceTUN = true;
  t.UserspaceTUNPort = port;
  // A cut device stream or a proxy that stopped on its own: the manager then replaces the tunnel.
  t.SetEnded(proxy->Ended());
  t.SetCloser([iface, stream, proxy]() -> ql::Status {
    iface->Close();
    ql::Status streamClosed = stream->Close();
    ql::Status listenerClosed = proxy->Close();
    iface->Wait();
    std::vector<ql::Error> errs;
    if (!streamClosed) errs.push_back(std::move(streamClosed).error());
    if (!listenerClosed) errs.push_back(std::move(listenerClosed).error());
    if (errs.empty()) return {};
    return ql::Fail(ql::Error::Join(std::move(errs)));
  });
  return t;
}

ql::Result<std::shared_ptr<ql::net::Stream>> openCoreDeviceProxy(const ql::Context& ctx, const ios::DeviceEntry& device) {
  auto conn = TRY(ios::ConnectToService(ctx, device, kCoreDeviceProxyService));
  ql::log::structured::Info("connect to lockdown tunnel endpoint on device");
  // The layered stream closes the TLS layer (if any) and the socket beneath.
  std::shared_ptr<ql::net::Stream> stream = conn->Reader();
  std::shared_ptr<DeviceConnectionInterface> owner = std::move(conn);
  struct owned final : ql::net::Stream {
    owned(std::shared_ptr<ql::net::Stream> s, std::shared_ptr<DeviceConnectionInterface> o)
        : s(std::move(s)), o(std::move(o)) {}
    ql::Result<size_t> Read(std::span<uint8_t> buf) override { return s->Read(buf); }
    ql::Result<size_t> Write(std::span<const uint8_t> buf) override { return s->Write(buf); }
    ql::Status Close() override { return o->Close(); }
    ql::Status Shutdown(ql::net::ShutdownHow how) override { return s->Shutdown(how); }
    std::shared_ptr<ql::net::Stream> s;
    std::shared_ptr<DeviceConnectionInterface> o;
  };
  return std::shared_ptr<ql::net::Stream>(std::make_shared<owned>(stream, owner));
}

ql::Result<Tunnel> ConnectUserSpaceTunnelLockdown(const ql::Context& ctx, const ios::DeviceEntry& device,
                                                  int64_t ifacePort) {
  auto stream = TRY(openCoreDeviceProxy(ctx, device));
  return connectToUserspaceTunnelLockdown(ctx, std::move(stream), ifacePort, device);
}

}  // namespace ios::tunnel
