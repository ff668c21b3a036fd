// The host's long-lived pairing identity (an identifier, an Ed25519 key pair and an Irk), kept in
// "selfIdentity.plist" and handed by value to the tunnel manager and every tunnel start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace ios::tunnel {

// Holds a private key: it has no text form on purpose, so it cannot end up in a log line.
struct selfIdentity {
  std::string Identifier;  // "identifier": an upper-case version-4 UUID
  ql::Bytes Irk;           // "irk": 16 random bytes
  ql::Bytes PrivateKey;    // "privateKey": the 32-byte Ed25519 seed
  ql::Bytes PublicKey;     // "publicKey": the 32-byte Ed25519 public key
};

struct PairRecordManager {
  selfIdentity selfId;
  std::string peersLocation;  // folder joined with "peers"; nothing reads or writes it
};

// Gets or creates folder/selfIdentity.plist ("" is the working folder). Fails with
// "NewPairRecordManager: failed to get self identity: ...".
ql::Result<PairRecordManager> NewPairRecordManager(std::string_view folder);

// Reads the file at path, creates it when it does not exist; a folder there is an error.
ql::Result<selfIdentity> getOrCreateSelfIdentity(std::string_view path);
// The XML or binary property list at path; missing keys stay empty, other keys are ignored.
ql::Result<selfIdentity> readSelfIdentity(std::string_view path);
// A new identity, written as a binary property list to a temporary name beside path (readable by
// the owner only) and renamed into place, so a failed write never leaves a half file at path.
ql::Result<selfIdentity> createSelfIdentity(std::string_view path);

// The binary property list of the four keys.
ql::Bytes EncodeSelfIdentity(const selfIdentity& id);

// Joins with "/" and cleans the result lexically as slash-separated paths are cleaned ("" and
// "selfIdentity.plist" give "selfIdentity.plist"; "a/../b/" and "f" give "b/f").
std::string JoinSlashPath(std::string_view folder, std::string_view name);

}  // namespace ios::tunnel
