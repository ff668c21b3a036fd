// The zip installer: the stream's fixed bytes, path helpers and progress messages on their own;
// then packages made by Python's zipfile and Info-ZIP streamed to the simulator, whose receiver
// parses the stream itself and checks every entry with zlib.crc32 against what zipfile reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ios/installationproxy/installationproxy.h"
#include "ios/paths.h"
#include "ios/rsd.h"
#include "ios/zipconduit/zipconduit.h"
#include "platform/plist/plist.h"
#include "tests/support/sim/service_fixture.h"

namespace {

using json = nlohmann::json;
namespace zc = ios::zipconduit;
namespace fs = std::filesystem;
// Tests the installer in two layers: helpers that need no device are called directly, while the
// ZipConduitTest cases send to a simulator and judge the transfer by its request log. Such a case
// starts the simulator, opens a connection with zc::New, calls SendFile and then reads the log, in
// that order. The fixture script's JSON gives both the package paths and the entries expected to
// arrive, so the expectations don't come from the code under test. The received stream begins with
// two entries the package doesn't contain, which is why counts and indexes are shifted by two
// throughout.
constexpr const char* kService = "com.apple.streaming_zip_conduit";

// Pins the bytes that go out unchanged ahead of each entry's data. The header is compared as a
// whole; the extra field is read at fixed offsets, so inserting or resizing a field there breaks
// every check after it.
TEST(ZipConduitBytes, HeaderAndExtraField) {
  zc::zipHeader h;
  h.crc32 = 0x11223344;
  h.compressedSize = h.uncompressedSize = 0x00ABCDEF;
  h.fileNameLength = 9;
  // Multi-byte fields are little-endian: crc32 0x11223344 appears as 44 33 22 11 and the size
  // 0x00ABCDEF as EF CD AB 00, twice. The closing 9, 0, 32, 0 are the name length set above and
  // the length of the extra field that follows the name.
  const std::array<uint8_t, 30> want = {0x50, 0x4B, 0x03, 0x04, 20, 0, 0, 0, 0, 0, 0xEF, 0xBD, 0xEC, 0x52, 0x44,
                                        0x33, 0x22, 0x11, 0xEF, 0xCD, 0xAB, 0, 0xEF, 0xCD, 0xAB, 0, 9, 0, 32, 0};
  EXPECT_EQ(h.Encode(), want);

  // The extra field, read back field by field.
  const auto& x = zc::zipExtraBytes();
  auto u16 = [&](size_t at) { return uint32_t(x[at] | x[at + 1] << 8); };
  // The top byte is cast before the shift because a uint8_t promotes to signed int, where a value
  // of 0x80 or more moved up 24 bits would reach the sign bit.
  auto u32 = [&](size_t at) { return uint32_t(x[at] | x[at + 1] << 8 | x[at + 2] << 16 | uint32_t(x[at + 3]) << 24); };
  EXPECT_EQ(u16(0), 0x5455u);
  // The length excludes the four bytes of id and length, so the first block ends at 4 + 13 = 17,
  // where the next id is read. The second adds 4 + 11 and ends at 32, the extra length announced
  // in the header.
  EXPECT_EQ(u16(2), 13u);
  EXPECT_EQ(x[4], 0x07);
  EXPECT_EQ(u32(5), 1626120947u);
  EXPECT_EQ(u32(9), 1626120950u);
  EXPECT_EQ(u32(13), 1626120947u);
  EXPECT_EQ(u16(17), 0x7875u);
  EXPECT_EQ(u16(19), 11u);
  EXPECT_EQ(x[21], 1);
  EXPECT_EQ(x[22], 4);
  EXPECT_EQ(u32(23), 501u);
  EXPECT_EQ(x[27], 4);
  EXPECT_EQ(u32(28), 20u);
  EXPECT_EQ(zc::kCentralDirectoryHeader, (std::array<uint8_t, 4>{'P', 'K', 1, 2}));
}

// Compares the init message as text, which fixes key order, spacing and integer flags as well as
// the values. The metadata is decoded again and read by key, so its layout is free to change here.
TEST(ZipConduitBytes, InitMessageAndMetadata) {
  auto xml = ios::ToPlistBytes(zc::NewInitTransfer("/tmp/app.ipa"));
  EXPECT_EQ(std::string(xml.begin(), xml.end()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
            "<key>InstallOptionsDictionary</key><dict><key>DisableDeltaTransfer</key><integer>1</integer>"
            "<key>InstallDeltaTypeKey</key><string>InstallDeltaTypeSparseIPAFiles</string>"
            "<key>IsUserInitiated</key><integer>1</integer><key>PackageType</key><string>Customer</string>"
            "<key>PreferWifi</key><integer>1</integer></dict><key>InstallTransferredDirectory</key><integer>1</integer>"
            "<key>MediaSubdir</key><string>PublicStaging/app.ipa</string><key>UserInitiatedTransfer</key>"
            "<integer>0</integer></dict></plist>");
  zc::metadata m;
  m.RecordCount = 5;
  m.TotalUncompressedBytes = 60;
  auto meta = ql::plist::Decode(ios::ToPlistBytes(m));
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->Find("StandardFilePerms") && meta->Find("StandardDirectoryPerms"));
  // A negative number, so it has to pass through encoding and decoding as a signed integer.
  EXPECT_EQ(meta->Find("StandardFilePerms")->ToInt64(), -32348);
  EXPECT_EQ(meta->Find("StandardDirectoryPerms")->ToInt64(), 16877);
}

// Covers two helpers that treat backslashes differently: BaseName splits only at forward slashes,
// while FixWindowsPaths turns backslashes into slashes.
TEST(ZipConduitPaths, BaseNamesAndWindowsPaths) {
  // The edge cases are the point: an empty path gives ".", a lone "/" stays as it is, and trailing
  // slashes are dropped before the last part is taken, so "a/b//" gives "b".
  const std::pair<const char*, const char*> bases[] = {
      {"/tmp/app.ipa", "app.ipa"}, {"C:\\Users\\op\\app.ipa", "C:\\Users\\op\\app.ipa"},
      {"", "."},  {"/", "/"},  {"a/b//", "b"}, {"plain", "plain"}};
  for (auto [in, want] : bases) EXPECT_EQ(zc::BaseName(in), want) << in;
  // With no forward slash in the path, the whole Windows path counts as the base name and ends up
  // in MediaSubdir, drive letter included.
  EXPECT_EQ(zc::NewInitTransfer("C:\\Users\\op\\app.ipa").MediaSubdir, "PublicStaging/C:\\Users\\op\\app.ipa");

  // What precedes the first ":/" is dropped, and so is anything from a second one on: "D:/x:/y"
  // gives "x". The first row shows backslashes being converted before the cut, since "C:\a" has no
  // ":/" until then.
  const std::pair<const char*, const char*> fixes[] = {
      {"C:\\a\\b", "a/b"}, {"/tmp/x", "/tmp/x"}, {"D:/x:/y", "x"}, {"a\\b", "a/b"}};
  for (auto [in, want] : fixes) EXPECT_EQ(ios::FixWindowsPaths(in), want) << in;

  ql::testsim::TempDir dir;
  const std::string file = dir.Path() + "/f";
  std::ofstream(file) << "x";
  EXPECT_EQ(ios::PathExists(file), true);
  EXPECT_EQ(ios::PathExists(dir.Path() + "/missing"), false);
  // The result is tested for being an error here, not for the bool it would carry; a plain "does
  // not exist" would make this check fail.
  auto under = ios::PathExists(file + "/below");  // through a file: an error, not "absent"
  EXPECT_FALSE(under);
}

// Feeds single device messages to EvaluateProgress. A message ends in one of three ways: done,
// progress with a percentage, or an error that SendFile's caller can read.
TEST(ZipConduitProgress, Messages) {
  using ql::plist::Dict;
  // One message and its expected outcome. When error is set, done and percent are not looked at
  // and are mere fillers.
  struct Case {
    const char* name;
    ql::plist::Value message;
    const char* error;  // nullptr: progress or done
    bool done;
    uint64_t percent;
  };
  // Absent and mistyped fields are kept apart: a missing PercentComplete counts as 0, but one
  // holding the text "ten" is an error. Likewise a missing ErrorDescription is printed as <nil>
  // and doesn't hide the main error. DataComplete carries no percentage and yields 100.
  const Case cases[] = {
      {"done", Dict{{"Status", "DataComplete"}}, nullptr, true, 100},
      {"progress", Dict{{"InstallProgressDict", Dict{{"PercentComplete", uint64_t(40)}, {"Status", "Installing"}}}},
       nullptr, false, 40},
      {"progress without fields", Dict{{"InstallProgressDict", Dict{}}}, nullptr, false, 0},
      {"other status", Dict{{"Status", "Busy"}}, "invalid progressUpdate, unknown Status field:+map[Status:Busy]", false,
       0},
      {"verification", Dict{{"InstallProgressDict", Dict{{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad sig"}}}},
       "your app is not properly signed for this device, check your codesigning and provisioningprofile. original "
       "error: 'ApplicationVerificationFailed' errorDescription:'bad sig'",
       false, 0},
      {"verification without description", Dict{{"InstallProgressDict", Dict{{"Error", "ApplicationVerificationFailed"}}}},
       "your app is not properly signed for this device, check your codesigning and provisioningprofile. original "
       "error: 'ApplicationVerificationFailed' errorDescription:'<nil>'",
       false, 0},
      {"other error", Dict{{"InstallProgressDict", Dict{{"Error", "DeviceFull"}, {"ErrorDescription", "no space"}}}},
       "failed installing: 'DeviceFull' errorDescription:'no space'", false, 0},
      {"neither", Dict{{"Other", 1}}, "invalid progressUpdate, missing InstallProgressDict field:+map[Other:1]", false, 0},
      {"percent of the wrong type", Dict{{"InstallProgressDict", Dict{{"PercentComplete", "ten"}}}},
       "invalid progressUpdate, PercentComplete is no unsigned integer", false, 0},
      {"dictionary of the wrong type", Dict{{"InstallProgressDict", "x"}},
       "invalid progressUpdate, InstallProgressDict is no dictionary", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = zc::EvaluateProgress(c.message);
    if (c.error) {
      ASSERT_FALSE(p);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test; text after the expected part is allowed.
      EXPECT_EQ(p.error().Message().rfind(c.error, 0), 0u) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->done, c.done);
    EXPECT_EQ(p->percentComplete, c.percent);
  }
}

// Fixture packages, made once for the suite.
class ZipConduitTest : public ql::testsim::ServiceTest {
 protected:
  // Runs the fixture script once and keeps its standard output, a JSON description of the packages
  // it made. A failed ASSERT returns at once and leaves fixtures_ null.
  static void SetUpTestSuite() {
    dir_ = new ql::testsim::TempDir();
    const std::string cmd =
        "/usr/bin/python3 " QL_SOURCE_DIR "/tests/ios/zipconduit/make_fixtures.py '" + dir_->Path() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // The pipe is drained to its end before pclose. Closing it early could stop the script in the
    // middle of its output, and waiting without reading could block it on a full pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the script, so the packages are complete when a nonzero status has been
    // ruled out. Only then is the output parsed.
    ASSERT_EQ(pclose(p), 0) << out;
    fixtures_ = new json(json::parse(out));
  }
  // Deleting a null pointer does nothing, so this also holds after a setup that stopped half-way.
  static void TearDownTestSuite() {
    delete fixtures_;
    delete dir_;
  }
  // Indexing a non-const json with an unknown key inserts null, and converting that null to a
  // string throws. A mistyped fixture name therefore ends the test with an exception rather than
  // an empty path.
  static std::string Path(const std::string& name) { return (*fixtures_)[name]["path"]; }

  // Starts the simulator with one device that offers the install service. The options shape its
  // behaviour for one case: ssl, final, close_after or hang, or an empty object for the defaults.
  // Wrap the call in ASSERT_NO_FATAL_FAILURE, since a fatal failure inside a helper returns only
  // from the helper.
  void StartWith(json serviceOptions) {
    Start({{"devices", json::array({{{"services", {{kService, serviceOptions}}}}})}});
  }
  // Picks the entry records out of the service log. Callers compare them by position, so they must
  // stay in the order of arrival.
  std::vector<json> Entries() {
    return Where(sim().RequestLog("service"), [](const json& e) { return e.contains("zip_entry"); });
  }
  // Checks the whole stream of the last transfer against the fixture's entry list. It expects a
  // log that holds one transfer only, so start the simulator afresh before each package.
  void ExpectPackageArrived(const std::string& fixture) {
    const json& want = (*fixtures_)[fixture]["entries"];
    auto got = Entries();
    // Fatal on purpose: the indexes below, got[1] and want[i - 2] among them, are valid only once
    // the sizes agree.
    ASSERT_EQ(got.size(), want.size() + 2);
    EXPECT_EQ(got[0]["zip_entry"]["name"], "META-INF/");
    EXPECT_EQ(got[1]["zip_entry"]["name"], "META-INF/com.apple.ZipMetadata.plist");
    uint64_t total = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const json& e = got[i]["zip_entry"];
      SCOPED_TRACE(e["name"].get<std::string>());
      EXPECT_EQ(e["crc_ok"], true);
      // Method 0 is ZIP's "stored": the data crosses uncompressed whatever the package used. With
      // no flag bits set, the CRC and sizes stand in the header itself and not after the data.
      EXPECT_EQ(e["method"], 0);
      EXPECT_EQ(e["flags"], 0);
      EXPECT_EQ(e["version"], 20);
      // The same constants as in the header test, read as little-endian words: EF BD gives 0xBDEF
      // and EC 52 gives 0x52EC. The extra field below is its 32 bytes written as 64 hex digits.
      EXPECT_EQ(e["time"], 0xBDEF);
      EXPECT_EQ(e["date"], 0x52EC);
      EXPECT_EQ(e["extra"], "55540d0007f3a2ec60f6a2ec60f3a2ec6075780b000104f50100000414000000");
      // The two leading entries are absent from the fixture list and must not enter the total
      // either.
      if (i < 2) continue;
      const json& w = want[i - 2];
      const std::string name = w["name"];
      EXPECT_EQ(e["name"], name);
      // A directory has no data, and the CRC-32 of nothing is 0.
      EXPECT_EQ(e["crc"], w["is_dir"].get<bool>() ? 0 : w["crc"].get<uint64_t>());
      EXPECT_EQ(e["size"], w["size"]);
      EXPECT_EQ(e["sha256"], w["sha256"]);
      total += w["size"].get<uint64_t>();
    }
    auto meta = Where(sim().RequestLog("service"), [](const json& e) { return e.contains("zip_metadata"); });
    ASSERT_EQ(meta.size(), 1u);
    // The object is compared whole, so an added or missing key fails too. RecordCount includes the
    // two leading entries but TotalUncompressedBytes doesn't: a package with three entries
    // announces 5 records and the bytes of those three.
    EXPECT_EQ(meta[0]["zip_metadata"], json({{"StandardDirectoryPerms", 16877},
                                             {"StandardFilePerms", -32348},
                                             {"RecordCount", want.size() + 2},
                                             {"TotalUncompressedBytes", total},
                                             {"Version", 2}}));
    auto end = Where(sim().RequestLog("service"), [](const json& e) { return e.contains("zip_end"); });
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["zip_end"]["entries"], want.size() + 2);
  }

  static inline ql::testsim::TempDir* dir_ = nullptr;
  static inline json* fixtures_ = nullptr;
};

// Sends each package over a fresh simulator. Only three.ipa goes without TLS, so both transports
// are covered.
TEST_F(ZipConduitTest, IpaPackagesArriveWhole) {
  for (const char* fixture : {"mixed.ipa", "three.ipa", "zip64.ipa", "infozip.ipa", "infozip64.ipa"}) {
    SCOPED_TRACE(fixture);
    // The std::string is needed: comparing the bare pointer with a literal would compare
    // addresses, not text.
    ASSERT_NO_FATAL_FAILURE(StartWith({{"ssl", std::string(fixture) != "three.ipa"}}));
    {
      // The inner block destroys the connection before the log is examined.
      auto conn = zc::New(ql::Context(), Entry());
      ASSERT_TRUE(conn) << conn.error().Message();
      auto st = conn->SendFile(ql::Context(), Path(fixture));
      ASSERT_TRUE(st) << st.error().Message();
    }
    ExpectPackageArrived(fixture);
    auto init = ServiceRequests(kService);
    // Exactly one init message per round, which also shows that nothing of the previous package's
    // log is left.
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["request"]["MediaSubdir"], std::string("PublicStaging/") + fixture);
    EXPECT_EQ(init[0]["request"]["InstallOptionsDictionary"]["PackageType"], "Customer");
    EXPECT_EQ(init[0]["tls"], std::string(fixture) != "three.ipa");
  }
}

// Follows a transfer through to its effect: after SendFile returns, a separate service must list
// the app. The log lines written on the way are checked as well.
TEST_F(ZipConduitTest, InstalledAppIsListedByTheProxy) {
  ASSERT_NO_FATAL_FAILURE(StartWith(json::object()));
  auto conn = zc::New(ql::Context(), Entry());
  ASSERT_TRUE(conn) << conn.error().Message();
  // Capturing has to begin before SendFile, which writes the progress lines while it waits for the
  // device.
  ql::log::Capture capture(ql::log::Sink::kStderr);
  ASSERT_TRUE(conn->SendFile(ql::Context(), Path("mixed.ipa")));
  auto writes = capture.Writes();
  // Guards the indexes used next; the line in the middle is counted but its text is left open.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[0].find("msg=installing status=CreatingStagingDirectory percentComplete=20"), std::string::npos)
      << writes[0];
  EXPECT_NE(writes[2].find("installation successful"), std::string::npos);
  auto log = sim().RequestLog("service");
  EXPECT_TRUE(Where(log, [](const json& e) { return e.contains("zip_error"); }).empty());

  auto proxy = ios::installationproxy::New(ql::Context(), Entry());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto apps = proxy->BrowseUserApps(ql::Context());
  ASSERT_TRUE(apps) << apps.error().Message();
  bool found = false;
  for (auto& a : *apps) found = found || a.CFBundleIdentifier() == "com.quay.fixture";
  EXPECT_TRUE(found);
}

// Reaches the same service over the device's RSD address instead of usbmux, and expects an
// identical stream.
TEST_F(ZipConduitTest, ThroughTheTunnelShim) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"rsd", json::object()}}})}}));
  const json info = sim().Info()["rsd"][0];
  ios::DeviceEntry device;
  device.DeviceID = sim().DeviceId();
  device.Properties.SerialNumber = sim().Udid();
  device.Address = info["address"];
  {
    // The handshake comes first because its answer is stored in device.Rsd, and zc::New is given
    // that device. This connection is closed before the installer opens its own.
    auto rsd = ios::NewWithAddrPortDevice(ql::Context(), device.Address, info["port"].get<int>(), device);
    ASSERT_TRUE(rsd) << rsd.error().Message();
    auto hs = rsd->Handshake(ql::Context());
    ASSERT_TRUE(hs) << hs.error().Message();
    device.Rsd = std::make_shared<ios::RsdHandshakeResponse>(std::move(*hs));
    (void)rsd->Close();
  }
  auto conn = zc::New(ql::Context(), device);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto st = conn->SendFile(ql::Context(), Path("mixed.ipa"));
  ASSERT_TRUE(st) << st.error().Message();
  ExpectPackageArrived("mixed.ipa");
  // Nothing went through usbmux to the lockdown service.
  EXPECT_TRUE(Where(sim().RequestLog("lockdown"), [](const json& e) {
                // The key is tested before it is indexed, because reading a missing key of a const
                // json is undefined. value() then supplies "" for requests that name no service.
                return e.contains("request") && e["request"].value("Service", "") == kService;
              }).empty());
}

