// Decoding one dictionary of n keys and one of 2n keys, in the property-list XML and binary forms
// and as an XPC body; the last key repeats the first, so the repeated-key path is taken too. A
// decoder linear in the key count takes about twice as long for 2n keys (the anchor: 2.0); one
// that searches the keys one by one takes about four times as long.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/summary.h"
#include "ios/xpc/xpc.h"
#include "platform/plist/plist.h"

namespace {

constexpr int kSmall = 40000;
const std::string kFirst = "k000000";

std::string KeyName(int i) { return fmt::format("k{:06}", i); }

// The last key's text replaced by the first one's, in place (same width).
template <typename Bytes>
void RepeatFirstKey(Bytes& b, int n) {
  const std::string last = KeyName(n);
  auto at = std::search(b.rbegin(), b.rend(), last.rbegin(), last.rend());
  std::copy(kFirst.rbegin(), kFirst.rend(), at);
}

struct Inputs {
  std::string xml;
  ql::plist::Bytes binary;
  std::vector<uint8_t> xpc;
};

// n distinct keys, then the first key again.
const Inputs& For(int n) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Inputs in;
  ql::plist::Dict pd;
  ios::xpc::Dict xd;
  for (int i = 0; i <= n; ++i) {
    pd.Set(KeyName(i), ql::plist::Value(uint64_t(i)));
    xd.Set(KeyName(i), int64_t{i});
  }
  in.xml = ql::plist::EncodeXML(ql::plist::Value(pd));
  in.binary = ql::plist::EncodeBinary(ql::plist::Value(pd));
  ios::xpc::BytesWriter w;
  (void)ios::xpc::EncodeMessage(w, ios::xpc::Message{.Flags = 0, .Body = std::move(xd), .Id = 0});
  in.xpc = std::move(w.bytes);
  RepeatFirstKey(in.xml, n);
  RepeatFirstKey(in.binary, n);
  RepeatFirstKey(in.xpc, n);
  return cache.emplace(n, std::move(in)).first->second;
}

// What a decode gave: the key count and whether the repeated key holds the last value.
using Decoded = ql::Result<std::pair<size_t, bool>>;

// One decode of `input` per iteration; every run checks what it decoded.
template <typename Input, typename Decode>
void RunDecode(benchmark::State& s, const Input& input, Decode decode) {
  for (auto _ : s) {
    Decoded d = decode(input);
    if (!d) return s.SkipWithError(d.error().Message().c_str());
    if (d->first != size_t(s.range(0)) || !d->second) return s.SkipWithError("decoded the wrong dictionary");
  }
  s.SetBytesProcessed(int64_t(s.iterations() * input.size()));
}

void BM_DecodeXML(benchmark::State& s) {
  const int n = int(s.range(0));
  RunDecode(s, For(n).xml, [n](const std::string& in) -> Decoded {
    auto v = TRY(ql::plist::DecodeXML(in));
    const ql::plist::Value* first = v.AsDict()->Find(kFirst);
    return std::pair{v.AsDict()->size(), first && *first == ql::plist::Value(uint64_t(n))};
  });
}
void BM_DecodeBinary(benchmark::State& s) {
  const int n = int(s.range(0));
  RunDecode(s, For(n).binary, [n](const ql::plist::Bytes& in) -> Decoded {
    auto v = TRY(ql::plist::DecodeBinary(in));
    const ql::plist::Value* first = v.AsDict()->Find(kFirst);
    return std::pair{v.AsDict()->size(), first && *first == ql::plist::Value(uint64_t(n))};
  });
}
void BM_DecodeXPC(benchmark::State& s) {
  const int n = int(s.range(0));
  RunDecode(s, For(n).xpc, [n](const std::vector<uint8_t>& in) -> Decoded {
    ios::xpc::BytesReader r(in);
    auto m = TRY(ios::xpc::DecodeMessage(r));
    if (!m.Body) return ql::Fail(ql::Errorf("a message without a body"));
    const ios::xpc::Value* first = m.Body->Find(kFirst);
    return std::pair{m.Body->size(), first && *first == ios::xpc::Value(int64_t{n})};
  });
}

// The fastest of several repetitions: other work on the machine only ever adds time.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kSmall)->Arg(2 * kSmall)->Unit(benchmark::kMillisecond)->Repetitions(5)
      ->ComputeStatistics("min", ql::bench::Fastest);
}
BENCHMARK(BM_DecodeXML)->Apply(Sizes);
BENCHMARK(BM_DecodeBinary)->Apply(Sizes);
BENCHMARK(BM_DecodeXPC)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  fmt::print("\n{:<22} {:>12} {:>12} {:>14}\n", "decode, CPU ms (best)", fmt::format("{} keys", kSmall),
             fmt::format("{} keys", 2 * kSmall), "2n / n");
  for (const char* form : {"XML", "Binary", "XPC"}) {
    auto one = summary.CpuSeconds(fmt::format("BM_Decode{}/{}:min", form, kSmall));
    auto two = summary.CpuSeconds(fmt::format("BM_Decode{}/{}:min", form, 2 * kSmall));
    if (!one || !two) continue;
    fmt::print("{:<22} {:>12.3f} {:>12.3f} {:>13.2f}x\n", form == std::string("XPC") ? "XPC body" : fmt::format("plist {}", form),
               *one * 1e3, *two * 1e3, *two / *one);
  }
  fmt::print("anchor: 2.00x for a decoder linear in the key count, about 4x for one that searches key by key\n");
  benchmark::Shutdown();
  return 0;
}
