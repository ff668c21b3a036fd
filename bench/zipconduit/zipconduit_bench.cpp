// The zip installer's streaming speed and memory.
//
//   bench_zipconduit [--size-mb N] [--zip64-gib G] [--repeat R] [--quick]
//
// By hand it runs at full size (150 MB, 4.5 GiB). --quick (or any --benchmark_min_time flag, as
// the CI passes to every benchmark) runs a 4 MB package once and skips the 4.5 GiB archive.
//
// 1. A package of about N MB (many small files and a few large ones, deflated; made by
//    make_ipa.py) streamed through the installer to a loopback receiver that parses the entries
//    and discards them, in MB/s of package bytes, beside its anchors in the same run: the
//    package's decompression alone (libzip, in this process), a loopback copy of the same
//    unpacked bytes, and `unzip -p` of the same file to /dev/null.
// 2. Peak resident memory of a run over a sparse ZIP64 archive of G GiB (stored entries of zeros,
//    written here with holes and deleted after), above the resident memory at its start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ios/device_connection.h"
#include "ios/zipconduit/zipconduit.h"
#include "platform/base/io.h"
#include "platform/net/net.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint64_t LE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Plays the device: takes the init message and the stream (parsing each entry's header and
// skipping its data), then answers DataComplete. It reads in large blocks and parses them in
// place, as a device on its own processor would cost us nothing: a few small reads per entry
// would make this end, on the same cores, part of what is measured.
void Receive(std::unique_ptr<ql::net::Socket> s, uint64_t* bytes) {
  std::vector<uint8_t> buf(1 << 20);
  size_t have = 0, at = 0;
  // At least n bytes parsed-ready at buf[at]; n stays far below the buffer's size.
  auto need = [&](size_t n) {
    if (have - at >= n) return true;
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    at = 0;
    while (have < n) {
      auto got = s->Read(std::span(buf.data() + have, buf.size() - have));
      if (!got || *got == 0) return false;
      have += *got;
      *bytes += *got;
    }
    return true;
  };
  auto skip = [&](uint64_t n) {
    const uint64_t inBuf = std::min<uint64_t>(n, have - at);
    at += size_t(inBuf);
    n -= inBuf;
    if (n == 0) return true;
    while (n) {
      auto got = s->Read(buf);
      if (!got || *got == 0) return false;
      *bytes += *got;
      if (*got > n) {
        have = *got;
        at = size_t(n);
        return true;
      }
      n -= *got;
    }
    have = at = 0;
    return true;
  };
  if (!need(4)) return;
  const uint64_t initLen = uint64_t(buf[at]) << 24 | buf[at + 1] << 16 | buf[at + 2] << 8 | buf[at + 3];
  at += 4;
  if (!skip(initLen)) return;
  for (;;) {
    if (!need(4)) return;
    if (std::memcmp(buf.data() + at, "PK\x01\x02", 4) == 0) break;
    if (!need(30)) return;
    const uint8_t* head = buf.data() + at;
    const uint64_t rest = LE(head + 26, 2) + LE(head + 28, 2) + LE(head + 18, 4);
    at += 30;
    if (!skip(rest)) return;
  }
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Status</key>"
      "<string>DataComplete</string></dict></plist>";
  std::vector<uint8_t> frame;
  for (int i = 3; i >= 0; --i) frame.push_back(uint8_t(body.size() >> (8 * i)));
  frame.insert(frame.end(), body.begin(), body.end());
  (void)s->WriteAll(frame);
  while (s->Read(buf)) {
  }
}

