// One reader thread, one writer thread and a closer on one tls::Conn, against Python's ssl module.
// Built as its own binary so that the thread-sanitizer stage can run exactly these.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/tls/tls.h"
#include "tests/platform/tls/tls_fixture.h"

using namespace std::chrono_literals;

namespace ql::tls {
namespace {

using namespace ql::tls::testing;
using Clock = std::chrono::steady_clock;

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// No progress in either direction for this long is a stall; real progress comes every few
// milliseconds even under a sanitizer on a loaded machine.
const std::chrono::duration<double> kStall(EnvNumber("QL_TLS_STALL_SECONDS", 20));

// A socket to the peer with small buffers on our side too, so a peer that stops reading fills
// the path within a few records. They are set before connecting: shrinking the receive buffer of
// a connection that already offered a larger window makes the kernel drop data, and the
// retransmission back-off then looks like a stall.
std::shared_ptr<net::Socket> DialSmall(int port, int sndbuf, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return nullptr;
  auto sock = std::make_shared<net::Socket>(fd);
  if (sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  EXPECT_EQ(r, 0) << std::strerror(errno);
  if (r != 0) return nullptr;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

// An endless byte pattern with a period no write size divides, so a lost, repeated or reordered
// piece shows as a mismatch.
class Pattern {
 public:
  static constexpr size_t kPeriod = 1048573;  // prime
  static constexpr size_t kMaxSlice = 256 * 1024;
  Pattern() : bytes_(kPeriod + kMaxSlice) {
    std::mt19937 rng(11);
    for (size_t i = 0; i < kPeriod; ++i) bytes_[i] = static_cast<uint8_t>(rng());
    std::copy_n(bytes_.begin(), kMaxSlice, bytes_.begin() + kPeriod);
  }
  // The n bytes (n <= kMaxSlice) at stream offset off.
  std::span<const uint8_t> At(uint64_t off, size_t n) const { return {bytes_.data() + off % kPeriod, n}; }

 private:
  std::vector<uint8_t> bytes_;
};

struct DuplexCase {
  const char* name;
  std::string tls;
  // Socket buffers, 0 for the system's defaults: the forward path (our send, the peer's receive)
  // and the return path (the peer's send, our receive).
  int forward;
  int back;
};

void PrintTo(const DuplexCase& c, std::ostream* os) { *os << c.name; }

class TlsDuplex : public ::testing::TestWithParam<DuplexCase> {};

// A writer and a reader at full speed to a peer that echoes: the peer's reading waits on its
// writing getting through, so our reader must keep receiving whatever our writer is doing.
// Each case runs 5 s or 1000 MB each way; QL_TLS_DUPLEX_SECONDS and QL_TLS_DUPLEX_MB set longer
// runs by hand.
TEST_P(TlsDuplex, EchoBothWaysWithoutStall) {
  const auto& c = Certs::Get();
  const DuplexCase& tc = GetParam();
  const auto budget = std::chrono::duration<double>(EnvNumber("QL_TLS_DUPLEX_SECONDS", 5));
  const uint64_t cap = uint64_t(EnvNumber("QL_TLS_DUPLEX_MB", 1000) * 1e6);
  int port;
  auto peer = StartPeer({"--mode", "full", "--cert", c.PemPath("device"), "--key", c.KeyPath("device"), "--tls",
                         tc.tls, "--rcvbuf", std::to_string(tc.forward), "--sndbuf", std::to_string(tc.back)},
                        &port);
  ASSERT_TRUE(peer);
  auto conn = Client(DialSmall(port, tc.forward, tc.back), HostOptions());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_EQ((*conn)->ProtocolVersion(), tc.tls == "1.2" ? "TLSv1.2" : "TLSv1.3");
  ASSERT_EQ(ReadLine(**conn), "CLIENT none");

  static const Pattern pattern;
  std::atomic<uint64_t> written{0}, received{0};
  std::atomic<bool> writer_done{false}, reader_done{false}, stalled{false};
  std::optional<Error> write_err, read_err;
  std::optional<uint64_t> mismatch_at;
  const auto start = Clock::now();

  std::thread writer([&] {
    std::mt19937 rng(3);
    uint64_t off = 0;
    while (off < cap && Clock::now() - start < budget) {
      size_t n = std::min<uint64_t>(cap - off, 1 + rng() % Pattern::kMaxSlice);
      if (auto st = (*conn)->WriteAll(pattern.At(off, n)); !st) {
        write_err = st.error();
        break;
      }
      off += n;
      written = off;
    }
    if (!write_err)
      if (auto st = (*conn)->Shutdown(net::ShutdownHow::kWrite); !st) write_err = st.error();
    writer_done = true;
  });
  std::thread reader([&] {
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(70000);
    uint64_t off = 0;
    for (;;) {
      size_t want = 1 + rng() % buf.size();
      auto n = (*conn)->Read(std::span<uint8_t>(buf.data(), want));
      if (!n) {
        if (!Is(n.error(), ErrEndOfStream())) read_err = n.error();
        break;
      }
      if (std::memcmp(buf.data(), pattern.At(off, *n).data(), *n) != 0) {
        mismatch_at = off;
        break;
      }
      off += *n;
      received = off;
    }
    reader_done = true;
  });

  // The watchdog: a stall ends the connection, which ends both threads.
  uint64_t last_w = 0, last_r = 0;
  auto last_progress = Clock::now();
  while (!(writer_done && reader_done)) {
    std::this_thread::sleep_for(50ms);
    if (written != last_w || received != last_r) {
      last_w = written;
      last_r = received;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kStall) {
      stalled = true;
      (void)(*conn)->Close();
      break;
    }
  }
  writer.join();
  reader.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << tc.name << ": " << written / 1e6 << " MB each way in " << secs << " s ("
            << received / 1e6 / secs << " MB/s per direction)\n";
  ASSERT_FALSE(stalled) << "no progress for " << kStall.count() << " s after " << secs - kStall.count()
                        << " s: written " << written << ", received " << received;
  EXPECT_FALSE(write_err) << write_err->Message();
  EXPECT_FALSE(read_err) << read_err->Message();
  EXPECT_FALSE(mismatch_at) << "echo differs at byte " << *mismatch_at;
  EXPECT_EQ(received.load(), written.load());
  EXPECT_GT(written.load(), 0u);
  EXPECT_TRUE((*conn)->Close().has_value());
  EXPECT_EQ(peer->LineAfter("DONE "), "ok");
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsDuplex,
                         ::testing::Values(DuplexCase{"Tls12", "1.2", 0, 0}, DuplexCase{"Tls13", "1.3", 0, 0},
                                           DuplexCase{"Tls12SmallBuffers", "1.2", 131072, 131072},
                                           DuplexCase{"Tls13SmallBuffers", "1.3", 131072, 131072},
                                           // The return path fills first: the peer soon stops
                                           // reading until we read.
                                           DuplexCase{"Tls12NarrowReturn", "1.2", 262144, 65536},
                                           DuplexCase{"Tls13NarrowReturn", "1.3", 262144, 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tls, ConcurrentReaderAndWriterOnOneConnection) {
  const auto& c = Certs::Get();
  int port;
  auto peer = StartPeer({"--mode", "full", "--cert", c.PemPath("device"), "--key", c.KeyPath("device"), "--ca",
                         c.PemPath("root")},
                        &port);
  auto conn = Client(DialLocal(port), HostOptions());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_EQ(ReadLine(**conn), "CLIENT " + Hex(CertificateDerFromPem(c.Pem("host")).value()));

  const size_t total = 4 << 20;
  std::string data(total, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::thread writer([&] {
    std::mt19937 r(9);
    size_t off = 0;
    while (off < total) {
      size_t n = std::min<size_t>(total - off, 1 + r() % 70000);
      ASSERT_TRUE((*conn)->WriteAll(Bytes(std::string_view(data).substr(off, n))).has_value());
      off += n;
    }
  });
  std::string got;
  got.reserve(total);
  std::thread reader([&] {
    std::vector<uint8_t> buf(9000);
    while (got.size() < total) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(got == data);
  EXPECT_TRUE((*conn)->Close().has_value());
  EXPECT_EQ(peer->LineAfter("DONE "), "ok");
}

TEST(Tls, CloseFromAnotherThreadUnblocksReadAndWrite) {
  const auto& c = Certs::Get();
  int port;
  auto peer = StartPeer({"--mode", "full", "--cert", c.PemPath("device"), "--key", c.KeyPath("device")}, &port);
  auto conn = Client(DialLocal(port), HostOptions());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ReadLine(**conn);
  Result<size_t> r = 0;
  std::thread reader([&] {
    uint8_t b[16];
    r = (*conn)->Read(b);
  });
  std::this_thread::sleep_for(20ms);  // the reader is blocked on the socket (any order ends the same)
  ASSERT_TRUE((*conn)->Close().has_value());
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Message();
  EXPECT_TRUE(Is((*conn)->Write(Bytes("x")).error(), ErrClosed()));
  EXPECT_TRUE((*conn)->Close().has_value());
}

// A peer that completed the handshake and then reads nothing: the send path fills and stays full.
class TlsStalledPeer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto& c = Certs::Get();
    int port;
    peer_ = StartPeer({"--mode", "stall", "--cert", c.PemPath("device"), "--key", c.KeyPath("device"), "--tls",
                       GetParam(), "--sockbuf", "65536"},
                      &port);
    ASSERT_TRUE(peer_);
    socket_ = DialSmall(port, 65536, 65536);
    ASSERT_TRUE(socket_);
    auto conn = Client(socket_, HostOptions());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    conn_ = std::move(*conn);
    ASSERT_EQ(peer_->ReadLine(), "STALLED");
  }

  // Closes and tells how long it took. Should Close wait on the peer, the peer is ended after
  // 10 s so that the test reports it instead of hanging.
  std::chrono::duration<double> TimedClose() {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread killer([&] {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, 10s, [&] { return done; })) peer_->Kill();
    });
    auto t0 = Clock::now();
    EXPECT_TRUE(conn_->Close().has_value());
    auto took = Clock::now() - t0;
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_one();
    killer.join();
    return took;
  }

  std::unique_ptr<PeerProcess> peer_;
  std::shared_ptr<net::Socket> socket_;
  std::unique_ptr<Conn> conn_;
};

// Nobody is writing, but the path is full: close_notify cannot go out without waiting, so Close
// leaves it out and closes.
TEST_P(TlsStalledPeer, CloseWithTheSendPathFullReturnsAtOnce) {
  // Fill the path to the last byte; the filler stands for records the peer never took.
  // The path is full once the peer's kernel has taken all it will: rounds apart add nothing.
  std::vector<uint8_t> junk(65536, 0x17);
  size_t filled = 0;
  for (int quiet = 0; quiet < 3;) {
    size_t before = filled;
    for (;;) {
      ssize_t n = ::send(socket_->Handle(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        break;
      }
      filled += size_t(n);
    }
    quiet = filled == before ? quiet + 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(filled, 0u);
  auto took = TimedClose();
  std::cout << "Close with " << filled << " bytes in the path took " << took.count() * 1e3 << " ms\n";
  EXPECT_LT(took, 2s) << "Close waited on the peer for " << took.count() << " s";
  EXPECT_TRUE(socket_->Closed());
  uint8_t b[1];
  EXPECT_TRUE(Is(conn_->Read(b).error(), ErrClosed()));
  EXPECT_TRUE(Is(conn_->Write(Bytes("x")).error(), ErrClosed()));
}

// The writer is blocked on the full path and the reader on the silent peer; Close from a third
// thread ends both at once, each with the closed error.
TEST_P(TlsStalledPeer, CloseEndsABlockedWriterAndReader) {
  std::atomic<uint64_t> written{0};
  Result<size_t> read = 0;
  Status wrote;
  std::thread writer([&] {
    std::vector<uint8_t> data(65536, 0x5a);
    for (;;) {
      wrote = conn_->WriteAll(data);
      if (!wrote) break;
      written += data.size();
    }
  });
  std::thread reader([&] {
    uint8_t b[4096];
    read = conn_->Read(b);
  });
  // Wait until the writer has stopped getting anywhere (any moment ends the same way).
  uint64_t last = ~uint64_t{0};
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    quiet = written == last ? quiet + 1 : 0;
    last = written;
  }
  auto took = TimedClose();
  writer.join();
  reader.join();
  EXPECT_LT(took, 2s) << "Close waited on the peer for " << took.count() << " s";
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(Is(wrote.error(), ErrClosed())) << wrote.error().Message();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), ErrClosed())) << read.error().Message();
  EXPECT_TRUE(socket_->Closed());
}

class TlsReader : public ::testing::TestWithParam<std::string> {};

// What the reader's own SSL_read produces goes out from the reader, with no writer to carry it:
// a damaged record is answered with the alert before the read fails.
TEST_P(TlsReader, SendsItsOwnAlert) {
  const auto& c = Certs::Get();
  int port;
  auto peer = StartPeer({"--mode", "corrupt", "--cert", c.PemPath("device"), "--key", c.KeyPath("device"), "--tls",
                         GetParam()},
                        &port);
  ASSERT_TRUE(peer);
  auto conn = Client(DialLocal(port), HostOptions());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  uint8_t b[64];
  auto r = (*conn)->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("bad record mac"), std::string::npos) << r.error().Message();
  // Still open: the alert came from the read itself.
  auto done = peer->LineAfter("DONE ");
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->find("ALERT_BAD_RECORD_MAC"), std::string::npos) << *done;
  EXPECT_TRUE((*conn)->Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsStalledPeer, ::testing::Values("1.2", "1.3"),
                         [](const auto& info) { return info.param == "1.2" ? "Tls12" : "Tls13"; });

INSTANTIATE_TEST_SUITE_P(Tls, TlsReader, ::testing::Values("1.2", "1.3"),
                         [](const auto& info) { return info.param == "1.2" ? "Tls12" : "Tls13"; });

}  // namespace
}  // namespace ql::tls
