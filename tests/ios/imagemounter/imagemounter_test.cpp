// The pieces of the image mounter that need no device: the version table and its best match,
// the download folders, unpacking (with hostile archives made by Python's zipfile), the build
// manifest, the signing request's body (read back with plistlib) and the signing reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "ios/imagemounter/imagemounter.h"
#include "ios/unzip.h"
#include "tests/ios/imagemounter/test_util.h"
#include "tests/support/sim/sim.h"

namespace {

namespace fs = std::filesystem;
namespace im = ios::imagemounter;
using json = nlohmann::json;
using imtest::ReadFile;
using imtest::WriteFile;

// Checks the parts of mounting that work on text and files alone. A version becomes a table entry
// and a download address, an archive becomes a Restore folder with a manifest, and an identity
// from the manifest goes into a signing request whose reply is parsed. The first tests are pure
// calls with expected values, while those based on FilesTest work in a temporary folder. Archives
// are made, and the signing request read back, by a separate fixture program, so an error shared
// by writer and reader cannot hide.
TEST(MatchAvailable, EveryTableVersionMatchesItself) {
  // Pins the size of the table. After adding or removing a row, change it here and in the
  // VersionMap test, whose fixed indexes may shift too.
  ASSERT_EQ(im::availableVersions.size(), 65u);
  for (std::string_view text : im::availableVersions)
    EXPECT_EQ(im::MatchAvailable(im::versionFolder(text)), text) << text;
}

TEST(MatchAvailable, BetweenAndOutsideTheTable) {
  // The match is the highest entry that is not above the device's version: 14.7.2 gives 14.7.1,
  // and 13.6 gives 13.5 because 13.7 is too new. Below the table the first entry is taken, so
  // 3.1.3 gives 4.2. Parts compare as numbers and a missing part counts as zero, so 15.3.0 is
  // 15.3. The result is the whole table text, build included.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"3.1.3", "4.2"},           {"4.2.1", "4.2"},
      {"4.3.5", "4.3"},           {"5.1.1", "5.1"},
      {"6.1.6", "6.1"},           {"8.4.1", "8.4 (12H141)"},
      {"9.1", "9.1 (13B5110e)"},  {"9.3.6", "9.3 (13E230)"},
      {"10.3.4", "10.3 (14E269)"}, {"12.3.1", "12.3 (16F148)"},
      {"12.5.7", "12.4"},         {"13.6", "13.5"},
      {"13.7", "13.7"},           {"14.0.1", "14.0"},
      {"14.3", "14.2"},           {"14.7.2", "14.7.1"},
      {"14.8.1", "14.8"},         {"15.2.9", "15.2"},
      {"15.3", "15.3"},           {"15.3.0", "15.3"},
      {"15.3.2", "15.3.1"},       {"15.6.2", "15.6.1"},
      {"15.8", "15.7"},           {"16.0.3", "16.0"},
      {"16.4.2", "16.4.1"},       {"16.7.10", "16.6"},
      {"17.0", "16.6"},
  };
  for (auto [device, want] : cases) EXPECT_EQ(im::MatchAvailable(device), want) << device;
}

TEST(VersionMap, FoldersNameTheWholeText) {
  // The settings are filled in by hand, so the environment's server variables play no part here.
  im::Settings s;
  s.classicServer = "https://host.example/images";
  auto map = im::versionMap(s);
  ASSERT_EQ(map.size(), 65u);
  // The first part is the table text and the second the address. This server has no slash at its
  // end, so the joining slash is added.
  EXPECT_EQ(map[0], std::make_pair(std::string("4.2"), std::string("https://host.example/images/4.2")));
  // The build belongs to the server's folder name. Its space is escaped and the brackets are left
  // as they are.
  EXPECT_EQ(map[12].second, "https://host.example/images/8.4%20(12H141)");
  EXPECT_EQ(map[50].first, "15.3.1");
  // The local folder name stops at the space, so the build is dropped, while a version without a
  // build stays whole.
  EXPECT_EQ(im::versionFolder("8.4 (12H141)"), "8.4");
  EXPECT_EQ(im::versionFolder("14.7.1"), "14.7.1");
}

TEST(HexToInt, Table) {
  // Text that is not a hex number throughout gives 0, and a readable start does not count: "0x1 2"
  // is 0 and not 1. The prefix may be missing or in capitals. The result type has 64 bits, but the
  // range ends at 0x7fffffff, so 0x80000000 gives 0 as well.
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"0x0C", 12}, {"0X0C", 12}, {"0x8110", 0x8110}, {"ff", 255}, {"0x", 0},
      {"", 0},      {"zz", 0},    {"0x1 2", 0},       {"0x7fffffff", 0x7fffffff}, {"0x80000000", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(im::hexToInt(text), want) << text;
}

