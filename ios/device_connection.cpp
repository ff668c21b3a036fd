/*
 * Moves bytes to and from a device service, over a socket that can switch between plain and TLS or
 * over a fixed stream that refuses TLS. The TLS methods first turn the pair record into options,
 * checking the host key pair and pinning the device certificate, and then handshake on the layer
 * in use. Full sessions install the new layer only after the handshake succeeds, while
 * handshake-only ones leave the layer as it is. Both connection classes share one send loop, which
 * closes the connection when a write fails, and both close their stream on destruction.
 */
#include "ios/device_connection.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "platform/base/log.h"
#include "platform/tls/tls.h"

namespace ios {
namespace {

// A view into b without a copy, valid only as long as the pair record's bytes are.
std::string_view AsText(const ql::plist::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The host certificate and key must load and belong together. The texts name the part that
// failed, never its contents.
ql::Status CheckKeyPair(std::string_view certPem, std::string_view keyPem) {
  ql::Status result;
  // These BIOs read the caller's memory in place, so the PEM views must stay valid until the BIOs
  // are freed.
  BIO* cb = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, NoPassphrase, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, NoPassphrase, nullptr) : nullptr;
  // The order matters: the key is compared with the certificate only once both are known to have
  // loaded.
  if (cert == nullptr) result = ql::Fail("tls: failed to find a certificate in the host certificate PEM data");
  else if (key == nullptr) result = ql::Fail("tls: failed to find a private key in the host private key PEM data");
  else if (X509_check_private_key(cert, key) != 1) result = ql::Fail("tls: private key does not match public key");
  // The OpenSSL free functions accept null, so this one clean-up path serves every outcome above.
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(kb);
  BIO_free(cb);
  // Failed parsing leaves entries in the thread's OpenSSL error queue, where a later TLS call on
  // this thread could take them for its own.
  ERR_clear_error();
  return result;
}

// Our side of the TLS link: the host certificate from the pair record, the device accepted only
// with the pair record's device certificate.
ql::Result<ql::tls::Options> TlsOptions(const PairRecord& pairRecord) {
  // Logs a failure before returning it, so bad pair record data shows up in the log before any
  // handshake is tried.
  auto fail = [](ql::Error err) -> ql::Result<ql::tls::Options> {
    ql::log::Errorf("Error SSL:{}", err.Message());
    return ql::Fail(std::move(err));
  };
  if (auto st = CheckKeyPair(AsText(pairRecord.HostCertificate), AsText(pairRecord.HostPrivateKey)); !st)
    return fail(std::move(st).error());
  auto pin = ql::tls::PinCertificatePem(AsText(pairRecord.DeviceCertificate));
  if (!pin) return fail(std::move(pin).error());
  ql::tls::Options options;
  // Copied into strings, so the options do not depend on the pair record's memory.
  options.certificate_pem = std::string(AsText(pairRecord.HostCertificate));
  options.private_key_pem = std::string(AsText(pairRecord.HostPrivateKey));
  options.verify_peer = std::move(*pin);
  return options;
}

ql::Error HandshakeFailed(ql::Error err) {
  ql::log::Info("Handshake error", {{"error", err.Message()}});
  return err;
}

// Writes the whole buffer; on failure closes the connection through `close`.
template <typename Close>
ql::Status SendAll(ql::net::Stream& c, std::span<const uint8_t> bytes, Close&& close) {
  // A write may take fewer bytes than offered, so the loop goes on from what is left: for 10
  // bytes, a write of 4 is followed by one offering the other 6. An empty buffer succeeds without
  // a write.
  size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = c.Write(bytes.subspan(sent));
    // A write of zero bytes counts as a failure; otherwise the loop could spin forever without
    // progress.
    if (!n || *n == 0) {
      if (sent > 0 || (n && *n == 0))
        ql::log::Errorf("DeviceConnection failed writing {} bytes, only {} sent", bytes.size(), sent);
      // A zero-byte write brings no error of its own, so one is made from the counts; otherwise
      // the stream's error is passed on.
      ql::Error err = n ? ql::Errorf("DeviceConnection failed writing {} bytes, only {} sent", bytes.size(), sent)
                        : std::move(n).error();
      ql::log::Errorf("Failed sending: {}", err.Message());
      (void)close();
      // By now the connection is closed, because the peer may hold part of a message and anything
      // sent later would be read as its continuation.
      return ql::Fail(std::move(err));
    }
    sent += *n;
  }
  return {};
}

const void* Id(const std::shared_ptr<ql::net::Stream>& s) { return static_cast<const void*>(s.get()); }

}  // namespace

ql::Status LayeredStream::Close() {
  std::shared_ptr<ql::net::Stream> current, plain;
  {
    // The lock covers only the copying of the pointers; closing happens outside it, so a slow
    // close does not hold up Current.
    std::lock_guard lock(mu_);
    current = current_;
    plain = plain_;
  }
  if (!current) return {};
  ql::log::Tracef("Closing connection: {}", Id(current));
  auto st = current->Close();
  // With TLS in use the socket beneath is closed as well, after the TLS layer; in plain mode both
  // pointers are equal and it is closed once. The status returned is that of the layer in use.
  if (plain != current) (void)plain->Close();
  return st;
}

// Returns a shared pointer, so the layer stays alive for the caller's whole call even if a switch
// follows.
std::shared_ptr<ql::net::Stream> LayeredStream::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void LayeredStream::UseTls(std::shared_ptr<ql::net::Stream> tls) {
  std::lock_guard lock(mu_);
  // Copied first and moved after: Encrypted compares the two pointers, so both must hold the same
  // layer.
  tls_ = tls;
  current_ = std::move(tls);
}

