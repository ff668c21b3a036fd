// AFC, the device's file protocol: binary packets (a 40-byte little-endian header, a header
// payload and a payload) on a stream that house arrest has opened into an app's container.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ios/device_connection.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/net.h"

namespace ios::afc {

// "CFA6LPAA" on the wire.
inline constexpr uint64_t kMagic = 0x4141504C36414643;
inline constexpr size_t kHeaderSize = 40;
// Largest header payload and payload taken from a device: replies to our requests are small,
// except read replies, which never exceed what was asked for.
inline constexpr uint64_t kMaxHeaderPayload = 1u << 20;
inline constexpr uint64_t kMaxPayload = 64u << 20;

enum opcode : uint64_t {
  status = 1,
  readDir = 3,
  removePath = 8,
  makeDir = 9,
  fileInfo = 10,
  deviceInfo = 11,
  fileOpen = 13,
  fileOpenResult = 14,
  fileRead = 15,
  fileWrite = 16,
  fileClose = 20,
  removePathAndContents = 34,
};

enum class Mode : uint64_t {
  READ_ONLY = 1,
  READ_WRITE_CREATE = 2,
  WRITE_ONLY_CREATE_TRUNC = 3,
  READ_WRITE_CREATE_TRUNC = 4,
  WRITE_ONLY_CREATE_APPEND = 5,
  READ_WRITE_CREATE_APPEND = 6,
};

// Status codes of a status packet.
enum : uint64_t {
  errSuccess = 0,
  errUnknown = 1,
  errOperationHeaderInvalid = 2,
  errNoResources = 3,
  errReadError = 4,
  errWriteError = 5,
  errUnknownPacketType = 6,
  errInvalidArgument = 7,
  errObjectNotFound = 8,
  errObjectIsDir = 9,
  errPermDenied = 10,
  errServiceNotConnected = 11,
  errOperationTimeout = 12,
  errTooMuchData = 13,
  errEndOfData = 14,
  errOperationNotSupported = 15,
  errObjectExists = 16,
  errObjectBusy = 17,
  errNoSpaceLeft = 18,
  errOperationWouldBlock = 19,
  errIoError = 20,
  errOperationInterrupted = 21,
  errOperationInProgress = 22,
  errInternalError = 23,
  errMuxError = 30,
  errNoMemory = 31,
  errNotEnoughData = 32,
  errDirNotEmpty = 33,
};

struct header {
  uint64_t Magic = kMagic;
  uint64_t EntireLen = 0;  // 40 + header payload + payload
  uint64_t ThisLen = 0;    // 40 + header payload
  uint64_t PacketNum = 0;
  uint64_t Operation = 0;

  std::array<uint8_t, kHeaderSize> Encode() const;
  static header Decode(std::span<const uint8_t, kHeaderSize> bytes);
};

struct packet {
  header Header;
  std::vector<uint8_t> HeaderPayload;
  std::vector<uint8_t> Payload;
};

// "afc error code: %d".
ql::Error afcError(uint64_t code);
// The status code of an error made by afcError (looked for through causes), 0 for others.
uint64_t ErrorCode(const ql::Error& err);

class File;

// One AFC conversation. One task at a time: requests and replies are paired by order.
class Client {
 public:
  // On an open stream; the client closes it.
  explicit Client(std::shared_ptr<ql::net::Stream> connection);
  // On a device connection (house arrest hands its own over); the client owns and closes it.
  explicit Client(std::unique_ptr<DeviceConnectionInterface> owner);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  ql::Result<File> Open(const ql::Context& ctx, std::string_view path, Mode mode);
  // makeDir; "error making directory: %w".
  ql::Status MkDir(const ql::Context& ctx, std::string_view path);
  // removePath: a file or an empty directory; "error removing path: %w".
  ql::Status Remove(const ql::Context& ctx, std::string_view path);
  // removePathAndContents: the device removes the path and everything below it in one request;
  // "error removing path and contents: %w".
  ql::Status RemoveAll(const ql::Context& ctx, std::string_view path);
  // "error closing afc client: %w". Idempotent.
  ql::Status Close();

  // One request packet and one reply (a status packet with a non-zero code fails with afcError).
  ql::Status sendPacket(uint64_t operation, std::span<const uint8_t> headerPayload, std::span<const uint8_t> payload);
  ql::Result<packet> readPacket();
  ql::Result<packet> exchange(const ql::Context& ctx, uint64_t operation, std::span<const uint8_t> headerPayload,
                              std::span<const uint8_t> payload, std::string_view sendWhat, std::string_view readWhat);

 private:
  // One request whose header payload is the path and a zero byte, answered by a status packet.
  ql::Status pathRequest(const ql::Context& ctx, uint64_t operation, std::string_view path, std::string_view what);

  std::unique_ptr<DeviceConnectionInterface> owner_;
  std::shared_ptr<ql::net::Stream> connection_;
  std::unique_ptr<std::atomic<int64_t>> packetNum_;
};

// An open file on the device, valid until Close.
class File {
 public:
  File(Client* client, uint64_t handle) : client_(client), handle_(handle) {}

  // Up to buf.size() bytes; an empty reply is the end of the file (ErrEndOfStream). An empty buffer
  // returns 0 without a request.
  ql::Result<size_t> Read(const ql::Context& ctx, std::span<uint8_t> buf);
  // All of data in one packet.
  ql::Result<size_t> Write(const ql::Context& ctx, std::span<const uint8_t> data);
  ql::Status Close(const ql::Context& ctx);

  uint64_t Handle() const { return handle_; }

 private:
  Client* client_;
  uint64_t handle_;
};

// An AFC client on an open stream, packet counter at 0.
Client NewFromConn(std::shared_ptr<ql::net::Stream> stream);
Client NewFromConn(std::unique_ptr<DeviceConnectionInterface> conn);

}  // namespace ios::afc
