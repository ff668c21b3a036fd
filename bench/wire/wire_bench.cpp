// Messages per second through the DTX and XPC codecs, each beside the rate at which memcpy moves
// the same bytes: copying a message once is the ceiling for anything that looks at every byte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/summary.h"
#include "ios/dtx_codec/dtx.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "ios/xpc/xpc.h"

namespace {

namespace ka = ios::nskeyedarchiver;

// A method call as the instruments channel set-up sends it: archived selector, an int32 channel
// code and an archived service identifier.
struct DtxCall {
  std::vector<uint8_t> payload;
  ios::dtx::PrimitiveDictionary aux;
  std::vector<uint8_t> wire;
  DtxCall() {
    payload = *ka::ArchiveBin(ka::Value("_requestChannelWithCode:identifier:"));
    aux.AddInt32(7);
    (void)aux.AddNsKeyedArchivedObject(ka::Value("com.apple.instruments.server.services.deviceinfo"));
    wire = *ios::dtx::Encode(3, 0, 0, true, ios::dtx::Methodinvocation, payload, aux);
  }
};
const DtxCall& Call() {
  static const DtxCall c;
  return c;
}

ios::xpc::Message XpcMessage() {
  using namespace ios::xpc;
  Dict d;
  for (int i = 0; i < 20; ++i) {
    std::string key = fmt::format("CoreDevice.key{}", i);
    switch (i % 5) {
      case 0: d.Set(key, fmt::format("value number {}", i)); break;
      case 1: d.Set(key, int64_t{i} * 1000); break;
      case 2: d.Set(key, uint64_t(i)); break;
      case 3: d.Set(key, i % 2 == 0); break;
      case 4: d.Set(key, Bytes(24, uint8_t(i))); break;
    }
  }
  return Message{.Flags = AlwaysSetFlag | DataFlag, .Body = std::move(d), .Id = 1};
}

std::vector<uint8_t> XpcWire() {
  ios::xpc::BytesWriter w;
  (void)ios::xpc::EncodeMessage(w, XpcMessage());
  return w.bytes;
}

void BM_DtxEncodeDecode(benchmark::State& state) {
  const DtxCall& c = Call();
  for (auto _ : state) {
    auto bytes = ios::dtx::Encode(3, 0, 0, true, ios::dtx::Methodinvocation, c.payload, c.aux);
    auto msg = ios::dtx::DecodeNonBlocking(*bytes);
    if (!msg || msg->message.Payload.size() != 1) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(c.wire.size()));
}

void BM_DtxMemcpy(benchmark::State& state) {
  const auto& src = Call().wire;
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

void BM_XpcEncodeDecode(benchmark::State& state) {
  const ios::xpc::Message m = XpcMessage();
  const size_t size = XpcWire().size();
  for (auto _ : state) {
    ios::xpc::BytesWriter w;
    w.bytes.reserve(size);
    (void)ios::xpc::EncodeMessage(w, m);
    ios::xpc::BytesReader r(w.bytes);
    auto back = ios::xpc::DecodeMessage(r);
    if (!back || back->Body->size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}

void BM_XpcMemcpy(benchmark::State& state) {
  const auto src = XpcWire();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

BENCHMARK(BM_DtxEncodeDecode);
BENCHMARK(BM_DtxMemcpy);
BENCHMARK(BM_XpcEncodeDecode);
BENCHMARK(BM_XpcMemcpy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  auto line = [&](const char* what, const char* ours, const char* anchor, size_t bytes) {
    auto a = summary.Counter(ours, "items_per_second"), b = summary.Counter(anchor, "items_per_second");
    if (!a || !b) return;
    fmt::print("{}: {} bytes/message, ours {:.0f} messages/s; memcpy of the same bytes {:.0f} messages/s "
               "({:.0f} MB/s, the ceiling); ours at {:.2f}% of it\n",
               what, bytes, *a, *b, *b * double(bytes) / 1e6, 100.0 * *a / *b);
  };
  line("DTX method call encode+decode", "BM_DtxEncodeDecode", "BM_DtxMemcpy", Call().wire.size());
  line("XPC 20-key dictionary encode+decode", "BM_XpcEncodeDecode", "BM_XpcMemcpy", XpcWire().size());
  benchmark::Shutdown();
  return 0;
}
