// Binary decode, binary encode and compact-XML encode of a ~1 MB installation-proxy style reply,
// ours beside Python's plistlib on the same bytes. How decoding grows with the key count is
// bench/dictkeys.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/summary.h"
#include "platform/plist/plist.h"

// Builds one message and its binary form, which the three timed loops share. main runs those loops
// under a reporter that keeps their times, then hands the same binary bytes to a Python script
// through a temporary file and waits for its output. The two sets of times meet by name in the
// closing table, where a time that either side lacks becomes a dash.
extern char** environ;

namespace {

using namespace ql::plist;

// A browse reply of an installation proxy: a list of app dictionaries with the usual mix of kinds.
Value Message() {
  Array apps;
  // Each pass appends one app, so i runs from 0 to 639. The contents depend on i alone, which
  // makes the message the same in every run.
  for (int i = 0; apps.size() < 640; ++i) {
    std::string id = fmt::format("com.example.team{}.app{}", i % 17, i);
    // Sizes cycle from 160 to 223 bytes: app 70 gets 160 + 6 = 166. The fill keeps the low eight
    // bits, so for i = 1 and j = 10 the sum 311 is stored as 55.
    Bytes icon(160 + i % 64);
    for (size_t j = 0; j < icon.size(); ++j) icon[j] = uint8_t(j * 31 + i);
    apps.push_back(Value(Dict{
        {"CFBundleIdentifier", Value(id)},
        {"CFBundleName", Value(fmt::format("App number {}", i))},
        {"CFBundleDisplayName", Value(i % 5 == 0 ? fmt::format("Caf\xC3\xA9 {} \xE2\x98\x95", i) : fmt::format("Display {}", i))},
        {"CFBundleVersion", Value(fmt::format("{}.{}.{}", i % 9, i % 13, i))},
        {"CFBundleShortVersionString", Value(fmt::format("{}.{}", i % 9, i % 13))},
        {"CFBundleExecutable", Value(fmt::format("App{}", i))},
        {"ApplicationType", Value(i % 3 ? "User" : "System")},
        {"Path", Value(fmt::format("/private/var/containers/Bundle/Application/{:08X}-AAAA-BBBB-CCCC-{:012X}/App{}.app", i * 7919, i * 104729, i))},
        {"Container", Value(fmt::format("/private/var/mobile/Containers/Data/Application/{:08X}-1111-2222-3333-{:012X}", i * 31, i * 131))},
        {"SignerIdentity", Value("Apple Development: Jane Appleseed (ABCDE12345)")},
        {"MinimumOSVersion", Value("15.0")},
        {"IsAppClip", Value(false)},
        {"IsDemotedApp", Value(i % 11 == 0)},
        {"UIDeviceFamily", Value(Array{Value(1u), Value(2u)})},
        {"UIRequiredDeviceCapabilities", Value(Array{Value("arm64"), Value("metal")})},
        {"StaticDiskUsage", Value(uint64_t(12345678) + uint64_t(i) * 4096)},
        {"DynamicDiskUsage", Value(uint64_t(i) * 65536)},
        {"SequenceNumber", Value(-int64_t(i))},
        {"InstallTime", Value(Date{1.7e9 + i})},
        {"Rating", Value(i * 0.25)},
        {"Entitlements", Value(Dict{
                             {"application-identifier", Value(fmt::format("ABCDE12345.{}", id))},
                             {"com.apple.developer.team-identifier", Value("ABCDE12345")},
                             {"get-task-allow", Value(true)},
                             {"keychain-access-groups", Value(Array{Value(fmt::format("ABCDE12345.{}", id)), Value("ABCDE12345.shared")})},
                         })},
        {"EnvironmentVariables", Value(Dict{{"HOME", Value("/private/var/mobile")}, {"TMPDIR", Value("/tmp")}})},
        {"IconData", Value(std::move(icon))},
    }));
  }
  // Braced initializers are evaluated left to right, so CurrentAmount reads the size, 640, before
  // CurrentList moves the array away. Keep that order.
  return Value(Dict{{"Status", Value("BrowsingApplications")},
                    {"CurrentAmount", Value(uint64_t(apps.size()))},
                    {"CurrentIndex", Value(0u)},
                    {"CurrentList", Value(std::move(apps))}});
}

// Built on the first call and shared by reference afterwards. main asks for the binary form before
// the benchmarks run, so neither construction falls inside a timed loop.
const Value& TheValue() {
  static const Value v = Message();
  return v;
}
const Bytes& TheBinary() {
  static const Bytes b = EncodeBinary(TheValue());
  return b;
}

void BM_Ours_DecodeBinary(benchmark::State& s) {
  const Bytes& b = TheBinary();
  for (auto _ : s) {
    // The decoded tree lives for one pass, so freeing it is part of the measured time.
    auto v = DecodeBinary(b);
    if (!v) s.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  s.SetBytesProcessed(int64_t(s.iterations() * b.size()));
}
void BM_Ours_EncodeBinary(benchmark::State& s) {
  for (auto _ : s) {
    Bytes b = EncodeBinary(TheValue());
    benchmark::DoNotOptimize(b);
  }
  s.SetBytesProcessed(int64_t(s.iterations() * TheBinary().size()));
}
void BM_Ours_EncodeXML(benchmark::State& s) {
  for (auto _ : s) {
    std::string x = EncodeXML(TheValue());
    benchmark::DoNotOptimize(x);
  }
  // The rate counts the size of the binary form, not of the XML text, so the three benchmarks'
  // bytes per second refer to the same message size.
  s.SetBytesProcessed(int64_t(s.iterations() * TheBinary().size()));
}
// The function name is also the key main looks up, as BM_Ours_ plus the operation; renaming one
// side alone leaves a dash in the table.
BENCHMARK(BM_Ours_DecodeBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_EncodeBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_EncodeXML)->Unit(benchmark::kMillisecond);

// Runs plistlib on the same bytes; returns name -> milliseconds.
std::map<std::string, double> Plistlib(const std::string& binPath) {
  std::map<std::string, double> res;
  std::string script = std::string(QL_SOURCE_DIR) + "/bench/plist/plistlib_bench.py";
  std::string outPath = binPath + ".out";
  std::vector<std::string> argv = {"/usr/bin/python3", script, binPath};
  std::vector<char*> cargv;
  // These pointers refer to the strings in argv, which must stay alive and unchanged until the
  // spawn. The null added next ends the list.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes to a file, read only after the child has ended, so no pipe
  // has to be drained meanwhile.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream f(outPath);
  // Reads pairs of a name and a number split by white space, stopping at the first that does not
  // parse. If the spawn fails or nothing is printed, the map stays empty.
  std::string name;
  double v;
  while (f >> name >> v) res[name] = v;
  std::filesystem::remove(outPath);
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Bytes& b = TheBinary();
  std::string xml = EncodeXML(TheValue());
  fmt::print("message: {} bytes binary, {} bytes compact XML\n", b.size(), xml.size());
  ql::bench::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  auto path = std::filesystem::temp_directory_path() / fmt::format("ql-plist-bench-{}.bin", getpid());
  {
    // The enclosing block closes the stream, which flushes the bytes to disk before Python opens
    // the file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  auto py = Plistlib(path.string());
  std::filesystem::remove(path);

  fmt::print("\n{:<15} {:>10} {:>12} {:>12}\n", "ms per message", "ours", "plistlib", "x plistlib");
  const std::pair<const char*, const char*> ops[] = {
      {"DecodeBinary", "decode_binary"}, {"EncodeBinary", "encode_binary"}, {"EncodeXML", "encode_xml"}};
  auto cell = [](std::optional<double> ms) { return ms ? fmt::format("{:.3f}", *ms) : std::string("-"); };
  for (const auto& [op, pyName] : ops) {
    std::optional<double> ours, anchor;
    if (auto sec = summary.Seconds(std::string("BM_Ours_") + op)) ours = *sec * 1e3;
    // The count check comes first because indexing a map would insert a zero for a missing name.
    if (py.count(pyName)) anchor = py[pyName];
    // Plistlib's time over ours: 60 ms against 4 ms gives 15.0x, so higher means ours is faster.
    std::string ratio = ours && anchor && *ours > 0 ? fmt::format("{:.1f}x", *anchor / *ours) : "-";
    fmt::print("{:<15} {:>10} {:>12} {:>12}\n", op, cell(ours), cell(anchor), ratio);
  }
  benchmark::Shutdown();
  return 0;
}
