// Decoding one dictionary of n keys and one of 2n keys, in the property-list XML and binary forms
// and as an XPC body; the last key repeats the first, so the repeated-key path is taken too. A
// decoder linear in the key count takes about twice as long for 2n keys (the anchor: 2.0); one
// that searches the keys one by one takes about four times as long.
#include <algorithm>
#include <map>
#include <string>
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

// Every run checks what it decoded: n keys, the repeated one holding the last value.
void Check(benchmark::State& s, size_t keys, bool lastWins) {
  if (keys != size_t(s.range(0)) || !lastWins) s.SkipWithError("decoded the wrong dictionary");
}

void BM_DecodeXML(benchmark::State& s) {
  const int n = int(s.range(0));
  const Inputs& in = For(n);
  for (auto _ : s) {
    auto v = ql::plist::DecodeXML(in.xml);
    if (!v) return s.SkipWithError(v.error().Message().c_str());
    Check(s, v->AsDict()->size(), *v->AsDict()->Find(kFirst) == ql::plist::Value(uint64_t(n)));
  }
  s.SetBytesProcessed(int64_t(s.iterations() * in.xml.size()));
}
void BM_DecodeBinary(benchmark::State& s) {
  const int n = int(s.range(0));
  const Inputs& in = For(n);
  for (auto _ : s) {
    auto v = ql::plist::DecodeBinary(in.binary);
    if (!v) return s.SkipWithError(v.error().Message().c_str());
    Check(s, v->AsDict()->size(), *v->AsDict()->Find(kFirst) == ql::plist::Value(uint64_t(n)));
  }
  s.SetBytesProcessed(int64_t(s.iterations() * in.binary.size()));
}
void BM_DecodeXPC(benchmark::State& s) {
  const int n = int(s.range(0));
  const Inputs& in = For(n);
  for (auto _ : s) {
    ios::xpc::BytesReader r(in.xpc);
    auto m = ios::xpc::DecodeMessage(r);
    if (!m) return s.SkipWithError(m.error().Message().c_str());
    Check(s, m->Body->size(), *m->Body->Find(kFirst) == ios::xpc::Value(int64_t{n}));
  }
  s.SetBytesProcessed(int64_t(s.iterations() * in.xpc.size()));
}
// The fastest of several repetitions: other work on the machine only ever adds time.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(kSmall)->Arg(2 * kSmall)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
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