TEST(ParseResponse, KeysAndTheirValues) {
  auto ok = im::parseResponse("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>a&b=c</plist>");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 0);
  EXPECT_EQ(ok->message, "SUCCESS");
  // The request string runs to the end, "&" bytes included.
  EXPECT_EQ(ok->requestString, "<plist>a&b=c</plist>");

  // A refusal has no request string, which is not a parse error. The parser reports status 94 and
  // leaves the judgement to its caller.
  auto failed = im::parseResponse("STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 94);
  EXPECT_EQ(failed->message, "This device isn't eligible for the requested build.");
  EXPECT_TRUE(failed->requestString.empty());

  // Text without a known key also parses, and leaves the status at 0.
  auto none = im::parseResponse("nothing here");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 0);

  // Because the request string runs to the end of the reply, a key behind it would be swallowed as
  // part of its value. Both wrong orders are refused: a status behind it here, a message behind it
  // below.
  auto first = im::parseResponse("REQUEST_STRING=x&STATUS=0");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "REQUEST_STRING value must come last");
  auto afterMessage = im::parseResponse("STATUS=0&REQUEST_STRING=x&MESSAGE=m");
  ASSERT_FALSE(afterMessage);
  EXPECT_EQ(afterMessage.error().Message(), "REQUEST_STRING value must come last");

  auto bad = im::parseResponse("STATUS=abc&MESSAGE=x");
  ASSERT_FALSE(bad);
  // Only the start is compared, since the text after it describes the failed number conversion.
  EXPECT_TRUE(bad.error().Message().starts_with("parseResponse: could not parse status 'abc'. ")) << bad.error().Message();
}

// Gives a test its own temporary folder, so file names can repeat between tests without clashing.
class FilesTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.Path(); }
  ql::testsim::TempDir tmp_;
};

