/*
 * Pairs with a device, opens a QUIC connection to the listener it offers, and runs two threads
 * that carry IP packets between that connection and a host adapter. manualPairAndConnect gets the
 * listener over the pairing connection and hands it to connectToTunnel, which dials, exchanges
 * parameters and only then makes the adapter, since its settings come from that exchange. From
 * there both threads share one quicTunnelState. Each way of ending it cancels the context first,
 * then closes the connection and the adapter; the closer and the destructor go on to join the
 * threads.
 */
#include "ios/tunnel/quic_tunnel.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "ios/http/http.h"
#include "ios/remotexpc.h"
#include "ios/rsd.h"
#include "ios/tunnel/openssl_ptr.h"
#include "ios/tunnel/pairing_service.h"
#include "ios/tunnel/tun_setup.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"

namespace ios::tunnel {
namespace {

// The memory belongs to the BIO, so the text is copied out before the caller frees it. An empty
// BIO or a failed query gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

}  // namespace

ql::Result<quic::ClientTls> createTlsConfig(std::span<const uint8_t> privateKey,
                                            std::span<const uint8_t> devicePublicKey, uint64_t) {
  const unsigned char* p = privateKey.data();
  PkeyPtr key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(privateKey.size())));
  if (!key) return ql::Fail(ql::Error("createTlsConfig: the host key is not a PKCS #1 RSA key"));
  const unsigned char* q = devicePublicKey.data();
  PkeyPtr device(d2i_PUBKEY(nullptr, &q, long(devicePublicKey.size())));
  // d2i_PUBKEY leaves q just past the key it parsed, so a q short of the end means trailing bytes:
  // a 91-byte key handed over as 92 bytes parses, yet is refused.
  if (!device || q != devicePublicKey.data() + devicePublicKey.size())
    return ql::Fail(ql::Error("createTlsConfig: the device public key is not a PKIX public key"));

  X509Ptr cert(X509_new());
  // Valid from now for 3652 days, ten years with two leap days; the null time means the current
  // clock. The chain stops at the first call that fails.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3652, 0, nullptr) ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return ql::Fail(ql::Error("createTlsConfig: could not build the certificate"));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Issuer and subject are the same certificate because it signs itself. The extensions must go in
  // before X509_sign, since the signature covers them.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return ql::Fail(ql::Error("createTlsConfig: could not build the certificate"));
    int ok = X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so ext is freed here whether or not the call worked, before ok
    // is looked at.
    X509_EXTENSION_free(ext);
    if (ok != 1) return ql::Fail(ql::Error("createTlsConfig: could not build the certificate"));
  }
  // X509_sign returns the signature's length, or 0 on failure, so success is any positive value
  // and not just 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return ql::Fail(ql::Error("createTlsConfig: could not sign the certificate"));

  quic::ClientTls tls;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
      return ql::Fail(ql::Error("createTlsConfig: could not encode the certificate"));
    tls.CertificatePem = bioText(bio.get());
  }
  {
    // "RSA PRIVATE KEY" (PKCS #1), the form the key came in.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return ql::Fail(ql::Error("createTlsConfig: could not encode the host key"));
    // The PEM is unencrypted (null cipher above), and this copy lies in an ordinary string outside
    // the BIO; connectToTunnel overwrites it on return.
    tls.KeyPem = bioText(bio.get());
  }
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which must go back through OPENSSL_free. The
  // peer's key is compared byte for byte, so it is the library's own encoding of the parsed key
  // that is stored.
  int n = i2d_PUBKEY(device.get(), &der);
  if (n <= 0) return ql::Fail(ql::Error("createTlsConfig: could not encode the device public key"));
  tls.ServerPublicKey.assign(der, der + n);
  OPENSSL_free(der);
  tls.Alpn = std::string(kTunnelAlpn);
  tls.Curves = {"P-256"};
  return tls;
}

