// A call that starts with a context that has already ended (canceled, or its deadline past) must
// not wait on its peer. For every kind of stream the device link binds to a context (a TCP socket,
// TLS over it, HTTP/2 and XPC, DTX, the tunnel streams), the peer here never says a word, so a call
// that waited would wait for good: each must fail at once with the context's own error.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "ios/device_connection.h"
#include "ios/dtx_codec/connection.h"
#include "ios/http/http.h"
#include "ios/lockdown.h"
#include "ios/plist_codec.h"
#include "ios/remotexpc.h"
#include "ios/tunnel/lockdown_tun.h"
#include "ios/tunnel/pair_record_manager.h"
#include "ios/tunnel/pairing_crypto.h"
#include "ios/tunnel/pairing_service.h"
#include "ios/tunnel/quic_tunnel.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "ios/tunnel_connect.h"
#include "ios/usbmux.h"
#include "ios/xpc/connection.h"
#include "platform/net/net.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ql::Context kBg = ql::Context::Background();
// The calls return at once; the bound only tells a call that waits on the peer from one that did not.
constexpr auto kBound = 3s;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ql::plist::Bytes AsBytes(const std::string& s) { return ql::plist::Bytes(s.begin(), s.end()); }

// Certificates shaped like a pairing record, made once per run by python3-cryptography.
struct Certs {
  ql::testsim::TempDir dir;
  ios::PairRecord host, device;  // each side's own certificate and key, and the other's certificate
  static const Certs& Get() {
    static const Certs c;
    return c;
  }

 private:
  Certs() {
    auto p = ql::testpeer::StartPython("tests/platform/tls/make_certs.py", {dir.Path()});
    if (p) p->Wait();
    auto pem = [&](const std::string& name) { return AsBytes(ReadFile(std::filesystem::path(dir.Path()) / name)); };
    host.HostCertificate = pem("host.pem");
    host.HostPrivateKey = pem("host.key");
    host.DeviceCertificate = pem("device.pem");
    device.HostCertificate = pem("device.pem");
    device.HostPrivateKey = pem("device.key");
    device.DeviceCertificate = pem("host.pem");
  }
};

// A TCP connection whose far end never says a word (and never reads).
struct Silent {
  std::shared_ptr<ql::net::Stream> near;
  std::shared_ptr<ql::net::Socket> far;
};

Silent Connect() {
  static ql::net::Listener* listener = [] {
    auto l = ql::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    return l ? l->release() : nullptr;
  }();
  Silent s;
  if (!listener) return s;
  auto dialed = ql::net::Dial("tcp", listener->Address());
  auto accepted = listener->Accept();
  EXPECT_TRUE(dialed && accepted);
  if (!dialed || !accepted) return s;
  s.near = std::move(*dialed);
  s.far = std::move(*accepted);
  return s;
}

// An HTTP/2 connection whose peer sent its SETTINGS and has been silent since.
std::unique_ptr<ios::http::HttpConnection> OpenHttp(Silent& s) {
  const uint8_t settings[] = {0, 0, 0, uint8_t(ios::http::FrameType::kSettings), 0, 0, 0, 0, 0};
  EXPECT_TRUE(s.far->WriteAll(settings));
  auto h = ios::http::NewHttpConnection(kBg, s.near);
  EXPECT_TRUE(h) << h.error().Message();
  return h ? std::move(*h) : nullptr;
}

ios::xpc::Connection OpenXpc(Silent& s) {
  auto h = OpenHttp(s);
  auto cs = h->Stream(ios::http::ClientServer);
  auto sc = h->Stream(ios::http::ServerClient);
  return ios::xpc::New(cs, sc, std::move(h));
}

// A client whose TLS handshake with the far end is done; the far end is silent from then on.
struct SilentTls {
  Silent tcp;
  std::shared_ptr<ios::DeviceConnection> client;
  std::shared_ptr<ios::DeviceConnection> server;
};

SilentTls ConnectTls() {
  SilentTls t{Connect(), nullptr, nullptr};
  if (!t.tcp.near) return t;
  t.client = std::make_shared<ios::DeviceConnection>(t.tcp.near);
  t.server = std::make_shared<ios::DeviceConnection>(t.tcp.far);
  auto served = std::async(std::launch::async,
                           [&] { return t.server->EnableSessionSslServerMode(kBg, Certs::Get().device); });
  auto st = t.client->EnableSessionSsl(kBg, Certs::Get().host);
  EXPECT_TRUE(st) << st.error().Message();
  auto sst = served.get();
  EXPECT_TRUE(sst) << sst.error().Message();
  return t;
}

