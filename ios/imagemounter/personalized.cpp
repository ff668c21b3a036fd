// The personalized mounter (iOS 17 and later): build manifest, the device's identifiers and nonce,
// the ticket from the signing service, upload and mount with the trust cache.
#include <charconv>
#include <filesystem>
#include <fstream>

#include "ios/imagemounter/imagemounter.h"
#include "ios/imagemounter/internal.h"
#include "ios/lockdown.h"
#include "ios/unzip.h"
#include "platform/base/log.h"
#include "platform/plist/plist.h"

namespace ios::imagemounter {

namespace fs = std::filesystem;
using ql::plist::Dict;
using ql::plist::Value;

namespace {

// Downloaded manifests and trust caches are read whole; nothing real comes near this.
constexpr uint64_t kMaxManifestFile = 64u << 20;

// Reads in pieces of 64 KiB and gives up as soon as the total passes max, so an oversized file is
// not loaded in full. A file of exactly max bytes is accepted.
ql::Result<std::string> readWholeFile(const std::string& path, uint64_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ql::Fail(ql::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[64 * 1024];
  // The second condition keeps the last, partly filled piece, for which read itself reports
  // failure.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, size_t(in.gcount()));
    if (data.size() > max) return ql::Fail(ql::Errorf("{}: larger than {} bytes", path, max));
  }
  if (in.bad()) return ql::Fail(ql::Errorf("read {}: {}", path, std::strerror(errno)));
  return data;
}

// Strict typing: a key that is there must have the kind the manifest defines.
ql::Status strictString(const Value& dict, std::string_view key, std::string& out, std::string_view where) {
  // A missing key is a success and leaves out as it was; only a value of the wrong kind is an
  // error.
  const Value* v = dict.Find(key);
  if (!v) return {};
  if (!v->AsString()) return ql::Fail(ql::Errorf("{}.{}: expected string, got {}", where, key, ql::plist::KindName(v->kind())));
  out = *v->AsString();
  return {};
}

// Fills one manifest entry, with the same rule one level down: a missing entry, "Digest" or "Info"
// is accepted and leaves its field unchanged, and a wrong kind fails.
ql::Status strictItem(const Value& manifest, std::string_view key, manifestItem& out, std::string_view where) {
  const Value* item = manifest.Find(key);
  if (!item) return {};
  // The place grows with the depth, so an error can read
  // "BuildIdentities[0].Manifest.PersonalizedDMG.Digest: expected data, got ...".
  std::string at = fmt::format("{}.{}", where, key);
  if (!item->AsDict()) return ql::Fail(ql::Errorf("{}: expected dict, got {}", at, ql::plist::KindName(item->kind())));
  if (const Value* d = item->Find("Digest")) {
    if (!d->AsData()) return ql::Fail(ql::Errorf("{}.Digest: expected data, got {}", at, ql::plist::KindName(d->kind())));
    out.Digest = *d->AsData();
  }
  if (const Value* info = item->Find("Info")) {
    if (!info->AsDict()) return ql::Fail(ql::Errorf("{}.Info: expected dict, got {}", at, ql::plist::KindName(info->kind())));
    TRY(strictString(*info, "Path", out.Path, at + ".Info"));
  }
  return {};
}

// Used for the message of a failed identity search. The additional identifiers come from the
// device and can be long, hence the cut.
std::string identifiersText(const personalizationIdentifiers& ids) {
  return CutForError(fmt::format("{{BoardId:{} ChipID:{} SecurityDomain:{} AdditionalIdentifiers:{}}}", ids.BoardId,
                             ids.ChipID, ids.SecurityDomain, ql::V(ids.AdditionalIdentifiers)));
}

// A path the manifest names, which must stay inside the image folder.
ql::Result<std::string> manifestPath(const std::string& folder, const std::string& rel) {
  auto p = JoinInside(folder, rel);
  // An empty name is refused along with one that JoinInside rejects. The manifest reader accepts
  // an entry without "Path", so this is where such an entry is stopped.
  if (!p || rel.empty())
    return ql::Fail(ql::Errorf("MountImage: the build manifest names '{}', which is not inside '{}'", CutForError(rel), folder));
  return p->string();
}

// The result is announced to the device as the image size. A missing file and a directory get
// messages of their own, instead of a failure later in the upload.
ql::Result<uint64_t> getFileSize(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    ql::Error cause(ec ? ec.message() : std::string("no such file or directory"));
    return ql::Fail(ql::Prefixf(cause, "getFileSize: could not get file stats for '{}': ", path));
  }
  if (fs::is_directory(st)) return ql::Fail(ql::Errorf("getFileSize: expected a file, but got a directory: '{}'", path));
  uint64_t size = fs::file_size(path, ec);
  if (ec) {
    ql::Error cause(ec.message());
    return ql::Fail(ql::Prefixf(cause, "getFileSize: could not get file stats for '{}': ", path));
  }
  return size;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops quietly at the first character it cannot use, so the end pointer is compared
  // too: "0" gives 0, while "12x" and " 5" give nothing. A value too large for 64 bits also gives
  // nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Turns the manifest's hexadecimal text into a number that can be compared with the device's:
// "0x0C" gives 12 and "0x8110" gives 33040. Text that is not wholly hexadecimal gives 0, and so
// does a value that does not fit a signed 32-bit integer.
int64_t hexToInt(std::string_view text) {
  std::string s;
  // The cast is needed because tolower is undefined for a negative char. Lower case also makes
  // "0X" match the search on the next line.
  for (char c : text) s += char(std::tolower(static_cast<unsigned char>(c)));
  // from_chars does not accept a "0x" prefix in base 16, so it has to go before the parse.
  for (size_t at; (at = s.find("0x")) != std::string::npos;) s.erase(at, 2);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The manifest writes these identifiers as text and the device reports them as integers, so
// findIdentity compares the converted values.
int64_t buildIdentity::ApBoardID() const { return hexToInt(BoardID); }
int64_t buildIdentity::ApChipID() const { return hexToInt(ChipID); }

// Board and chip must both match, and the first match in manifest order wins. With the manifest's
// "0x0C" and "0x8110", a device that reports 12 and 33040 is matched. The identity is returned as
// a copy.
ql::Result<buildIdentity> buildManifest::findIdentity(const personalizationIdentifiers& ids) const {
  for (const auto& identity : BuildIdentities)
    if (identity.ApBoardID() == ids.BoardId && identity.ApChipID() == ids.ChipID) return identity;
  return ql::Fail(ql::Errorf("findIdentity: failed to find identity for ApBoardId 0x{:x} and ApChipId 0x{:x}",
                             ids.BoardId, ids.ChipID));
}

// Keeps just the fields that mounting needs: the two identifiers and the two manifest entries of
// each identity. Other keys are ignored, whatever their kind.
ql::Result<buildManifest> loadBuildManifest(const std::string& path) {
  auto data = TRY_WRAP(readWholeFile(path, kMaxManifestFile), "loadBuildManifest: faild to open manifest file");
  // Gives every decoding failure the same outer text, with the exact place in the cause.
  auto fail = [](const ql::Error& cause) {
    return ql::Fail(ql::Wrap(cause, "loadBuildManifest: could not decode manifest file"));
  };
  auto root = ql::plist::Decode(std::string_view(data));
  if (!root) return fail(root.error());
  if (!root->AsDict()) return fail(ql::Errorf("expected dict, got {}", ql::plist::KindName(root->kind())));
  buildManifest out;
  const Value* ids = root->Find("BuildIdentities");
  // A manifest without identities loads as an empty one; the failure comes later, when
  // findIdentity has nothing to match.
  if (!ids) return out;
  if (!ids->AsArray()) return fail(ql::Errorf("BuildIdentities: expected array, got {}", ql::plist::KindName(ids->kind())));
  for (size_t i = 0; i < ids->AsArray()->size(); ++i) {
    const Value& v = (*ids->AsArray())[i];
    // The index goes into each message, so a bad entry can be found in a manifest with many
    // identities.
    std::string where = fmt::format("BuildIdentities[{}]", i);
    if (!v.AsDict()) return fail(ql::Errorf("{}: expected dict, got {}", where, ql::plist::KindName(v.kind())));
    buildIdentity identity;
    if (auto st = strictString(v, "ApBoardID", identity.BoardID, where); !st) return fail(st.error());
    if (auto st = strictString(v, "ApChipID", identity.ChipID, where); !st) return fail(st.error());
    if (const Value* m = v.Find("Manifest")) {
      if (!m->AsDict()) return fail(ql::Errorf("{}.Manifest: expected dict, got {}", where, ql::plist::KindName(m->kind())));
      if (auto st = strictItem(*m, "LoadableTrustCache", identity.LoadableTrustCache, where + ".Manifest"); !st)
        return fail(st.error());
      if (auto st = strictItem(*m, "PersonalizedDMG", identity.PersonalizedDMG, where + ".Manifest"); !st)
        return fail(st.error());
    }
    out.BuildIdentities.push_back(std::move(identity));
  }
  return out;
}

// Splits a reply of the form "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=...". Each key is looked up
// by its first occurrence, and values are taken as they stand, without percent decoding. A key
// that is missing leaves its field at the initial value.
ql::Result<response> parseResponse(std::string_view body) {
  response r;
  // Cuts a value at the next '&' or at the end of the body. In "STATUS=0&MESSAGE=SUCCESS" the
  // status value starts at 7 and the '&' is at 8, so the value is "0"; the message has no '&'
  // after it and runs to the end.
  auto valueAfter = [&](size_t keyEnd, bool toEnd) {
    if (toEnd) return body.substr(keyEnd);
    size_t amp = body.find('&', keyEnd);
    return body.substr(keyEnd, amp == std::string_view::npos ? std::string_view::npos : amp - keyEnd);
  };
  constexpr std::string_view kStatus = "STATUS=", kMessage = "MESSAGE=", kRequest = "REQUEST_STRING=";
  size_t s = body.find(kStatus), m = body.find(kMessage), q = body.find(kRequest);
  if (s != std::string_view::npos) {
    std::string_view text = valueAfter(s + kStatus.size(), false);
    auto v = parseDecimal(text);
    if (!v) {
      ql::Error cause(fmt::format("invalid decimal number '{}'", CutForError(std::string(text))));
      return ql::Fail(
          ql::Prefixf(cause, "parseResponse: could not parse status '{}'. ", CutForError(std::string(text))));
    }
    r.status = *v;
  }
  if (m != std::string_view::npos) r.message = std::string(valueAfter(m + kMessage.size(), false));
  if (q != std::string_view::npos) {
    // The request string takes the rest of the body, so a STATUS or MESSAGE found behind it would
    // lie inside its value and could not be told from the payload.
    if ((s != std::string_view::npos && q < s) || (m != std::string_view::npos && q < m))
      return ql::Fail(ql::Error("REQUEST_STRING value must come last"));
    // It runs to the end: a binary property list holds '&' bytes often enough.
    r.requestString = std::string(valueAfter(q + kRequest.size(), true));
  }
  return r;
}

// Builds the XML property list for the signing service. Board, chip, security domain, nonce and
// ECID describe the device, and the two digests come from the manifest identity that findIdentity
// matched to it.
ql::Result<std::string> tssRequestBody(const buildIdentity& identity, const personalizationIdentifiers& ids,
                                       const Bytes& nonce, uint64_t ecid) {
  Dict body{
      {"@ApImg4Ticket", true},
      {"@BBTicket", true},
      {"@HostPlatformInfo", "mac"},
      {"@VersionInfo", "libauthinstall-973.40.2"},
      {"ApBoardID", Value(static_cast<long long>(ids.BoardId))},
      {"ApChipID", Value(static_cast<long long>(ids.ChipID))},
      {"ApECID", Value(static_cast<unsigned long long>(ecid))},
      {"ApNonce", nonce},
      {"ApProductionMode", true},
      {"ApSecurityDomain", Value(static_cast<long long>(ids.SecurityDomain))},
      {"ApSecurityMode", true},
      {"LoadableTrustCache",
       Dict{{"Digest", identity.LoadableTrustCache.Digest}, {"EPRO", true}, {"ESEC", true}, {"Trusted", true}}},
      {"PersonalizedDMG",
       Dict{{"Digest", identity.PersonalizedDMG.Digest},
            {"EPRO", true},
            {"ESEC", true},
            {"Name", "DeveloperDiskImage"},
            {"Trusted", true}}},
      {"SepNonce", Bytes(20, 0)},
      {"UID_MODE", false},
  };
  // queryIdentifiers collects only keys that start with "Ap,", with the comma, so none of them can
  // replace a fixed key such as "ApBoardID".
  for (const auto& [k, v] : ids.AdditionalIdentifiers) body.Set(k, v);
  return ql::plist::EncodeXML(Value(std::move(body)));
}

// Gets the ticket that is later sent to the device as the image signature. The reply passes four
// checks in turn: the HTTP status, the service's own status, the decoding of the property list,
// and the type of the ticket. The nonce must be the one this device has just reported, because the
// request carries it.
ql::Result<Bytes> tssClient::getSignature(const ql::Context& ctx, const buildIdentity& identity,
                                          const personalizationIdentifiers& ids, const Bytes& nonce,
                                          uint64_t ecid) const {
  auto body = TRY_WRAP(tssRequestBody(identity, ids, nonce, ecid), "getSignature: failed to encode request body");
  ql::http::Options options;
  options.timeout = std::chrono::seconds(60);
  options.caFile = settings_.caFile;
  ql::http::Client client(options);
  // The reply is limited to kMaxTssReply and the request to 60 seconds, so neither a huge nor a
  // stalled answer can hold up the mount without end.
  auto reply = TRY_WRAP(client.Post(ctx, settings_.signingService + "/TSS/controller?action=2", body, kMaxTssReply),
                        "getSignature: failed to send request");
  if (reply.status != 200) {
    std::string text = reply.body.empty() ? std::string() : ": " + CutForError(reply.body);
    return ql::Fail(ql::Errorf("getSignature: unexpected response status {}{}", reply.status, text));
  }
  auto parsed = TRY_WRAP(parseResponse(reply.body), "getSignature: failed to parse response");
  // HTTP 200 says only that the service answered. Its verdict is the STATUS in the body, where any
  // value but 0 is a refusal, told with its message if there is one.
  if (parsed.status != 0) {
    std::string text = parsed.message.empty() ? std::string() : ": " + CutForError(parsed.message);
    return ql::Fail(ql::Errorf("unexpected status in response {}{}", parsed.status, text));
  }
  auto decoded = ql::plist::Decode(std::string_view(parsed.requestString));
  // A list or string at the top is turned into an error here, so it gets the same outer text as a
  // failed decode on the next line.
  if (decoded && !decoded->AsDict()) decoded = ql::Fail(ql::Errorf("expected dict, got {}", ql::plist::KindName(decoded->kind())));
  if (!decoded) return ql::Fail(ql::Wrap(decoded.error(), "getSignature: failed to decode plist data"));
  const Value* ticket = decoded->Find("ApImg4Ticket");
  if (!ticket || !ticket->AsData()) return ql::Fail(ql::Error("getSignature: could not get 'ApImg4Ticket' value from response"));
  return *ticket->AsData();
}

// As in the classic mounter, the reader and writer of conn are taken while the members are
// initialised, so conn must not be null and deviceConn_ must be declared before plistRw_.
PersonalizedDeveloperDiskImageMounter::PersonalizedDeveloperDiskImageMounter(
    std::unique_ptr<DeviceConnectionInterface> conn, ql::SemVer version, uint64_t ecid, Settings settings)
    : deviceConn_(std::move(conn)),
      plistRw_(deviceConn_->Reader(), deviceConn_->Writer()),
      version_(std::move(version)),
      tss_(std::move(settings)),
      ecid_(ecid) {}

PersonalizedDeveloperDiskImageMounter::~PersonalizedDeveloperDiskImageMounter() { (void)Close(); }

ql::Status PersonalizedDeveloperDiskImageMounter::Close() {
  if (!deviceConn_) return {};
  // The pointer is emptied before the connection is closed, so a failed close is reported once and
  // not tried again by the destructor.
  auto conn = std::move(deviceConn_);
  return conn->Close();
}

ql::Result<std::vector<Bytes>> PersonalizedDeveloperDiskImageMounter::ListImages(const ql::Context& ctx) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  // The same image type is used for the upload and the mount command, so the list covers what this
  // mounter mounts.
  return listImages(ctx, plistRw_, "Personalized", version_);
}

ql::Status PersonalizedDeveloperDiskImageMounter::UnmountImage(const ql::Context&) {
  return ql::Fail(ql::Error("UnmountImage: not supported"));
}

// Works on plistRw_ without testing deviceConn_; MountImage does that before it calls any of the
// query and mount steps.
ql::Result<personalizationIdentifiers> PersonalizedDeveloperDiskImageMounter::queryIdentifiers(const ql::Context& ctx) {
  TRY(writeRequest(ctx, plistRw_,
                   Dict{{"Command", "QueryPersonalizationIdentifiers"}, {"PersonalizedImageType", "DeveloperDiskImage"}},
                   "queryIdentifiers: failed to write 'QueryPersonalizationIdentifiers' command"));
  Value reply = TRY(readReply(ctx, plistRw_, "queryIdentifiers: failed to read response for 'QueryPersonalizationIdentifiers'"));
  const Value* idsValue = reply.Find("PersonalizationIdentifiers");
  if (!idsValue || !idsValue->AsDict())
    return ql::Fail(ql::Errorf("queryIdentifiers: response has no 'PersonalizationIdentifiers' entry: {}", replyText(reply)));
  personalizationIdentifiers ids;
  // Keys with the "Ap," prefix are kept with their values unchanged and go on to the signing
  // request. The length test drops a bare "Ap,"... only when nothing of the prefix is complete,
  // since starts_with asks for all three characters.
  for (const auto& [k, v] : *idsValue->AsDict())
    if (k.size() > 2 && k.starts_with("Ap,")) ids.AdditionalIdentifiers.Set(k, v);
  // A number that is missing or not unsigned becomes 0 and does not fail the query; the identity
  // search that follows decides whether the values are usable.
  auto unsignedAt = [&](std::string_view key) -> int64_t {
    const Value* v = idsValue->Find(key);
    return v && v->AsUnsigned() ? static_cast<int64_t>(*v->AsUnsigned()) : 0;
  };
  ids.BoardId = unsignedAt("BoardId");
  ids.ChipID = unsignedAt("ChipID");
  ids.SecurityDomain = unsignedAt("SecurityDomain");
  return ids;
}

// Asks the device for the nonce that goes into the signing request as "ApNonce", so it has to run
// before getSignature.
ql::Result<Bytes> PersonalizedDeveloperDiskImageMounter::queryPersonalizedImageNonce(const ql::Context& ctx) {
  TRY(writeRequest(ctx, plistRw_,
                   Dict{{"Command", "QueryNonce"},
                        {"HostProcessName", "CoreDeviceService"},
                        {"PersonalizedImageType", "DeveloperDiskImage"}},
                   "queryPersonalizedImageNonce: failed to write 'QueryNonce' command"));
  Value reply = TRY(readReply(ctx, plistRw_, "queryPersonalizedImageNonce: failed to read response for 'QueryNonce'"));
  const Value* nonce = reply.Find("PersonalizationNonce");
  if (!nonce || !nonce->AsData())
    return ql::Fail(ql::Errorf("queryPersonalizedImageNonce: could not get nonce from response {}", replyText(reply)));
  return *nonce->AsData();
}

// May run only after the device has reported the upload as complete. The ticket goes in the field
// where the classic mounter puts the signature file's content, and the trust cache travels inside
// the request rather than as an upload.
ql::Status PersonalizedDeveloperDiskImageMounter::mountPersonalizedImage(const ql::Context& ctx, const Bytes& ticket,
                                                                         const Bytes& trustCache) {
  TRY(writeRequest(ctx, plistRw_,
                   Dict{{"Command", "MountImage"},
                        {"ImageSignature", ticket},
                        {"ImageType", "Personalized"},
                        {"ImageTrustCache", trustCache}},
                   "mountPersonalizedImage: failed to write 'MountImage' command"));
  Value reply = TRY(readReply(ctx, plistRw_, "mountPersonalizedImage: failed to read response for 'MountImage'"));
  // A refusal is the device's answer: the image is not mounted.
  if (reply.Find("Error"))
    return ql::Fail(ql::Errorf("mountPersonalizedImage: device responded with error: {}", deviceError(reply)));
  return {};
}

// path is the image folder, with "BuildManifest.plist" directly in it. The manifest and the
// device's answers pick the identity, the identity gives the two file paths and the digests, and
// the signing service turns these into a ticket. Only then does the upload start. Any failure
// returns at once and leaves the connection to Close.
ql::Status PersonalizedDeveloperDiskImageMounter::MountImage(const ql::Context& ctx, const std::string& path) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  // Read before the device is asked anything, so a wrong folder fails without traffic.
  auto manifest = TRY_WRAP(loadBuildManifest((fs::path(path) / "BuildManifest.plist").string()),
                           "MountImage: failed to load build manifest");
  auto ids = TRY_WRAP(queryIdentifiers(ctx), "MountImage: failed to query personalization identifiers");
  auto nonce = TRY_WRAP(queryPersonalizedImageNonce(ctx), "MountImage: failed to get nonce");
  auto identity = TRY_PREFIXF(manifest.findIdentity(ids),
                              "MountImage: could not find identity for identifiers {}: ", identifiersText(ids));
  // Both paths come from downloaded data: checked before anything is asked of the signing service.
  std::string image = TRY(manifestPath(path, identity.PersonalizedDMG.Path));
  std::string trustCachePath = TRY(manifestPath(path, identity.LoadableTrustCache.Path));
  auto ticket =
      TRY_WRAP(tss_.getSignature(ctx, identity, ids, nonce, ecid_), "MountImage: failed to get signature from Apple");
  // Taken from the same path that uploadFile opens below, since the announced size has to match
  // the bytes sent.
  uint64_t size = TRY(getFileSize(image));
  TRY_WRAP(sendUploadRequest(ctx, plistRw_, "Personalized", ticket, size),
           "MountImage: failed to send upload request for image");
  auto writer = deviceConn_->Writer();
  std::string openFailure = fmt::format("MountImage: failed to open developer disk dmg file '{}'", image);
  // The result is kept instead of returned at once, because a failed open and a failed copy need
  // different messages.
  auto written = uploadFile(ctx, image, *writer, openFailure);
  if (!written) {
    // An open error already begins with the full text passed in, and wrapping it again would name
    // the step twice. Other errors come from the copy and get their own text.
    if (written.error().Message().starts_with(openFailure)) return ql::Fail(written.error());
    return ql::Fail(ql::Wrap(written.error(), "MountImage: could not copy developer disk image to the device"));
  }
  ql::log::Debugf("{} bytes written", *written);
  TRY(waitForUploadComplete(ctx, plistRw_));
  auto trustCache =
      TRY_PREFIXF(readWholeFile(trustCachePath, kMaxManifestFile), "MountImage: could not load trust-cache. ");
  // The plist layer sends data values as Bytes, while the file was read as a string.
  Bytes cache(trustCache.begin(), trustCache.end());
  TRY_WRAP(mountPersonalizedImage(ctx, ticket, cache), "MountImage: mount command failed");
  TRY_WRAP(hangUp(ctx, plistRw_), "MountImage: HangUp command failed");
  return {};
}

// Reads the lockdown values before it connects to the mounter service, so a device without a
// usable ECID fails before that connection is opened. The ECID is kept for the signing request in
// MountImage.
ql::Result<std::unique_ptr<PersonalizedDeveloperDiskImageMounter>> NewPersonalizedDeveloperDiskImageMounter(
    const ql::Context& ctx, const DeviceEntry& device, const ql::SemVer& version) {
  auto values =
      TRY_WRAP(GetValuesPlist(ctx, device), "NewPersonalizedDeveloperDiskImageMounter: could not read lockdown values");
  const Value* ecid = values.Find("UniqueChipID");
  if (!ecid || !ecid->AsUnsigned()) return ql::Fail(ql::Error("could not get ECID from device"));
  auto conn = TRY(connectMounter(ctx, device));
  return std::make_unique<PersonalizedDeveloperDiskImageMounter>(std::move(conn), version, *ecid->AsUnsigned(),
                                                                 SettingsFromEnvironment());
}

}  // namespace ios::imagemounter
