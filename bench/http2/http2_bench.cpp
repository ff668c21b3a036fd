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
// once when its last frame is in: the credit the message took goes back and the same bytes leave
// on stream 3 in 16 KiB frames, all in one write. In bulk it sends DATA on stream 1 as our credit
// allows, up to 256 KiB of frames in one write.
constexpr uint32_t kPeerWindow = 1u << 20;
constexpr size_t kPeerFrame = 16384;
constexpr size_t kPeerBatch = 256 << 10;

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
  int setup = 0;
  ql::Bytes msg;  // the message on stream 1 so far
  ql::Bytes out;  // what the next write sends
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
  for (;;) {
    auto f = r.ReadFrame();
    if (!f) return;
    if (f->Header.Type == http::FrameType::kSettings && !(f->Header.Flags & http::kFlagAck)) {
      if (!w.WriteSettingsAck()) return;
      continue;
    }
    if (f->Header.Type != http::FrameType::kData) continue;
    if (setup < 4) {
      // The set-up: 32+12 bytes on 1, 24 on 3, 24 on 1; each message gets one reply.
      ++setup;
      credit(f->Header.Length);
      xpc::BytesWriter reply;
      if (setup == 2) (void)xpc::EncodeMessage(reply, {xpc::AlwaysSetFlag, xpc::Dict{}, 0});
      if (setup == 3) (void)xpc::EncodeMessage(reply, {xpc::AlwaysSetFlag | xpc::InitHandshakeFlag, std::nullopt, 0});
      if (setup == 4) (void)xpc::EncodeMessage(reply, {0x201, std::nullopt, 0});
      if (!reply.bytes.empty()) frame(http::FrameType::kData, setup == 3 ? 3 : 1, reply.bytes);
      if (!w.WriteRaw(out)) return;
      out.clear();
      continue;
    }
    msg.insert(msg.end(), f->Payload.begin(), f->Payload.end());
    // Whole once its wrapper's body length has arrived.
    if (msg.size() < 24 || msg.size() < 24 + ql::io::GetLE64(msg.data() + 8)) continue;
    credit(uint32_t(msg.size()));
    for (size_t off = 0; off < msg.size(); off += kPeerFrame)
      frame(http::FrameType::kData, 3, std::span<const uint8_t>(msg).subspan(off, std::min(kPeerFrame, msg.size() - off)));
    if (!w.WriteRaw(out)) return;
    out.clear();
    msg.clear();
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
    fmt::print("Bulk DATA received over HTTP/2 (16 KiB frames, credit returned): {:.0f} MB/s; raw socket copy {:.0f} "
               "MB/s (the ceiling); ours at {:.1f}% of it{}\n",
               *ours / 1e6, *raw / 1e6, 100.0 * *ours / *raw, summary.FastestRatio("BM_Http2Bulk", "BM_RawBulk"));
  benchmark::Shutdown();
  return 0;
}