TEST_F(FilesTest, SigningRequestBodyReadByPlistlib) {
  im::buildIdentity identity;
  // Short digests with distinct bytes are easy to follow: 1, 2, 3 is "AQID" in base64, and 9, 8,
  // 7, 6 is "CQgHBg==".
  identity.LoadableTrustCache.Digest = {1, 2, 3};
  identity.PersonalizedDMG.Digest = {9, 8, 7, 6};
  im::personalizationIdentifiers ids;
  ids.BoardId = 14;
  ids.ChipID = 0x8110;
  ids.SecurityDomain = 1;
  // A string, an unsigned number and a bool cover three value types that have to keep their type
  // in the plist.
  ids.AdditionalIdentifiers.Set("Ap,ProductType", "iPhone14,5");
  ids.AdditionalIdentifiers.Set("Ap,SikaFuse", 0ull);
  ids.AdditionalIdentifiers.Set("Ap,Flag", true);
  // 0x4e is the letter N, which is why the nonce is compared with 32 times 'N' below.
  const im::Bytes nonce(32, 0x4e);
  // This ECID has its top bit set and does not fit a signed 64-bit integer. A writer that treats
  // it as signed would produce a negative number.
  auto body = im::tssRequestBody(identity, ids, nonce, 0xF1234567890ABCDEull);
  ASSERT_TRUE(body);
  WriteFile(dir() + "/body.plist", *body);
  // JSON objects here sort their keys, so the file's own order would be lost. The fixture
  // therefore returns it separately, as "order".
  auto decoded = json::parse(imtest::Fixture({"decode", dir() + "/body.plist"}));
  const json& d = decoded["dict"];
  std::vector<std::string> order = decoded["order"];
  // The fixed keys come first, in sorted order. The additional identifiers follow in the order
  // they were set, which puts "Ap,Flag" behind "Ap,SikaFuse" although it sorts before it.
  EXPECT_EQ(order, (std::vector<std::string>{"@ApImg4Ticket", "@BBTicket", "@HostPlatformInfo", "@VersionInfo",
                                             "ApBoardID", "ApChipID", "ApECID", "ApNonce", "ApProductionMode",
                                             "ApSecurityDomain", "ApSecurityMode", "LoadableTrustCache",
                                             "PersonalizedDMG", "SepNonce", "UID_MODE", "Ap,ProductType",
                                             "Ap,SikaFuse", "Ap,Flag"}));
  EXPECT_EQ(d["@ApImg4Ticket"], json({{"bool", true}}));
  EXPECT_EQ(d["@BBTicket"], json({{"bool", true}}));
  EXPECT_EQ(d["@HostPlatformInfo"], json({{"str", "mac"}}));
  EXPECT_EQ(d["@VersionInfo"], json({{"str", "libauthinstall-973.40.2"}}));
  EXPECT_EQ(d["ApBoardID"], json({{"int", 14}}));
  EXPECT_EQ(d["ApChipID"], json({{"int", 0x8110}}));
  EXPECT_EQ(d["ApECID"], json({{"int", 0xF1234567890ABCDEull}}));
  EXPECT_EQ(d["ApNonce"], json({{"data", imtest::B64(std::string(32, 'N'))}}));
  EXPECT_EQ(d["ApProductionMode"], json({{"bool", true}}));
  EXPECT_EQ(d["ApSecurityDomain"], json({{"int", 1}}));
  EXPECT_EQ(d["ApSecurityMode"], json({{"bool", true}}));
  // The nested dictionaries have their own key order, which is compared in the same way.
  EXPECT_EQ(d["LoadableTrustCache"]["order"], json({"Digest", "EPRO", "ESEC", "Trusted"}));
  EXPECT_EQ(d["LoadableTrustCache"]["dict"]["Digest"], json({{"data", "AQID"}}));
  for (const char* k : {"EPRO", "ESEC", "Trusted"}) EXPECT_EQ(d["LoadableTrustCache"]["dict"][k], json({{"bool", true}}));
  EXPECT_EQ(d["PersonalizedDMG"]["order"], json({"Digest", "EPRO", "ESEC", "Name", "Trusted"}));
  EXPECT_EQ(d["PersonalizedDMG"]["dict"]["Digest"], json({{"data", "CQgHBg=="}}));
  EXPECT_EQ(d["PersonalizedDMG"]["dict"]["Name"], json({{"str", "DeveloperDiskImage"}}));
  EXPECT_EQ(d["SepNonce"], json({{"data", imtest::B64(std::string(20, '\0'))}}));
  EXPECT_EQ(d["UID_MODE"], json({{"bool", false}}));
  EXPECT_EQ(d["Ap,ProductType"], json({{"str", "iPhone14,5"}}));
  EXPECT_EQ(d["Ap,SikaFuse"], json({{"int", 0}}));
  EXPECT_EQ(d["Ap,Flag"], json({{"bool", true}}));
}

