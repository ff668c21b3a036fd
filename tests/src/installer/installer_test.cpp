// Installing and uninstalling against the simulator, and re-signing with a fake signing tool that
// records its arguments byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/installer/installer.h"
#include "tests/support/sim/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that cannot be opened reads as an empty string, not as an error. The wait for the pid
// file in the cancellation test depends on this.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Two lower-case digits per byte, so "-k" becomes 2d6b. The loop variable must be unsigned: where
// char is signed, the bytes of the Chinese names would be negative and index outside the digit
// table.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A folder with the fake tool and the signing inputs, under names that need care.
struct Signing {
  // Members are initialised in the order of declaration, and the paths build on root, which builds
  // on dir, so this order must stay. The folder names hold spaces, quotes, non-ASCII text and a
  // command substitution that would create a file named pwned if a shell expanded it.
  ql::testsim::TempDir dir;
  fs::path root{dir.Path()};
  fs::path tool = root / "lib dir" / "zsign";
  fs::path certFile = root / "证书 \"quoted\" $(touch pwned)" / "dev.p12";
  fs::path profile = root / "证书 \"quoted\" $(touch pwned)" / "dev.mobileprovision";
  fs::path ipa = root / "in put" / "app's 应用.ipa";
  fs::path out = root / "ipas out";

  // Creates the tool and the three inputs but not the output folder, which the signing has to
  // make. The tool is copied into this folder because its settings and records lie beside it, so
  // two Signing objects do not disturb each other.
  Signing() {
    fs::create_directories(tool.parent_path());
    fs::copy_file(QL_SOURCE_DIR "/tests/sim/fake_zsign.py", tool);
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directories(certFile.parent_path());
    std::ofstream(certFile) << "cert";
    std::ofstream(profile) << "profile";
    fs::create_directories(ipa.parent_path());
    std::ofstream(ipa) << "PK package bytes";
  }
  // Must be called before Run, since the tool takes its settings from this file beside it. A later
  // call replaces the earlier settings.
  void Conf(const json& conf) { std::ofstream(tool.string() + ".json") << conf.dump(); }
  // The entries come back as hex text, so arguments compare byte by byte. If the tool has not run
  // there is no record, and parsing the empty text throws; tests that expect no start check for
  // the file instead.
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    for (auto& a : json::parse(ReadFile(tool.string() + ".argv.json"))) out.push_back(a.get<std::string>());
    return out;
  }
  // Keeps what the signing prints in printed, so that tests can check both the announced text and
  // that the password is absent from it.
  installer::SignResult Run(std::string_view password, std::string_view udid = "00008110-001A2B3C4D5E",
                            const ql::Context& ctx = ql::Context()) {
    testing::internal::CaptureStdout();
    auto r = installer::ResignIPA(ctx, places.empty() ? std::vector<std::string>{tool.string()} : places,
                                  certFile.string(), profile.string(), password, udid, ipa.string(), out.string());
    printed = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string printed;
  std::vector<std::string> places;  // where the tool is looked for; empty: at `tool` alone
};

