/*
 * Tests stream sockets over TCP and Unix paths: address parsing, listening, dialling, transfer,
 * shutdown and close. Connect makes a listener, dials it and accepts, and the StreamTest cases run
 * on such a pair once for each socket kind. The other tests take a listener or a dial alone, with
 * stale socket files, a shortage of descriptors and contexts that end a blocked call. Much of it
 * is about telling errors apart: our own close, the peer's end of stream, an ended context and a
 * shortage must each be recognisable through Is.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/fd_shortage.h"

using namespace std::chrono_literals;

namespace ql::net {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The process id and the tag keep runs and tests from meeting on one path. The tag should stay
// short, as a Unix socket address holds only about a hundred bytes.
std::string UnixPath(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("ql-net-" + std::to_string(getpid()) + "-" + tag + ".sock"))
      .string();
}

// A connected pair over the given kind of socket.
struct Pair {
  // Declared first and so destroyed last: members go in reverse order, both sockets before the
  // listener.
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Socket> client, server;
};

// Dial and Accept can run in turn on one thread because the kernel completes the connection in the
// listener's backlog. A step that fails leaves its pointer null, so callers assert on client and
// server before they use them.
Pair Connect(const std::string& scheme, const std::string& address) {
  Pair p;
  auto l = Listen(scheme, address);
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  if (!l) return p;
  p.listener = std::move(*l);
  std::string dial_addr = scheme == "unix" ? p.listener->Address() : p.listener->Address();
  auto c = Dial(scheme, dial_addr);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// An IPv6 host needs brackets, since in "::1:80" the port could not be told from the address. The
// host may be empty, as in ":8100", but the port may not, and 65536 is one above the largest.
TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    const char* host;
    int port;  // -1: error
  } cases[] = {
      {"127.0.0.1:27015", "127.0.0.1", 27015}, {"[::1]:80", "::1", 80},  {"[fe80::1%lo]:1", "fe80::1%lo", 1},
      {"localhost:0", "localhost", 0},         {":8100", "", 8100},      {"nohost", nullptr, -1},
      {"::1:80", nullptr, -1},                 {"[::1]", nullptr, -1},   {"[::1:80", nullptr, -1},
      {"h:65536", nullptr, -1},                {"h:8a", nullptr, -1},    {"h:", nullptr, -1},
      {"h:-1", nullptr, -1},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Rows that expect an error hold a null host, which must not reach the string comparison
    // below.
    if (c.port < 0) {
      EXPECT_FALSE(r.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

// Addresses that reach system commands and the tunnel's stack must be IPv6 in plain form.
TEST(IsIPv6, Cases) {
  // An IPv4 tail inside an IPv6 address is still plain form. A zone, brackets or trailing text is
  // not, even when the address within is valid.
  const std::pair<const char*, bool> cases[] = {
      {"fd00::1", true},      {"::1", true},        {"::ffff:10.0.0.1", true}, {"10.0.0.1", false},
      {"fe80::1%lo", false},  {"[::1]", false},     {"fd00::1 ; reboot", false}, {"", false},
      {"fd00::g", false},     {"localhost", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsIPv6(text), want) << text;
}

class StreamTest : public ::testing::TestWithParam<std::string> {
 protected:
  Pair Make() {
    if (GetParam() == "tcp4") return Connect("tcp", "127.0.0.1:0");
    if (GetParam() == "tcp6") return Connect("tcp", "[::1]:0");
    // A parameterised test's name ends in a slash and an index, such as "RoundTripAndAddresses/2"
    // for unix. In a path the slash would name a folder that does not exist, so it becomes a
    // hyphen.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return Connect("unix", UnixPath(name.c_str()));
  }
};

TEST_P(StreamTest, RoundTripAndAddresses) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  std::string big(1 << 20, 'x');
  // The bytes run 0, 31, 62 and so on and repeat only after 256, so a lost or shifted piece shows
  // unless it is a multiple of 256 long.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // A megabyte can be more than the socket buffers hold: written on the reading thread, WriteAll
  // could block with nobody to drain it.
  std::thread writer([&] { EXPECT_TRUE(p.client->WriteAll(big).has_value()); });
  std::string got(big.size(), '\0');
  size_t n = 0;
  ASSERT_TRUE(ql::io::ReadFull(*p.server, {reinterpret_cast<uint8_t*>(got.data()), got.size()}, &n).has_value());
  writer.join();
  EXPECT_EQ(n, big.size());
  // Compared as a bool, because EXPECT_EQ would print both megabytes on a mismatch.
  EXPECT_TRUE(got == big);
  if (GetParam() != "unix") {
    EXPECT_EQ(p.client->RemoteAddress(), p.listener->Address());
    EXPECT_EQ(p.server->LocalAddress(), p.listener->Address());
    EXPECT_EQ(p.server->RemoteAddress(), p.client->LocalAddress());
  } else {
    // A dialling Unix socket is not bound to a path, so only the accepting side has an address to
    // compare.
    EXPECT_EQ(p.server->LocalAddress(), p.listener->Address());
  }
}

TEST_P(StreamTest, PeerCloseIsEndOfStreamAndShortReadFullSaysSo) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->WriteAll("abc").has_value());
  ASSERT_TRUE(p.client->Close().has_value());
  uint8_t buf[10];
  // Starts at a value that cannot be right, which proves that ReadFull stores the count even when
  // it fails.
  size_t got = 99;
  auto st = ql::io::ReadFull(*p.server, buf, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(got, 3u);
  // The text differs from a plain end of stream, but Is must still match, so a caller can test for
  // either case in one way. Here 3 of 10 bytes came before the end.
  EXPECT_TRUE(Is(st.error(), ErrEndOfStream()));
  EXPECT_EQ(st.error().Message(), "unexpected EOF");
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrEndOfStream()));
  // ErrClosed is kept for a close on our own side; here the peer closed.
  EXPECT_FALSE(Is(r.error(), ErrClosed()));
}

TEST_P(StreamTest, CloseFromAnotherThreadUnblocksReaderWithErrClosed) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  // Begins as a success, so the checks after the join pass only if the reader stored an error.
  Result<size_t> r = 0;
  std::thread reader([&] {
    uint8_t buf[16];
    r = p.server->Read(buf);
  });
  std::this_thread::sleep_for(10ms);  // let the reader block (any interleaving must end the same way)
  ASSERT_TRUE(p.server->Close().has_value());
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
  // Idempotent, and everything afterwards reports ErrClosed.
  EXPECT_TRUE(p.server->Close().has_value());
  EXPECT_TRUE(p.server->Closed());
  // The descriptor's number may go to the next file the process opens, so a closed socket must not
  // hand it out any more.
  EXPECT_EQ(p.server->Handle(), kInvalidSocket);
  uint8_t b[1];
  EXPECT_TRUE(Is(p.server->Read(b).error(), ErrClosed()));
  EXPECT_TRUE(Is(p.server->Write(Bytes("x")).error(), ErrClosed()));
  EXPECT_TRUE(Is(p.server->Shutdown(ShutdownHow::kBoth).error(), ErrClosed()));
  // The peer sees the end of the stream.
  EXPECT_TRUE(Is(p.client->Read(b).error(), ErrEndOfStream()));
}

// Only one direction ends: the server reads the end of the stream, yet what it writes afterwards
// still reaches the client.
TEST_P(StreamTest, ShutdownWriteEndsPeerReadsButKeepsOurs) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Shutdown(ShutdownHow::kWrite).has_value());
  uint8_t b[4];
  EXPECT_TRUE(Is(p.server->Read(b).error(), ErrEndOfStream()));
  ASSERT_TRUE(p.server->WriteAll("pong").has_value());
  ASSERT_TRUE(ql::io::ReadFull(*p.client, b).has_value());
  EXPECT_EQ(std::string(b, b + 4), "pong");
}

TEST_P(StreamTest, WriteToClosedPeerFailsWithoutSigpipe) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.server->Close().has_value());
  // With the default disposition a SIGPIPE would end this test process.
  ::signal(SIGPIPE, SIG_DFL);
  std::string chunk(64 * 1024, 'z');
  Status st;
  // The first writes may succeed, as the kernel buffers them before it learns that the peer is
  // gone. The loop goes on until one fails, for at most 200 chunks of 64 KiB, or 12.5 MiB.
  for (int i = 0; i < 200 && st.has_value(); ++i) st = p.client->WriteAll(chunk);
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(Is(st.error(), ErrClosed())) << "the peer closed, not us";
}

// TryWrite takes what fits and, once the peer stops reading and the path is full, nothing,
// without waiting; the bytes it took arrive in order.
TEST_P(StreamTest, TryWriteNeverWaits) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t sent = 0;
  // One empty write does not prove the path full, since the kernel may still be moving bytes to
  // the peer's buffer. Three in a row, with a pause after each, are taken as full.
  for (int quiet = 0; quiet < 3;) {
    // Refilled by position in the whole stream, because a write may take part of a chunk: after
    // 1000 bytes the next chunk begins with 1000 % 251 = 247. As 251 does not divide 64 KiB, a
    // lost or repeated chunk would show as well.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((sent + i) % 251);
    auto n = p.client->TryWrite(chunk);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    sent += *n;
    if (*n > 0) {
      quiet = 0;
    } else {
      ++quiet;
      std::this_thread::sleep_for(20ms);  // let the peer's kernel take what it will
    }
  }
  EXPECT_GT(sent, 0u);
  // Sized to exactly what was reported as taken. Had TryWrite counted too many, ReadFull would
  // wait for bytes that never come.
  std::vector<uint8_t> got(sent);
  ASSERT_TRUE(ql::io::ReadFull(*p.server, got).has_value());
  for (uint64_t i = 0; i < sent; ++i) ASSERT_EQ(got[i], i % 251) << "byte " << i;
  ASSERT_TRUE(p.client->Close().has_value());
  EXPECT_TRUE(Is(p.client->TryWrite(chunk).error(), ErrClosed()));
}

TEST_P(StreamTest, DescriptorsAreCloseOnExec) {
  auto p = Make();
  ASSERT_TRUE(p.client && p.server);
  // Without this flag a program started by the process would inherit the descriptor and could keep
  // the connection open after our close.
  EXPECT_TRUE(::fcntl(p.client->Handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p.server->Handle(), F_GETFD) & FD_CLOEXEC);
}

// The iterator's own descriptor is counted too, but in each call alike, so it cancels out when two
// counts are compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_P(StreamTest, ConcurrentReaderWriterAndCloser) {
  // A reader, a writer and a closer racing on one socket: both sides end with our close (or the
  // end of the stream), the reader sees only the bytes that were sent, and every descriptor is
  // released once, so the count is back where it began.
  size_t before = OpenDescriptors();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = Make();
    ASSERT_TRUE(p.client && p.server);
    // Each status is written by one thread and read only after that thread is joined, so no lock
    // is needed.
    Status echoEnd, writerEnd, readerEnd;
    size_t foreign = 0;
    std::thread echo([&] {
      uint8_t buf[4096];
      while (true) {
        auto n = p.server->Read(buf);
        if (!n) {
          echoEnd = Fail(n.error());
          break;
        }
        if (auto w = p.server->WriteAll({buf, *n}); !w) {
          echoEnd = w;
          break;
        }
      }
    });
    std::thread writer([&] {
      std::string chunk(1000, 'w');
      // The assignment is also the condition: the loop ends with the first failed write and keeps
      // its error.
      while ((writerEnd = p.client->WriteAll(chunk))) {
      }
    });
    std::thread reader([&] {
      uint8_t buf[4096];
      while (true) {
        auto n = p.client->Read(buf);
        if (!n) {
          readerEnd = Fail(n.error());
          break;
        }
        // The echo can return nothing but 'w', so any other byte came from somewhere else, such as
        // a descriptor number reused during a read.
        foreign += std::count_if(buf, buf + *n, [](uint8_t b) { return b != 'w'; });
      }
    });
    // The delay runs through 0, 200, 400, 600 and 800 microseconds, so the close meets the other
    // threads at different stages.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_TRUE(p.client->Close().has_value());
    writer.join();
    reader.join();
    // Closed only after the client's threads have ended, and before the join, so that an echo
    // thread still blocked is released.
    EXPECT_TRUE(p.server->Close().has_value());
    echo.join();
    for (const Status* end : {&writerEnd, &readerEnd}) {
      ASSERT_FALSE(end->has_value());
      EXPECT_TRUE(Is(end->error(), ErrClosed()) || Is(end->error(), ErrEndOfStream())) << end->error().Message();
    }
    EXPECT_EQ(foreign, 0u);
    // The echo side sees our close as the end of the stream, a reset, a broken pipe, or its own close.
    ASSERT_FALSE(echoEnd.has_value());
    const std::string& m = echoEnd.error().Message();
    EXPECT_TRUE(Is(echoEnd.error(), ErrClosed()) || Is(echoEnd.error(), ErrEndOfStream()) ||
                m.find("reset") != std::string::npos || m.find("roken pipe") != std::string::npos)
        << m;
  }
  // Each round's pair, listener included, is destroyed at the end of its loop body, so a
  // descriptor left over here is a leak.
  EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest, ::testing::Values("tcp4", "tcp6", "unix"));

TEST(Listener, CloseUnblocksAcceptAndRemovesSocketFile) {
  std::string path = UnixPath("accept");
  auto l = Listen("unix", path);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(std::filesystem::exists(path));
  // This error is not ErrClosed, so the check below cannot pass on the initial value.
  Result<std::unique_ptr<Socket>> r = Fail(Error("not run"));
  std::thread t([&] { r = (*l)->Accept(); });
  // Gives Accept time to block. Should the close come first, the result is the same, as the last
  // check of this test shows.
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*l)->Close().has_value());
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Is((*l)->Accept().error(), ErrClosed()));
}

TEST(Listener, UnixListenReplacesAStaleSocketButNoOtherFile) {
  std::string path = UnixPath("stale");
  {
    // What a crashed daemon leaves behind: a socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the zeroed structure supplies the terminating
    // null.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto l = Listen("unix", path);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto c = Dial("unix", path);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*l)->Accept().has_value());
  l->reset();

  std::string regular = UnixPath("regular");
  { std::ofstream(regular) << "keep me"; }
  // An ordinary file at the path may be someone's data: Listen must fail and leave it in place.
  EXPECT_FALSE(Listen("unix", regular).has_value());
  EXPECT_TRUE(std::filesystem::exists(regular));
  std::filesystem::remove(regular);
}

TEST(Listener, AcceptGivesUpWhenContextEnds) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  EXPECT_NE((*l)->Port(), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The context ends this one call and the error is the context's own, not ErrClosed, so a caller
  // knows the listener is still open.
  auto r = (*l)->Accept(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  // The listener itself still works.
  auto c = Dial("tcp", (*l)->Address());
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*l)->Accept().has_value());
}

// Out of descriptors, Accept fails with a shortage its caller can tell from a closed listener;
// the client waits in the backlog and the next Accept, with descriptors back, gets it.
TEST(Listener, AcceptOutOfDescriptorsIsAShortageThatPasses) {
  if (const char* why = ql_test::FdShortage::Unavailable()) GTEST_SKIP() << why;
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // Dialled before the shortage begins, since the client needs a descriptor too. The connection
  // then waits in the backlog.
  auto c = Dial("tcp", (*l)->Address());
  ASSERT_TRUE(c.has_value());
  {
    ql_test::FdShortage shortage;
    ASSERT_TRUE(shortage.ok());
    auto r = (*l)->Accept();
    // Descriptors are given back before the checks, so a failed check can be reported without
    // meeting the shortage itself.
    shortage.Reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrResourceShortage())) << r.error().Message();
    EXPECT_FALSE(Is(r.error(), ErrClosed()));
    EXPECT_EQ(r.error().Message(), "accept: " + std::string(std::strerror(EMFILE)));
  }
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // A byte sent by the first client and read from the accepted socket proves that this is the
  // connection that had waited.
  ASSERT_TRUE((*c)->WriteAll(std::string_view("x")));
  uint8_t b = 0;
  EXPECT_TRUE(io::ReadFull(**s, std::span<uint8_t>(&b, 1)).has_value());
  EXPECT_EQ(b, 'x');
  // A closed listener is no shortage.
  (void)(*l)->Close();
  auto closed = (*l)->Accept();
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(Is(closed.error(), ErrResourceShortage()));
}

TEST(Dial, Errors) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // The port of a listener that has just closed, so a connect to it is refused.
  std::string refused = (*l)->Address();
  ASSERT_TRUE((*l)->Close().has_value());
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"127.0.0.1:27015", "dial 127.0.0.1:27015: expected scheme://address"},
      {"udp://127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp://127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port"},
      {"tcp://" + refused, "dial tcp " + refused + ": Connection refused"},
      {"unix://" + UnixPath("missing"), "dial unix " + UnixPath("missing") + ": No such file or directory"},
      {"unix://" + std::string(200, 'p'), "too long"},
  };
  for (const auto& c : cases) {
    auto r = DialUrl(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    // Searched for rather than compared whole, because the last case gives only a part of the
    // message.
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(Dial, ContextCanceledOrLive) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto [dead, cancel] = WithCancel(Context::Background());
  // Cancelled before the dial: it must fail although the listener would accept the connection.
  cancel();
  auto r = Dial(dead, "tcp", (*l)->Address());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));

  auto [live, cancel_live] = WithTimeout(Context::Background(), 1h);
  auto ok = Dial(live, "tcp", (*l)->Address());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*ok)->WriteAll("hi").has_value());
  uint8_t b[2];
  ASSERT_TRUE(ql::io::ReadFull(**s, b).has_value());
  // A connect that watches a context is commonly made in non-blocking mode. Were the socket left
  // so, a later Read would fail at once instead of waiting for data.
  EXPECT_FALSE(::fcntl((*ok)->Handle(), F_GETFL) & O_NONBLOCK) << "left non-blocking";
}

TEST(Dial, ContextEndsAConnectThatHangs) {
  // A listener whose accept queue is full drops further handshakes, so a connect to it hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::unique_ptr<Socket>> fillers;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::unique_ptr<Socket>> hung = Fail(Error("not run"));
  // Even a backlog of 0 leaves room for a connection, so the first dials may succeed. Each has 200
  // ms, and the first to fail is kept as the one that hung.
  for (int i = 0; i < 8; ++i) {
    auto [try_ctx, try_cancel] = WithTimeout(ctx, 200ms);
    auto r = Dial(try_ctx, "tcp", target);
    if (!r) {
      hung = std::move(r);
      break;
    }
    fillers.push_back(std::move(*r));
  }
  ::close(lfd);
  ASSERT_FALSE(hung.has_value()) << "the accept queue never filled";
  // The outer context is not cancelled, so the deadline of the single attempt must be what ended
  // the connect.
  EXPECT_TRUE(Is(hung.error(), ErrDeadlineExceeded())) << hung.error().Message();
}

// Read takes no context, so the hook ends it by closing the socket. The reader therefore sees
// ErrClosed and not ErrCanceled.
TEST(Socket, ContextHookClosesABlockedRead) {
  auto p = Connect("tcp", "127.0.0.1:0");
  ASSERT_TRUE(p.client && p.server);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto hook = ctx.OnDone([&] { EXPECT_TRUE(p.client->Close().has_value()); });
  std::thread t([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  uint8_t b[1];
  auto r = p.client->Read(b);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed()));
}

}  // namespace
}  // namespace ql::net
