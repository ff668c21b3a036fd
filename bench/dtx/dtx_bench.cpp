// DTX method calls with replies over one connection on loopback, with 1 and 8 calling threads,
// against a minimal peer that answers every call with a prebuilt reply; beside a raw socket
// ping-pong of the same request and reply sizes (the ceiling: 1 pair, and 8 pairs for 8 threads).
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

// Reads whole messages (header, then the announced length) and answers each with the template.
void Peer(std::shared_ptr<Socket> s) {
  ql::Bytes reply = ReplyTemplate();
  uint8_t header[32];
  std::vector<uint8_t> body;
  while (ql::io::ReadFull(*s, header)) {
    const uint32_t length = ql::io::GetLE32(header + 12);
    body.resize(length);
    if (!ql::io::ReadFull(*s, body)) return;
    std::memcpy(reply.data() + 16, header + 16, 4);  // Identifier
    std::memcpy(reply.data() + 24, header + 24, 4);  // ChannelCode
    if (!s->WriteAll(reply)) return;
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

// Each thread its own socket pair: request bytes out, reply bytes back.
void BM_RawPingPong(benchmark::State& state) {
  auto lb = Connect();
  const size_t out = RequestSize(size_t(state.range(0))), back = ReplyTemplate().size();
  std::thread peer([s = lb.server, out, back] {
    std::vector<uint8_t> in(out), reply(back, 0x33);
    while (ql::io::ReadFull(*s, in) && s->WriteAll(reply)) {
    }
  });
  std::vector<uint8_t> req(out, 0x5a), in(back);
  for (auto _ : state) {
    if (!lb.client->WriteAll(req) || !ql::io::ReadFull(*lb.client, in)) state.SkipWithError("raw");
  }
  state.SetItemsProcessed(state.iterations());
  (void)lb.client->Close();
  (void)lb.server->Close();
  peer.join();
}

// Named per thread count: the summary keeps one figure per name and argument.
BENCHMARK(BM_DtxCall)->Name("BM_DtxCall_1")->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->UseRealTime();
BENCHMARK(BM_DtxCall)->Name("BM_DtxCall_8")->Arg(64)->Arg(4096)->Arg(65536)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawPingPong)->Name("BM_RawPingPong_1")->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->UseRealTime();
BENCHMARK(BM_RawPingPong)->Name("BM_RawPingPong_8")->Arg(64)->Arg(4096)->Arg(65536)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  for (int threads : {1, 8}) {
    for (int size : {64, 4096, 65536}) {
      auto ours = summary.Counter(fmt::format("BM_DtxCall_{}/{}", threads, size), "items_per_second");
      auto raw = summary.Counter(fmt::format("BM_RawPingPong_{}/{}", threads, size), "items_per_second");
      if (!ours || !raw) continue;
      fmt::print("DTX calls with replies, {}-byte argument ({} bytes on the wire), {} calling thread(s) on one "
                 "connection: {:.0f}/s; raw socket ping-pong of the same sizes ({} pair(s)) {:.0f}/s (the ceiling); "
                 "ours at {:.1f}% of it\n",
                 size, RequestSize(size_t(size)), threads, *ours, threads, *raw, 100.0 * *ours / *raw);
    }
  }
  benchmark::Shutdown();
  return 0;
}