namespace {
// The tunnel's own close ends its context first: a failure after that is no fault. Err(), not
// IsDone(): the context's hooks (which wake our waits) run before IsDone() turns true.
bool ended(const ql::Context& ctx) { return !ctx.Err().has_value(); }
}  // namespace

// One buffer of mtu bytes serves each packet in turn, and the count from Read bounds what is sent.
// Read takes no context, so a waiting call is reached through the adapter's Close; that is why ctx
// is looked at again after a failure, to tell a wanted end from a fault.
ql::Status forwardDataToDevice(const ql::Context& ctx, uint64_t mtu, ql::tun::tunWrapper& adapter,
                               quic::Connection& conn) {
  std::vector<uint8_t> packet(mtu);
  while (!ended(ctx)) {
    auto n = adapter.Read(packet);
    if (!n) {
      if (ended(ctx)) return {};
      return ql::Fail(ql::Prefixf(std::move(n).error(), "could not read packet. "));
    }
    if (auto st = conn.SendDatagram(std::span<const uint8_t>(packet.data(), *n)); !st) {
      if (ended(ctx)) return {};
      return ql::Fail(ql::Prefixf(std::move(st).error(), "could not write packet. "));
    }
  }
  return {};
}

// The loop needs no check of its own at the top: ReceiveDatagram takes ctx and fails once it ends,
// and that failure is then turned into a normal return.
ql::Status forwardDataToInterface(const ql::Context& ctx, quic::Connection& conn, ql::tun::tunWrapper& adapter) {
  for (;;) {
    auto d = conn.ReceiveDatagram(ctx);
    if (!d) {
      if (ended(ctx)) return {};
      return ql::Fail(ql::Prefixf(std::move(d).error(), "failed to read datagram. "));
    }
    // A packet the adapter drops (0 taken) is lost as on any link; only a failure ends the tunnel.
    if (auto w = adapter.Write(*d); !w) {
      if (ended(ctx)) return {};
      return ql::Fail(ql::Prefixf(std::move(w).error(), "failed to forward data. "));
    }
  }
}

namespace {

// What a running tunnel holds; the forwarders and the record's closer share it.
struct quicTunnelState {
  ql::CancelableContext ctx;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<ql::tun::tunWrapper> adapter;
  // Fired in fail() only; an ordinary close through the closer or the destructor does not fire it.
  ql::Signal ended;
  // Both must be joined before this state is destroyed: they use it through a raw pointer, and
  // destroying a joinable std::thread terminates the process.
  std::thread toInterface, toDevice;

  // A record dropped without its close still ends what it started.
  ~quicTunnelState() {
    // Cancelling comes first so that the errors the two closes cause in the forwarders count as a
    // normal end. Joining comes last, because a forwarder may be waiting in a call that only those
    // closes end.
    ctx.cancel();
    if (conn) (void)conn->CloseWithError(0, "");
    if (adapter) (void)adapter->Close();
    if (toInterface.joinable()) toInterface.join();
    if (toDevice.joinable()) toDevice.join();
  }

  // A forwarder that failed ends the whole tunnel: the other one would carry half a link.
  void fail(std::string_view what, const ql::Error& err) {
    // Runs on the failing forwarder's own thread, so it must not join: a thread cannot join
    // itself. That is left to the closer or the destructor. Once ctx is cancelled, the other
    // forwarder takes its own error as a normal end and does not come here too.
    ql::log::Error(what, {{"error", err.Message()}});
    ended.Fire();
    ctx.cancel();
    (void)conn->CloseWithError(0, "");
    (void)adapter->Close();
  }
};

}  // namespace

