// XPC request/reply round trips over our HTTP/2 connection on loopback, against a minimal device
// peer that echoes each message, beside a raw socket ping-pong of the same bytes (the ceiling); and
// bulk DATA received over HTTP/2 (with our flow-control credit going back) beside a raw socket
// copy. Both peers and both raw senders write in large pieces, so what is timed is our side.
//
// For figures, pin it to two processors and interleave the repetitions, so that each ratio sets
// runs of the same moments side by side:
//   taskset -c 4,5 bench_http2 --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/loopback.h"
#include "bench/support/summary.h"
#include "ios/http/http.h"
#include "ios/remotexpc.h"
#include "ios/xpc/connection.h"
#include "platform/net/net.h"

namespace {

using namespace ios;
using ql::net::Socket;

const ql::Context kBg = ql::Context::Background();

xpc::Dict Body(size_t size) { return xpc::Dict{{"payload", xpc::Bytes(size, 0x5a)}}; }

size_t WireSize(size_t size) {
  xpc::BytesWriter w;
  (void)xpc::EncodeMessage(w, xpc::Message{xpc::AlwaysSetFlag | xpc::DataFlag, Body(size), 1});
  return w.bytes.size();
}

using ql::bench::Connect;
using ql::bench::Loopback;

// The device side, just enough of it, as a device meets us: it opens 1 MiB windows (as we do),
// reads every frame whole (ours are at most 16 KiB, the protocol's default, as it announces no
// other), answers SETTINGS, replies to the XPC set-up, and answers each message on stream 1 at
// once when its last frame is in: the same bytes leave on stream 3 in frames of the same sizes,
// with the credit the message took, all in one write. In bulk it sends DATA on stream 1 as our credit
// allows, up to 256 KiB of frames in one write.
constexpr uint32_t kPeerWindow = 1u << 20;
constexpr size_t kPeerFrame = 16384;
constexpr size_t kPeerBatch = 256 << 10;

// The peer's own reading, apart from our frame reader: what has arrived, in one read into a
// 256 KiB buffer, each frame taken whole from there.
class WholeFrames {
 public:
  explicit WholeFrames(Socket& s) : s_(s), buf_(kPeerBatch) {}
  // The next frame; its payload stays valid until the next call.
  bool Next(http::FrameHeader& h, std::span<const uint8_t>& payload) {
    for (;;) {
      const size_t have = end_ - pos_;
      if (have >= 9) {
        const uint32_t len = ql::io::GetBE24(&buf_[pos_]);
        if (9 + size_t(len) > buf_.size()) return false;
        if (have >= 9 + size_t(len)) {
          h.Length = len;
          h.Type = http::FrameType(buf_[pos_ + 3]);
          h.Flags = buf_[pos_ + 4];
          h.StreamID = ql::io::GetBE32(&buf_[pos_ + 5]) & 0x7FFFFFFF;
          payload = std::span<const uint8_t>(&buf_[pos_ + 9], len);
          pos_ += 9 + len;
          return true;
        }
      }
      std::memmove(buf_.data(), buf_.data() + pos_, have);
      pos_ = 0;
      end_ = have;
      auto n = s_.Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
      if (!n || *n == 0) return false;
      end_ += *n;
    }
  }