// Sends an unpacked app folder instead of a package.
TEST_F(ZipConduitTest, FolderStream) {
  ASSERT_NO_FATAL_FAILURE(StartWith(json::object()));
  // The Info-ZIP source tree, its base given with a trailing separator.
  const std::string app = (*fixtures_)["tree"].get<std::string>() + "/Payload/Quay.app";
  auto conn = zc::New(ql::Context(), Entry());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The trailing separator must change neither names nor target: the root entry ends in one slash,
  // not two, and the base name is still Quay.app, to which .ipa is added for MediaSubdir.
  auto st = conn->SendFile(ql::Context(), app + "/");
  ASSERT_TRUE(st) << st.error().Message();
  auto got = Entries();
  std::vector<std::string> names;
  for (auto& e : got) names.push_back(e["zip_entry"]["name"]);
  // The root is named by its full path, while everything below it is relative to the root. The two
  // leading entries, the root and four more make the 7 records checked below.
  const std::vector<std::string> want = {"META-INF/", "META-INF/com.apple.ZipMetadata.plist", app + "/",
                                         "Base.lproj/", "Base.lproj/Main.strings", "Info.plist", "Quay"};
  EXPECT_EQ(names, want);
  for (auto& e : got) EXPECT_EQ(e["zip_entry"]["crc_ok"], true);
  auto meta = Where(sim().RequestLog("service"), [](const json& e) { return e.contains("zip_metadata"); });
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0]["zip_metadata"]["RecordCount"], 7);
  EXPECT_EQ(meta[0]["zip_metadata"]["TotalUncompressedBytes"], 356 + 50000 + 5700);
  EXPECT_EQ(ServiceRequests(kService)[0]["request"]["MediaSubdir"], "PublicStaging/Quay.app.ipa");
}