// Streams one package through the installer to a fresh loopback receiver; the seconds it took.
double StreamOnce(const std::string& path) {
  auto listener = ql::net::Listen("tcp", "127.0.0.1:0");
  if (!listener) {
    fmt::print(stderr, "listen: {}\n", listener.error().Message());
    std::exit(1);
  }
  uint64_t received = 0;
  std::thread device([&] {
    auto s = (*listener)->Accept();
    if (s) Receive(std::move(*s), &received);
  });
  auto sock = ql::net::Dial("tcp", (*listener)->Address());
  if (!sock) std::exit(1);
  std::shared_ptr<ql::net::Stream> stream(std::move(*sock));
  ios::zipconduit::Connection conn(ios::NewDeviceConnectionWithRWC(stream));
  const auto start = Clock::now();
  auto st = conn.SendFile(ql::Context(), path);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)conn.Close();
  device.join();
  if (!st) {
    fmt::print(stderr, "SendFile: {}\n", st.error().Message());
    std::exit(1);
  }
  return secs;
}

// Decompression alone, in this process: every entry of the package read through libzip and
// dropped. The bytes it gave (the package's uncompressed total).
double InflateOnce(const std::string& path, uint64_t* bytes) {
  const auto start = Clock::now();
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) std::exit(1);
  std::vector<uint8_t> buf(ios::zipconduit::kCopyBufferSize);
  *bytes = 0;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    if (f == nullptr) continue;  // a folder entry
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) *bytes += uint64_t(n);
    zip_fclose(f);
  }
  zip_discard(z);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same number of bytes copied through a loopback socket to a reader that drops them, in
// pieces of the copy buffer's size: what the sending half costs on its own.
double LoopbackOnce(uint64_t bytes) {
  auto listener = ql::net::Listen("tcp", "127.0.0.1:0");
  if (!listener) std::exit(1);
  std::thread sink([&] {
    auto s = (*listener)->Accept();
    if (!s) return;
    std::vector<uint8_t> buf(1 << 20);
    while ((*s)->Read(buf)) {
    }
  });
  auto sock = ql::net::Dial("tcp", (*listener)->Address());
  if (!sock) std::exit(1);
  std::vector<uint8_t> buf(ios::zipconduit::kCopyBufferSize, 0x5A);
  const auto start = Clock::now();
  for (uint64_t left = bytes; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
    if (!(*sock)->WriteAll(std::span<const uint8_t>(buf.data(), n))) std::exit(1);
    left -= n;
  }
  (void)(*sock)->Shutdown(ql::net::ShutdownHow::kWrite);
  sink.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*sock)->Close();
  return secs;
}

