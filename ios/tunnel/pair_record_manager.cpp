/*
 * Loads the host's pairing identity from a property list, or makes and stores one when the file
 * does not exist. NewPairRecordManager builds the path, getOrCreateSelfIdentity looks at what is
 * there, and control goes on to either the reader or the creator. Both sides share the same four
 * keys, so what EncodeSelfIdentity writes is what DecodeSelfIdentity takes back. Failures are
 * returned with the name of the step that met them.
 */
#include "ios/tunnel/pair_record_manager.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "ios/tunnel/openssl_ptr.h"
#include "platform/base/utf8_path.h"
#include "platform/files/files.h"
#include "platform/plist/plist.h"
#include "platform/plist/value.h"
#include "platform/uuid/uuid.h"

namespace ios::tunnel {
namespace {

// Renaming this would leave an existing identity unfound, and getOrCreateSelfIdentity would create
// a new one in its place.
constexpr std::string_view kSelfIdentityFile = "selfIdentity.plist";

// Only names the failing call: OpenSSL's own queue is cleared so that nothing of a key lingers in it.
ql::Error OpenSslError(std::string_view what) {
  ERR_clear_error();
  return ql::Errorf("{} failed", what);
}

// Returns the private seed first and the public key second. The raw getters take the buffer size
// in and give the written length back, so both lengths are checked to be 32.
ql::Result<std::pair<ql::Bytes, ql::Bytes>> NewEd25519() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return ql::Fail(OpenSslError("Ed25519 key generation"));
  ql::Bytes seed(32), pub(32);
  size_t seedLen = seed.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seedLen) != 1 || seedLen != 32)
    return ql::Fail(OpenSslError("reading the Ed25519 private key"));
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 || pubLen != 32)
    return ql::Fail(OpenSslError("reading the Ed25519 public key"));
  return std::pair{std::move(seed), std::move(pub)};
}

// The value under key must be of the wanted kind; a missing key leaves the field empty.
ql::Status TakeString(const ql::plist::Dict& d, const char* key, std::string& out) {
  const ql::plist::Value* v = d.Find(key);
  if (!v) return {};
  if (const std::string* s = v->AsString()) {
    out = *s;
    return {};
  }
  return ql::Fail(ql::Errorf("plist: field {}: expected string, got {}", key, ql::plist::KindName(v->kind())));
}

ql::Status TakeData(const ql::plist::Dict& d, const char* key, ql::Bytes& out) {
  const ql::plist::Value* v = d.Find(key);
  if (!v) return {};
  if (const ql::Bytes* b = v->AsData()) {
    out = *b;
    return {};
  }
  return ql::Fail(ql::Errorf("plist: field {}: expected data, got {}", key, ql::plist::KindName(v->kind())));
}

// d points into v, so the fields are copied out before v goes away. The first key of a wrong kind
// ends the decoding with an error that names it.
ql::Result<selfIdentity> DecodeSelfIdentity(std::span<const uint8_t> bytes) {
  ql::plist::Value v = TRY(ql::plist::Decode(bytes));
  const ql::plist::Dict* d = v.AsDict();
  if (!d) return ql::Fail(ql::Errorf("plist: expected dict, got {}", ql::plist::KindName(v.kind())));
  selfIdentity id;
  TRY(TakeString(*d, "identifier", id.Identifier));
  TRY(TakeData(*d, "irk", id.Irk));
  TRY(TakeData(*d, "privateKey", id.PrivateKey));
  TRY(TakeData(*d, "publicKey", id.PublicKey));
  return id;
}

}  // namespace

// Purely textual: no file system access, so symbolic links are not followed. The parts are views
// into joined, which must stay unchanged until out is built. For example "../a" and "../../b" join
// to "../a/../../b"; the first ".." is kept, "a" is dropped by the next one, the third is kept as
// well, and the result is "../../b".
std::string JoinSlashPath(std::string_view folder, std::string_view name) {
  std::string joined;
  // An empty side adds no slash; otherwise an empty folder would turn "f" into the rooted path
  // "/f".
  if (folder.empty()) joined = name;
  else if (name.empty()) joined = folder;
  else joined = std::string(folder) + "/" + std::string(name);
  if (joined.empty()) return "";
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be taken back. A leading ".." is kept in a relative path but dropped
      // in a rooted one, since nothing lies above the root: "/.." and "x" give "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path whose parts cancel out is the current folder: "a" and ".." give ".". Two empty
  // arguments returned "" earlier.
  return out.empty() ? "." : out;
}

