// The Linux dialogs: zenity's argument lists, its answers and exit statuses through a stand-in
// that records its arguments, and the real zenity under Xvfb, answered with xdotool.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dialogs/dialogs.h"
#include "platform/process/process.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/env.h"

namespace ql::dialogs {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ql::testsim::ScopedEnv;
using ql::testsim::TempDir;

TEST(ZenityArgs, EachDialog) {
  OpenFileRequest open{"选择IPA文件", {{"IPA", {"*.ipa"}}}, "/data/ipa files"};
  EXPECT_EQ(detail::ZenityOpenArgs(open),
            (Args{"--file-selection", "--title=选择IPA文件", "--filename=/data/ipa files/", "--file-filter=IPA | *.ipa"}));
  open.startDir = "/data/";  // a folder that ends in '/' keeps one
  open.filters = {{"A|B", {"*.a", "*.b"}}};
  EXPECT_EQ(detail::ZenityOpenArgs(open),
            (Args{"--file-selection", "--title=选择IPA文件", "--filename=/data/", "--file-filter=A/B | *.a *.b"}));
  open.startDir.clear();
  open.filters.clear();
  EXPECT_EQ(detail::ZenityOpenArgs(open), (Args{"--file-selection", "--title=选择IPA文件"}));

  SaveFileRequest save{"保存UDID列表", "udids.txt", {{"Text", {"*.txt"}}}, ""};
  EXPECT_EQ(detail::ZenitySaveArgs(save), (Args{"--file-selection", "--save", "--confirm-overwrite",
                                                "--title=保存UDID列表", "--filename=udids.txt", "--file-filter=Text | *.txt"}));
  save.startDir = "/home/op";
  save.filters.clear();
  EXPECT_EQ(detail::ZenitySaveArgs(save), (Args{"--file-selection", "--save", "--confirm-overwrite",
                                                "--title=保存UDID列表", "--filename=/home/op/udids.txt"}));

  FolderRequest folder{"选择证书目录", "/certs"};
  EXPECT_EQ(detail::ZenityFolderArgs(folder),
            (Args{"--file-selection", "--directory", "--title=选择证书目录", "--filename=/certs/"}));
}

// The stand-in, copied into a temp folder and made executable.
class FakeZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.Path() + "/zenity";
    fs::copy_file(QL_SOURCE_DIR "/tests/platform/dialogs/fake_zenity.py", program_);
    fs::permissions(program_, fs::perms::owner_all);
    log_ = dir_.Path() + "/argv.json";
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_LOG", log_));
    dialogs_ = NewZenityDialogs(program_);
  }
  void Answer(std::optional<std::string> out, int exit) {
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_OUT", out));
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_EXIT", std::to_string(exit)));
  }
  Args Argv() {
    std::ifstream in(log_);
    std::stringstream b;
    b << in.rdbuf();
    return nlohmann::json::parse(b.str()).get<Args>();
  }

  TempDir dir_;
  std::string program_, log_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<Dialogs> dialogs_;
};

