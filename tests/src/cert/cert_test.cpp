// The certificate folder's rules as a table of folder layouts, and the password text rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/log.h"
#include "src/cert/cert.h"
#include "tests/support/sim/env.h"

namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// so it is closed by the end of the statement and the content can be read by a scan that follows.
// The default content serves files of which only the name matters.
void Write(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(CertFolder, Rules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below the device folder, content
    bool complete;
    std::string cert, profile, password;  // file names (empty: none) and the password
    std::string printed;                  // the line printed for the folder
  };
  // Files are created in the order listed, which need not be name order: one row writes b.txt
  // before a.txt and still expects "A", so the choice must follow the names and not the order of
  // creation.
  const Case cases[] = {
      {"upper-case suffixes, no text file", {{"DEV.P12", ""}, {"App.MobileProvision", ""}}, true, "DEV.P12",
       "App.MobileProvision", "", "找到设备证书: D\n"},
      {"the name with pwd wins", {{"a.p12", ""}, {"p.mobileprovision", ""}, {"a.txt", "A"}, {"b.txt", "B"}, {"my-pwd.txt", "P"}},
       true, "a.p12", "p.mobileprovision", "P", "找到设备证书: D\n"},
      {"no password name: the first text file", {{"a.p12", ""}, {"p.mobileprovision", ""}, {"b.txt", "B"}, {"a.txt", "A"}},
       true, "a.p12", "p.mobileprovision", "A", "找到设备证书: D\n"},
      {"of pwd1 and pwd2 the last", {{"a.p12", ""}, {"p.mobileprovision", ""}, {"pwd1.txt", "1"}, {"pwd2.txt", "2"}},
       true, "a.p12", "p.mobileprovision", "2", "找到设备证书: D\n"},
      {"Chinese and upper-case password names",
       {{"a.p12", ""}, {"p.mobileprovision", ""}, {"a.txt", "A"}, {"证书密码.txt", "中"}, {"zz.TXT", "Z"}}, true, "a.p12",
       "p.mobileprovision", "中", "找到设备证书: D\n"},
      {"the last certificate and profile by name", {{"a.p12", ""}, {"b.p12", ""}, {"x.mobileprovision", ""}, {"y.mobileprovision", ""}},
       true, "b.p12", "y.mobileprovision", "", "找到设备证书: D\n"},
      {"deeper folders are ignored", {{"sub/a.p12", ""}, {"p.mobileprovision", ""}}, false, "", "", "",
       "设备 D 缺少文件: 证书文件(.p12)\n"},
      {"only a certificate", {{"a.p12", ""}, {"pw.txt", "secret"}}, false, "", "", "",
       "设备 D 缺少文件: 描述文件(.mobileprovision)\n"},
      {"neither", {{"readme.md", ""}}, false, "", "", "", "设备 D 缺少文件: 证书文件(.p12), 描述文件(.mobileprovision)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's files out of the next, since every row uses the
    // same device name D.
    ql::testsim::TempDir dir;
    const fs::path dev = fs::path(dir.Path()) / "D";
    fs::create_directories(dev);
    // A name such as sub/a.p12 becomes two path components, and Write then makes the sub folder
    // too.
    for (auto& [name, content] : c.files) Write(dev / fs::u8path(name), content);
    Write(fs::path(dir.Path()) / "loose.p12");  // files beside the device folders do not count
    // The capture is ended before the first ASSERT: a failed ASSERT returns from the test, and a
    // capture left open would make the next CaptureStdout abort, as gtest allows one at a time.
    testing::internal::CaptureStdout();
    auto scan = cert::ScanCertDirectory(dir.Path());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(scan.status) << scan.status.error().Message();
    EXPECT_EQ(out, c.printed);
    // An incomplete device folder is no error: the scan still succeeds, prints what is lacking and
    // leaves the device out of infos. The at("D") below would throw for such a row, hence the
    // continue.
    ASSERT_EQ(scan.infos.size(), c.complete ? 1u : 0u);
    if (!c.complete) continue;
    const cert::CertInfo& info = scan.infos.at("D");
    EXPECT_EQ(info.CertFile, (dev / c.cert).string());
    EXPECT_EQ(info.ProvisionFile, (dev / c.profile).string());
    EXPECT_EQ(info.Password, c.password);
  }
}

TEST(CertFolder, LookupsAndMissingFolders) {
  ql::testsim::TempDir dir;
  const fs::path root(dir.Path());
  for (const char* udid : {"00008110-000A", "abc-def"}) {
    Write(root / udid / "c.p12");
    Write(root / udid / "c.mobileprovision");
  }
  // One capture spans all four calls, so the check on the output further down searches for a line
  // instead of comparing the whole text.
  testing::internal::CaptureStdout();
  auto info = cert::GetDeviceCertInfo(dir.Path(), "00008110-000A");
  auto upper = cert::GetDeviceCertInfo(dir.Path(), "ABC-DEF");  // names match byte for byte
  auto missing = cert::ScanCertDirectory(dir.Path() + "/none");
  auto lookupMissing = cert::GetDeviceCertInfo(dir.Path() + "/none", "x");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->CertFile, (root / "00008110-000A" / "c.p12").string());
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "未找到设备 ABC-DEF 的证书");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Message(), "证书目录不存在: " + dir.Path() + "/none");
  EXPECT_TRUE(missing.infos.empty());
  ASSERT_FALSE(lookupMissing);
  EXPECT_EQ(lookupMissing.error().Message(), "证书目录不存在: " + dir.Path() + "/none");
  EXPECT_NE(out.find("找到设备证书: 00008110-000A\n"), std::string::npos);

  // A file where the folder should be cannot be listed.
  Write(root / "file");
  auto notDir = cert::ScanCertDirectory((root / "file").string());
  ASSERT_FALSE(notDir.status);
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason that
  // follows the prefix is left open.
  EXPECT_EQ(notDir.status.error().Message().rfind("读取证书目录失败: ", 0), 0u);
}

