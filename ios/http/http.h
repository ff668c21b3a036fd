// A minimal HTTP/2 client for RemoteXPC: two streams (1 and 3) used as plain byte pipes over one
// open byte stream, with no header fields, no requests and no end of stream. The frame layer is
// our own, so the frames that leave are exactly the ones written here (no automatic PING answers,
// no SETTINGS handling or frame splitting of a general library).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/net/net.h"

namespace ios::http {

using ql::Bytes;
using StreamId = uint32_t;
inline constexpr StreamId InitStream = 0;
inline constexpr StreamId ClientServer = 1;
inline constexpr StreamId ServerClient = 3;

enum class FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

inline constexpr uint8_t kFlagEndStream = 0x1;
inline constexpr uint8_t kFlagAck = 0x1;
inline constexpr uint8_t kFlagEndHeaders = 0x4;
inline constexpr uint8_t kFlagPadded = 0x8;
inline constexpr uint8_t kFlagPriority = 0x20;

inline constexpr uint16_t kSettingMaxConcurrentStreams = 0x3;
inline constexpr uint16_t kSettingInitialWindowSize = 0x4;
inline constexpr uint16_t kSettingMaxFrameSize = 0x5;

inline constexpr uint32_t kMaxFrameLength = 0xFFFFFF;     // what a 24-bit length can say
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;   // the protocol's default for the peer
inline constexpr uint32_t kInitialWindow = 1 << 20;       // the credit we grant per stream and connection
inline constexpr uint32_t kProtocolInitialWindow = 65535;

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHeader {
  uint32_t Length = 0;
  FrameType Type = FrameType::kData;
  uint8_t Flags = 0;
  uint32_t StreamID = 0;

  // "[FrameHeader SETTINGS flags=ACK stream=0 len=0]"
  std::string String() const;
};

struct Setting {
  uint16_t ID = 0;
  uint32_t Val = 0;
};

// One frame as read: its header and its payload (padding of DATA frames removed).
struct Frame {
  FrameHeader Header;
  Bytes Payload;
  // Parsed forms of the frame types the connection looks at.
  std::vector<Setting> Settings;  // SETTINGS
  uint32_t ErrorCode = 0;         // RST_STREAM and GOAWAY
  uint32_t Increment = 0;         // WINDOW_UPDATE
};

// The name RFC 7540 gives an error code, or "unknown error code 0x%x".
std::string ErrCodeName(uint32_t code);

// Reads frames from a byte source. A frame longer than the accepted maximum, or one whose
// payload is malformed for its type, is an error; payloads grow as their bytes arrive.
class FrameReader {
 public:
  explicit FrameReader(ql::io::Reader& r) : r_(r) {}
  ql::Result<Frame> ReadFrame();
  void SetMaxReadFrameSize(uint32_t n) { maxRead_ = n > kMaxFrameLength ? kMaxFrameLength : n; }
  uint32_t MaxReadFrameSize() const { return maxRead_; }

 private:
  ql::io::Reader& r_;
  uint32_t maxRead_ = kMaxFrameLength;
};

// Writes frames, each in one write. Safe for several writers (a read may answer the peer while
// another task writes).
class FrameWriter {
 public:
  explicit FrameWriter(ql::net::Stream& s) : s_(s) {}
  ql::Status WriteRaw(std::span<const uint8_t> bytes);
  ql::Status WriteFrame(FrameType type, uint8_t flags, uint32_t stream, std::span<const uint8_t> payload);
  ql::Status WriteSettings(std::span<const Setting> settings);
  ql::Status WriteSettingsAck();
  ql::Status WriteWindowUpdate(uint32_t stream, uint32_t increment);
  // Fails for payloads of 16,777,216 bytes or more.
  ql::Status WriteData(uint32_t stream, std::span<const uint8_t> data);

