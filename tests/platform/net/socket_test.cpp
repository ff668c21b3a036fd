// Socket cases that run on Linux and on Windows (under Wine in CI): closing from another thread,
// the close race with a handle the system may hand out again, and reads bound to a context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"

using namespace std::chrono_literals;

namespace ql::net {
namespace {

struct Connected {
  std::unique_ptr<Socket> client, server;
};

Connected ConnectTo(Listener& listener) {
  Connected c;
  auto client = Dial("tcp", listener.Address());
  EXPECT_TRUE(client) << client.error().Message();
  auto server = listener.Accept();
  EXPECT_TRUE(server) << server.error().Message();
  if (client) c.client = std::move(*client);
  if (server) c.server = std::move(*server);
  return c;
}

std::string ReadSome(Socket& s) {
  uint8_t buf[256];
  auto n = s.Read(buf);
  return n ? std::string(reinterpret_cast<char*>(buf), *n) : "error: " + n.error().Message();
}

TEST(SocketCloseTest, ABlockedReadEndsClosedAndNeverSeesTheNextConnectionsBytes) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  // Winsock (like Linux) hands a released handle value out again: a read still inside the
  // closed socket must not go on with the new connection's handle.
  for (int round = 0; round < 30; ++round) {
    auto first = ConnectTo(**listener);
    ASSERT_TRUE(first.client && first.server);
    Result<size_t> read = 0;
    std::string got;
    std::thread reader([&] {
      uint8_t buf[64];
      read = first.client->Read(buf);
      if (read) got.assign(reinterpret_cast<char*>(buf), *read);
    });
    std::this_thread::sleep_for(round % 2 ? 20ms : 0ms);  // blocked inside, or just entering
    ASSERT_TRUE(first.client->Close());
    auto second = ConnectTo(**listener);
    ASSERT_TRUE(second.client && second.server);
    ASSERT_TRUE(second.server->WriteAll("second connection's bytes"));
    reader.join();
    ASSERT_FALSE(read) << "round " << round << " read " << got;
    EXPECT_TRUE(Is(read.error(), ErrClosed())) << read.error().Message();
    EXPECT_EQ(ReadSome(*second.client), "second connection's bytes");
    uint8_t b[1];
    auto end = first.server->Read(b);  // the closed side's peer sees the end
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEndOfStream())) << end.error().Message();
  }
}

TEST(SocketCloseTest, CloseEndsABlockedWrite) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  auto c = ConnectTo(**listener);
  ASSERT_TRUE(c.client && c.server);
  // The peer never reads, so the writer fills every buffer and blocks.
  Status wrote;
  std::atomic<size_t> total{0};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(256 * 1024, 'w');
    while (total < (size_t{1} << 30)) {
      auto n = c.client->Write(chunk);
      if (!n) {
        wrote = Fail(n.error());
        return;
      }
      total += *n;
    }
  });
  // Until it is stuck: sent no more for a while (this only decides when to close; any moment works).
  for (size_t last = 0;; ) {
    std::this_thread::sleep_for(200ms);
    if (total == last) break;
    last = total;
  }
  ASSERT_TRUE(c.client->Close());
  writer.join();
  ASSERT_FALSE(wrote) << "wrote " << total << " bytes to a peer that never reads";
  EXPECT_TRUE(Is(wrote.error(), ErrClosed())) << wrote.error().Message();
}

TEST(SocketContextTest, ADeadlineEndsABlockedReadThroughItsHook) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  auto c = ConnectTo(**listener);
  ASSERT_TRUE(c.client && c.server);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  // What a call bound to a context does: shut the stream down when it ends (never a blocking close).
  // The peer stays open, so only the shutdown can end the read.
  SignalHook hook = ctx.OnDone([s = c.client.get()] { (void)s->Shutdown(ShutdownHow::kBoth); });
  auto start = std::chrono::steady_clock::now();
  uint8_t buf[16];
  auto read = c.client->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrEndOfStream())) << read.error().Message();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The socket is still ours to close, once.
  EXPECT_FALSE(c.client->Closed());
  EXPECT_TRUE(c.client->Close());
  EXPECT_TRUE(Is(c.client->Read(buf).error(), ErrClosed()));
}