TEST(Resign, ArgumentsByteForByteAndMergedOutput) {
  Signing s;
  s.Conf({{"mode", "copy"}, {"lines", json::array({{"out", "one\n"}, {"err", "two\n"}, {"out", "three"}, {"err", "四\n"}})}});
  // The empty password must still be passed as an argument of its own. If it were dropped, the -o
  // that follows would take its place after -p.
  for (std::string password : {std::string("p@ss \"w0rd\" $(id) 密码"), std::string()}) {
    SCOPED_TRACE(password);
    auto r = s.Run(password);
    ASSERT_TRUE(r.Success) << r.Message << "\n" << r.Stdout;
    const std::string outPath = (s.out / "00008110-001A2B3C4D5E.ipa").string();
    EXPECT_EQ(r.OutputIPA, outPath);
    EXPECT_EQ(r.Message, "签名成功");
    // The lines alternate between the tool's two streams, so this order holds only if both end up
    // in one. "three" has no line end, which is why the next line follows it directly.
    EXPECT_EQ(r.Stdout, "one\ntwo\nthree四\n");
    EXPECT_TRUE(r.Stderr.empty());
    EXPECT_EQ(ReadFile(outPath), "PK package bytes");
    const std::vector<std::string> want = {Hex("-k"), Hex(s.certFile.string()), Hex("-m"), Hex(s.profile.string()),
                                           Hex("-p"), Hex(password),            Hex("-o"), Hex(outPath),
                                           Hex("-z"), Hex("9"),                 Hex(s.ipa.string())};
    EXPECT_EQ(s.Argv(), want);
    EXPECT_EQ(s.printed, "开始签名 IPA: " + s.ipa.string() + "\n输出路径: " + outPath + "\n");
    // No shell ever saw the arguments.
    EXPECT_FALSE(fs::exists(s.root / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  }
}

TEST(Resign, FailuresSayWhy) {
  const std::string secret = "hunter2-secret";
  {
    Signing s;
    s.Conf({{"mode", "fail"}, {"status", 3}, {"lines", json::array({{"err", "bad certificate\n"}})}});
    auto r = s.Run(secret);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "签名失败: exit status 3");
    // The tool wrote this to its error stream; it arrives in Stdout because the streams are
    // merged.
    EXPECT_EQ(r.Stdout, "bad certificate\n");
    EXPECT_TRUE(r.OutputIPA.empty());
    EXPECT_EQ(r.Message.find(secret), std::string::npos);
    EXPECT_EQ(s.printed.find(secret), std::string::npos);
  }
  {
    // Exit 0 without writing, first with no earlier output, then after a real signing.
    Signing s;
    s.Conf({{"mode", "nowrite"}});
    auto r = s.Run(secret);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "签名完成但输出文件不存在");
    s.Conf({{"mode", "copy"}});
    ASSERT_TRUE(s.Run(secret).Success);
    s.Conf({{"mode", "nowrite"}});
    // The signing just before left a file at this same output path. The run must still fail, so a
    // leftover from an earlier signing may not pass for a new result.
    auto stale = s.Run(secret);
    EXPECT_FALSE(stale.Success);
    EXPECT_EQ(stale.Message, "签名完成但输出文件不存在");
  }
  {
    Signing s;
    s.Conf({{"mode", "copy"}});
    // A pointer to a member lets one loop choose which file to remove. Each round builds a fresh
    // Signing, so exactly one input is missing and the message can be tied to it.
    struct Case {
      fs::path Signing::*field;
      const char* prefix;
    };
    for (auto [field, prefix] : {Case{&Signing::tool, "找不到 zsign: "}, Case{&Signing::certFile, "找不到证书文件: "},
                                 Case{&Signing::profile, "找不到描述文件: "}, Case{&Signing::ipa, "找不到原始 IPA 文件: "}}) {
      Signing t;
      t.Conf({{"mode", "copy"}});
      const fs::path gone = t.*field;
      fs::remove(gone);
      auto r = t.Run(secret);
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Message, prefix + gone.string());
      EXPECT_TRUE(r.Stdout.empty());
      EXPECT_FALSE(fs::exists(t.tool.string() + ".argv.json"));  // nothing was started
    }
    // Of several places the first that is there signs; with none, the message names each, in order.
    Signing u;
    u.Conf({{"mode", "copy"}});
    const fs::path first = u.root / "beside" / "lib" / "zsign.exe", last = u.root / "work" / "lib" / "zsign.exe";
    // Nothing exists yet at the first two places, so the search has to go on to the third.
    // Removing that last entry below leaves two places without a tool.
    u.places = {first.string(), last.string(), u.tool.string()};
    auto used = u.Run(secret);
    EXPECT_TRUE(used.Success) << used.Message;
    u.places.pop_back();
    auto none = u.Run(secret);
    EXPECT_FALSE(none.Success);
    EXPECT_EQ(none.Message, "找不到 zsign: " + first.string() + ", " + last.string());
    // Put in the first place afterwards, the tool is found there by the next signing.
    fs::create_directories(first.parent_path());
    fs::copy_file(u.tool, first);
    // The copy needs settings of its own, because they are looked up beside the path the tool was
    // started from.
    std::ofstream(first.string() + ".json") << json({{"mode", "copy"}}).dump();
    auto found = u.Run(secret);
    EXPECT_TRUE(found.Success) << found.Message;
    // The record lies beside the new copy, which proves that this one ran and not the tool used
    // earlier.
    EXPECT_TRUE(fs::exists(first.string() + ".argv.json"));

    // The inputs of s are still in place, so the UDID alone can be the cause of these failures. It
    // becomes the output file name, which is why separators, dots, spaces and an empty value are
    // refused.
    for (const char* udid : {"../evil", "a/b", "a\\b", "..", "", "UDID with space"}) {
      auto r = s.Run(secret, udid);
      EXPECT_FALSE(r.Success) << udid;
      // rfind with position 0 looks at the start of the text alone, so it serves as a prefix test
      // here and below.
      EXPECT_EQ(r.Message.rfind("设备 UDID 无效: ", 0), 0u) << r.Message;
    }
    // "../evil" joined to the output folder would have led to evil.ipa directly under root.
    EXPECT_FALSE(fs::exists(s.root / "evil.ipa"));
  }
  {
    // A certificate path that cannot be inspected (through a file, not a folder) does not stop
    // the signing: the tool's own failure decides.
    Signing s;
    s.Conf({{"mode", "fail"}, {"status", 2}});
    s.certFile = s.ipa / "cert.p12";
    auto r = s.Run(secret);
    EXPECT_EQ(r.Message, "签名失败: exit status 2");
    EXPECT_TRUE(fs::exists(s.tool.string() + ".argv.json"));
  }
}

