// DTX method calls with replies over one connection on loopback, with 1 and 8 calling threads,
// against a minimal peer that answers every call with a prebuilt reply; beside a raw socket
// ping-pong of the same request and reply sizes on one socket (the ceiling: 1 request in flight,
// and 8 in flight for 8 threads, since the 8 calls share one connection too).
//
// For figures, pin it to two processors and interleave the repetitions, so that each ratio sets
// runs of the same moments side by side:
//   taskset -c 4,5 bench_dtx --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/loopback.h"
#include "bench/support/summary.h"
#include "ios/device_connection.h"
#include "ios/dtx_codec/connection.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "platform/base/bytes.h"
#include "platform/net/net.h"

namespace {

using namespace ios;
using ql::net::Socket;
namespace ka = ios::nskeyedarchiver;

const ql::Context kBg = ql::Context::Background();

using ql::bench::Connect;
using ql::bench::Loopback;

// The reply every call gets: type 3, an archived "ok"; Identifier and channel patched per call.
ql::Bytes ReplyTemplate() {
  auto payload = ka::ArchiveBin(ka::Value("ok"));
  return *dtx::Encode(0, 1, 0, false, dtx::ResponseWithReturnValueInPayload, *payload, dtx::NewPrimitiveDictionary());
}

// The wire size of one call with an argument of `size` bytes.
size_t RequestSize(size_t size) {
  dtx::PrimitiveDictionary aux;
  (void)aux.AddNsKeyedArchivedObject(ka::Value(ql::Bytes(size, 0x5a)));
  auto payload = ka::ArchiveBin(ka::Value("echo:"));
  return dtx::Encode(1, 0, 1, true, dtx::Methodinvocation, *payload, aux)->size();
}

// Reads through a buffer (one read takes whatever has arrived, as the raw peer's one read takes
// a request) and answers each whole message with the template.
void Peer(std::shared_ptr<Socket> s) {
  ql::Bytes reply = ReplyTemplate();
  // Room for the largest request and part of the next, and below the allocator's mmap threshold:
  // freeing a mapped buffer raises the process's heap-trim threshold, which would hide what the
  // code under test costs in trimming.
  std::vector<uint8_t> buf(96 << 10);
  size_t have = 0;
  for (;;) {
    auto n = s->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
    if (!n || *n == 0) return;
    have += *n;
    size_t at = 0;
    while (have - at >= 32) {
      const size_t whole = 32 + ql::io::GetLE32(buf.data() + at + 12);
      if (whole > buf.size()) return;
      if (have - at < whole) break;
      std::memcpy(reply.data() + 16, buf.data() + at + 16, 4);  // Identifier
      std::memcpy(reply.data() + 24, buf.data() + at + 24, 4);  // ChannelCode
      if (!s->WriteAll(reply)) return;
      at += whole;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

struct Shared {
  Loopback lb;
  std::thread peer;
  std::unique_ptr<dtx::Connection> conn;
  std::shared_ptr<dtx::Channel> channel;
};
Shared* g = nullptr;

void BM_DtxCall(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g = new Shared;
    g->lb = Connect();
    g->peer = std::thread(Peer, g->lb.server);
    g->conn = dtx::newDtxConnection(NewDeviceConnectionWithRWC(g->lb.client));
    g->channel = g->conn->RequestChannelIdentifier(kBg, "bench", nullptr);
  }
  const std::vector<ka::Value> args = {ka::Value(ql::Bytes(size_t(state.range(0)), 0x5a))};
  for (auto _ : state) {
    auto r = g->channel->MethodCall(kBg, "echo:", args);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    (void)g->conn->Close();
    g->conn.reset();
    (void)g->lb.server->Close();
    g->peer.join();
    delete g;
    g = nullptr;
  }
}

// One socket pair with range(1) requests in flight: request bytes out, reply bytes back; each
// reply lets the next request go.
void BM_RawPingPong(benchmark::State& state) {
  auto lb = Connect();
  const size_t out = RequestSize(size_t(state.range(0))), back = ReplyTemplate().size();
  const int window = int(state.range(1));
  std::thread peer([s = lb.server, out, back] {
    std::vector<uint8_t> in(out), reply(back, 0x33);
    while (ql::io::ReadFull(*s, in) && s->WriteAll(reply)) {
    }
  });
  std::vector<uint8_t> req(out, 0x5a), in(back);
  bool ok = true;
  for (int i = 0; i < window - 1 && ok; ++i) ok = bool(lb.client->WriteAll(req));
  for (auto _ : state) {
    if (!ok || !lb.client->WriteAll(req) || !ql::io::ReadFull(*lb.client, in)) {
      state.SkipWithError("raw");
      ok = false;
      break;
    }
  }
  for (int i = 0; i < window - 1 && ok; ++i) ok = bool(ql::io::ReadFull(*lb.client, in));
  state.SetItemsProcessed(state.iterations());
  (void)lb.client->Close();
  (void)lb.server->Close();
  peer.join();
}

// Named per thread count: the summary keeps one figure per name and argument.

BENCHMARK(BM_DtxCall)->Name("BM_DtxCall_1")->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->UseRealTime()
    ->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_DtxCall)->Name("BM_DtxCall_8")->Arg(64)->Arg(4096)->Arg(65536)->Threads(8)->UseRealTime()
    ->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_RawPingPong)->Name("BM_RawPingPong_1")->ArgsProduct({{64, 4096, 65536}, {1}})->UseRealTime()
    ->ComputeStatistics("min", ql::bench::Fastest);
BENCHMARK(BM_RawPingPong)->Name("BM_RawPingPong_8")->ArgsProduct({{64, 4096, 65536}, {8}})->UseRealTime()
    ->ComputeStatistics("min", ql::bench::Fastest);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  for (int threads : {1, 8}) {
    for (int size : {64, 4096, 65536}) {
      const std::string dtxRun = fmt::format("BM_DtxCall_{}/{}", threads, size);
      const std::string rawRun = fmt::format("BM_RawPingPong_{}/{}/{}", threads, size, threads);
      auto ours = summary.Counter(dtxRun, "items_per_second");
      auto raw = summary.Counter(rawRun, "items_per_second");
      if (!ours || !raw) continue;
      // With repetitions the figures are medians; the fastest repetitions of each side as well
      // (a call's time is the inverse of its rate, also with 8 threads on the wall clock).
      const std::string fastest = summary.FastestRatio(dtxRun, rawRun);
      fmt::print("DTX calls with replies, {}-byte argument ({} bytes on the wire), {} calling thread(s) on one "
                 "connection: {:.0f}/s; raw socket ping-pong of the same sizes on one socket with {} in flight: "
                 "{:.0f}/s (the ceiling); ours at {:.1f}% of it{}\n",
                 size, RequestSize(size_t(size)), threads, *ours, threads, *raw, 100.0 * *ours / *raw, fastest);
    }
  }
  benchmark::Shutdown();
  return 0;
}
