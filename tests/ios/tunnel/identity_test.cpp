// The host identity file, read back and checked by Python's plistlib and python3-cryptography.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ios/tunnel/pair_record_manager.h"
#include "platform/base/context.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/env.h"

namespace ios::tunnel {
namespace {

namespace fs = std::filesystem;
using ql::testsim::TempDir;

// Runs one command of the Python script and parses the single line it prints. If the script cannot
// start or prints nothing, the result is an object with an "error" key, so callers check for that
// key before they use any other.
nlohmann::json Peer(const std::string& cmd, const std::string& path) {
  auto p = ql::testpeer::StartPython("tests/ios/tunnel/identity_peer.py", {cmd, path});
  if (!p) return {{"error", p.error().Message()}};
  auto line = p->ReadLine();
  if (!line) return {{"error", p->Stderr()}};
  return nlohmann::json::parse(*line);
}

// Packs three bytes into 24 bits and cuts them into four groups of six. Missing bytes at the end
// become '=': a 16-byte Irk is five full groups and one lone byte, so 24 characters ending in
// "==".
std::string Base64(const ql::Bytes& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t n = uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) n |= uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += i + 1 < b.size() ? t[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? t[n & 63] : '=';
  }
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, because a directory iterator promises no order. Names with a leading dot are included,
// so a temporary file left behind would show up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HostIdentity, CreatedOnceThenReadBack) {
  TempDir dir;
  auto m = NewPairRecordManager(dir.Path());
  ASSERT_TRUE(m) << m.error().Message();
  const std::string path = dir.Path() + "/selfIdentity.plist";
  EXPECT_EQ(m->peersLocation, dir.Path() + "/peers");
  // The peers folder is only named by the manager at this point, not created, so the identity file
  // stands alone.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"selfIdentity.plist"});

  const selfIdentity& id = m->selfId;
  ASSERT_EQ(id.Identifier.size(), 36u);
  // The identifier is an upper-case UUID, with dashes after 8, 12, 16 and 20 hex digits, which
  // puts them at indexes 8, 13, 18 and 23.
  for (size_t i = 0; i < id.Identifier.size(); ++i) {
    const char c = id.Identifier[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(c, '-') << i;
    else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id.Identifier;
  }
  EXPECT_EQ(id.Identifier[14], '4');  // version 4
  EXPECT_EQ(id.Irk.size(), 16u);
  EXPECT_EQ(id.PrivateKey.size(), 32u);
  EXPECT_EQ(id.PublicKey.size(), 32u);

  // Read by a different plist implementation, so an error made the same way in this program's
  // writer and reader cannot hide.
  const nlohmann::json file = Peer("read", path);
  ASSERT_FALSE(file.contains("error")) << file.dump();
  EXPECT_TRUE(file["binary"]);
  // 0600 is octal here, so the number from the script has to be 384.
  EXPECT_EQ(file["mode"], 0600);
  // The complete list of keys: an added or renamed one fails the test.
  EXPECT_EQ(file["keys"], nlohmann::json({"identifier", "irk", "privateKey", "publicKey"}));
  EXPECT_EQ(file["kinds"]["identifier"], "str");
  EXPECT_EQ(file["kinds"]["irk"], "bytes");
  EXPECT_EQ(file["identifier"], id.Identifier);
  EXPECT_EQ(file["irk"], Base64(id.Irk));
  EXPECT_EQ(file["publicKey"], Base64(id.PublicKey));
  // The public key is the one the stored seed derives.
  EXPECT_EQ(file["derivedPublicKey"], Base64(id.PublicKey));

  const std::string before = Slurp(path);
  // The same folder again: the manager has to take up the existing identity and not make a new
  // one.
  auto again = NewPairRecordManager(dir.Path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->selfId.Identifier, id.Identifier);
  EXPECT_EQ(again->selfId.PrivateKey, id.PrivateKey);
  EXPECT_EQ(again->selfId.PublicKey, id.PublicKey);
  EXPECT_EQ(again->selfId.Irk, id.Irk);
  EXPECT_EQ(Slurp(path), before);  // only read, never rewritten
}

TEST(HostIdentity, ReadsXmlWithExtraAndMissingKeys) {
  TempDir dir;
  const std::string path = dir.Path() + "/selfIdentity.plist";
  const nlohmann::json wrote = Peer("write-xml", path);
  ASSERT_FALSE(wrote.contains("error")) << wrote.dump();
  // The manager writes binary files, but reading has to accept the XML form as well.
  auto id = readSelfIdentity(path);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Identifier, "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(Base64(id->PublicKey), wrote["publicKey"].get<std::string>());
  EXPECT_EQ(Base64(id->Irk), wrote["irk"].get<std::string>());

  // Replaces the file with one that has an unknown key and lacks the three data fields. The
  // unknown key is skipped and the missing fields come back empty without an error, so success
  // from readSelfIdentity does not mean that keys are present.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>identifier</key>"
         "<string>X</string><key>other</key><integer>3</integer></dict></plist>";
  auto partial = readSelfIdentity(path);
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(partial->Identifier, "X");
  EXPECT_TRUE(partial->Irk.empty());
  EXPECT_TRUE(partial->PrivateKey.empty());
  EXPECT_TRUE(partial->PublicKey.empty());
}

TEST(HostIdentity, Failures) {
  TempDir dir;
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir.Path());
  // The working folder belongs to the whole process, and a failed ASSERT returns early, so a
  // destructor puts it back. As restore is declared after dir, it runs first and the process has
  // left the folder before dir is destroyed.
  struct Restore {
    fs::path p;
    ~Restore() { fs::current_path(p); }
  } restore{oldCwd};

