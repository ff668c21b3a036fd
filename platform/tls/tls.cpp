// OpenSSL is driven through memory BIOs: we move the bytes between the BIOs and the stream
// ourselves. That is what lets the handshake read whole records and nothing more, and lets a
// reader block on the stream without holding the lock that guards the SSL object, and a writer
// block on the stream without holding it either.
#include "platform/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>

namespace ql::tls {
namespace {

constexpr size_t kRecordHeader = 5;
// The largest record body TLS 1.2 allows (2^14 + 2048); TLS 1.3 records are smaller.
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr size_t kReadChunk = kRecordHeader + kMaxRecordBody;
constexpr size_t kWriteChunk = 64 * 1024;

// The texts of OpenSSL's error queue for this thread, then cleared. Never holds key material.
std::string TakeOpensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(std::min<size_t>(text.size(), INT_MAX))));
}

std::vector<uint8_t> Der(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_X509(x, &p);
  return out;
}

int NoPassword(char*, int, int, void*) { return 0; }

int ToOpensslVersion(Version v) { return v == Version::kTls12 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// ALPN list in wire form: each name preceded by its length.
Result<std::string> AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) return Fail(Errorf("tls: invalid ALPN protocol name of {} bytes", p.size()));
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

}  // namespace

// One SSL object with its context, memory BIOs and verification rule.
struct Engine {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // network bytes in (owned by ssl)
  BIO* wbio = nullptr;  // network bytes out (owned by ssl)
  VerifyPeer verify;
  std::optional<Error> verify_error;
  std::string alpn_wire;  // server: our preference list