// A UDP socket on the IPv6 loopback that never answers: a QUIC device that says nothing.
struct SilentUdp {
  int fd = -1;
  uint16_t port = 0;
  SilentUdp() {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin6_port);
  }
  ~SilentUdp() {
    if (fd >= 0) ::close(fd);
  }
};

template <typename T>
ql::Status Drop(ql::Result<T> r) {
  if (!r) return ql::Fail(std::move(r).error());
  return {};
}

// One call, ready to run against its silent peer, and how to end it should it wait on the peer.
struct Call {
  std::function<ql::Status(const ql::Context&)> run;
  std::function<void()> unblock;
};

struct Case {
  std::string name;
  std::function<Call()> make;
};

struct Ended {
  std::string name;
  std::function<ql::CancelableContext()> make;
  ql::Error sentinel;
};

const std::vector<Ended>& EndedContexts() {
  static const std::vector<Ended> kinds = {
      {"canceled",
       [] {
         auto c = ql::WithCancel(kBg);
         c.cancel();
         return c;
       },
       ql::ErrCanceled()},
      {"deadline passed", [] { return ql::WithDeadline(kBg, Clock::now() - 1s); }, ql::ErrDeadlineExceeded()},
  };
  return kinds;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const Ended& kind : EndedContexts()) {
      SCOPED_TRACE(c.name + ", " + kind.name);
      Call call = c.make();
      if (::testing::Test::HasFatalFailure() || !call.run) return;
      auto ctx = kind.make();
      auto done = std::async(std::launch::async, [&] { return call.run(ctx.ctx); });
      const bool returned = done.wait_for(kBound) == std::future_status::ready;
      if (!returned) call.unblock();
      ql::Status st = done.get();
      EXPECT_TRUE(returned) << "the call waited on the silent peer";
      if (st) {
        ADD_FAILURE() << "the call succeeded";
        continue;
      }
      EXPECT_TRUE(ql::Is(st.error(), kind.sentinel)) << st.error().Message();
    }
  }
}