// A lookup scans every device's folder; only what concerns the device looked for reaches the
// console, the rest goes to the debug log.
TEST(CertFolder, LookupPrintsOnlyTheDevicesOwnLines) {
  ql::testsim::TempDir dir;
  const fs::path root(dir.Path());
  for (const char* udid : {"A", "B", "C"}) {
    Write(root / udid / "c.p12");
    Write(root / udid / "c.mobileprovision");
  }
  Write(root / "D" / "c.p12");  // incomplete
  struct Case {
    const char* udid;
    ql::log::Level level;
    bool found;
    std::string printed;
    std::vector<std::string> debug;  // the levelled logger's messages, in order
  };
  // Looking up B at debug level sends the lines for A, C and D to the logger in name order, while
  // B's own line goes to stdout; at info level those three are not logged. E has no folder, so its
  // lookup fails without printing anything.
  const Case cases[] = {
      {"B", ql::log::Level::kInfo, true, "找到设备证书: B\n", {}},
      {"B", ql::log::Level::kDebug, true, "找到设备证书: B\n",
       {"找到设备证书: A", "找到设备证书: C", "设备 D 缺少文件: 描述文件(.mobileprovision)"}},
      {"D", ql::log::Level::kInfo, false, "设备 D 缺少文件: 描述文件(.mobileprovision)\n", {}},
      {"E", ql::log::Level::kInfo, false, "", {}},
  };
  const ql::log::Level before = ql::log::GetLevel();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.udid) + " at " + std::string(ql::log::LevelName(c.level)));
    ql::log::SetLevel(c.level);
    // The logger is captured at its stderr sink and the console lines at stdout, so a line sent to
    // the wrong one shows up in the comparison.
    ql::log::Capture levelled(ql::log::Sink::kStderr);
    testing::internal::CaptureStdout();
    auto info = cert::GetDeviceCertInfo(dir.Path(), c.udid);
    const std::string out = testing::internal::GetCapturedStdout();
    // The level outlives the call, so it is put back before any check can leave the test early.
    ql::log::SetLevel(before);
    EXPECT_EQ(info.has_value(), c.found);
    EXPECT_EQ(out, c.printed);
    const std::vector<std::string> writes = levelled.Writes();
    // This must be an ASSERT: the loop indexes c.debug by the number of writes, and a surplus
    // write would read past its end.
    ASSERT_EQ(writes.size(), c.debug.size());
    for (size_t i = 0; i < writes.size(); i++) {
      EXPECT_NE(writes[i].find("level=debug"), std::string::npos) << writes[i];
      // The closing quote is part of the search text, so a message with something added at its end
      // does not pass.
      EXPECT_NE(writes[i].find("msg=\"" + c.debug[i] + "\""), std::string::npos) << writes[i];
    }
  }
  // The folder scan without a device (the signing sheet's count) still names every folder.
  testing::internal::CaptureStdout();
  // Four folders are named in the output but only three are counted, because D lacks its profile.
  EXPECT_EQ(cert::ScanCertDirectory(dir.Path()).infos.size(), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "找到设备证书: A\n找到设备证书: B\n找到设备证书: C\n设备 D 缺少文件: 描述文件(.mobileprovision)\n");
}

TEST(CertPassword, TextRule) {
  // In the first row the BOM, the label up to the full-width colon, the spaces and the second line
  // all go, which leaves "secret". Only the first colon cuts: "password: a:b:c" keeps "a:b:c".
  // Spaces inside the text stay, as in "one line".
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF  密码\xEF\xBC\x9A secret  \r\nsecond line\n", "secret"},  // BOM, label, full-width colon
      {"   \xEF\xBB\xBF\t\xE3\x80\x80pass：  word\xE3\x80\x80  \n", "word"},      // U+3000 around
      {"\xE3\x80\x80\xC2\xA0plain\xE3\x80\x80", "plain"},                        // U+3000 and U+00A0 trimmed
      {"password: a:b:c", "a:b:c"},
      {"a:b", "b"},        // a colon inside a password loses what stands before it
      {":", ""},
      {"", ""},
      {"\n\nlater", "later"},  // leading blank lines are trimmed first
      {"one line", "one line"},
      {"x：y:z", "y:z"},    // the full-width colon is looked for first
      {"\xEF\xBB\xBF", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cert::parsePassword(in), want) << in;
  EXPECT_TRUE(cert::isPasswordFileName("我的密码.txt"));
  EXPECT_TRUE(cert::isPasswordFileName("cert-password.txt"));
  // Being turned down here does not bar a text file from use: when no name matches, the folder
  // table expects the password from the first text file by name.
  EXPECT_FALSE(cert::isPasswordFileName("notes.txt"));
}

}  // namespace