  // A folder of that name in the working folder.
  fs::create_directory("selfIdentity.plist");
  // An empty location means the working folder; the bare file name in the error shows that no
  // slash is put in front.
  auto folder = NewPairRecordManager("");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(),
            "NewPairRecordManager: failed to get self identity: getOrCreateSelfIdentity: 'selfIdentity.plist' is a "
            "directory");
  fs::remove("selfIdentity.plist");

  // Plain text is no property list: the parse error, and the file stays as it was.
  std::ofstream("selfIdentity.plist") << "just some text\n";
  auto text = NewPairRecordManager("");
  ASSERT_FALSE(text);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // parser's own wording open.
  EXPECT_EQ(text.error().Message().rfind("NewPairRecordManager: failed to get self identity: readSelfIdentity: "
                                         "could not parse plist content: plist: ",
                                         0),
            0u)
      << text.error().Message();
  EXPECT_EQ(Slurp("selfIdentity.plist"), "just some text\n");

  // A field of the wrong kind.
  std::ofstream("selfIdentity.plist", std::ios::trunc)
      << "<plist version=\"1.0\"><dict><key>privateKey</key><string>zz</string></dict></plist>";
  // A missing field is accepted, but one of the wrong kind fails the whole read, and the error
  // names the field and both kinds.
  auto kind = readSelfIdentity("selfIdentity.plist");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Message(),
            "readSelfIdentity: could not parse plist content: plist: field privateKey: expected data, got string");

  // A folder that does not exist: the open of the new file fails, nothing is left behind.
  auto missing = NewPairRecordManager("no/such/folder");
  ASSERT_FALSE(missing);
  // Only the prefix is compared because the rest of the temporary name varies. It also shows that
  // the temporary file is opened in the target's own folder, which keeps the later rename within
  // one file system.
  EXPECT_EQ(missing.error().Message().rfind("NewPairRecordManager: failed to get self identity: createSelfIdentity: "
                                            "failed to open file for writing: open no/such/folder/.ql-",
                                            0),
            0u)
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

// A write that cannot be completed leaves nothing at the name or at the temporary name, so the next
// start is not blocked by a half file.
TEST(HostIdentity, FailedCreateLeavesNoFile) {
  TempDir dir;
  const std::string target = dir.Path() + "/selfIdentity.plist";
  fs::create_directories(target + "/inside");  // a rename onto a non-empty folder fails
  // Called directly, since NewPairRecordManager would already stop at its check for a directory.
  auto id = createSelfIdentity(target);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message().rfind("createSelfIdentity: failed to move file into place: rename ", 0), 0u)
      << id.error().Message();
  // The failure comes at the last step, when the temporary file already exists, so a single name
  // here proves that it was removed again.
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"selfIdentity.plist"});
  EXPECT_TRUE(fs::is_directory(target));
}

// Links at the temporary names one could guess (the process id and a counter) neither stop the
// identity from being made nor get written through; the file is private whatever the umask.
TEST(HostIdentity, GoesAroundLinksAtGuessedTemporaryNames) {
  TempDir dir;
  const std::string target = dir.Path() + "/selfIdentity.plist";
  const std::string victim = dir.Path() + "/victim";
  std::ofstream(victim) << "someone else's";
  fs::permissions(victim, fs::perms(0644));
  std::vector<std::string> links;
  // Two name patterns with 16 numbers each, 32 links in all, each pointing at the victim file.
  for (int n = 1; n <= 16; ++n) {
    links.push_back(target + ".tmp-" + std::to_string(n));
    links.push_back(target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  }
  for (const auto& l : links) fs::create_symlink(victim, l);
  // With a umask of 0 nothing is masked away, so the 0600 checked below has to come from the code
  // itself. The old mask is put back before the first ASSERT, which could otherwise return with it
  // still changed.
  const mode_t oldMask = ::umask(0);
  auto id = createSelfIdentity(target);
  ::umask(oldMask);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(Slurp(victim), "someone else's");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::mask, fs::perms(0644));
  // symlink_status looks at the link itself; status would follow it and report the victim.
  for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(l))) << l;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0600));
  auto back = readSelfIdentity(target);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->PrivateKey, id->PrivateKey);
  // 32 links plus two files make 34 names; one more would be a temporary file left behind.
  EXPECT_EQ(Names(dir.Path()).size(), links.size() + 2);  // the links, the victim and the identity
}

TEST(HostIdentity, JoinSlashPath) {
  // The joined path is also cleaned as text, without looking at the disk. An empty folder adds no
  // slash, so the result stays relative. "a/.." with ".." cancels to "..", a leading ".." is kept
  // because nothing precedes it to cancel, and ".." at the root stays at the root.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"", "selfIdentity.plist"}, "selfIdentity.plist"},
      {{"", "peers"}, "peers"},
      {{"/tmp/x/", "peers"}, "/tmp/x/peers"},
      {{"a/../b/", "f"}, "b/f"},
      {{"./a//b/.", "f"}, "a/b/f"},
      {{"../x", "f"}, "../x/f"},
      {{"/..", "f"}, "/f"},
      {{"a/..", ".."}, ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JoinSlashPath(in.first, in.second), want) << in.first;
}

}  // namespace
}  // namespace ios::tunnel
