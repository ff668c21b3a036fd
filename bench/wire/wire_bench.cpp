// Messages per second through the DTX and XPC codecs, each beside a fair ceiling: the same bytes
// copied into as many fresh heap blocks as one encode and decode of ours allocates (counted once,
// before timing). A decoder that builds its result on the heap cannot beat that; a plain memcpy of
// the message, with no allocation at all, is no ceiling for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/summary.h"
#include "ios/dtx_codec/dtx.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "ios/xpc/xpc.h"

namespace {
// Counting of operator new, on only while the allocations of one round trip are counted.
bool counting = false;
uint64_t allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace ka = ios::nskeyedarchiver;

template <typename F>
size_t CountAllocations(F&& f) {
  f();  // once to warm any lazily built tables
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return size_t(allocations);
}

// The ceiling: `src` copied into `blocks` fresh heap blocks, all freed again.
void AllocCopy(benchmark::State& state, const std::vector<uint8_t>& src, size_t blocks) {
  blocks = std::max<size_t>(blocks, 1);
  std::vector<uint8_t*> held(blocks);
  const size_t n = src.size();
  for (auto _ : state) {
    for (size_t k = 0; k < blocks; ++k) {
      const size_t from = k * n / blocks, to = (k + 1) * n / blocks;
      held[k] = new uint8_t[std::max<size_t>(to - from, 1)];
      if (to > from) std::memcpy(held[k], src.data() + from, to - from);
    }
    benchmark::ClobberMemory();
    for (uint8_t* p : held) delete[] p;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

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

size_t DtxAllocations() {
  static const size_t n = CountAllocations([] {
    const DtxCall& c = Call();
    auto bytes = ios::dtx::Encode(3, 0, 0, true, ios::dtx::Methodinvocation, c.payload, c.aux);
    auto msg = ios::dtx::DecodeNonBlocking(*bytes);
    benchmark::DoNotOptimize(msg);
  });
  return n;
}

void BM_DtxAllocCopy(benchmark::State& state) { AllocCopy(state, Call().wire, DtxAllocations()); }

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

size_t XpcAllocations() {
  static const size_t n = CountAllocations([] {
    const ios::xpc::Message m = XpcMessage();
    ios::xpc::BytesWriter w;
    w.bytes.reserve(XpcWire().size());
    (void)ios::xpc::EncodeMessage(w, m);
    ios::xpc::BytesReader r(w.bytes);
    auto back = ios::xpc::DecodeMessage(r);
    benchmark::DoNotOptimize(back);
  });
  return n;
}

void BM_XpcAllocCopy(benchmark::State& state) { AllocCopy(state, XpcWire(), XpcAllocations()); }

BENCHMARK(BM_DtxEncodeDecode);
BENCHMARK(BM_DtxAllocCopy);
BENCHMARK(BM_XpcEncodeDecode);
BENCHMARK(BM_XpcAllocCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  auto line = [&](const char* what, const char* ours, const char* anchor, size_t bytes, size_t blocks) {
    auto a = summary.Counter(ours, "items_per_second"), b = summary.Counter(anchor, "items_per_second");
    if (!a || !b) return;
    fmt::print("{}: {} bytes/message, ours {:.0f} messages/s; the same bytes copied into {} fresh heap blocks "
               "{:.0f} messages/s (the ceiling for a decoder that allocates); ours at {:.1f}% of it\n",
               what, bytes, *a, blocks, *b, 100.0 * *a / *b);
  };
  line("DTX method call encode+decode", "BM_DtxEncodeDecode", "BM_DtxAllocCopy", Call().wire.size(), DtxAllocations());
  line("XPC 20-key dictionary encode+decode", "BM_XpcEncodeDecode", "BM_XpcAllocCopy", XpcWire().size(),
       XpcAllocations());
  benchmark::Shutdown();
  return 0;
}
