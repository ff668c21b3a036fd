// Python's plistlib as the independent peer: it writes both forms for us to read, and reads ours.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist/plist.h"
#include "tests/platform/plist/test_util.h"

// Checks the plist reader and writer against Python's plistlib in both directions, using one table
// of values. In the first direction the peer script writes a binary and an XML file, which are
// decoded here and compared key by key with that table. In the second the same table is encoded
// here in both forms, and the script's exit status says whether it read them back correctly. Each
// run of the script is a child process whose output goes to a log in the test's own temporary
// directory, so that a failed assertion can show it.
extern char** environ;

namespace {

using namespace ql::plist;
namespace fs = std::filesystem;

// The value of EXPECTED in plistlib_peer.py, as our reader must see it (non-negative integers unsigned).
Value Expected() {
  Bytes all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  Array many;
  // With 300 distinct strings the binary form holds more than 256 objects, so its object
  // references no longer fit in one byte.
  for (int i = 0; i < 300; ++i) many.push_back(Value(fmt::format("item-{}", i)));
  return Value(Dict{
      {"uid", Value(Uid{7})},
      {"bigUID", Value(Uid{uint64_t(1) << 40})},
      {"umax", Value(18446744073709551615ull)},
      {"u63", Value(uint64_t(1) << 63)},
      {"neg", Value(-1)},
      {"min", Value(std::numeric_limits<int64_t>::min())},
      {"small", Value(5u)},
      {"zero", Value(0u)},
      {"u32", Value(uint64_t(1) << 32)},
      {"real", Value(3.25)},
      {"negreal", Value(-1.5e-7)},
      {"text", Value("plain & <tagged> \"quoted\"")},
      {"unicode", Value("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80")},
      {"long", Value(std::string(300, 'x'))},
      {"data", Value(all)},
      {"empty", Value(Bytes{})},
      {"date", Value(Date{1700000000})},
      {"t", Value(true)},
      {"f", Value(false)},
      // Keys of nested dictionaries in sorted order, as plistlib writes them.
      {"nested", Value(Dict{{"empty", Value(Dict{})},
                            {"list", Value(Array{Value(1u), Value("two"),
                                                 Value(Array{Value(3.5), Value(Dict{{"k", Value("v")}})}),
                                                 Value(Array{})})}})},
      {"many", Value(std::move(many))},
  });
}

// Runs the peer script with an argv vector; returns its exit status, its output in *out.
int RunPeer(const std::vector<std::string>& args, const fs::path& dir, std::string* out) {
  std::string script = std::string(QL_SOURCE_DIR) + "/tests/platform/plist/plistlib_peer.py";
  std::vector<std::string> argv = {"/usr/bin/python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These are pointers into the strings of argv, so the loop takes references and argv must not
  // change until the spawn is done.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  fs::path log = dir / "peer.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is duplicated from descriptor 1 after that was opened on the log, so a Python
  // traceback lands in the same file; the actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Waiting comes before reading, so the log is complete when it is copied to *out.
  waitpid(pid, &status, 0);
  std::ifstream f(log);
  out->assign(std::istreambuf_iterator<char>(f), {});
  // A script ended by a signal has no exit status and gives -1, as a failed spawn does; neither
  // can pass for the 0 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PlistPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / fmt::format("ql-plist-peer-{}-{}", getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A file that cannot be opened gives an empty result, not an error, so callers check for
// emptiness.
Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST_F(PlistPeer, WeReadWhatPlistlibWrites) {
  std::string out;
  ASSERT_EQ(RunPeer({"write", dir_.string()}, dir_, &out), 0) << out;
  for (const char* name : {"peer.bin", "peer.xml"}) {
    Bytes b = ReadFile(dir_ / name);
    ASSERT_FALSE(b.empty()) << name;
    EXPECT_EQ(DetectFormat(b), std::string_view(name) == "peer.bin" ? Format::Binary : Format::XML);
    auto v = Decode(b);
    ASSERT_TRUE(v) << name << ": " << v.error().Message();
    // plistlib sorts the keys; compare as dictionaries, regardless of order.
    const Dict* got = v->AsDict();
    Value want = Expected();
    ASSERT_TRUE(got) << name;
    // Equal sizes, together with finding every wanted key below, rule out extra keys in the
    // decoded dictionary.
    EXPECT_EQ(got->size(), want.AsDict()->size()) << name;
    for (const auto& [k, x] : *want.AsDict()) {
      const Value* g = got->Find(k);
      ASSERT_TRUE(g) << name << " lacks " << k;
      EXPECT_EQ(*g, x) << name << " key " << k;
    }
  }
}

TEST_F(PlistPeer, PlistlibReadsWhatWeWrite) {
  Value v = Expected();
  std::string xml = EncodeXML(v);
  Bytes bin = EncodeBinary(v);
  {
    // Both streams are closed before the script starts, this one at the end of its statement and f
    // at the end of the block; otherwise the script could read a file whose last bytes are still
    // buffered.
    std::ofstream(dir_ / "ours.xml", std::ios::binary) << xml;
    std::ofstream f(dir_ / "ours.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
  }
  for (const char* name : {"ours.xml", "ours.bin"}) {
    std::string out;
    EXPECT_EQ(RunPeer({"check", (dir_ / name).string()}, dir_, &out), 0) << name << ":\n" << out;
  }
}

}  // namespace
