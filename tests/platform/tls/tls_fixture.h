// What the TLS test binaries share: certificates made per run, the Python peer, dialing it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tls/tls.h"
#include "tests/platform/tls/peer_process.h"

namespace ql::tls::testing {

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kPeer = std::string(QL_SOURCE_DIR) + "/tests/platform/tls/tls_peer.py";

// A file that cannot be opened gives an empty string instead of an error, so missing certificates
// surface only where the PEM text is used.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    // High nibble first: 0xa5 becomes "a", then "5".
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The span borrows the characters, so the string behind s must outlive it.
inline std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Fresh certificates for every test process: root, host, a 1024-bit SHA-1 device, an impostor.
class Certs {
 public:
  static const Certs& Get() {
    // Deliberately not deleted, so the object still exists when the exit handler below calls Get()
    // for the directory.
    static Certs* c = new Certs();
    return *c;
  }
  std::filesystem::path dir;
  std::string Pem(const std::string& name) const { return ReadFile(dir / (name + ".pem")); }
  std::string Key(const std::string& name) const { return ReadFile(dir / (name + ".key")); }
  std::string PemPath(const std::string& name) const { return (dir / (name + ".pem")).string(); }
  std::string KeyPath(const std::string& name) const { return (dir / (name + ".key")).string(); }

 private:
  Certs() {
    // The process id keeps test binaries that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("ql-tls-" + std::to_string(getpid()));
    auto p = PeerProcess::Start({kPython, std::string(QL_SOURCE_DIR) + "/tests/platform/tls/make_certs.py", dir.string()});
    // The script must have ended before Get() returns, because callers read its files straight
    // away.
    if (p) p->Wait();
    std::atexit([] { std::filesystem::remove_all(Get().dir); });
  }
};

// The host side of a pairing record: our certificate, and only the device's certificate trusted.
inline Options HostOptions(const std::string& trusted = "device") {
  Options o;
  o.certificate_pem = Certs::Get().Pem("host");
  o.private_key_pem = Certs::Get().Key("host");
  // A certificate that cannot be pinned records a test failure and leaves verify_peer at its
  // default.
  auto pin = PinCertificatePem(Certs::Get().Pem(trusted));
  EXPECT_TRUE(pin.has_value());
  if (pin) o.verify_peer = *pin;
  return o;
}

inline std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> args, int* port) {
  std::vector<std::string> argv = {kPython, kPeer};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = PeerProcess::Start(argv);
  EXPECT_TRUE(p);
  if (!p) return p;
  // Blocks until the peer prints its port, so callers can dial without polling. If the output ends
  // first, the test is marked failed and the port becomes 0.
  auto line = p->LineAfter("PORT ");
  EXPECT_TRUE(line.has_value());
  *port = line ? std::stoi(*line) : 0;
  return p;
}

inline std::shared_ptr<net::Stream> DialLocal(int port) {
  auto s = net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::shared_ptr<net::Stream>(std::move(*s)) : nullptr;
}

inline std::string ReadLine(net::Stream& s) {
  std::string line;
  uint8_t c;
  // Reads one byte at a time so that nothing past the newline is consumed and a later ReadFull
  // starts at the right place. On end of stream or an error, the text read so far is returned.
  while (ql::io::ReadFull(s, {&c, 1})) {
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  return line;
}

}  // namespace ql::tls::testing