// A link in an app folder is sent as what it points at only when that lies inside the folder;
// one that leads out (a key beside the folder) is refused before anything reaches the device.
TEST_F(ZipConduitTest, FolderLinksStayInsideTheFolder) {
  ql::testsim::TempDir tmp;
  const std::string app = tmp.Path() + "/Demo.app";
  std::filesystem::create_directories(app + "/sub");
  std::ofstream(app + "/a.txt") << "hello";
  std::ofstream(tmp.Path() + "/id_ed25519") << "PRIVATE KEY";
  // Relative link targets are resolved from the link's own directory, so both of these stay inside
  // the app folder.
  std::filesystem::create_symlink("a.txt", app + "/inner");
  std::filesystem::create_symlink("sub", app + "/subdir");
  {
    ASSERT_NO_FATAL_FAILURE(StartWith(json::object()));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn) << conn.error().Message();
    auto st = conn->SendFile(ql::Context(), app);
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> names;
    uint64_t sent = 0;
    for (auto& e : Entries()) {
      names.push_back(e["zip_entry"]["name"]);
      sent += e["zip_entry"]["size"].get<uint64_t>();
      EXPECT_EQ(e["zip_entry"]["crc_ok"], true);
    }
    // Links keep their own names but are sent as file or directory: "inner" has no slash,
    // "subdir/" has one.
    const std::vector<std::string> want = {"META-INF/", "META-INF/com.apple.ZipMetadata.plist", app + "/",
                                           "a.txt", "inner", "sub/", "subdir/"};
    EXPECT_EQ(names, want);
    auto meta = Where(sim().RequestLog("service"), [](const json& e) { return e.contains("zip_metadata"); });
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0]["zip_metadata"]["RecordCount"], 7);
    // The announced total is what the folder's entries carried (the metadata entry aside).
    EXPECT_EQ(meta[0]["zip_metadata"]["TotalUncompressedBytes"], 10);
    // "hello" is 5 bytes and travels twice, as a.txt and as inner, hence 10. Entry 1 is the
    // metadata file, whose own size is subtracted because the total leaves it out.
    EXPECT_EQ(sent - Entries()[1]["zip_entry"]["size"].get<uint64_t>(), 10u);
  }
  // name is both the trace label and the file name of the link made for that case.
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"leak", tmp.Path() + "/id_ed25519"},
      {"up", "../id_ed25519"},
      {"outdir", tmp.Path()},
      {"dangling", "nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link sits one level down, so the refusal has to come from walking the tree and not from
    // a look at the top folder alone.
    const std::string link = app + "/sub/" + c.name;
    std::filesystem::create_symlink(c.target, link);
    ASSERT_NO_FATAL_FAILURE(StartWith(json::object()));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn) << conn.error().Message();
    auto st = conn->SendFile(ql::Context(), app);
    ASSERT_FALSE(st);
    // The error must begin with the path of the link itself, which tells the user which file to
    // fix.
    EXPECT_EQ(st.error().Message().rfind("zipconduit: " + link + ": ", 0), 0u) << st.error().Message();
    EXPECT_TRUE(ServiceRequests(kService).empty());  // nothing was announced
    EXPECT_TRUE(Entries().empty());
    // Removes the link, not its target. Left in place, it would still be in the folder for the
    // next case, whose error could then name the wrong link.
    std::filesystem::remove(link);
  }
}