TEST_F(FakeZenity, AnswersAndExitStatuses) {
  struct Case {
    const char* name;
    std::optional<std::string> out;
    int exit;
    bool ok;
    std::optional<std::string> want;
  } cases[] = {
      {"a path", "/data/应用 v1.ipa\n", 0, true, "/data/应用 v1.ipa"},
      {"blanks at the end of a name stay", "/data/name  \n", 0, true, "/data/name  "},
      {"no line feed", "/data/x.ipa", 0, true, "/data/x.ipa"},
      {"cancel", "", 1, true, std::nullopt},
      {"cancel wins over output", "/data/x.ipa\n", 1, true, std::nullopt},
      {"nothing chosen", "\n", 0, true, std::nullopt},
      {"zenity failed", "", 5, false, std::nullopt},
      {"no display", "", 255, false, std::nullopt},
  };
  for (auto& c : cases) {
    env_.resize(1);
    Answer(c.out, c.exit);
    auto r = dialogs_->OpenFile(Background(), {"T", {{"IPA", {"*.ipa"}}}, ""});
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_TRUE(r.error().Message().starts_with("file dialog: zenity: exit status")) << r.error().Message();
      continue;
    }
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// A dialog that cannot start says why: zenity's error output is in the error (the last of it when
// it says much), its answer on standard output is not; a missing program is an error too.
TEST_F(FakeZenity, FailuresCarryTheErrorOutput) {
  Answer("/data/x.ipa\n", 255);
  env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_ERR", "Locale not supported by C library.\n\tUsing the fallback 'C' locale.\n"));
  auto r = dialogs_->OpenFile(Background(), {"T", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "file dialog: zenity: exit status 255: (zenity:1): Gtk-WARNING **: noise on standard error\n"
            "Locale not supported by C library.\n\tUsing the fallback 'C' locale.");
  EXPECT_EQ(r.error().Message().find("/data/x.ipa"), std::string::npos);

  // A flood on standard error: only its end is kept, cut at a line break.
  env_.resize(1);
  Answer("", 255);
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += fmt::format("warning line {}\n", i);
  env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_ERR", flood + "the real reason\n"));
  r = dialogs_->SaveFile(Background(), {"T", "u.txt", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().ends_with("warning line 1999\nthe real reason")) << r.error().Message();
  EXPECT_LT(r.error().Message().size(), 2100u);
  EXPECT_TRUE(r.error().Message().starts_with("file dialog: zenity: exit status 255: warning line ")) << r.error().Message();

  // Cancel with error output is still a cancel.
  env_.resize(1);
  Answer("", 1);
  env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_ERR", "some warning\n"));
  auto cancel = dialogs_->PickFolder(Background(), {"T", ""});
  ASSERT_TRUE(cancel) << cancel.error().Message();
  EXPECT_FALSE(cancel->has_value());

  auto missing = NewZenityDialogs(dir_.Path() + "/no-zenity")->PickFolder(Background(), {"T", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "file dialog: start " + dir_.Path() + "/no-zenity: No such file or directory");
}

TEST_F(FakeZenity, EachDialogPassesItsArgumentsAsTheyAre) {
  Answer("/x\n", 0);
  // Text that a shell would act on reaches zenity as plain bytes.
  std::string dir = dir_.Path() + "/$(touch pwned); `id` 'q' \"d\"";
  ASSERT_TRUE(dialogs_->PickFolder(Background(), {"选择证书目录", dir}));
  EXPECT_EQ(Argv(), (Args{"--file-selection", "--directory", "--title=选择证书目录", "--filename=" + dir + "/"}));
  ASSERT_TRUE(dialogs_->SaveFile(Background(), {"保存UDID列表", "udids.txt", {{"Text", {"*.txt"}}}, ""}));
  EXPECT_EQ(Argv(), detail::ZenitySaveArgs({"保存UDID列表", "udids.txt", {{"Text", {"*.txt"}}}, ""}));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/pwned"));
}

TEST_F(FakeZenity, EndingTheContextClosesTheDialog) {
  env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_ZENITY_HANG", "1"));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto r = dialogs_->OpenFile(ctx, {"T", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(FindZenity, OnlyAbsolutePathEntries) {
  TempDir dir;
  fs::create_directories(dir.Path() + "/bin");
  std::ofstream(dir.Path() + "/bin/zenity") << "#!/bin/sh\n";
  fs::permissions(dir.Path() + "/bin/zenity", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", "relative/bin:" + dir.Path() + "/bin:/usr/bin");
    EXPECT_EQ(FindZenity(), dir.Path() + "/bin/zenity");
  }
  {
    ScopedEnv path("PATH", "bin");
    EXPECT_EQ(FindZenity(), "/usr/bin/zenity");
  }
}

// ---- the real zenity ----

class RealZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool") || !fs::exists("/usr/bin/zenity"))
      GTEST_SKIP() << "needs Xvfb, xdotool and zenity";
    // Xvfb picks a free display and writes its number once it accepts clients.
    auto x = testpeer::PeerProcess::Start(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_.emplace(std::move(*x));
    auto line = xvfb_->ReadLine(10000);
    ASSERT_TRUE(line) << line.error().Message();
    display_.emplace("DISPLAY", ":" + *line);
    fs::create_directories(dir_.Path() + "/应用 folder");
    std::ofstream(dir_.Path() + "/应用 folder/app 1.ipa") << "PK";
  }
  void TearDown() override {
    if (xvfb_) {
      ::kill(xvfb_->Pid(), SIGTERM);
      xvfb_->Wait(5000);
    }
  }
  // Waits for the dialog's window, focuses it and sends the keys until the dialog has answered:
  // on a busy machine keys sent before the chooser is ready are lost, so a round that brings no
  // answer is sent again (Ctrl+L selects the location text, so typing replaces it).
  Choice Answer(std::future<Choice>& answer, const std::string& title, const std::string& typed,
                const std::string& key) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    std::string out;
    process::Options o;
    o.output = &out;
    // A loaded X server may refuse a connection for a moment: xdotool then fails at once.
    Result<process::Exit> found = Fail(Error("not searched"));
    for (int attempt = 0; attempt < 10; attempt++) {
      out.clear();
      found = process::Run(ctx, {"/usr/bin/xdotool", "search", "--sync", "--name", "^" + title + "$"}, o);
      if (found && found->Success()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!found || !found->Success()) return Fail(Error("no dialog window: " + out));
    std::string window = out.substr(0, out.find('\n'));
    for (int round = 0; round < 6; round++) {
      (void)process::Run(ctx, {"/usr/bin/xdotool", "windowfocus", "--sync", window});
      if (!typed.empty()) {
        // Ctrl+L opens the location entry: without it, typing may start a search instead.
        (void)process::Run(ctx, {"/usr/bin/xdotool", "key", "ctrl+l"});
        (void)process::Run(ctx, {"/usr/bin/xdotool", "type", "--delay", "5", typed});
      }
      (void)process::Run(ctx, {"/usr/bin/xdotool", "key", key});
      if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return answer.get();
    }
    return Fail(Error("the dialog never answered"));
  }

  TempDir dir_;
  std::optional<testpeer::PeerProcess> xvfb_;
  std::optional<ScopedEnv> display_;
};

TEST_F(RealZenity, ANameTypedInTheStartFolderAndACancel) {
  auto dialogs = NewZenityDialogs("/usr/bin/zenity");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(90));
  auto chosen = std::async(std::launch::async, [&] {
    return dialogs->OpenFile(ctx, {"选择IPA文件", {{"IPA", {"*.ipa"}}}, dir_.Path() + "/应用 folder"});
  });
  // A bare name resolves against the folder the dialog started in.
  auto r = Answer(chosen, "选择IPA文件", "app 1.ipa", "Return");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, dir_.Path() + "/应用 folder/app 1.ipa");

  auto cancelled = std::async(std::launch::async, [&] { return dialogs->PickFolder(ctx, {"选择证书目录", dir_.Path()}); });
  r = Answer(cancelled, "选择证书目录", "", "Escape");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace ql::dialogs
