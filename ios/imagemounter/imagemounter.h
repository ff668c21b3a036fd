// Developer disk images: the local cache under the application's images folder with the download
// of the image that fits a device, and mounting through the device's mobile image mounter service:
// the classic mounter (iOS 16 and below, a per-version image with its signature) and the
// personalized mounter (iOS 17 and later, an image signed for this device by Apple's signing
// service). MountImage picks the mounter by the device's major version.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/plist_codec.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/plist/value.h"
#include "platform/semver/semver.h"

namespace ios::imagemounter {

using Bytes = ql::plist::Bytes;

inline constexpr std::string_view kServiceName = "com.apple.mobile.mobile_image_mounter";

// Where images and tickets come from. Each has a built-in default that an environment variable
// replaces (see the README):
//   QUAYLINE_DDI_SERVER     classic image server, per-version folders below it
//   QUAYLINE_DDI17_SERVER   archive server for iOS 17 and later (ends with "/")
//   QUAYLINE_TSS_SERVER     signing service, scheme and host
//   QUAYLINE_CA_FILE        PEM roots to trust in place of the system's (for all three)
struct Settings {
  std::string classicServer;
  std::string archiveServer;
  std::string signingService;
  std::string caFile;
};
Settings DefaultSettings();
Settings SettingsFromEnvironment();

// The 65 version texts with a classic image, in table order.
extern const std::array<std::string_view, 65> availableVersions;

// Version text -> its download folder address below the classic server (blanks as %20).
std::vector<std::pair<std::string, std::string>> versionMap(const Settings& settings);

// The text up to the first " (": the name of the local cache folder of a version text.
std::string versionFolder(std::string_view versionText);

// The greatest table version below the device's (or equal to it); below every entry the first.
// `version` must parse as a semantic version.
std::string MatchAvailable(std::string_view version);

// The local path of the image for the device, downloading it into baseDir when the cache lacks
// it. Progress reports the bytes of each file as it arrives.
ql::Result<std::string> DownloadImageFor(const ql::Context& ctx, const DeviceEntry& device, const std::string& baseDir,
                                         const ql::http::Progress& progress = {});
// iOS 17 and later: the Restore folder of the unpacked archive.
ql::Result<std::string> Download17Plus(const ql::Context& ctx, const std::string& baseDir, const ql::SemVer& version,
                                       const ql::http::Progress& progress = {});

class ImageMounter {
 public:
  virtual ~ImageMounter() = default;
  virtual ql::Status Close() = 0;
  // One signature per mounted image.
  virtual ql::Result<std::vector<Bytes>> ListImages(const ql::Context& ctx) = 0;
  virtual ql::Status MountImage(const ql::Context& ctx, const std::string& path) = 0;
  virtual ql::Status UnmountImage(const ql::Context& ctx) = 0;
};

// iOS 16 and below: uploads DeveloperDiskImage.dmg and mounts it with its .signature file.
class DeveloperDiskImageMounter final : public ImageMounter {
 public:
  DeveloperDiskImageMounter(std::unique_ptr<DeviceConnectionInterface> conn, ql::SemVer version);
  ~DeveloperDiskImageMounter() override;
  ql::Status Close() override;
  ql::Result<std::vector<Bytes>> ListImages(const ql::Context& ctx) override;
  ql::Status MountImage(const ql::Context& ctx, const std::string& path) override;
  ql::Status UnmountImage(const ql::Context& ctx) override;

