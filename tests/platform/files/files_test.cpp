// The replacing writer and the folder maker, on both systems (the Windows build runs these under
// Wine): content, modes, what a failure leaves, and folders that are already there.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf8_path.h"
#include "platform/files/files.h"

namespace ql::files {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    std::random_device r;
    path = fs::temp_directory_path() / ("ql-files-" + std::to_string(r()) + std::to_string(r()));
    fs::create_directories(path);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return PathToUtf8(path / PathFromUtf8(name)); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(PathToUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WriteFileAtomic, NewAndReplacedFiles) {
  Dir dir;
  const std::string target = dir / "设置 settings.json";
  ASSERT_TRUE(WriteFileReplacing(target, "first"));
  EXPECT_EQ(Slurp(target), "first");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  ASSERT_TRUE(WriteFileReplacing(target, big));
  EXPECT_EQ(Slurp(target), big);
  ASSERT_TRUE(WriteFileReplacing(target, ""));
  EXPECT_EQ(Slurp(target), "");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"设置 settings.json"});
  // Two temporary names are never the same.
  auto a = detail::TemporaryNameFor(target), b = detail::TemporaryNameFor(target);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // A short name of its own in the target's folder, whatever the target is called.
  const std::string folder = PathToUtf8(PathFromUtf8(target).parent_path());
  EXPECT_EQ(PathToUtf8(PathFromUtf8(*a).parent_path()), folder);
  const std::string name = PathToUtf8(PathFromUtf8(*a).filename());
  EXPECT_EQ(name.size(), 4u + 16u) << name;
  EXPECT_EQ(name.rfind(".ql-", 0), 0u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), std::string::npos) << name;
}

// Names up to the file systems' limit of 255 bytes are written and replaced, and a failed write
// leaves only what was there: the temporary name must not grow with the target's.
TEST(WriteFileAtomic, LongestNames) {
  Dir dir;
  for (size_t len : {234u, 235u, 255u}) {
    SCOPED_TRACE(len);
    const std::string name(len, 'u');
    const std::string target = dir / name;
    ASSERT_TRUE(WriteFileReplacing(target, "first")) << WriteFileReplacing(target, "first").error().Message();
    ASSERT_TRUE(WriteFileReplacing(target, "second"));
    EXPECT_EQ(Slurp(target), "second");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
    fs::remove(PathFromUtf8(target));
  }
  const std::string busy = dir / std::string(255, 'b');
  fs::create_directories(PathFromUtf8(busy + "/inside"));
  const uint8_t bytes[] = {1};
  auto failure = WriteFileAtomic(busy, bytes);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::kRename) << failure->error.Message();
  EXPECT_EQ(dir.Names(), std::vector<std::string>{std::string(255, 'b')});
}

// A rename that cannot happen (a non-empty folder holds the name) names its step and leaves only
// what was there.
TEST(WriteFileAtomic, FailedRenameLeavesNothingBehind) {
  Dir dir;
  const std::string target = dir / "busy";
  fs::create_directories(PathFromUtf8(target + "/inside"));
  const uint8_t bytes[] = {1, 2, 3};
  auto failure = WriteFileAtomic(target, bytes);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, WriteFailure::kRename);
  EXPECT_EQ(failure->error.Message().rfind("rename " + (dir / ".ql-"), 0), 0u) << failure->error.Message();
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"busy"});
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(target + "/inside")));

  auto open = WriteFileAtomic(dir / "no/such/folder/f", bytes);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->step, WriteFailure::kOpen);
}

TEST(MakeFolders, MissingOnesMadeExistingOnesKept) {
  Dir dir;
  ASSERT_TRUE(MakeFolders(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(dir / "a/b/c")));
  ASSERT_TRUE(MakeFolders(dir / "a/b/c"));  // all there: nothing to do
  ASSERT_TRUE(MakeFolders(dir / "a/b/c/"));
  std::ofstream(PathFromUtf8(dir / "file")) << "x";
  auto st = MakeFolders(dir / "file/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("mkdir " + (dir / "file"), 0), 0u) << st.error().Message();
}

#ifndef _WIN32
fs::perms Mode(const std::string& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

// The mode asked for is what the file gets, whatever the umask; an existing file keeps its own
// unless the caller says otherwise (the host identity stays private).
TEST(WriteFileAtomic, Modes) {
  Dir dir;
  const std::string target = dir / "f";
  {
    Umask mask(077);
    ASSERT_TRUE(WriteFileReplacing(target, "a"));
  }
  EXPECT_EQ(Mode(target), fs::perms(0644));
  fs::permissions(target, fs::perms(0600));
  ASSERT_TRUE(WriteFileReplacing(target, "b"));
  EXPECT_EQ(Mode(target), fs::perms(0600));
  {
    Umask mask(0);
    ASSERT_TRUE(WriteFileReplacing(target, "c", {.mode = 0600, .keepExistingMode = false}));
    fs::permissions(target, fs::perms(0666));
    ASSERT_TRUE(WriteFileReplacing(target, "d", {.mode = 0600, .keepExistingMode = false}));
  }
  EXPECT_EQ(Mode(target), fs::perms(0600));
  EXPECT_EQ(Slurp(target), "d");
}

// Missing folders get 0755 (narrowed by the umask as mkdir is); one the operator closed stays closed.
TEST(MakeFolders, ModesOfNewAndExistingFolders) {
  Dir dir;
  Umask mask(022);
  fs::create_directory(dir.path / "closed");
  fs::permissions(dir.path / "closed", fs::perms(0700));
  ASSERT_TRUE(MakeFolders(dir / "closed/new/newer"));
  EXPECT_EQ(Mode(dir / "closed"), fs::perms(0700));
  EXPECT_EQ(Mode(dir / "closed/new"), fs::perms(0755));
  EXPECT_EQ(Mode(dir / "closed/new/newer"), fs::perms(0755));
  // A link to a folder counts as the folder and is left as it is.
  fs::create_directory_symlink(dir.path / "closed", dir.path / "link");
  ASSERT_TRUE(MakeFolders(dir / "link/new"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path / "link")));
}
#endif

}  // namespace
}  // namespace ql::files