void LayeredStream::UsePlain() {
  std::lock_guard lock(mu_);
  current_ = plain_;
}

bool LayeredStream::Encrypted() const {
  std::lock_guard lock(mu_);
  // After UsePlain the TLS layer still exists but is not current, so its existence alone does not
  // mean encrypted.
  return tls_ != nullptr && current_ == tls_;
}

DeviceConnection::DeviceConnection(std::shared_ptr<ql::net::Stream> socket)
    : s_(std::make_shared<LayeredStream>(std::move(socket))) {}

DeviceConnection::~DeviceConnection() { (void)Close(); }

ql::Status DeviceConnection::Close() { return s_->Close(); }

void DeviceConnection::DisableSessionSSL() { s_->UsePlain(); }

ql::Status DeviceConnection::EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord) {
  auto options = TRY(TlsOptions(pairRecord));
  // The handshake runs over the layer in use, so this is meant to be called while the connection
  // is plain.
  auto beneath = s_->Current();
  auto conn = ql::tls::Client(beneath, options, ctx);
  if (!conn) return ql::Fail(HandshakeFailed(std::move(conn).error()));
  std::shared_ptr<ql::net::Stream> tls = std::move(*conn);
  ql::log::Tracef("enable session ssl on {} and wrap with tlsConn: {}", Id(beneath), Id(tls));
  // Reached only after a successful handshake; on failure the connection keeps its previous layer.
  s_->UseTls(std::move(tls));
  return {};
}

// The layer is not switched, so later reads and writes go on over the same stream as before.
ql::Status DeviceConnection::EnableSessionSslHandshakeOnly(const ql::Context& ctx, const PairRecord& pairRecord) {
  auto options = TRY(TlsOptions(pairRecord));
  auto beneath = s_->Current();
  if (auto st = ql::tls::HandshakeOnly(*beneath, ql::tls::Role::kClient, options, ctx); !st)
    return ql::Fail(HandshakeFailed(std::move(st).error()));
  ql::log::Tracef("enable session ssl on {} for the handshake only", Id(beneath));
  return {};
}

// Uses the same options as the client role, so the device certificate is pinned here too.
ql::Status DeviceConnection::EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord) {
  auto options = TRY(TlsOptions(pairRecord));
  auto conn = ql::tls::Server(s_->Current(), options, ctx);
  if (!conn) return ql::Fail(HandshakeFailed(std::move(conn).error()));
  s_->UseTls(std::move(*conn));
  return {};
}

ql::Status DeviceConnection::EnableSessionSslServerModeHandshakeOnly(const ql::Context& ctx,
                                                                  const PairRecord& pairRecord) {
  auto options = TRY(TlsOptions(pairRecord));
  if (auto st = ql::tls::HandshakeOnly(*s_->Current(), ql::tls::Role::kServer, options, ctx); !st)
    return ql::Fail(HandshakeFailed(std::move(st).error()));
  return {};
}

ql::Result<size_t> DeviceConnection::Read(std::span<uint8_t> buf) { return s_->Read(buf); }

ql::Result<size_t> DeviceConnection::Write(std::span<const uint8_t> buf) { return s_->Write(buf); }

ql::Status DeviceConnection::Send(std::span<const uint8_t> bytes) {
  // Writes through the layered stream, so the bytes take whichever layer is in use, and a failure
  // closes TLS and socket together.
  return SendAll(*s_, bytes, [this] { return Close(); });
}

DeviceConnectionRWC::DeviceConnectionRWC(std::shared_ptr<ql::net::Stream> stream) : c_(std::move(stream)) {}

// The stream is shared, yet destroying this object closes it for any other holder too.
DeviceConnectionRWC::~DeviceConnectionRWC() { (void)Close(); }

ql::Status DeviceConnectionRWC::Close() {
  if (!c_) return {};
  ql::log::Tracef("Closing connection: {}", Id(c_));
  return c_->Close();
}

// The four TLS methods fail instead of doing nothing, so a caller cannot take a plain stream for
// an encrypted one.
ql::Status DeviceConnectionRWC::EnableSessionSsl(const ql::Context&, const PairRecord&) {
  return ql::Fail("unimplemented");
}
ql::Status DeviceConnectionRWC::EnableSessionSslHandshakeOnly(const ql::Context&, const PairRecord&) {
  return ql::Fail("unimplemented");
}
ql::Status DeviceConnectionRWC::EnableSessionSslServerMode(const ql::Context&, const PairRecord&) {
  return ql::Fail("unimplemented");
}
ql::Status DeviceConnectionRWC::EnableSessionSslServerModeHandshakeOnly(const ql::Context&, const PairRecord&) {
  return ql::Fail("unimplemented");
}

ql::Result<size_t> DeviceConnectionRWC::Read(std::span<uint8_t> buf) { return c_->Read(buf); }

ql::Result<size_t> DeviceConnectionRWC::Write(std::span<const uint8_t> buf) { return c_->Write(buf); }

ql::Status DeviceConnectionRWC::Send(std::span<const uint8_t> bytes) {
  return SendAll(*c_, bytes, [this] { return Close(); });
}

std::unique_ptr<DeviceConnectionRWC> NewDeviceConnectionWithRWC(std::shared_ptr<ql::net::Stream> stream) {
  return std::make_unique<DeviceConnectionRWC>(std::move(stream));
}

}  // namespace ios