// The key names must match those in DecodeSelfIdentity, which leaves a field empty without an
// error when its key is missing.
ql::Bytes EncodeSelfIdentity(const selfIdentity& id) {
  ql::plist::Dict d;
  d.Set("identifier", ql::plist::Value(id.Identifier));
  d.Set("irk", ql::plist::Value(id.Irk));
  d.Set("privateKey", ql::plist::Value(id.PrivateKey));
  d.Set("publicKey", ql::plist::Value(id.PublicKey));
  return ql::plist::EncodeBinary(ql::plist::Value(std::move(d)));
}

ql::Result<selfIdentity> readSelfIdentity(std::string_view path) {
  const std::string p(path);
  std::ifstream in(ql::PathFromUtf8(p), std::ios::binary);
  if (!in) {
    // Saved at once, before building the message can change errno; it may be 0, hence the fallback
    // text.
    const int err = errno;
    return ql::Fail(ql::Errorf("readSelfIdentity: could not read file: open {}: {}", p,
                               err ? std::strerror(err) : "cannot open"));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ql::Fail(ql::Errorf("readSelfIdentity: could not read file: read {}: read error", p));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return TRY_WRAP(DecodeSelfIdentity({data, bytes.size()}), "readSelfIdentity: could not parse plist content");
}

// All the random material is made before the file is touched, so a failure there leaves the path
// as it was.
ql::Result<selfIdentity> createSelfIdentity(std::string_view path) {
  selfIdentity id;
  id.Irk.resize(16);
  TRY_WRAP(ql::SecureRandomBytes(id.Irk.data(), id.Irk.size()), "createSelfIdentity: failed to create irk");
  auto [seed, pub] = TRY_WRAP(NewEd25519(), "createSelfIdentity: failed to create key pair");
  const ql::Uuid uuid = TRY_WRAP(ql::Uuid::NewRandom(), "createSelfIdentity: failed to create identifier");
  id.Identifier = uuid.UpperString();
  id.PrivateKey = std::move(seed);
  id.PublicKey = std::move(pub);

  const ql::Bytes bytes = EncodeSelfIdentity(id);
  // Readable by the owner only, complete before it gets its name.
  using ql::files::WriteFailure;
  if (auto failure = ql::files::WriteFileAtomic(std::string(path), bytes, {.mode = 0600, .keepExistingMode = false})) {
    // Each of these steps returns a failure instead of the identity, so the caller does not go on
    // with a key that did not reach its file.
    switch (failure->step) {
      case WriteFailure::kOpen:
        return ql::Fail(ql::Wrap(std::move(failure->error), "createSelfIdentity: failed to open file for writing"));
      case WriteFailure::kWrite:
        return ql::Fail(
            ql::Wrap(std::move(failure->error), "createSelfIdentity: failed to encode self identity as plist"));
      case WriteFailure::kRename:
        return ql::Fail(ql::Wrap(std::move(failure->error), "createSelfIdentity: failed to move file into place"));
    }
  }
  return id;
}

ql::Result<selfIdentity> getOrCreateSelfIdentity(std::string_view path) {
  std::error_code ec;
  const auto st = std::filesystem::status(ql::PathFromUtf8(path), ec);
  // Tested before ec, because status() may set ec for a missing file too. Other failures, such as
  // a folder that may not be searched, give a different type and end in the error below; creating
  // a file then could replace an identity that exists but cannot be seen.
  if (st.type() == std::filesystem::file_type::not_found) return createSelfIdentity(path);
  if (ec)
    return ql::Fail(
        ql::Errorf("getOrCreateSelfIdentity: failed to get file info: stat {}: {}", path, ec.message()));
  // Caught here because opening a folder as a stream can succeed on some platforms and fail only
  // later, with a less clear message.
  if (st.type() == std::filesystem::file_type::directory)
    return ql::Fail(ql::Errorf("getOrCreateSelfIdentity: '{}' is a directory", path));
  return readSelfIdentity(path);
}

// Only the identity can fail here; the peers path is just computed, and no folder is created for
// it.
ql::Result<PairRecordManager> NewPairRecordManager(std::string_view folder) {
  PairRecordManager m;
  m.selfId = TRY_WRAP(getOrCreateSelfIdentity(JoinSlashPath(folder, kSelfIdentityFile)),
                      "NewPairRecordManager: failed to get self identity");
  m.peersLocation = JoinSlashPath(folder, "peers");
  return m;
}

}  // namespace ios::tunnel