// Each block starts its own simulator and connection, so one failure can't colour the next. In all
// of them SendFile must return an error and not report success.
TEST_F(ZipConduitTest, Failures) {
  {
    SCOPED_TRACE("install failure reply");
    // Replaces the device's last message with an install error; the text must reach the caller in
    // full, description included.
    ASSERT_NO_FATAL_FAILURE(StartWith({{"final", {{"InstallProgressDict", {{"Error", "ApplicationVerificationFailed"},
                                                                           {"ErrorDescription", "0xe8008015 (A valid provisioning profile for this executable was not found.)"}}}}}}));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn);
    auto st = conn->SendFile(ql::Context(), Path("three.ipa"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "your app is not properly signed for this device, check your codesigning and provisioningprofile. "
              "original error: 'ApplicationVerificationFailed' errorDescription:'0xe8008015 (A valid provisioning "
              "profile for this executable was not found.)'");
  }
  {
    SCOPED_TRACE("device closes half-way");
    ASSERT_NO_FATAL_FAILURE(StartWith({{"close_after", 100000}}));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn);
    ql::log::Capture capture(ql::log::Sink::kStderr);
    auto st = conn->SendFile(ql::Context(), Path("big.ipa"));
    ASSERT_FALSE(st);
    const std::string& m = st.error().Message();
    // Two messages are accepted because writes can still succeed into socket buffers after the
    // peer has closed. The loss then shows either on a later write or only when the answer is
    // awaited.
    EXPECT_TRUE(m.rfind("zipconduit: sending entry Payload/Quay.app/blob: ", 0) == 0 ||
                m.rfind("zipconduit: waiting for the installation: ", 0) == 0)
        << m;
    for (auto& w : capture.Writes()) EXPECT_EQ(w.find("installation successful"), std::string::npos);
  }
  {
    SCOPED_TRACE("corrupt package");
    ASSERT_NO_FATAL_FAILURE(StartWith(json::object()));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn);
    auto st = conn->SendFile(ql::Context(), Path("badcrc.ipa"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("CRC"), std::string::npos) << st.error().Message();
  }
  {
    SCOPED_TRACE("silent device");
    ASSERT_NO_FATAL_FAILURE(StartWith({{"hang", true}}));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn);
    // The device never answers, so only this deadline can end the call. The 5-second bound below
    // leaves room for a slow machine and still shows that 300 ms was what counted.
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto st = conn->SendFile(ctx, Path("three.ipa"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "zipconduit: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    SCOPED_TRACE("not a package");
    ASSERT_NO_FATAL_FAILURE(StartWith(json::object()));
    auto conn = zc::New(ql::Context(), Entry());
    ASSERT_TRUE(conn);
    const std::string junk = dir_->Path() + "/junk.ipa";
    std::ofstream(junk) << "not a zip";
    // The package is opened before the init message goes out, so a bad file costs the device
    // nothing. The same connection is then used for a path that doesn't exist.
    auto st = conn->SendFile(ql::Context(), junk);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("open " + junk + ": ", 0), 0u) << st.error().Message();
    EXPECT_TRUE(ServiceRequests(kService).empty());  // nothing was announced
    auto missing = conn->SendFile(ql::Context(), dir_->Path() + "/none.ipa");
    ASSERT_FALSE(missing);
  }
}

}  // namespace