ql::Result<Tunnel> connectToTunnel(const ql::Context& ctx, const tunnelListener& listener, std::string_view address,
                                   const DeviceEntry& device, const quicTunnelOptions& options) {
  ql::log::Info("connect to tunnel endpoint on device", {{"address", address}, {"port", listener.TunnelPort}});
  quic::ClientTls tls = TRY(createTlsConfig(listener.PrivateKey, listener.DevicePublicKey, listener.TunnelPort));
  // Declared after tls, so it is destroyed before it: the key text is overwritten while the string
  // still exists, on each return path from here on, a failed dial included.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{tls.KeyPem};
  if (listener.TunnelPort == 0 || listener.TunnelPort > 65535)
    return ql::Fail(ql::Errorf("the tunnel port {} is outside 1..65535", listener.TunnelPort));
  // The brackets keep the port apart from the colons of an IPv6 address: "fd00::1" and 50000 give
  // "[fd00::1]:50000".
  const std::string target = fmt::format("[{}]:{}", address, listener.TunnelPort);
  std::shared_ptr<quic::Connection> conn = TRY(quic::DialAddr(ctx, target, tls, options.quic));
  // The connection outlives the dial and is not bound to ctx, so each early return between here
  // and the shared state has to close it explicitly.
  auto fail = [&](ql::Error err) -> ql::Result<Tunnel> {
    (void)conn->CloseWithError(0, "");
    return ql::Fail(std::move(err));
  };

  // The device expects this before anything else on the connection.
  const std::vector<uint8_t> zeros(1024, 0);
  if (auto st = conn->SendDatagram(zeros); !st) return fail(std::move(st).error());
  auto stream = conn->OpenStream(ctx);
  if (!stream) return fail(std::move(stream).error());
  // The result is looked at only after the stream is closed, so the stream is finished whether the
  // exchange worked or not.
  auto params = exchangeCoreTunnelParameters(ctx, **stream);
  (void)(*stream)->Close();
  if (!params) return fail(ql::Prefixf(std::move(params).error(), "could not exchange tunnel parameters. "));
  const uint64_t mtu = params->ClientParameters.Mtu;
  // Checked here too: the forwarders take it as their packet size whatever adapter is set up.
  if (auto st = checkTunnelMTU(mtu); !st)
    return fail(ql::Prefixf(std::move(st).error(), "could not setup tunnel interface. "));
  const TunSetup& setup = options.setupTun ? options.setupTun : TunSetup(setupWindowsTUN);
  auto adapter = setup(*params);
  if (!adapter) return fail(ql::Prefixf(std::move(adapter).error(), "could not setup tunnel interface. "));

  auto state = std::make_shared<quicTunnelState>();
  // Built on Background and not on the caller's ctx, which bounds the start alone; otherwise a
  // start timeout would later end a working tunnel.
  state->ctx = ql::WithCancel(ql::Background());
  state->conn = conn;
  state->adapter = std::move(*adapter);
  // The threads hold raw pointers: the closer joins them before the state can go.
  quicTunnelState* s = state.get();
  // Started only once ctx, conn and adapter are all set: a forwarder can fail at once, and fail()
  // uses all three.
  state->toInterface = std::thread([s] {
    if (auto st = forwardDataToInterface(s->ctx.ctx, *s->conn, *s->adapter); !st)
      s->fail("failed to forward data to tunnel interface", st.error());
  });
  state->toDevice = std::thread([s, mtu] {
    if (auto st = forwardDataToDevice(s->ctx.ctx, mtu, *s->adapter, *s->conn); !st)
      s->fail("failed to forward data to the device", st.error());
  });

  Tunnel t = tunnelRecord(*params, device);
  t.SetEnded(state->ended);
  // Capturing state keeps it alive as long as the closer. Both closes are tried even if the first
  // fails, and their errors are joined into one. The joinable checks let a later call skip threads
  // already joined. It must not run on a forwarder thread, which would then be joining itself.
  t.SetCloser([state]() -> ql::Status {
    state->ctx.cancel();
    ql::Status connClosed = state->conn->CloseWithError(0, "");
    ql::Status adapterClosed = state->adapter->Close();
    if (state->toInterface.joinable()) state->toInterface.join();
    if (state->toDevice.joinable()) state->toDevice.join();
    std::vector<ql::Error> errs;
    if (!connClosed) errs.push_back(std::move(connClosed).error());
    if (!adapterClosed) errs.push_back(std::move(adapterClosed).error());
    if (errs.empty()) return {};
    return ql::Fail(ql::Error::Join(std::move(errs)));
  });
  return t;
}