TEST_F(FilesTest, UnzipKeepsEveryEntryInsideTheFolder) {
  // Good entries, with modes to keep, mask or supply.
  json good = json::array({
      {{"name", "Restore/"}, {"dir", true}, {"mode", 0755}},
      {{"name", "Restore/a.txt"}, {"data", "alpha"}, {"mode", 0640}},
      {{"name", "Restore/deep/b.bin"}, {"data", "bravo!"}, {"mode", 04755}},
      {{"name", "/abs/c.txt"}, {"data", "charlie"}},  // an absolute name stays below the folder
      {{"name", "Restore/dos.txt"}, {"data", "delta"}, {"dos", true}},
      {{"name", "Restore/link"}, {"data", "../../outside"}, {"symlink", true}, {"mode", 0777}},
  });
  imtest::FixtureWithSpec("zip", dir() + "/good.zip", good, dir());
  // This folder does not exist yet, so unpacking has to create it.
  const std::string dest = dir() + "/out";
  std::vector<std::string> paths;
  uint64_t total = 0;
  auto st = ios::Unzip(ql::Context(), dir() + "/good.zip", dest, paths, total);
  ASSERT_TRUE(st) << st.error().Message();
  // The list follows the archive's order, and a folder entry keeps its slash at the end.
  // "/abs/c.txt" is placed under dest like a relative name.
  EXPECT_EQ(paths, (std::vector<std::string>{dest + "/Restore/", dest + "/Restore/a.txt", dest + "/Restore/deep/b.bin",
                                             dest + "/abs/c.txt", dest + "/Restore/dos.txt", dest + "/Restore/link"}));
  // The sum of the file contents: alpha, bravo!, charlie, delta and the 13 bytes of the link's
  // text. The folder entry adds nothing.
  EXPECT_EQ(total, 5u + 6u + 7u + 5u + 13u);
  EXPECT_EQ(ReadFile(dest + "/Restore/deep/b.bin"), "bravo!");
  EXPECT_EQ(ReadFile(dest + "/abs/c.txt"), "charlie");
  // lstat does not follow links, so a real link would show as a link and fail the S_ISREG check.
  // If the call fails, the zeroed struct gives mode 0, which fails the checks as well.
  auto mode = [](const std::string& p) {
    struct stat sb {};
    ::lstat(p.c_str(), &sb);
    return sb.st_mode;
  };
  EXPECT_EQ(mode(dest + "/Restore/a.txt") & 07777, 0640u);
  EXPECT_EQ(mode(dest + "/Restore/deep/b.bin") & 07777, 0755u);  // no set-id bit
  // The entry made with "dos" has no mode given, so a default of 0644 is supplied.
  EXPECT_EQ(mode(dest + "/Restore/dos.txt") & 07777, 0644u);
  // The link entry is an ordinary file holding the link's text, and not one anybody may write.
  EXPECT_TRUE(S_ISREG(mode(dest + "/Restore/link")));
  EXPECT_EQ(mode(dest + "/Restore/link") & 07777, 0644u);
  EXPECT_EQ(ReadFile(dest + "/Restore/link"), "../../outside");

  // Hostile names: each fails before anything is written outside the folder.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"../evil1", dir() + "/evil1"},
      {"a/../../evil2", dir() + "/evil2"},
      {"a/b/../../../evil3", dir() + "/evil3"},
      {"..", dir() + "/"},
  };
  for (const auto& [name, escaped] : bad) {
    // A good entry comes first, so unpacking is already under way when the bad name turns up.
    json entries = json::array({{{"name", "ok.txt"}, {"data", "fine"}}, {{"name", name}, {"data", "x"}}});
    imtest::FixtureWithSpec("zip", dir() + "/bad.zip", entries, dir());
    const std::string d2 = dir() + "/bad-out";
    // Clears what an earlier round may have left, so the rounds do not affect one another.
    fs::remove_all(d2);
    auto r = ios::Unzip(ql::Context(), dir() + "/bad.zip", d2, paths, total);
    ASSERT_FALSE(r) << name;
    // The message names the place the entry would have reached, with the dots resolved:
    // "a/../../evil2" under bad-out becomes evil2 beside bad-out. For ".." the resolved path keeps
    // a slash at its end, hence the slash in the table.
    EXPECT_EQ(r.error().Message(), fs::path(escaped).lexically_normal().string() + ": illegal file path") << name;
    // paths still held the entries of the previous call, so this also shows that a new call starts
    // the list afresh. After a failure it names what came before the bad entry.
    EXPECT_EQ(paths, std::vector<std::string>{d2 + "/ok.txt"}) << name;
    // For ".." the target is the test's own folder, which exists anyway, so its existence would
    // prove nothing.
    if (name != "..") {
      EXPECT_FALSE(fs::exists(escaped)) << name;
    }
  }
  auto missing = ios::Unzip(ql::Context(), dir() + "/none.zip", dir() + "/x", paths, total);
  EXPECT_FALSE(missing);
}

// An archive that unpacks beyond the limit, or whose caller gives up, fails and leaves nothing
// of what it wrote; what was in the folder before stays.
TEST_F(FilesTest, UnzipIsBoundedAndCleansUpAfterAFailure) {
  // The order matters: a folder and a small file are written before the large entry breaks the
  // limit, so there is something to clean up. The large entry is 3 << 20 zeros, or 3145728 bytes.
  json entries = json::array({
      {{"name", "Restore/"}, {"dir", true}},
      {{"name", "Restore/a.txt"}, {"data", "alpha"}},
      {{"name", "Restore/deep/bomb.bin"}, {"zeros", 3 << 20}},
  });
  imtest::FixtureWithSpec("zip", dir() + "/bomb.zip", entries, dir());
  // The archive itself stays below 65536 bytes, so its file size gives no hint. The limit has to
  // apply to the unpacked bytes.
  EXPECT_LT(fs::file_size(dir() + "/bomb.zip"), 64u << 10);
  const std::string dest = dir() + "/out";
  fs::create_directories(dest);
  // A file that was there beforehand: cleaning up must remove what this call wrote and not empty
  // the folder.
  WriteFile(dest + "/before.txt", "kept");
  std::vector<std::string> paths;
  uint64_t total = 0;
  // The limit is 1 << 20, or 1048576 bytes. The 5 bytes of a.txt fit, and the limit is passed
  // within bomb.bin.
  auto capped = ios::Unzip(ql::Context(), dir() + "/bomb.zip", dest, paths, total, 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "zip: " + dir() + "/bomb.zip unpacks to more than 1048576 bytes");
  // The folder and a.txt were within the limit, yet they go too: a failed call leaves no part of
  // the archive behind.
  EXPECT_FALSE(fs::exists(dest + "/Restore"));
  EXPECT_EQ(ReadFile(dest + "/before.txt"), "kept");

  auto [ctx, cancel] = ql::WithCancel(ql::Context::Background());
  // Canceled before the call, so the outcome does not depend on timing.
  cancel();
  auto canceled = ios::Unzip(ctx, dir() + "/bomb.zip", dest, paths, total);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(ql::Is(canceled.error(), ql::ErrCanceled())) << canceled.error().Message();
  EXPECT_FALSE(fs::exists(dest + "/Restore"));

  // Within the limit it unpacks whole.
  ASSERT_TRUE(ios::Unzip(ql::Context(), dir() + "/bomb.zip", dest, paths, total));
  EXPECT_EQ(fs::file_size(dest + "/Restore/deep/bomb.bin"), 3u << 20);
  // 3145733 bytes, from this call alone: total is reused from the calls before and is counted
  // afresh.
  EXPECT_EQ(total, 5u + (3u << 20));
}