// Calls over a plain socket and over TLS on it.
TEST(EndedContext, SocketAndTlsCalls) {
  const std::vector<Case> cases = {
      {"bound read on a socket",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         return Call{[s](const ql::Context& ctx) -> ql::Status {
                       ql::net::ContextBinding bound(ctx, *s->near);
                       uint8_t buf[4];
                       return bound.Check(ql::io::ReadFull(*s->near, buf));
                     },
                     [s] { (void)s->near->Close(); }};
       }},
      {"usbmux read",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto mux = std::make_shared<ios::UsbMuxConnection>(std::make_unique<ios::DeviceConnection>(s->near));
         return Call{[s, mux](const ql::Context& ctx) { return Drop(mux->ReadMessage(ctx)); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"lockdown value",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto ld = std::make_shared<ios::LockDownConnection>(std::make_unique<ios::DeviceConnection>(s->near));
         return Call{[s, ld](const ql::Context& ctx) { return Drop(ld->GetValue(ctx, "ProductVersion")); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"TLS handshake",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto dc = std::make_shared<ios::DeviceConnection>(s->near);
         const ios::PairRecord& host = Certs::Get().host;  // made before the clock runs
         return Call{[dc, &host](const ql::Context& ctx) { return dc->EnableSessionSsl(ctx, host); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"TLS handshake only",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto dc = std::make_shared<ios::DeviceConnection>(s->near);
         const ios::PairRecord& host = Certs::Get().host;  // made before the clock runs
         return Call{[dc, &host](const ql::Context& ctx) { return dc->EnableSessionSslHandshakeOnly(ctx, host); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"bound read on TLS",
       [] {
         auto t = std::make_shared<SilentTls>(ConnectTls());
         return Call{[t](const ql::Context& ctx) -> ql::Status {
                       auto reader = t->client->Reader();
                       ql::net::ContextBinding bound(ctx, *reader);
                       uint8_t buf[4];
                       return bound.Check(ql::io::ReadFull(*reader, buf));
                     },
                     [t] { (void)t->client->Close(); }};
       }},
      {"framed read on TLS",
       [] {
         auto t = std::make_shared<SilentTls>(ConnectTls());
         return Call{[t](const ql::Context& ctx) { return Drop(ios::PlistCodec().Decode(ctx, t->client->Reader().get())); },
                     [t] { (void)t->client->Close(); }};
       }},
  };
  RunCases(cases);
}

// HTTP/2 and XPC over it, and the pairing service's listener request on top.
TEST(EndedContext, Http2AndXpcCalls) {
  ql::testsim::TempDir identity;
  auto pm = ios::tunnel::NewPairRecordManager(identity.Path());
  ASSERT_TRUE(pm) << pm.error().Message();
  const std::vector<Case> cases = {
      {"HTTP/2 opening",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         return Call{[s](const ql::Context& ctx) { return Drop(ios::http::NewHttpConnection(ctx, s->near)); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"HTTP/2 read",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         std::shared_ptr<ios::http::HttpConnection> h = OpenHttp(*s);
         return Call{[s, h](const ql::Context& ctx) {
                       uint8_t buf[4];
                       return Drop(h->ReadClientServerStream(ctx, buf));
                     },
                     [h] { (void)h->Close(); }};
       }},
      {"HTTP/2 write",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         std::shared_ptr<ios::http::HttpConnection> h = OpenHttp(*s);
         return Call{[s, h](const ql::Context& ctx) {
                       const uint8_t bytes[] = {1, 2, 3};
                       return Drop(h->WriteClientServerStream(ctx, bytes));
                     },
                     [h] { (void)h->Close(); }};
       }},
      {"XPC set-up",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto h = std::make_shared<std::unique_ptr<ios::http::HttpConnection>>(OpenHttp(*s));
         return Call{[s, h](const ql::Context& ctx) { return Drop(ios::CreateXpcConnection(ctx, std::move(*h))); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"XPC receive",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto x = std::make_shared<ios::xpc::Connection>(OpenXpc(*s));
         return Call{[s, x](const ql::Context& ctx) { return Drop(x->ReceiveOnServerClientStream(ctx)); },
                     [x] { (void)x->Close(); }};
       }},
      {"XPC send",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         auto x = std::make_shared<ios::xpc::Connection>(OpenXpc(*s));
         return Call{[s, x](const ql::Context& ctx) { return x->Send(ctx, ios::xpc::Dict{{"k", int64_t(1)}}); },
                     [x] { (void)x->Close(); }};
       }},
      {"tunnel listener request",
       [&pm] {
         auto s = std::make_shared<Silent>(Connect());
         auto ts = std::make_shared<ios::tunnel::tunnelService>(OpenXpc(*s), *pm);
         const ql::Bytes secret(32, 7);
         EXPECT_TRUE(ts->setupCiphers(secret));
         return Call{[s, ts](const ql::Context& ctx) { return Drop(ts->createTunnelListener(ctx)); },
                     [ts] { (void)ts->Close(); }};
       }},
  };
  RunCases(cases);
}

// Everything the far end received until the near end closed.
size_t ReceivedUntilClosed(Silent& s) {
  (void)s.near->Close();
  size_t n = 0;
  uint8_t buf[4096];
  for (;;) {
    auto got = s.far->Read(buf);
    if (!got) return n;
    n += *got;
  }
}

// The case the tunnel manager met: a start whose context ends while the host's RSA key is being
// made. The request must not go out after that, nor wait for the device's answer.
TEST(EndedContext, ListenerRequestWhoseContextEndsDuringTheKeyGeneration) {
  ql::testsim::TempDir identity;
  auto pm = ios::tunnel::NewPairRecordManager(identity.Path());
  ASSERT_TRUE(pm) << pm.error().Message();
  Silent opened = Connect();
  auto baseline = std::make_unique<ios::tunnel::tunnelService>(OpenXpc(opened), *pm);
  Silent s = Connect();
  auto ts = std::make_shared<ios::tunnel::tunnelService>(OpenXpc(s), *pm);
  ASSERT_TRUE(ts->setupCiphers(ql::Bytes(32, 7)));
  // Made right before the call, so that it is still live when the call starts and ends while the
  // key is made (which takes far longer than 1 ms).
  auto done = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = ql::WithTimeout(kBg, 1ms);
    return ts->createTunnelListener(ctx);
  });
  const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) (void)ts->Close();
  auto l = done.get();
  ASSERT_TRUE(returned) << "the request waited on the silent device";
  ASSERT_FALSE(l);
  EXPECT_TRUE(ql::Is(l.error(), ql::ErrDeadlineExceeded())) << l.error().Message();
  EXPECT_EQ(ReceivedUntilClosed(s), ReceivedUntilClosed(opened)) << "the request went out";
}

// DTX: calls on a connection whose device never answers (its reader task waits on the socket).
TEST(EndedContext, DtxCalls) {
  auto dtx = [](std::function<ql::Status(ios::dtx::Connection&, const ql::Context&)> call) {
    return [call] {
      auto s = std::make_shared<Silent>(Connect());
      std::shared_ptr<ios::dtx::Connection> conn = ios::dtx::newDtxConnection(ios::NewDeviceConnectionWithRWC(s->near));
      return Call{[s, conn, call](const ql::Context& ctx) { return call(*conn, ctx); }, [conn] { (void)conn->Close(); }};
    };
  };
  const std::vector<Case> cases = {
      {"method call", dtx([](ios::dtx::Connection& c, const ql::Context& ctx) {
         return Drop(c.GlobalChannel()->MethodCall(ctx, "_notifyOfPublishedCapabilities:"));
       })},
      {"method call keeping the deadline", dtx([](ios::dtx::Connection& c, const ql::Context& ctx) {
         return Drop(c.GlobalChannel()->MethodCallWithContext(ctx, "_notifyOfPublishedCapabilities:"));
       })},
      {"call without reply", dtx([](ios::dtx::Connection& c, const ql::Context& ctx) {
         return c.GlobalChannel()->MethodCallAsync(ctx, "_notifyOfPublishedCapabilities:");
       })},
      {"raw send", dtx([](ios::dtx::Connection& c, const ql::Context& ctx) {
         const uint8_t bytes[] = {1, 2, 3, 4};
         return c.Send(ctx, bytes);
       })},
      {"waiting for the device's channel", dtx([](ios::dtx::Connection& c, const ql::Context& ctx) {
         return Drop(c.ForChannelRequest(ctx, nullptr));
       })},
  };
  RunCases(cases);
}

// The tunnel routes' streams: the device's packet service (user-space and TUN routes), the QUIC
// tunnel, and a client of the user-space proxy.
TEST(EndedContext, TunnelStreams) {
  auto host = ios::tunnel::newRSAKey(2048);
  auto device = ios::tunnel::newRSAKey(2048);
  ASSERT_TRUE(host && device);
  ios::tunnel::tunnelListener listener;
  listener.PrivateKey = host->PrivateKey;
  listener.DevicePublicKey = device->PublicKey;
  const std::vector<Case> cases = {
      {"parameter exchange",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         return Call{[s](const ql::Context& ctx) { return Drop(ios::tunnel::exchangeCoreTunnelParameters(ctx, *s->near)); },
                     [s] { (void)s->near->Close(); }};
       }},
      {"user-space tunnel start",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         return Call{[s](const ql::Context& ctx) {
                       return Drop(ios::tunnel::connectToUserspaceTunnelLockdown(ctx, s->near, 0, ios::DeviceEntry{}));
                     },
                     [s] { (void)s->near->Close(); }};
       }},
      {"lockdown TUN tunnel start",
       [] {
         auto s = std::make_shared<Silent>(Connect());
         return Call{[s](const ql::Context& ctx) {
                       return Drop(ios::tunnel::connectToTunnelLockdown(ctx, s->near, ios::DeviceEntry{}));
                     },
                     [s] { (void)s->near->Close(); }};
       }},
      {"QUIC tunnel start",
       [&listener] {
         auto udp = std::make_shared<SilentUdp>();
         EXPECT_NE(udp->port, 0);
         auto l = std::make_shared<ios::tunnel::tunnelListener>(listener);
         l->TunnelPort = udp->port;
         // Nothing closes a dial from outside: a dial that waited would end only with QUIC's idle time-out.
         return Call{[udp, l](const ql::Context& ctx) {
                       return Drop(ios::tunnel::connectToTunnel(ctx, *l, "::1", ios::DeviceEntry{}));
                     },
                     [] {}};
       }},
      {"user-space proxy client",
       [] {
         auto l = ql::net::Listen("tcp", "127.0.0.1:0");
         EXPECT_TRUE(l) << l.error().Message();
         if (!l) return Call{};
         std::shared_ptr<ql::net::Listener> proxy = std::move(*l);
         ios::DeviceEntry d;
         d.UserspaceTUN = true;
         d.UserspaceTUNHost = "127.0.0.1";
         d.UserspaceTUNPort = proxy->Port();
         return Call{[proxy, d](const ql::Context& ctx) { return Drop(ios::ConnectTUNDevice(ctx, "fd00::1", 62078, d)); },
                     [proxy] { (void)proxy->Close(); }};
       }},
  };
  RunCases(cases);
}

}  // namespace