 private:
  ql::net::Stream& s_;
  std::mutex mu_;
  Bytes buf_;
};

class HttpConnection;

// One of the two streams as a reader and writer. The calls wait on the peer without a context:
// bind one around them with HttpConnection::Bind.
class HttpStreamReadWriter final : public ql::io::Reader, public ql::io::Writer {
 public:
  HttpStreamReadWriter() = default;
  HttpStreamReadWriter(HttpConnection* h, StreamId streamId) : h_(h), streamId_(streamId) {}
  // Fills all of buf (a read never returns fewer bytes than asked for).
  ql::Result<size_t> Read(std::span<uint8_t> buf) override;
  ql::Status WriteAll(std::span<const uint8_t> data) override;
  StreamId Id() const { return streamId_; }

 private:
  HttpConnection* h_ = nullptr;
  StreamId streamId_ = 0;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::shared_ptr<ql::net::Stream> stream);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Closes the byte stream; no GOAWAY is sent. Idempotent, never waits on the peer.
  ql::Status Close();

  ql::Result<size_t> ReadClientServerStream(const ql::Context& ctx, std::span<uint8_t> buf);
  ql::Result<size_t> ReadServerClientStream(const ql::Context& ctx, std::span<uint8_t> buf);
  // The bytes as DATA on the stream (one frame when they fit the peer's maximum frame size,
  // else several in order); the first write on a stream sends its empty HEADERS first.
  ql::Result<size_t> Write(const ql::Context& ctx, std::span<const uint8_t> bytes, StreamId streamId);
  ql::Result<size_t> WriteClientServerStream(const ql::Context& ctx, std::span<const uint8_t> bytes);
  ql::Result<size_t> WriteServerClientStream(const ql::Context& ctx, std::span<const uint8_t> bytes);

  HttpStreamReadWriter Stream(StreamId id) { return HttpStreamReadWriter(this, id); }
  // Ties one call to ctx: its end shuts the stream down (see ql::net::ContextBinding).
  ql::net::ContextBinding Bind(const ql::Context& ctx) const { return ql::net::ContextBinding(ctx, *stream_); }

  // What the reader accepts per frame, and what the peer allows us to send per frame.
  uint32_t MaxReadFrameSize() const { return reader_.MaxReadFrameSize(); }
  uint32_t PeerMaxFrameSize() const { return peerMaxFrame_.load(); }

 private:
  friend class HttpStreamReadWriter;
  friend ql::Result<std::unique_ptr<HttpConnection>> NewHttpConnection(const ql::Context&,
                                                                     std::shared_ptr<ql::net::Stream>);
  ql::Status open();
  ql::Result<size_t> readStream(StreamId id, std::span<uint8_t> buf);
  ql::Result<size_t> write(std::span<const uint8_t> bytes, StreamId id, std::atomic<bool>& isOpen);
  ql::Result<size_t> writeData(std::span<const uint8_t> bytes, StreamId id);
  ql::Status readDataFrame();
  void applyPeerSettings(const Frame& f);

  std::shared_ptr<ql::net::Stream> stream_;  // the closer
  FrameReader reader_;
  FrameWriter framer_;
  Bytes clientServerStream_;
  Bytes serverClientStream_;
  size_t csOffset_ = 0, scOffset_ = 0;  // bytes of the buffers already handed out
  std::atomic<bool> csIsOpen_{false};
  std::atomic<bool> scIsOpen_{false};
  std::atomic<uint32_t> peerMaxFrame_{kDefaultMaxFrameSize};
  // Receive credit left, and what was consumed since credit was last returned.
  int64_t connWindow_ = kInitialWindow, csWindow_ = kInitialWindow, scWindow_ = kInitialWindow;
  int64_t connConsumed_ = 0, csConsumed_ = 0, scConsumed_ = 0;
};

// The client side after the preface and the SETTINGS exchange. Takes the stream; on failure it is
// closed.
ql::Result<std::unique_ptr<HttpConnection>> NewHttpConnection(const ql::Context& ctx,
                                                               std::shared_ptr<ql::net::Stream> stream);

}  // namespace ios::http