 private:
  std::unique_ptr<DeviceConnectionInterface> deviceConn_;
  ql::SemVer version_;
  PlistCodecReadWriter plistRw_;
};

ql::Result<std::unique_ptr<DeveloperDiskImageMounter>> NewDeveloperDiskImageMounter(const ql::Context& ctx,
                                                                                   const DeviceEntry& device,
                                                                                   const ql::SemVer& version);

// ---- personalized images (iOS 17 and later) ----

struct personalizationIdentifiers {
  int64_t BoardId = 0;
  int64_t ChipID = 0;
  int64_t SecurityDomain = 0;
  ql::plist::Dict AdditionalIdentifiers;  // every "Ap,..." key, values as the device sent them
};

struct manifestItem {
  Bytes Digest;
  std::string Path;  // Info.Path
};

struct buildIdentity {
  std::string BoardID;  // ApBoardID, hexadecimal text
  std::string ChipID;   // ApChipID
  manifestItem LoadableTrustCache;
  manifestItem PersonalizedDMG;
  int64_t ApBoardID() const;
  int64_t ApChipID() const;
};

struct buildManifest {
  std::vector<buildIdentity> BuildIdentities;
  ql::Result<buildIdentity> findIdentity(const personalizationIdentifiers& ids) const;
};

// "0x0C" and "0X0C" give 12; text that is not hexadecimal gives 0.
int64_t hexToInt(std::string_view text);

ql::Result<buildManifest> loadBuildManifest(const std::string& path);

struct response {
  int64_t status = 0;
  std::string message;
  std::string requestString;
};
// The signing service's reply body: "STATUS=", "MESSAGE=" and, last, "REQUEST_STRING=".
ql::Result<response> parseResponse(std::string_view body);

// The signing request's body: an XML property list.
ql::Result<std::string> tssRequestBody(const buildIdentity& identity, const personalizationIdentifiers& ids,
                                       const Bytes& nonce, uint64_t ecid);

// Largest signing-service reply accepted.
inline constexpr size_t kMaxTssReply = 4u << 20;

class tssClient {
 public:
  explicit tssClient(Settings settings) : settings_(std::move(settings)) {}
  // The ticket (ApImg4Ticket) for this identity, device and nonce.
  ql::Result<Bytes> getSignature(const ql::Context& ctx, const buildIdentity& identity,
                                 const personalizationIdentifiers& ids, const Bytes& nonce, uint64_t ecid) const;

 private:
  Settings settings_;
};

class PersonalizedDeveloperDiskImageMounter final : public ImageMounter {
 public:
  PersonalizedDeveloperDiskImageMounter(std::unique_ptr<DeviceConnectionInterface> conn, ql::SemVer version,
                                        uint64_t ecid, Settings settings);
  ~PersonalizedDeveloperDiskImageMounter() override;
  ql::Status Close() override;
  ql::Result<std::vector<Bytes>> ListImages(const ql::Context& ctx) override;
  // path: the Restore folder of the unpacked archive.
  ql::Status MountImage(const ql::Context& ctx, const std::string& path) override;
  ql::Status UnmountImage(const ql::Context& ctx) override;

  ql::Result<personalizationIdentifiers> queryIdentifiers(const ql::Context& ctx);
  ql::Result<Bytes> queryPersonalizedImageNonce(const ql::Context& ctx);
  ql::Status mountPersonalizedImage(const ql::Context& ctx, const Bytes& ticket, const Bytes& trustCache);

 private:
  std::unique_ptr<DeviceConnectionInterface> deviceConn_;
  PlistCodecReadWriter plistRw_;
  ql::SemVer version_;
  tssClient tss_;
  uint64_t ecid_;
};

ql::Result<std::unique_ptr<PersonalizedDeveloperDiskImageMounter>> NewPersonalizedDeveloperDiskImageMounter(
    const ql::Context& ctx, const DeviceEntry& device, const ql::SemVer& version);

// The mounter that fits the device: personalized above iOS 16, classic otherwise.
ql::Result<std::unique_ptr<ImageMounter>> NewImageMounter(const ql::Context& ctx, const DeviceEntry& device);

// Mounts the image at path unless an image is mounted already (which counts as success).
ql::Status MountImage(const ql::Context& ctx, const DeviceEntry& device, const std::string& path);

}  // namespace ios::imagemounter