TEST_F(FilesTest, BuildManifestFromTheArchive) {
  // The first identity has the right board but another chip. The second and third both match and
  // differ in their digests, which shows which one was chosen. The second writes its board as
  // "0X0e", so boards have to be compared as numbers and not as text.
  json spec = {
      {"identities",
       json::array({{{"board", "0x0E"}, {"chip", "0x8120"}, {"tc_digest", "AAAA"}, {"dmg_digest", "BBBB"}},
                    {{"board", "0X0e"}, {"chip", "0x8110"}, {"tc_digest", "AQID"}, {"dmg_digest", "BAUG"}},
                    {{"board", "0x0E"}, {"chip", "0x8110"}, {"tc_digest", "CCCC"}, {"dmg_digest", "DDDD"}}})},
      {"image", imtest::B64("image bytes")},
      {"trustcache", imtest::B64("trust")},
  };
  imtest::FixtureWithSpec("restore", dir(), spec, dir());
  std::vector<std::string> paths;
  uint64_t total = 0;
  ASSERT_TRUE(ios::Unzip(ql::Context(), dir() + "/ddi-15F31d.zip", dir() + "/u", paths, total));
  auto manifest = im::loadBuildManifest(dir() + "/u/Restore/BuildManifest.plist");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  ASSERT_EQ(manifest->BuildIdentities.size(), 3u);
  im::personalizationIdentifiers ids;
  // The device reports numbers while the manifest holds hex text: 14 has to match "0X0e".
  ids.BoardId = 14;
  ids.ChipID = 0x8110;
  auto found = manifest->findIdentity(ids);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->LoadableTrustCache.Digest, (im::Bytes{1, 2, 3}));  // the first that matches
  // The spec gives no paths, so these are the fixture's defaults. They are relative to the Restore
  // folder.
  EXPECT_EQ(found->PersonalizedDMG.Path, "Image4.dmg");
  EXPECT_EQ(found->LoadableTrustCache.Path, "Firmware/Image4.dmg.trustcache");
  // The board still matches and the chip does not, so one of the two is not enough.
  ids.ChipID = 0x8101;
  auto none = manifest->findIdentity(ids);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "findIdentity: failed to find identity for ApBoardId 0xe and ApChipId 0x8101");

  // ApBoardID is an integer here, where the manifest is expected to hold text such as "0x0E". The
  // file is well-formed, so the error comes from decoding the type and not from reading the XML.
  WriteFile(dir() + "/wrong.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>BuildIdentities</key><array><dict>"
            "<key>ApBoardID</key><integer>14</integer></dict></array></dict></plist>");
  auto wrong = im::loadBuildManifest(dir() + "/wrong.plist");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("loadBuildManifest: could not decode manifest file: ")) << wrong.error().Message();
  auto absent = im::loadBuildManifest(dir() + "/absent.plist");
  ASSERT_FALSE(absent);
  // Failing to open the file has a prefix of its own, which sets it apart from a file that cannot
  // be decoded. The rest of the message is left unchecked.
  EXPECT_TRUE(absent.error().Message().starts_with("loadBuildManifest: faild to open manifest file: "));
}

}  // namespace