// The output folder: made with 0755 when missing (with its parents), left as the operator set it
// when it is there; a file in its place fails the signing before the tool starts.
TEST(Resign, OutputFolderModes) {
  // The mask is fixed so that the expected mode does not depend on the environment: 0755 passes
  // 022 unchanged, whereas a mask of 077 would turn it into 0700.
  const mode_t oldMask = ::umask(022);
  // The mask belongs to the whole process, so it is put back in a destructor, which also runs when
  // an ASSERT leaves the test early.
  struct RestoreMask {
    mode_t m;
    ~RestoreMask() { ::umask(m); }
  } restore{oldMask};
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  {
    Signing s;
    s.Conf({{"mode", "copy"}});
    fs::create_directory(s.out);
    // 0700 differs from the 0755 a new folder gets, so a signing that reset the mode would show.
    fs::permissions(s.out, fs::perms(0700));
    ASSERT_TRUE(s.Run("").Success);
    EXPECT_EQ(mode(s.out), fs::perms(0700));
  }
  {
    Signing s;
    s.Conf({{"mode", "copy"}});
    s.out = s.root / "new" / "ipas";
    ASSERT_TRUE(s.Run("").Success);
    EXPECT_EQ(mode(s.out), fs::perms(0755));
  }
  {
    Signing s;
    s.Conf({{"mode", "copy"}});
    std::ofstream(s.out) << "a file";
    auto r = s.Run("");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message.rfind("创建输出目录失败: mkdir " + s.out.string() + ": ", 0), 0u) << r.Message;
    EXPECT_FALSE(fs::exists(s.tool.string() + ".argv.json"));
  }
}