  ~Engine() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  static int VerifyCallback(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Engine*>(arg);
    std::vector<std::vector<uint8_t>> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) chain.push_back(Der(leaf));
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(rest); ++i) {
        X509* c = sk_X509_value(rest, i);
        if (leaf && X509_cmp(c, leaf) == 0) continue;
        chain.push_back(Der(c));
      }
    }
    Status st = chain.empty() ? Status(Fail(Error("peer sent no certificate"))) : self->verify(chain);
    if (st) return 1;
    self->verify_error = st.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  static int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<Engine*>(arg);
    unsigned char* sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(self->alpn_wire.data()),
                              static_cast<unsigned>(self->alpn_wire.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }

  static Result<std::unique_ptr<Engine>> Make(const Options& o, Role role, bool handshake_only) {
    auto e = std::make_unique<Engine>();
    bool server = role == Role::kServer;
    if (!server && !o.verify_peer) return Fail(Error("tls: a client needs a peer verification rule"));
    if (server && (o.certificate_pem.empty() || o.private_key_pem.empty()))
      return Fail(Error("tls: a server needs a certificate and a private key"));
    ERR_clear_error();
    e->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!e->ctx) return Fail(Errorf("tls: context: {}", TakeOpensslErrors()));
    SSL_CTX_set_security_level(e->ctx, o.security_level);
    if (!SSL_CTX_set_min_proto_version(e->ctx, ToOpensslVersion(o.min_version)) ||
        !SSL_CTX_set_max_proto_version(e->ctx, ToOpensslVersion(o.max_version)))
      return Fail(Errorf("tls: protocol versions: {}", TakeOpensslErrors()));
    SSL_CTX_set_options(e->ctx, SSL_OP_NO_RENEGOTIATION | (handshake_only ? SSL_OP_NO_TICKET : 0));
    if (handshake_only && server) SSL_CTX_set_num_tickets(e->ctx, 0);

    if (!o.certificate_pem.empty() || !o.private_key_pem.empty()) {
      auto cert_bio = MemBio(o.certificate_pem);
      X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassword, nullptr));
      if (!cert) {
        ERR_clear_error();
        return Fail(Error("tls: certificate: no PEM certificate found"));
      }
      auto key_bio = MemBio(o.private_key_pem);
      PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr));
      if (!key) {
        ERR_clear_error();
        return Fail(Error("tls: private key: no unencrypted PEM private key found"));
      }
      if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return Fail(Error("tls: private key does not match the certificate"));
      }
      if (SSL_CTX_use_certificate(e->ctx, cert.get()) != 1)
        return Fail(Errorf("tls: certificate not usable: {}", TakeOpensslErrors()));
      // Further certificates in the PEM text form the chain we send.
      while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassword, nullptr)) {
        if (SSL_CTX_add0_chain_cert(e->ctx, extra) != 1) {
          X509_free(extra);
          return Fail(Errorf("tls: chain certificate not usable: {}", TakeOpensslErrors()));
        }
      }
      ERR_clear_error();  // the loop above ends on "no start line"
      if (SSL_CTX_use_PrivateKey(e->ctx, key.get()) != 1) {
        ERR_clear_error();
        return Fail(Error("tls: private key not usable with this security level or certificate"));
      }
    }

    if (o.verify_peer) {
      e->verify = o.verify_peer;
      int mode = SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
      SSL_CTX_set_verify(e->ctx, mode, nullptr);
      SSL_CTX_set_cert_verify_callback(e->ctx, &Engine::VerifyCallback, e.get());
    } else {
      SSL_CTX_set_verify(e->ctx, SSL_VERIFY_NONE, nullptr);
    }

    if (!o.alpn.empty()) {
      e->alpn_wire = TRY(AlpnWire(o.alpn));
      if (server) {
        SSL_CTX_set_alpn_select_cb(e->ctx, &Engine::AlpnSelect, e.get());
      } else if (SSL_CTX_set_alpn_protos(e->ctx, reinterpret_cast<const unsigned char*>(e->alpn_wire.data()),
                                         static_cast<unsigned>(e->alpn_wire.size())) != 0) {
        return Fail(Errorf("tls: ALPN: {}", TakeOpensslErrors()));
      }
    }
    if (!o.groups.empty()) {
      std::string list;
      for (const auto& g : o.groups) list += (list.empty() ? "" : ":") + g;
      if (SSL_CTX_set1_groups_list(e->ctx, list.c_str()) != 1) {
        ERR_clear_error();
        return Fail(Errorf("tls: unknown key-exchange group in \"{}\"", list));
      }
    }

    e->ssl = SSL_new(e->ctx);
    if (!e->ssl) return Fail(Errorf("tls: {}", TakeOpensslErrors()));
    e->rbio = BIO_new(BIO_s_mem());
    e->wbio = BIO_new(BIO_s_mem());
    if (!e->rbio || !e->wbio) {
      BIO_free(e->rbio);
      BIO_free(e->wbio);
      return Fail(Error("tls: out of memory"));
    }
    // A drained memory BIO reports "retry", not end of file.
    BIO_set_mem_eof_return(e->rbio, -1);
    SSL_set_bio(e->ssl, e->rbio, e->wbio);
    if (server) SSL_set_accept_state(e->ssl);
    else SSL_set_connect_state(e->ssl);
    return e;
  }

  // Moves up to `max` pending output bytes into out.
  void Drain(std::string& out, size_t max = SIZE_MAX) {
    size_t pending = BIO_ctrl_pending(wbio);
    size_t n = std::min(pending, max);
    if (n == 0) return;
    size_t old = out.size();
    out.resize(old + n);
    int got = BIO_read(wbio, out.data() + old, static_cast<int>(n));
    out.resize(old + static_cast<size_t>(got > 0 ? got : 0));
  }

  // Reads exactly one TLS record from the stream into the input BIO.
  Status FeedOneRecord(net::Stream& stream) {
    uint8_t record[kRecordHeader + kMaxRecordBody];
    TRY(ql::io::ReadFull(stream, std::span<uint8_t>(record, kRecordHeader)));
    size_t len = (size_t{record[3]} << 8) | record[4];
    if (len > kMaxRecordBody) return Fail(Errorf("record of {} bytes is longer than TLS allows", len));
    TRY(ql::io::ReadFull(stream, std::span<uint8_t>(record + kRecordHeader, len)));
    BIO_write(rbio, record, static_cast<int>(kRecordHeader + len));
    return {};
  }

  Error HandshakeError(const char* what) {
    if (verify_error) {
      ERR_clear_error();
      return Wrapf(*verify_error, "tls handshake: peer certificate rejected: {}", verify_error->Message());
    }
    return Errorf("tls handshake: {}: {}", what, TakeOpensslErrors());
  }

  // Runs the handshake, reading whole records one at a time: nothing past the last handshake
  // record is taken from the stream.
  Status Handshake(net::Stream& stream, const Context& ctx) {
    SignalHook hook = ctx.OnDone([&stream] { (void)stream.Shutdown(net::ShutdownHow::kBoth); });
    auto ctx_error = [&](const Error& cause) -> Error {
      if (auto st = ctx.Err(); !st) return Wrap(st.error(), "tls handshake");
      return Wrap(cause, "tls handshake");
    };
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      std::optional<Error> failure;
      if (r != 1 && err != SSL_ERROR_WANT_READ) failure = HandshakeError("failed");
      // Send what OpenSSL produced, including an alert after a failure.
      std::string out;
      Drain(out);
      if (!out.empty()) {
        auto st = stream.WriteAll(std::string_view(out));
        if (!st && !failure) return Fail(ctx_error(st.error()));
      }
      if (failure) return Fail(*failure);
      if (r == 1) return {};
      if (auto st = FeedOneRecord(stream); !st) return Fail(ctx_error(st.error()));
    }
  }
};