// A call bound to a context that has already ended must not wait on its peer: the binding shuts
// the stream at once, as the hook would have a moment later, and the failure that follows reads as
// the context's error. A live binding leaves the stream as it was.
TEST(SocketContextTest, ABindingOfAnEndedContextShutsTheStreamAtOnce) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  struct Case {
    std::string name;
    std::function<CancelableContext()> ended;
    Error sentinel;
  };
  const std::vector<Case> cases = {
      {"canceled",
       [] {
         auto c = WithCancel(Context::Background());
         c.cancel();
         return c;
       },
       ErrCanceled()},
      {"deadline passed", [] { return WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s); },
       ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(c.name + (write ? " write" : " read"));
      auto conn = ConnectTo(**listener);  // the server end never says anything
      ASSERT_TRUE(conn.client && conn.server);
      auto ctx = c.ended();
      auto done = std::async(std::launch::async, [&]() -> Status {
        ContextBinding bound(ctx.ctx, *conn.client);
        uint8_t buf[16];
        return write ? bound.Check(conn.client->WriteAll("x")) : bound.Check(io::ReadFull(*conn.client, buf));
      });
      // Only a safety net: the call returns at once, while the peer's silence lasts for good.
      const bool returned = done.wait_for(3s) == std::future_status::ready;
      if (!returned) (void)conn.client->Close();
      Status st = done.get();
      ASSERT_TRUE(returned) << "the call waited on the silent peer";
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), c.sentinel)) << st.error().Message();
      // The stream stays shut (a call given up leaves a connection that is done) and the peer sees its end.
      uint8_t buf[4];
      auto again = conn.client->Read(buf);
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), ErrEndOfStream())) << again.error().Message();
      auto peer = conn.server->Read(buf);
      ASSERT_FALSE(peer);
      EXPECT_TRUE(Is(peer.error(), ErrEndOfStream())) << peer.error().Message();
    }
  }
  // A binding of a live context that ends later, after the binding is gone, leaves the stream alone.
  auto conn = ConnectTo(**listener);
  ASSERT_TRUE(conn.client && conn.server);
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    ContextBinding bound(ctx, *conn.client);
    EXPECT_TRUE(bound.Err());
    EXPECT_TRUE(bound.Check(conn.client->WriteAll("live")));
  }
  cancel();
  EXPECT_EQ(ReadSome(*conn.server), "live");
  ASSERT_TRUE(conn.server->WriteAll("back"));
  EXPECT_EQ(ReadSome(*conn.client), "back");
}

// A relay blocked writing one way must still see the other side leave.
TEST(SocketPeerEndTest, WaitsForEitherPeersEndACloseHereOrTheContext) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  auto a = ConnectTo(**listener), b = ConnectTo(**listener);
  ASSERT_TRUE(a.client && a.server && b.client && b.server);
  Socket* both[] = {a.server.get(), b.server.get()};
  // The peer of the second leaves, having sent nothing.
  std::thread leave([&] {
    std::this_thread::sleep_for(20ms);
    (void)b.client->Shutdown(ShutdownHow::kWrite);
  });
  auto ended = Socket::WaitPeerEnd(Context::Background(), both);
  leave.join();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, 1u);
#ifndef _WIN32
  // Its end counts even behind bytes nobody has read (Winsock tells only once they are read).
  auto c = ConnectTo(**listener);
  ASSERT_TRUE(c.client && c.server);
  ASSERT_TRUE(c.client->WriteAll("unread"));
  ASSERT_TRUE(c.client->Shutdown(ShutdownHow::kWrite));
  Socket* unread[] = {a.server.get(), c.server.get()};
  auto behind = Socket::WaitPeerEnd(Context::Background(), unread);
  ASSERT_TRUE(behind) << behind.error().Message();
  EXPECT_EQ(*behind, 1u);
  EXPECT_EQ(ReadSome(*c.server), "unread");
#endif
  // The context ends the wait with its error.
  Socket* live[] = {a.server.get()};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceler([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto canceled = Socket::WaitPeerEnd(ctx, live);
  canceler.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled())) << canceled.error().Message();
  // So does a close here, from another thread, as that socket's end.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)a.server->Close();
  });
  auto closed = Socket::WaitPeerEnd(Context::Background(), live);
  closer.join();
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(*closed, 0u);
}

}  // namespace
}  // namespace ql::net