TEST(Resign, HangingToolIsKilledWhenTheContextEnds) {
  Signing s;
  s.Conf({{"mode", "hang"}, {"lines", json::array({{"out", "working\n"}})}});
  // Cancel once the tool has started (it writes its pid first), however slowly it starts.
  auto [ctx, cancel] = ql::WithCancel(ql::Context::Background());
  const std::string pidFile = s.tool.string() + ".pid";
  // The signing blocks the test's own thread until the tool ends, so the cancel has to come from
  // another one. The lambda holds its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    // Waits for the pid at most 3000 times 10 ms, about 30 seconds, and then cancels anyway, so a
    // tool that does not start cannot hang the test.
    for (int i = 0; i < 3000 && ReadFile(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto r = s.Run("hunter2-secret", "00008110-001A2B3C4D5E", ctx);
  // The join comes before the checks, because an ASSERT that returned with the thread still
  // joinable would terminate the program.
  canceller.join();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message.rfind("签名失败: ", 0), 0u) << r.Message;
  EXPECT_NE(r.Message.find("context canceled"), std::string::npos) << r.Message;
  EXPECT_EQ(r.Message.find("hunter2"), std::string::npos);
  const std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that has
  // not been waited for still exists as a zombie, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // gone and reaped
}

class InstallerTest : public ql::testsim::ServiceTest {};

TEST_F(InstallerTest, InstallAndUninstall) {
  // The first device keeps the simulator's defaults, which include the sample app removed below.
  // The second has the install service switched off for the last step.
  ASSERT_NO_FATAL_FAILURE(Start(json::parse(R"({"devices": [{},
      {"services": {"com.apple.streaming_zip_conduit": false}}]})")));
  ql::testsim::TempDir dir;
  const std::string ipa = dir.Path() + "/a.ipa";
  // Builds a small archive with the shell's zip, which the machine running the tests must have.
  // The quotes keep a folder path with spaces in one piece.
  const std::string cmd = "cd '" + dir.Path() + "' && mkdir -p Payload/A.app && echo hi > Payload/A.app/file && zip -qr a.ipa Payload";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto device = Entry(0);

  testing::internal::CaptureStdout();
  auto st = installer::InstallIPA(ql::Context(), ipa, device);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out, "开始安装 IPA 到设备: " + sim().Udid(0) + "\nIPA 文件: " + ipa + "\n✓ IPA 安装成功: " + sim().Udid(0) + "\n");

  // Output is captured anew around each call so that its text can be compared whole. A capture
  // must be ended before the next begins, as GoogleTest allows one at a time.
  testing::internal::CaptureStdout();
  auto un = installer::UninstallApp(ql::Context(), "com.quay.sample", device);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(*un, installer::UninstallOutcome::Removed);
  EXPECT_EQ(out, "开始卸载设备 " + sim().Udid(0) + " 的应用: com.quay.sample\n✓ 卸载成功: " + sim().Udid(0) +
                     " -> com.quay.sample\n");

  // Gone now: the device would answer an uninstall as done, the lookup before it says the app is
  // not there and nothing is sent.
  testing::internal::CaptureStdout();
  auto gone = installer::UninstallApp(ql::Context(), "com.quay.sample", device);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, installer::UninstallOutcome::NotInstalled);
  EXPECT_EQ(out, "开始卸载设备 " + sim().Udid(0) + " 的应用: com.quay.sample\n设备 " + sim().Udid(0) +
                     " 未安装应用 com.quay.sample，无需卸载\n");
  // Counts the uninstall commands that reached the simulator over the whole test. Two calls were
  // made and one command is expected, so the second call ended at the lookup.
  int uninstalls = 0;
  for (const json& r : ServiceRequests("com.apple.mobile.installation_proxy"))
    uninstalls += r["request"].value("Command", "") == "Uninstall";
  EXPECT_EQ(uninstalls, 1);

  testing::internal::CaptureStdout();
  // The archive is the one that installed before, so the disabled service is what makes this fail.
  // The message is compared up to the point where the cause from the device follows.
  auto noService = installer::InstallIPA(ql::Context(), ipa, Entry(1));
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(noService);
  EXPECT_EQ(noService.error().Message().rfind("连接 zipconduit 失败 (是否已挂载开发者镜像?): Could not start service:", 0),
            0u)
      << noService.error().Message();
}

TEST_F(InstallerTest, InstallFailureCarriesTheDeviceText) {
  // The service's final reply is replaced by an error, so the install fails at its end, after the
  // archive has been sent.
  ASSERT_NO_FATAL_FAILURE(Start(json::parse(R"({"devices": [{"services": {"com.apple.streaming_zip_conduit":
      {"final": {"InstallProgressDict": {"Error": "DeviceFull", "ErrorDescription": "空间不足"}}}}}]})")));
  ql::testsim::TempDir dir;
  const std::string cmd = "cd '" + dir.Path() + "' && echo x > f && zip -q a.ipa f";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  testing::internal::CaptureStdout();
  auto st = installer::InstallIPA(ql::Context(), dir.Path() + "/a.ipa", Entry());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  // The name in the first quotes is the reply's Error and the second its ErrorDescription, so the
  // device's own text must pass through unchanged behind the prefix.
  EXPECT_EQ(st.error().Message(), "发送 IPA 文件失败: failed installing: 'DeviceFull' errorDescription:'空间不足'");
}

}  // namespace
