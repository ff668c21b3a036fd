// The streaming zip conduit: installs an app while its package is still arriving. One property
// list announces the transfer, the package follows as stored ZIP local entries (IPA entries
// inflated on the fly, folder files read from where they lie), a bare central-directory signature
// ends it, and the device's progress messages follow until the installation ends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/plist_codec.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/record.h"

namespace ios::zipconduit {

inline constexpr std::string_view kServiceName = "com.apple.streaming_zip_conduit";
inline constexpr std::string_view kShimServiceName = "com.apple.streaming_zip_conduit.shim.remote";
// The one copy buffer of a stream.
inline constexpr size_t kCopyBufferSize = 32768;
inline constexpr std::string_view kMetadataName = "META-INF/com.apple.ZipMetadata.plist";

struct installoptions {
  int64_t DisableDeltaTransfer = 1;
  std::string InstallDeltaTypeKey = "InstallDeltaTypeSparseIPAFiles";
  int64_t IsUserInitiated = 1;
  std::string PackageType = "Customer";
  int64_t PreferWifi = 1;
};
QL_RECORD(installoptions, DisableDeltaTransfer, InstallDeltaTypeKey, IsUserInitiated, PackageType, PreferWifi)

struct initTransfer {
  installoptions InstallOptionsDictionary;
  int64_t InstallTransferredDirectory = 1;
  std::string MediaSubdir;
  int64_t UserInitiatedTransfer = 0;
};
QL_RECORD(initTransfer, InstallOptionsDictionary, InstallTransferredDirectory, MediaSubdir, UserInitiatedTransfer)

struct metadata {
  int64_t StandardDirectoryPerms = 16877;  // 040755
  int64_t StandardFilePerms = -32348;      // 0x81A4 (0100644) read as a signed 16-bit number
  int64_t RecordCount = 0;
  uint64_t TotalUncompressedBytes = 0;
  int64_t Version = 2;
};
QL_RECORD(metadata, StandardDirectoryPerms, StandardFilePerms, RecordCount, TotalUncompressedBytes, Version)

// The ZIP local file header of every entry (stored, no data descriptor, a fixed time stamp).
struct zipHeader {
  uint32_t signature = 0x04034B50;
  uint16_t version = 20;
  uint16_t generalPurposeBitFlags = 0;
  uint16_t compressionMethod = 0;
  uint16_t lastModifiedTime = 0xBDEF;
  uint16_t lastModifiedDate = 0x52EC;
  uint32_t crc32 = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t fileNameLength = 0;
  uint16_t extraFieldLength = 32;

  static constexpr size_t kSize = 30;
  std::array<uint8_t, kSize> Encode() const;
};

// The 32 extra-field bytes of every entry: an Info-ZIP extended time stamp and Unix owner.
const std::array<uint8_t, 32>& zipExtraBytes();
// "PK" 1 2 alone ends the stream.
inline constexpr std::array<uint8_t, 4> kCentralDirectoryHeader = {'P', 'K', 1, 2};

// The init message for a package path: MediaSubdir "PublicStaging/" + its base name, "/" the only
// separator.
initTransfer NewInitTransfer(std::string_view packagePath);
// The base name with "/" as the only separator ("" gives ".", "/" gives "/").
std::string BaseName(std::string_view path);

// What one progress message says.
struct Progress {
  bool done = false;
  uint64_t percentComplete = 0;
  std::string status;
};
// Evaluates one progress message: done, progress, or the installation's failure.
ql::Result<Progress> EvaluateProgress(const ql::plist::Value& message);

class Connection {
 public:
  explicit Connection(std::unique_ptr<DeviceConnectionInterface> deviceConn);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Streams the IPA file or app folder at path and waits until the device reports the end of the
  // installation. One package per connection.
  ql::Status SendFile(const ql::Context& ctx, std::string_view appFilePath);
  // Idempotent.
  ql::Status Close();

 private:
  ql::Status sendIpaFile(const ql::Context& ctx, const std::string& path);
  ql::Status sendDirectory(const ql::Context& ctx, const std::string& path);
  ql::Status waitForInstallation(const ql::Context& ctx);
  ql::Status writeEntryHeader(std::string_view name, uint32_t crc, uint64_t size);
  ql::Status addFileToZip(const std::string& path, const std::string& base, bool isWalkRoot,
                          std::vector<uint8_t>& buffer);
  ql::Status sendInit(const ql::Context& ctx, const std::string& packagePath);
  ql::Status write(std::span<const uint8_t> bytes);

  std::unique_ptr<DeviceConnectionInterface> deviceConn_;
  std::shared_ptr<ql::net::Stream> stream_;
  std::unique_ptr<PlistCodecReadWriter> plistCodec_;
};

// Through the tunnel's shim service when the entry has a service-discovery provider, otherwise
// through usbmux and lockdown.
ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& device);
ql::Result<Connection> NewWithUsbmuxdConnection(const ql::Context& ctx, const DeviceEntry& device);
// ConnectToShimService of the installer's shim through the device's tunnel.
ql::Result<Connection> NewWithShimConnection(const ql::Context& ctx, const DeviceEntry& device);

}  // namespace ios::zipconduit