 private:
  Socket& s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

void Peer(std::shared_ptr<Socket> s, bool bulk) {
  uint8_t preface[24];
  if (!ql::io::ReadFull(*s, preface)) return;
  http::FrameReader r(*s);
  http::FrameWriter w(*s);
  const http::Setting windows[] = {{http::kSettingInitialWindowSize, kPeerWindow}};
  if (!w.WriteSettings(windows) || !w.WriteWindowUpdate(0, kPeerWindow - 65535)) return;
  if (bulk) {
    // The frames built once; each write sends as many as the credit covers.
    int64_t connWindow = 65535, streamWindow = 65535;
    ql::Bytes frames;
    const std::vector<uint8_t> chunk(kPeerFrame, 0x33);
    for (size_t i = 0; i < kPeerBatch / kPeerFrame; ++i) {
      http::FrameWriter::AppendHeader(frames, http::FrameType::kData, 0, 1, uint32_t(chunk.size()));
      frames.insert(frames.end(), chunk.begin(), chunk.end());
    }
    const size_t frameBytes = 9 + kPeerFrame;
    for (;;) {
      while (connWindow < int64_t(kPeerFrame) || streamWindow < int64_t(kPeerFrame) || r.HasFrame()) {
        auto f = r.ReadFrame();
        if (!f) return;
        if (f->Header.Type == http::FrameType::kWindowUpdate)
          (f->Header.StreamID == 0 ? connWindow : streamWindow) += f->Increment;
        if (f->Header.Type == http::FrameType::kSettings && !(f->Header.Flags & http::kFlagAck)) {
          for (const auto& st : f->Settings)
            if (st.ID == http::kSettingInitialWindowSize) streamWindow += int64_t(st.Val) - 65535;
          if (!w.WriteSettingsAck()) return;
        }
      }
      const int64_t credit = std::min(connWindow, streamWindow);
      const size_t n = std::min<size_t>(size_t(credit) / kPeerFrame, kPeerBatch / kPeerFrame);
      if (!w.WriteRaw(std::span<const uint8_t>(frames.data(), n * frameBytes))) return;
      connWindow -= int64_t(n * kPeerFrame);
      streamWindow -= int64_t(n * kPeerFrame);
    }
  }
  WholeFrames frames(*s);
  int setup = 0;
  ql::Bytes out;                // what the next write sends
  uint64_t have = 0, want = 0;  // bytes of the current message on stream 1, and its whole length
  uint8_t head[24];
  auto frame = [&](http::FrameType type, uint32_t stream, std::span<const uint8_t> payload) {
    http::FrameWriter::AppendHeader(out, type, 0, stream, uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  };
  auto credit = [&](uint32_t n) {
    uint8_t inc[4];
    ql::io::PutBE32(inc, n);
    frame(http::FrameType::kWindowUpdate, 0, inc);
    frame(http::FrameType::kWindowUpdate, 1, inc);
  };
  http::FrameHeader h;
  std::span<const uint8_t> payload;
  while (frames.Next(h, payload)) {
    if (h.Type == http::FrameType::kSettings && !(h.Flags & http::kFlagAck)) {
      if (!w.WriteSettingsAck()) return;
      continue;
    }
    if (h.Type != http::FrameType::kData || (h.Flags & http::kFlagPadded)) continue;
    if (setup < 4) {
      // The set-up: 32+12 bytes on 1, 24 on 3, 24 on 1; each message gets one reply.
      ++setup;
      credit(h.Length);
      xpc::BytesWriter reply;
      if (setup == 2) (void)xpc::EncodeMessage(reply, {xpc::AlwaysSetFlag, xpc::Dict{}, 0});
      if (setup == 3) (void)xpc::EncodeMessage(reply, {xpc::AlwaysSetFlag | xpc::InitHandshakeFlag, std::nullopt, 0});
      if (setup == 4) (void)xpc::EncodeMessage(reply, {0x201, std::nullopt, 0});
      if (!reply.bytes.empty()) frame(http::FrameType::kData, setup == 3 ? 3 : 1, reply.bytes);
      if (!w.WriteRaw(out)) return;
      out.clear();
      continue;
    }
    // The frame's bytes go behind their header on stream 3; the wrapper says where the message ends.
    frame(http::FrameType::kData, 3, payload);
    for (size_t off = 0; off < payload.size();) {
      size_t k;
      if (have < sizeof head) {
        k = std::min(sizeof head - have, payload.size() - off);
        std::memcpy(head + have, payload.data() + off, k);
        if (have + k == sizeof head) want = sizeof head + ql::io::GetLE64(head + 8);
      } else {
        k = size_t(std::min<uint64_t>(want - have, payload.size() - off));
      }
      have += k;
      off += k;
    }
    if (have < sizeof head || have < want) continue;
    credit(uint32_t(have));
    have = want = 0;
    if (!w.WriteRaw(out)) return;
    out.clear();
  }
}

void BM_XpcRoundTrip(benchmark::State& state) {
  auto lb = Connect();
  std::thread peer(Peer, lb.server, false);
  auto conn = CreateXpcConnection(kBg, std::move(*http::NewHttpConnection(kBg, lb.client)));
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    (void)lb.client->Close();
    peer.join();
    return;
  }
  const xpc::Dict body = Body(size_t(state.range(0)));
  for (auto _ : state) {
    if (!conn->Send(kBg, body)) state.SkipWithError("send");
    auto reply = conn->ReceiveOnServerClientStream(kBg);
    if (!reply) state.SkipWithError(reply.error().Message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(WireSize(size_t(state.range(0)))));
  (void)conn->Close();
  (void)lb.server->Close();
  peer.join();
}

void BM_RawPingPong(benchmark::State& state) {
  auto lb = Connect();
  const size_t n = WireSize(size_t(state.range(0)));
  std::thread peer([s = lb.server, n] {
    std::vector<uint8_t> buf(n);
    while (ql::io::ReadFull(*s, buf) && s->WriteAll(buf)) {
    }
  });
  std::vector<uint8_t> out(n, 0x5a), in(n);
  for (auto _ : state) {
    if (!lb.client->WriteAll(out) || !ql::io::ReadFull(*lb.client, in)) state.SkipWithError("raw");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(n));
  (void)lb.client->Close();
  (void)lb.server->Close();
  peer.join();
}

constexpr size_t kBulkRead = 256 << 10;

void BM_Http2Bulk(benchmark::State& state) {
  auto lb = Connect();
  std::thread peer(Peer, lb.server, true);
  auto h = http::NewHttpConnection(kBg, lb.client);
  std::vector<uint8_t> buf(kBulkRead);
  for (auto _ : state) {
    if (!h || !(*h)->ReadClientServerStream(kBg, buf)) state.SkipWithError("bulk read");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kBulkRead));
  (void)lb.client->Close();
  (void)lb.server->Close();
  peer.join();
}

void BM_RawBulk(benchmark::State& state) {
  auto lb = Connect();
  // Writes as large as the peer's batches, so that neither side's write count sets the pace.
  std::thread peer([s = lb.server] {
    std::vector<uint8_t> chunk(kPeerBatch, 0x33);
    while (s->WriteAll(chunk)) {
    }
  });
  // No more in flight than HTTP/2's 1 MiB windows allow, so the bytes read are as fresh in the
  // cache as ours: the kernel's own buffers would otherwise hold several MiB ahead of the reader.
  const int half = int(kPeerWindow / 2);  // the kernel doubles what it is given
  (void)setsockopt(lb.server->Handle(), SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
  (void)setsockopt(lb.client->Handle(), SOL_SOCKET, SO_RCVBUF, &half, sizeof half);
  std::vector<uint8_t> buf(kBulkRead);
  for (auto _ : state) {
    if (!ql::io::ReadFull(*lb.client, buf)) state.SkipWithError("raw read");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kBulkRead));
  (void)lb.client->Close();
  (void)lb.server->Close();
  peer.join();
}

// Each size beside its ceiling, so that a pair sees the same machine.
BENCHMARK(BM_XpcRoundTrip)->Arg(64)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_RawPingPong)->Arg(64)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_XpcRoundTrip)->Arg(4096)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_RawPingPong)->Arg(4096)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_XpcRoundTrip)->Arg(65536)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_RawPingPong)->Arg(65536)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_Http2Bulk)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_RawBulk)->UseRealTime()->ComputeStatistics("min", ql::bench::Fastest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  for (int size : {64, 4096, 65536}) {
    const std::string oursRun = fmt::format("BM_XpcRoundTrip/{}", size), rawRun = fmt::format("BM_RawPingPong/{}", size);
    auto ours = summary.Counter(oursRun, "items_per_second");
    auto raw = summary.Counter(rawRun, "items_per_second");
    if (!ours || !raw) continue;
    fmt::print("XPC round trip, {}-byte body ({} bytes on the wire): ours {:.0f}/s; raw socket ping-pong of the same "
               "bytes {:.0f}/s (the ceiling); ours at {:.1f}% of it{}\n",
               size, WireSize(size_t(size)), *ours, *raw, 100.0 * *ours / *raw,
               summary.FastestRatio(oursRun, rawRun));
  }
  auto ours = summary.Counter("BM_Http2Bulk", "bytes_per_second");
  auto raw = summary.Counter("BM_RawBulk", "bytes_per_second");
  if (ours && raw)
    fmt::print("Bulk DATA received over HTTP/2 (16 KiB frames, credit returned): {:.0f} MB/s; raw socket copy with "
               "as much in flight {:.0f} MB/s (the ceiling); ours at {:.1f}% of it{}\n",
               *ours / 1e6, *raw / 1e6, 100.0 * *ours / *raw, summary.FastestRatio("BM_Http2Bulk", "BM_RawBulk"));
  benchmark::Shutdown();
  return 0;
}
