// The host side of the QUIC tunnel tests and benchmark: a TUN adapter in a namespace, the
// device's P-256 key with its certificate, and the host's RSA key.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/tun/tun.h"
#include "tests/ios/tunnel/kernel_device.h"

namespace ql_tunnel_test {

// A host adapter over /dev/net/tun; Close ends a read that waits.
class HostTun final : public ql::tun::Device {
 public:
  ~HostTun() override {
    (void)Close();
    if (fd_ >= 0) ::close(fd_);
    ::close(stop_);
  }
  // In namespace ns with the host address fd00:<index>::2/64.
  std::string Create(const std::string& ns, int index, int mtu) {
    // Returns an empty string on success, otherwise what failed.
    mtu_ = mtu;
    name_ = fmt::format("qlh{}x{}", ::getpid() % 1000000, index);
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return "open /dev/net/tun failed";
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name_.c_str());
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) return "TUNSETIFF failed";
    // The move comes first, because changing namespace strips addresses and the commands with -n
    // look inside ns.
    if (RunIp({"link", "set", name_, "netns", ns}) != 0 ||
        RunIp({"-n", ns, "link", "set", name_, "mtu", std::to_string(mtu), "up"}) != 0 ||
        RunIp({"-n", ns, "addr", "add", fmt::format("fd00:{}::2/64", index), "dev", name_, "nodad"}) != 0)
      return "host TUN set-up failed";
    return "";
  }
  // Read and Write handle just bufs[0], one packet per call.
  int BatchSize() override { return 1; }
  // Signals and closes nothing: the descriptors stay open until the destructor, so a Read on
  // another thread does not poll a number that was closed and reused. Read leaves stop_ readable,
  // so later Reads fail too.
  ql::Status Close() override {
    uint64_t one = 1;
    closed_ = true;
    (void)!::write(stop_, &one, sizeof one);
    return {};
  }
  Events& events() override { return events_; }
  intptr_t File() override { return fd_; }
  ql::Result<int> MTU() override { return mtu_; }
  ql::Result<std::string> Name() override { return name_; }
  ql::tun::BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // A Close wins over a packet that is already waiting.
    if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return {0, ql::Fail(ql::ErrClosed())};
    // The packet goes in behind the first offset bytes, and sizes[0] counts the packet alone: with
    // offset 10 and 1280 bytes read it is 1280, not 1290.
    ssize_t n = ::read(fd_, bufs[0].data() + offset, bufs[0].size() - size_t(offset));
    if (n < 0) return {0, ql::Fail(ql::Errorf("read: {}", std::strerror(errno)))};
    sizes[0] = int(n);
    return {1, {}};
  }
  ql::tun::BatchResult Write(std::span<const std::span<const uint8_t>> bufs, int offset) override {
    // Write does not wait on stop_, so it looks at the flag, which is atomic because Close may run
    // on another thread.
    if (closed_) return {0, ql::Fail(ql::ErrClosed())};
    ssize_t n = ::write(fd_, bufs[0].data() + offset, bufs[0].size() - size_t(offset));
    if (n < 0) return {0, ql::Fail(ql::Errorf("write: {}", std::strerror(errno)))};
    return {1, {}};
  }

 private:
  struct NoEvents final : Events {
    std::optional<ql::tun::Event> Next() override { return std::nullopt; }
  } events_;
  std::string name_;
  int fd_ = -1, mtu_ = 0;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> closed_{false};
};

struct Key {
  std::string keyPem, certPem;
  // SubjectPublicKeyInfo in DER; the tests hand it to the listener as the device's key.
  std::vector<uint8_t> publicDer;
};

// A P-256 key with a self-signed certificate, as the device presents.
inline Key deviceKey() {
  Key k;
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  // Signing comes last, as the signature covers the fields set above.
  X509_sign(x, pkey, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  k.certPem.assign(data, size_t(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  k.keyPem.assign(data, size_t(n));
  BIO_free(b);
  // Given a null pointer, OpenSSL allocates the buffer, which must go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  k.publicDer.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return k;
}

// i2d_PrivateKey writes the key in its type's own form, which for RSA is PKCS#1 and not PKCS#8.
// Each call makes a new key.
inline std::vector<uint8_t> hostKeyPkcs1() {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(pkey, &der);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return out;
}

}  // namespace ql_tunnel_test