double UnzipOnce(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "/usr/bin/unzip", p = "-p";
  char* argv[] = {prog.data(), p.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  const auto start = Clock::now();
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "unzip failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CRC-32 of n zero bytes, by doubling with crc32_combine.
uint32_t ZerosCrc(uint64_t n) {
  static const std::vector<uint8_t> zeros(1 << 20);
  uint32_t piece = uint32_t(crc32(0, zeros.data(), uInt(zeros.size())));
  uint32_t crc = 0;
  uint64_t pieceLen = zeros.size();
  uint64_t whole = n / pieceLen;
  uint64_t done = 0;
  // crc of `whole` pieces by binary decomposition.
  uint32_t run = piece;
  uint64_t runLen = pieceLen;
  bool first = true;
  for (uint64_t k = whole; k; k >>= 1) {
    if (k & 1) {
      crc = first ? run : uint32_t(crc32_combine(crc, run, z_off_t(runLen)));
      first = false;
      done += runLen;
    }
    run = uint32_t(crc32_combine(run, run, z_off_t(runLen)));
    runLen *= 2;
  }
  uint64_t rest = n - done;
  if (rest) {
    uint32_t tail = uint32_t(crc32(0, zeros.data(), uInt(rest)));
    crc = first ? tail : uint32_t(crc32_combine(crc, tail, z_off_t(rest)));
  }
  return crc;
}

// A ZIP64 archive of `entries` stored entries of `each` zero bytes; the data are holes.
void MakeSparseZip64(const std::string& path, int entries, uint64_t each) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::exit(1);
  const uint32_t crc = ZerosCrc(each);
  std::vector<uint8_t> central;
  uint64_t offset = 0;
  auto writeAt = [&](const std::vector<uint8_t>& b, uint64_t at) {
    if (pwrite(fd, b.data(), b.size(), off_t(at)) != ssize_t(b.size())) std::exit(1);
  };
  for (int i = 0; i < entries; ++i) {
    const std::string name = fmt::format("Payload/Big.app/blob{}", i);
    std::vector<uint8_t> local;
    PutLE(local, 0x04034B50, 4);
    PutLE(local, 45, 2);
    PutLE(local, 0, 2);
    PutLE(local, 0, 2);  // stored
    PutLE(local, 0, 2);
    PutLE(local, 0x5821, 2);
    PutLE(local, crc, 4);
    PutLE(local, 0xFFFFFFFF, 4);
    PutLE(local, 0xFFFFFFFF, 4);
    PutLE(local, name.size(), 2);
    PutLE(local, 20, 2);
    local.insert(local.end(), name.begin(), name.end());
    PutLE(local, 0x0001, 2);
    PutLE(local, 16, 2);
    PutLE(local, each, 8);
    PutLE(local, each, 8);
    writeAt(local, offset);
    std::vector<uint8_t>& c = central;
    PutLE(c, 0x02014B50, 4);
    PutLE(c, 0x031E, 2);  // made by Unix
    PutLE(c, 45, 2);
    PutLE(c, 0, 2);
    PutLE(c, 0, 2);
    PutLE(c, 0, 2);
    PutLE(c, 0x5821, 2);
    PutLE(c, crc, 4);
    PutLE(c, 0xFFFFFFFF, 4);
    PutLE(c, 0xFFFFFFFF, 4);
    PutLE(c, name.size(), 2);
    PutLE(c, 28, 2);
    PutLE(c, 0, 2);
    PutLE(c, 0, 2);
    PutLE(c, 0, 2);
    PutLE(c, uint64_t(0100644) << 16, 4);
    PutLE(c, 0xFFFFFFFF, 4);
    c.insert(c.end(), name.begin(), name.end());
    PutLE(c, 0x0001, 2);
    PutLE(c, 24, 2);
    PutLE(c, each, 8);
    PutLE(c, each, 8);
    PutLE(c, offset, 8);
    offset += local.size() + each;  // the data stay a hole
  }
  const uint64_t cdOffset = offset;
  std::vector<uint8_t> tail = central;
  const uint64_t eocd64 = cdOffset + central.size();
  PutLE(tail, 0x06064B50, 4);
  PutLE(tail, 44, 8);
  PutLE(tail, 45, 2);
  PutLE(tail, 45, 2);
  PutLE(tail, 0, 4);
  PutLE(tail, 0, 4);
  PutLE(tail, entries, 8);
  PutLE(tail, entries, 8);
  PutLE(tail, central.size(), 8);
  PutLE(tail, cdOffset, 8);
  PutLE(tail, 0x07064B50, 4);
  PutLE(tail, 0, 4);
  PutLE(tail, eocd64, 8);
  PutLE(tail, 1, 4);
  PutLE(tail, 0x06054B50, 4);
  PutLE(tail, 0, 2);
  PutLE(tail, 0, 2);
  PutLE(tail, 0xFFFF, 2);
  PutLE(tail, 0xFFFF, 2);
  PutLE(tail, 0xFFFFFFFF, 4);
  PutLE(tail, 0xFFFFFFFF, 4);
  PutLE(tail, 0, 2);
  writeAt(tail, cdOffset);
  ::close(fd);
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int sizeMb = 150, repeat = 3;
  double zip64Gib = 4.5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--quick" || a.rfind("--benchmark_min_time", 0) == 0) {
      sizeMb = 4;
      zip64Gib = 0;
      repeat = 1;
    } else if (a == "--size-mb" && hasValue) {
      sizeMb = std::atoi(argv[++i]);
    } else if (a == "--zip64-gib" && hasValue) {
      zip64Gib = std::atof(argv[++i]);
    } else if (a == "--repeat" && hasValue) {
      repeat = std::max(1, std::atoi(argv[++i]));
    }
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("zipconduit-bench-{}", getpid());
  fs::create_directories(dir);

  // Memory first, in a child of its own, so nothing earlier counts in its peak.
  if (zip64Gib > 0) {
    const std::string big = (dir / "sparse64.ipa").string();
    const int entries = 3;
    const uint64_t each = uint64_t(zip64Gib * double(1ull << 30) / entries);
    MakeSparseZip64(big, entries, each);
    const uint64_t fileSize = fs::file_size(big);
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      const long startRss = StatusKiB("VmRSS:");
      const double secs = StreamOnce(big);
      const long peak = StatusKiB("VmHWM:");
      const std::string line = fmt::format("{} {} {}", startRss, peak, secs);
      (void)!write(pipefd[1], line.data(), line.size());
      _exit(0);
    }
    close(pipefd[1]);
    char buf[128] = {};
    (void)!read(pipefd[0], buf, sizeof buf - 1);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove(big);
    long startRss = 0, peak = 0;
    double secs = 0;
    if (std::sscanf(buf, "%ld %ld %lf", &startRss, &peak, &secs) != 3) {
      fmt::print(stderr, "zip64 run failed\n");
      return 1;
    }
    fmt::print("sparse ZIP64 archive: {:.2f} GiB, {} stored entries, streamed in {:.1f} s\n",
               double(fileSize) / double(1ull << 30), entries, secs);
    fmt::print("peak resident memory: {:.1f} MiB above the {:.1f} MiB at start (target < 64 MiB)\n",
               double(peak - startRss) / 1024.0, double(startRss) / 1024.0);
  }

  const std::string ipa = (dir / "bench.ipa").string();
  const std::string gen = std::string(QL_SOURCE_DIR) + "/bench/zipconduit/make_ipa.py";
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string py = "/usr/bin/python3", size = std::to_string(sizeMb);
    char* args[] = {py.data(), const_cast<char*>(gen.c_str()), const_cast<char*>(ipa.c_str()), size.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, py.c_str(), &fa, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  const double mb = double(fs::file_size(ipa)) / 1e6;
  std::vector<double> ours, unzip, inflate, loopback;
  uint64_t inflated = 0;
  (void)UnzipOnce(ipa);  // warm the page cache
  for (int r = 0; r < repeat; ++r) {
    unzip.push_back(UnzipOnce(ipa));
    inflate.push_back(InflateOnce(ipa, &inflated));
    loopback.push_back(LoopbackOnce(inflated));
    ours.push_back(StreamOnce(ipa));
  }
  // Rates in MB/s of package bytes; min is the slowest run, median the middle one.
  auto rate = [&](const std::vector<double>& secs, bool slowest) {
    return mb / (slowest ? *std::max_element(secs.begin(), secs.end()) : Median(secs));
  };
  fmt::print("package: {:.1f} MB ({:.1f} MB unpacked), {} runs, MB/s of package bytes as min / median\n", mb,
             double(inflated) / 1e6, repeat);
  fmt::print("zip installer to loopback:        {:7.1f} / {:7.1f}\n", rate(ours, true), rate(ours, false));
  fmt::print("decompression alone (libzip):     {:7.1f} / {:7.1f}\n", rate(inflate, true), rate(inflate, false));
  fmt::print("loopback copy of the same bytes:  {:7.1f} / {:7.1f}\n", rate(loopback, true), rate(loopback, false));
  fmt::print("unzip -p to /dev/null:            {:7.1f} / {:7.1f}\n", rate(unzip, true), rate(unzip, false));
  fmt::print("ratio to decompression alone: {:.2f} / {:.2f} (target >= 0.9)\n",
             rate(ours, true) / rate(inflate, true), rate(ours, false) / rate(inflate, false));
  fmt::print("ratio to unzip -p: {:.2f} / {:.2f}\n", rate(ours, true) / rate(unzip, true),
             rate(ours, false) / rate(unzip, false));
  fs::remove_all(dir);
  return 0;
}