// ---- helpers ----

Result<std::vector<uint8_t>> CertificateDerFromPem(std::string_view certificate_pem) {
  auto bio = MemBio(certificate_pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (!cert) return Fail(Error("tls: no PEM certificate found"));
  return Der(cert.get());
}

Result<VerifyPeer> PinCertificatePem(std::string_view certificate_pem) {
  auto der = TRY(CertificateDerFromPem(certificate_pem));
  return VerifyPeer([der = std::move(der)](const std::vector<std::vector<uint8_t>>& chain) -> Status {
    if (chain.empty() || chain.front() != der)
      return Fail(Error("certificate is not the pinned certificate"));
    return {};
  });
}

// ---- Conn ----

// Output leaves through one queue, in the order OpenSSL produced it, and one sender at a time
// takes it from the front. The writer waits for the stream; the reader never does: it only tries
// to send what its own SSL_read produced (a key update, an alert) and leaves the rest to the next
// write, so a peer that stops reading until we read can never stop our reads.
struct Conn::Impl {
  std::shared_ptr<net::Stream> stream;
  std::unique_ptr<Engine> engine;
  std::mutex ssl_mu;    // every use of the SSL object and its BIOs; the queue below
  std::mutex read_mu;   // one reader at a time
  std::mutex send_mu;   // one sender at a time: only its holder takes from the queue's front
  // Encrypted bytes not yet on the stream. A deque keeps the front chunk in place while its
  // sender writes it out without ssl_mu.
  std::deque<std::string> queue;
  size_t front_sent = 0;
  std::optional<Error> write_error;  // sticky
  std::atomic<bool> closed{false};
  bool sent_close_notify = false;
  std::vector<uint8_t> read_buf = std::vector<uint8_t>(kReadChunk);

  // Moves what the last SSL call produced into the queue; holds ssl_mu. Returns the byte count.
  size_t TakeOutput() {
    size_t n = BIO_ctrl_pending(engine->wbio);
    if (n == 0) return 0;
    std::string out;
    engine->Drain(out);
    queue.push_back(std::move(out));
    return n;
  }

  // Sends from the queue until it is empty; holds send_mu. With wait, blocks on the stream;
  // without, stops as soon as the stream would have to wait.
  Status SendQueued(bool wait) {
    for (;;) {
      std::span<const uint8_t> next;
      {
        std::lock_guard l(ssl_mu);
        if (write_error) return Fail(*write_error);
        if (queue.empty()) return {};
        const std::string& front = queue.front();
        next = {reinterpret_cast<const uint8_t*>(front.data()) + front_sent, front.size() - front_sent};
      }
      auto n = wait ? stream->Write(next) : stream->TryWrite(next);
      std::lock_guard l(ssl_mu);
      if (!n || (wait && *n == 0)) {
        write_error = closed ? ErrClosed() : n ? Error("write: no progress") : n.error();
        return Fail(*write_error);
      }
      if (*n == 0) return {};
      front_sent += *n;
      if (front_sent == queue.front().size()) {
        queue.pop_front();
        front_sent = 0;
      }
    }
  }

  // The writer's flush: everything queued is on the stream when it returns, including what a
  // reader queued while we were sending.
  Status Flush() {
    for (;;) {
      {
        std::lock_guard s(send_mu);
        TRY(SendQueued(true));
      }
      std::lock_guard l(ssl_mu);
      if (write_error) return Fail(*write_error);
      if (queue.empty()) return {};
    }
  }

  // The reader's flush: what goes out now, never waiting on the stream or on a sender.
  void TryFlush() {
    std::unique_lock s(send_mu, std::try_to_lock);
    if (s) (void)SendQueued(false);
  }

  // Queues close_notify once; holds ssl_mu.
  void QueueCloseNotify() {
    if (sent_close_notify) return;
    sent_close_notify = true;
    ERR_clear_error();
    if (SSL_is_init_finished(engine->ssl)) SSL_shutdown(engine->ssl);
    ERR_clear_error();
    TakeOutput();
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() { (void)Close(); }

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::lock_guard r(impl_->read_mu);
  for (;;) {
    if (impl_->closed) return Fail(ErrClosed());
    int n, err;
    bool produced;
    std::string failure;
    {
      std::lock_guard l(impl_->ssl_mu);
      ERR_clear_error();
      n = SSL_read(impl_->engine->ssl, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
      err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(impl_->engine->ssl, n);
      if (n <= 0 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) failure = TakeOpensslErrors();
      produced = impl_->TakeOutput() > 0;
    }
    if (produced) impl_->TryFlush();
    if (n > 0) return static_cast<size_t>(n);
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(ErrEndOfStream());
    if (err != SSL_ERROR_WANT_READ) return Fail(Errorf("tls read: {}", failure));

    auto got = impl_->stream->Read(impl_->read_buf);
    if (!got) {
      if (impl_->closed || Is(got.error(), ErrClosed())) return Fail(ErrClosed());
      if (Is(got.error(), ErrEndOfStream())) {
        std::lock_guard l(impl_->ssl_mu);
        if (BIO_ctrl_pending(impl_->engine->rbio) > 0)
          return Fail(Error("tls read: unexpected end of stream inside a record"));
        return Fail(ErrEndOfStream());
      }
      return Fail(Wrap(got.error(), "tls read"));
    }
    std::lock_guard l(impl_->ssl_mu);
    BIO_write(impl_->engine->rbio, impl_->read_buf.data(), static_cast<int>(*got));
  }
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  if (impl_->closed) return Fail(ErrClosed());
  if (buf.empty()) return size_t{0};
  size_t chunk = std::min(buf.size(), kWriteChunk);
  {
    std::lock_guard l(impl_->ssl_mu);
    if (impl_->write_error) return Fail(*impl_->write_error);
    ERR_clear_error();
    int n = SSL_write(impl_->engine->ssl, buf.data(), static_cast<int>(chunk));
    if (n <= 0) {
      if (impl_->closed) return Fail(ErrClosed());
      return Fail(Errorf("tls write: {}", TakeOpensslErrors()));
    }
    impl_->TakeOutput();
    chunk = static_cast<size_t>(n);
  }
  TRY(impl_->Flush());
  return chunk;
}

Status Conn::Close() {
  if (impl_->closed.exchange(true)) return {};
  // close_notify only when no writer is sending and it goes out without waiting: Close must
  // end blocked calls, never wait on the peer.
  {
    std::unique_lock s(impl_->send_mu, std::try_to_lock);
    if (s) {
      {
        std::lock_guard l(impl_->ssl_mu);
        if (!impl_->write_error) impl_->QueueCloseNotify();
      }
      (void)impl_->SendQueued(false);
    }
  }
  return impl_->stream->Close();
}

Status Conn::Shutdown(net::ShutdownHow how) {
  if (impl_->closed) return Fail(ErrClosed());
  if (how == net::ShutdownHow::kWrite) {
    {
      std::lock_guard l(impl_->ssl_mu);
      impl_->QueueCloseNotify();
    }
    TRY(impl_->Flush());
  }
  return impl_->stream->Shutdown(how);
}

std::string Conn::AlpnProtocol() const {
  std::lock_guard l(impl_->ssl_mu);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->engine->ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string Conn::ProtocolVersion() const {
  std::lock_guard l(impl_->ssl_mu);
  return SSL_get_version(impl_->engine->ssl);
}

std::vector<uint8_t> Conn::PeerCertificate() const {
  std::lock_guard l(impl_->ssl_mu);
  X509* peer = SSL_get0_peer_certificate(impl_->engine->ssl);
  return peer ? Der(peer) : std::vector<uint8_t>();
}

const std::shared_ptr<net::Stream>& Conn::Underlying() const { return impl_->stream; }

namespace {

Result<std::unique_ptr<Conn::Impl>> Start(std::shared_ptr<net::Stream> stream, const Options& options, Role role,
                                          const Context& ctx) {
  if (!stream) return Fail(Error("tls: no stream"));
  auto engine = TRY(Engine::Make(options, role, false));
  TRY(engine->Handshake(*stream, ctx));
  auto impl = std::make_unique<Conn::Impl>();
  impl->stream = std::move(stream);
  impl->engine = std::move(engine);
  return impl;
}

}  // namespace

Result<std::unique_ptr<Conn>> Client(std::shared_ptr<net::Stream> stream, const Options& options,
                                     const Context& ctx) {
  auto impl = TRY(Start(std::move(stream), options, Role::kClient, ctx));
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<std::unique_ptr<Conn>> Server(std::shared_ptr<net::Stream> stream, const Options& options,
                                     const Context& ctx) {
  auto impl = TRY(Start(std::move(stream), options, Role::kServer, ctx));
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Status HandshakeOnly(net::Stream& stream, Role role, const Options& options, const Context& ctx) {
  auto engine = TRY(Engine::Make(options, role, true));
  TRY(engine->Handshake(stream, ctx));
  // Records were fed one by one, so OpenSSL holds nothing that belongs to the plain stream.
  if (BIO_ctrl_pending(engine->rbio) != 0) return Fail(Error("tls handshake: unread bytes after the handshake"));
  return {};
}

}  // namespace ql::tls
