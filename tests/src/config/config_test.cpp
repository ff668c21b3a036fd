// settings.json byte for byte against Python's json.dumps(..., indent=2, ensure_ascii=False),
// loading what others wrote, saves at the same time, and the default configuration's paths.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "tests/support/sim/sim.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

config::Config In(const std::string& dir) {
  config::Config c;
  c.AppDir = dir;
  return c;
}

TEST(Settings, BytesAsPythonWritesThem) {
  const std::vector<config::Settings> cases = {
      {},
      {"", "", true},
      {"C:\\Users\\op\\证书", "D:\\ipas", false},
      {"/home/op/certs 目录", "/tmp/x", true},
      {"quote \" back \\ tab \t nl \n ctl \x01 del \x7f", "</script>&<>", false},
      {"line\u2028sep", "", false},
  };
  ql::testsim::TempDir dir;
  // Python writes the reference bytes from the same values, handed over as JSON.
  nlohmann::json input = nlohmann::json::array();
  for (const auto& s : cases) input.push_back({s.CertDirectory, s.IPADirectory, s.SkipSigning});
  const std::string inPath = dir.Path() + "/cases.json";
  std::ofstream(inPath) << input.dump();
  const std::string script =
      "import json,sys\n"
      "cases=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "for i,(c,p,s) in enumerate(cases):\n"
      "    d={}\n"
      "    if c: d['certDirectory']=c\n"
      "    if p: d['ipaDirectory']=p\n"
      "    if s: d['skipSigning']=True\n"
      "    open(sys.argv[2]+'/want%d'%i,'wb').write(json.dumps(d,indent=2,ensure_ascii=False).encode())\n";
  std::ofstream(dir.Path() + "/ref.py") << script;
  const std::string cmd = "/usr/bin/python3 '" + dir.Path() + "/ref.py' '" + inPath + "' '" + dir.Path() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  const config::Config c = In(dir.Path());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string want = ReadFile(dir.Path() + "/want" + std::to_string(i));
    EXPECT_EQ(config::EncodeSettings(cases[i]), want);
    ASSERT_TRUE(c.SaveSettings(cases[i]));
    EXPECT_EQ(ReadFile(c.settingsPath()), want);
    EXPECT_EQ(c.LoadSettings(), cases[i]);
  }
  EXPECT_EQ(config::EncodeSettings({}), "{}");
  // Nothing but the file is left in the folder.
  size_t leftovers = 0;
  for (auto& e : fs::directory_iterator(dir.Path()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

TEST(Settings, LoadingWhatIsThere) {
  ql::testsim::TempDir dir;
  const config::Config c = In(dir.Path());
  EXPECT_EQ(c.LoadSettings(), config::Settings{});  // no file
  struct Case {
    const char* file;
    config::Settings want;
  };
  const Case cases[] = {
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"certDirectory":"/c","extra":{"x":1},"skipSigning":true})", {"/c", "", true}},
      {R"({"CertDirectory":"/c","IPADIRECTORY":"/i"})", {"/c", "/i", false}},
      {R"({"certDirectory":5,"ipaDirectory":"/i","skipSigning":"yes"})", {"", "/i", false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    std::ofstream(c.settingsPath(), std::ios::trunc) << k.file;
    EXPECT_EQ(c.LoadSettings(), k.want);
  }
}

TEST(Settings, SavesAtTheSameTimeLeaveAWholeFile) {
  ql::testsim::TempDir dir;
  const config::Config c = In(dir.Path());
  const config::Settings a{std::string(3000, 'a'), "/a", true};
  const config::Settings b{"/b", std::string(5000, 'b'), false};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, broken{0};
  std::vector<std::thread> writers;
  for (const auto* s : {&a, &b})
    writers.emplace_back([&, s] {
      for (int i = 0; i < 200; ++i)
        if (!c.SaveSettings(*s)) ++failures;
    });
  std::thread reader([&] {
    while (!stop) {
      const std::string text = ReadFile(c.settingsPath());
      if (!text.empty() && text != config::EncodeSettings(a) && text != config::EncodeSettings(b)) ++broken;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(broken, 0);
  const config::Settings last = c.LoadSettings();
  EXPECT_TRUE(last == a || last == b);
}

fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// Links planted where the writer's temporary file would go: the name the writer used to take
// (<target>.tmp-1) and names one could guess from the process and a counter. Each points at a
// private file of someone else's; the writer must go around them, leave them and their targets as
// they are, and still put a regular file with the new content at the target.
TEST(ReplacingWrite, GoesAroundLinksAtTemporaryNames) {
  ql::testsim::TempDir dir;
  const fs::path victim = fs::path(dir.Path()) / "victim";
  std::ofstream(victim) << "private";
  fs::permissions(victim, fs::perms(0600));
  struct Case {
    const char* name;
    std::function<void(const config::Config&)> write;
    std::string target, content;
  };
  const config::Config c = In(dir.Path());
  const config::Settings settings{"/certs", "", true};
  const Case cases[] = {
      {"settings", [&](const config::Config& cc) { ASSERT_TRUE(cc.SaveSettings(settings)); }, c.settingsPath(),
       config::EncodeSettings(settings)},
      {"export", [&](const config::Config&) { ASSERT_TRUE(config::WriteFileReplacing(dir.Path() + "/udids.txt", "A\nB\n")); },
       dir.Path() + "/udids.txt", "A\nB\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<fs::path> links;
    for (int n = 1; n <= 4; ++n) {
      links.push_back(k.target + ".tmp-" + std::to_string(n));
      links.push_back(k.target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    }
    for (const auto& l : links) fs::create_symlink(victim, l);
    k.write(c);
    EXPECT_EQ(ReadFile(victim.string()), "private");
    EXPECT_EQ(Mode(victim), fs::perms(0600));
    for (const auto& l : links) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(l))) << l;
      EXPECT_EQ(fs::read_symlink(l), victim);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(k.target)));
    EXPECT_EQ(ReadFile(k.target), k.content);
    EXPECT_EQ(Mode(k.target), fs::perms(0644));
    for (const auto& l : links) fs::remove(l);
  }
}

// A write that fails half-way (the file-size limit stops it) leaves the old file as it was and
// nothing beside it; an existing file keeps the mode the operator gave it.
TEST(ReplacingWrite, FailureLeavesTheOldFile) {
  ql::testsim::TempDir dir;
  const std::string target = dir.Path() + "/udids.txt";
  std::ofstream(target) << "old\n";
  fs::permissions(target, fs::perms(0640));
  {
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = config::WriteFileReplacing(target, std::string(64 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("File too large"), std::string::npos) << st.error().Message();
  }
  EXPECT_EQ(ReadFile(target), "old\n");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"udids.txt"});
  ASSERT_TRUE(config::WriteFileReplacing(target, "new\n"));
  EXPECT_EQ(ReadFile(target), "new\n");
  EXPECT_EQ(Mode(target), fs::perms(0640));
}

// Start-up makes the two data folders: missing ones with 0755, ones that are there keep their mode.
TEST(DataFolders, MadeWhenMissingLeftAloneOtherwise) {
  ql::testsim::TempDir dir;
  config::Config c = In(dir.Path());
  c.IPAsDir = dir.Path() + "/ipas";
  c.ImagesDir = dir.Path() + "/deep/er/images";
  fs::create_directory(c.IPAsDir);
  fs::permissions(c.IPAsDir, fs::perms(0700));
  const mode_t oldMask = ::umask(022);
  config::MakeDataFolders(c);
  ::umask(oldMask);
  EXPECT_EQ(Mode(c.IPAsDir), fs::perms(0700));
  EXPECT_TRUE(fs::is_directory(c.ImagesDir));
  EXPECT_EQ(Mode(c.ImagesDir), fs::perms(0755));
  // A file in the way is no folder: nothing else happens, and the next folder is still made.
  fs::remove_all(dir.Path() + "/deep");
  std::ofstream(dir.Path() + "/blocker") << "x";
  c.IPAsDir = dir.Path() + "/blocker/ipas";
  config::MakeDataFolders(c);
  EXPECT_TRUE(fs::is_regular_file(dir.Path() + "/blocker"));
  EXPECT_TRUE(fs::is_directory(c.ImagesDir));
}

TEST(DefaultConfig, FoldersBesideTheProgram) {
  auto c = config::NewDefaultConfig();
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(c->AppDir, exeDir.string());
  EXPECT_EQ(c->ImagesDir, (exeDir / "images").string());
  EXPECT_EQ(c->IPAsDir, (exeDir / "ipas").string());
  EXPECT_EQ(c->settingsPath(), (exeDir / "settings.json").string());
  EXPECT_TRUE(c->CertDirectory.empty());
  EXPECT_TRUE(c->SelectedIPA.empty());
  // No lib/zsign.exe beside the test binary: the working folder's, whether or not it is there.
  ASSERT_FALSE(fs::exists(exeDir / "lib" / "zsign.exe"));
  EXPECT_EQ(c->ZsignPath, (fs::current_path() / "lib" / "zsign.exe").string());
}

// Every place the signing tool is looked for, in the order looked: beside the program, then in the
// working folder, which counts once when it is the program's folder.
TEST(DefaultConfig, SigningToolPlaces) {
  const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path before = fs::current_path();
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  ql::testsim::TempDir dir;
  const fs::path work = fs::canonical(dir.Path());
  fs::current_path(work);
  auto c = config::NewDefaultConfig();
  EXPECT_EQ(c->ZsignPlaces,
            (std::vector<std::string>{(exeDir / "lib" / "zsign.exe").string(), (work / "lib" / "zsign.exe").string()}));
  EXPECT_EQ(c->ZsignPath, c->ZsignPlaces[1]);
  fs::current_path(exeDir);
  c = config::NewDefaultConfig();
  EXPECT_EQ(c->ZsignPlaces, std::vector<std::string>{(exeDir / "lib" / "zsign.exe").string()});
}

}  // namespace