ql::Result<Tunnel> manualPairAndConnect(const ql::Context& ctx, std::string_view address, const DeviceEntry& device,
                                        const PairRecordManager& pm, const quicTunnelOptions& options, int rsdPort) {
  auto port = getUntrustedTunnelServicePort(ctx, address, device, rsdPort);
  if (!port)
    return ql::Fail(ql::Errorf("ManualPairAndConnectToTunnel: could not find port for '{}'", untrustedTunnelServiceName));
  auto sock = TRY_WRAP(ios::ConnectTUNDevice(ctx, address, *port, device),
                       "ManualPairAndConnectToTunnel: failed to connect to TUN device");
  auto h = TRY_WRAP(http::NewHttpConnection(ctx, std::shared_ptr<ql::net::Stream>(std::move(sock))),
                    "ManualPairAndConnectToTunnel: failed to create HTTP2 connection");
  auto x = TRY_WRAP(ios::CreateXpcConnection(ctx, std::move(h)),
                    "ManualPairAndConnectToTunnel: failed to create RemoteXPC connection");
  // From here on ts holds the pairing connection, and the later failures go through fail, which
  // closes it before returning the wrapped error.
  auto ts = std::make_shared<tunnelService>(std::move(x), pm);
  auto fail = [&](ql::Error err, std::string_view what) -> ql::Result<Tunnel> {
    (void)ts->Close();
    return ql::Fail(ql::Wrap(std::move(err), what));
  };
  if (auto st = ts->ManualPair(ctx); !st)
    return fail(std::move(st).error(), "ManualPairAndConnectToTunnel: failed to pair device");
  auto listener = ts->createTunnelListener(ctx);
  if (!listener) return fail(std::move(listener).error(), "ManualPairAndConnectToTunnel: failed to create tunnel listener");
  // The result is kept rather than returned straight away on failure, so that the listener's
  // private key is wiped on both outcomes.
  auto t = connectToTunnel(ctx, *listener, address, device, options);
  OPENSSL_cleanse(listener->PrivateKey.data(), listener->PrivateKey.size());
  if (!t) return fail(std::move(t).error(), "ManualPairAndConnectToTunnel: failed to connect to tunnel");
  // The device ties its listener to the pairing session: the connection closes with the tunnel.
  Tunnel tunnel = *t;
  // The tunnel is closed first, while the pairing connection is still open. The lambda's hold on
  // ts keeps that connection from going earlier, and only the tunnel's status is returned.
  tunnel.SetCloser([inner = *t, ts]() -> ql::Status {
    ql::Status st = inner.Close();
    (void)ts->Close();
    return st;
  });
  return tunnel;
}

ql::Result<Tunnel> ManualPairAndConnectToTunnel(const ql::Context& ctx, const DeviceEntry& device,
                                                const PairRecordManager& pm) {
  ql::log::Info(
      "ManualPairAndConnectToTunnel: starting manual pairing and tunnel connection, dont forget to stop remoted "
      "first with 'sudo pkill -SIGSTOP remoted' and run this with sudo.");
  const std::string address = TRY_WRAP(ios::FindDeviceInterfaceAddress(ctx, device),
                                       "ManualPairAndConnectToTunnel: failed to find device ethernet interface");
  // Leaves the options and the port at their defaults: datagrams on, a one-second keep-alive, the
  // setupWindowsTUN adapter and rsd::port.
  return manualPairAndConnect(ctx, address, device, pm);
}

}  // namespace ios::tunnel
