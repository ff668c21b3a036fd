// Python's plistlib as the independent peer: it writes archives that we read, and reads ours.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/ios/nskeyedarchiver/test_util.h"

namespace ios::nskeyedarchiver {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// An absolute path, so the interpreter used does not depend on PATH.
const char* kPython = "/usr/bin/python3";

// Gives each test a fresh directory through which files are exchanged with the peer script, and
// removes it afterwards.
class NskaPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no directory is created and the test body does not run.
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
    // mkdtemp writes the chosen name over the X's, which is why this is a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nska-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after a skipped or failed SetUp too; `dir_` is then still empty and there is nothing to
  // delete.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the peer script; returns its exit status and its output.
  int RunPeer(const std::string& mode, std::string* output) {
    // The shell merges stderr into the pipe, so a Python traceback reaches `output` and the test's
    // failure message.
    std::string cmd = std::string(kPython) + " " + QL_SOURCE_DIR + "/tests/ios/nskeyedarchiver/peer.py " + mode +
                      " " + dir_.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    // pclose waits for the script to end, so its files are complete before the test reads them.
    int status = pclose(p);
    // The exit status exists only after a normal exit; a script ended by a signal yields -1, as
    // does a pipe that could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A file that cannot be opened gives empty bytes; the caller notices when unarchiving them
  // fails.
  Bytes Read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  // Binary mode keeps the bytes as they are. The stream closes on return, so the file is flushed
  // before the script is started.
  void Write(const std::string& name, const Bytes& b) {
    std::ofstream f(dir_ / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  // Empty until mkdtemp has succeeded, which TearDown relies on.
  fs::path dir_;
};

const Bytes kUuid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                     0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

TEST_F(NskaPeerTest, WeReadPythonArchives) {
  std::string out;
  // This writes the archives read below, so nothing after it makes sense if it fails.
  ASSERT_EQ(RunPeer("make", &out), 0) << out;

  struct Case {
    std::string file;
    List want;
  } cases[] = {
      {"text.bplist", {"hello"}},
      {"two_roots.bplist", {7u, "second-added"}},
      {"nserror_negative.bplist",
       {NSError{-1001, "NSURLErrorDomain", Dict{{"NSLocalizedDescription", "The request timed out."}}}}},
      {"issue.bplist",
       {XCTIssue{0, "XCTAssertTrue failed", "failed",
                 XCTSourceCodeContext{XCTSourceCodeLocation{NSURL{"file:///src/T.swift"}, 42}}}}},
  };
  // Covers the kinds of value a peer can nest: non-negative integers are expected unsigned, a null
  // member as the text "$null", and the largest 64-bit number without loss.
  const Value nested = Dict{{"list", List{1u, int64_t(-2), 3.5, true, Bytes{1, 2}, List{"a"}, "$null"}},
                            {"dict", Dict{{"k", "v"}}},
                            {"big", uint64_t(UINT64_MAX)}};
  for (const auto& c : cases) {
    auto r = Unarchive(Read(c.file));
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.file << ": " << ToText(Value(*r));
  }
  // The binary and the XML form of the same archive must decode to equal values.
  for (const char* f : {"nested.bplist", "nested.xml"}) {
    auto r = Unarchive(Read(f));
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error().Message();
    EXPECT_EQ(*r, List{nested}) << f << ": " << ToText(Value(*r));
  }
  auto xmlError = Unarchive(Read("nserror_negative.xml"));
  ASSERT_TRUE(xmlError.has_value()) << xmlError.error().Message();
  EXPECT_EQ(ToText((*xmlError)[0]), "The request timed out. (Error code: -1001, Domain: NSURLErrorDomain)");

  auto activity = Unarchive(Read("activity.bplist"));
  ASSERT_TRUE(activity.has_value()) << activity.error().Message();
  const XCActivityRecord* rec = (*activity)[0].As<XCActivityRecord>();
  ASSERT_NE(rec, nullptr) << ToText((*activity)[0]);
  // 978307201500 is 1.5 seconds after the start of 2001, in Unix milliseconds.
  EXPECT_EQ(rec->Start.Timestamp.time_since_epoch().count(), 978307201500);
  // An activity without a finish date leaves the timestamp at zero.
  EXPECT_EQ(rec->Finish.Timestamp.time_since_epoch().count(), 0);
  EXPECT_EQ(rec->UUID.uuidbytes, kUuid);
  EXPECT_EQ(rec->Title, "Tap button");
  ASSERT_EQ(rec->Attachments.size(), 1u);
  EXPECT_EQ(rec->Attachments[0],
            (XCTAttachment{1, "public.png", "shot.png", Bytes{'P', 'N', 'G', '!'}, 12.25, "Screenshot", {}}));

  // This class is not turned into a full record: its members are kept as a dictionary, whichever
  // of the two formats carried them.
  for (const char* f : {"xctestconfig.bplist", "xctestconfig.xml"}) {
    auto r = Unarchive(Read(f));
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error().Message();
    const auto* cfg = (*r)[0].As<PartiallyExtractedXcTestConfig>();
    ASSERT_NE(cfg, nullptr) << ToText((*r)[0]);
    const Dict& v = cfg->values;
    EXPECT_EQ(v.size(), 7u);
    EXPECT_EQ(*v.Find("productModuleName"), Value("WebDriverAgentRunner"));
    EXPECT_EQ(*v.Find("reportActivities"), Value(true));
    EXPECT_EQ(*v.Find("systemAttachmentLifetime"), Value(2u));
    // A reference to entry 0 is kept as the text "$null", so the key is present and not dropped.
    EXPECT_EQ(*v.Find("baselineFileURL"), Value("$null"));
    // One level only: the entry a member names, its own references left as they are.
    const Dict* uuid = v.Find("sessionIdentifier")->AsDict();
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(*uuid->Find("NS.uuidbytes"), Value(kUuid));
    EXPECT_NE(uuid->Find("$class")->AsUid(), nullptr);
    const Dict* url = v.Find("testBundleURL")->AsDict();
    ASSERT_NE(url, nullptr);
    EXPECT_NE(url->Find("NS.relative")->AsUid(), nullptr);
    // The class reference is resolved like other members, so it shows the class dictionary itself.
    EXPECT_EQ(*v.Find("$class"),
              Value(Dict{{"$classes", List{"XCTestConfiguration", "NSObject"}}, {"$classname", "XCTestConfiguration"}}));
  }

  // Archives that are well formed as property lists but would recurse or expand without end; the
  // reader must refuse them with an error.
  struct Bad {
    const char* file;
    const char* prefix;
  } bad[] = {
      {"selfref.bplist", "Unarchive: object 1 refers to itself\n"},
      {"fanout.bplist", "Unarchive: the archive expands to more than its work budget\n"},
      {"deep.bplist", "Unarchive: references nested deeper than 200\n"},
  };
  for (const auto& b : bad) {
    auto r = Unarchive(Read(b.file));
    ASSERT_FALSE(r.has_value()) << b.file;
    EXPECT_EQ(r.error().Message().rfind(b.prefix, 0), 0u) << b.file << ": " << r.error().Message();
  }
}

// The opposite direction: we write the files and the script judges them.
TEST_F(NskaPeerTest, PythonReadsOurArchives) {
  const ql::Uuid session = ql::Uuid::FromBytes(kUuid.data());
  // One value of each kind the archiver has to encode, including an empty nested list, a zero byte
  // and a space in a URL.
  const Value mixed = Dict{{"int", int64_t(-5)},
                           {"uint", uint64_t(UINT64_MAX)},
                           {"real", 0.25},
                           {"flag", false},
                           {"bytes", Bytes{0, 0xff}},
                           {"list", List{"x", List{}}},
                           {"set", NSSet{List{"s1", "s2"}}},
                           {"null", NSNull{}},
                           {"url", NSURL{"/a b"}}};
  // Exercises the configuration with tests to run given and the argument after them left unset.
  const Value config = NewXCTestConfiguration("Runner", session, "com.example.app", "/var/app",
                                              "/private/Runner.xctest", std::vector<std::string>{"Mod.Cls/testA", "Cls"},
                                              std::nullopt, false, ql::SemVer(17, 4, 0));
  struct Case {
    std::string name;
    Value value;
  } cases[] = {
      {"uuid", NewNSUUID(session)},
      {"mixed", mixed},
      {"identifier", XCTTestIdentifier{2, {"Cls", "testA"}}},
      {"config", config},
  };
  // Each value is written in both formats, so four values make eight files.
  for (const auto& c : cases) {
    auto bin = ArchiveBin(c.value);
    ASSERT_TRUE(bin.has_value()) << c.name << ": " << bin.error().Message();
    Write(c.name + ".bplist", *bin);
    auto xml = ArchiveXML(c.value);
    ASSERT_TRUE(xml.has_value()) << c.name << ": " << xml.error().Message();
    Write(c.name + ".xml", Bytes(xml->begin(), xml->end()));
  }
  std::string out;
  EXPECT_EQ(RunPeer("check", &out), 0) << out;
  // The count catches a script that exits with 0 after finding fewer files than were written.
  EXPECT_NE(out.find("checked 8 archives"), std::string::npos) << out;
}

}  // namespace
}  // namespace ios::nskeyedarchiver
