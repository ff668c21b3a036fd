// A minimal HTTP/2 client for RemoteXPC: two streams (1 and 3) used as plain byte pipes over one
// open byte stream, with no header fields, no requests and no end of stream. The frame layer is
// our own, so the frames that leave are exactly the ones written here (no automatic PING answers,
// no SETTINGS handling or frame splitting of a general library).
#pragma once

#include <atomic>
#include <condition_variable>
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
inline constexpr int64_t kMaxWindow = 0x7FFFFFFF;         // the largest window the protocol allows
// Distinct identifiers a SETTINGS frame keeps (a later value of one replaces the earlier one);
// the protocol defines six, so a frame of millions of entries costs no more than this.
inline constexpr size_t kMaxSettings = 16;
// What the frame reader asks the byte stream for at once: a 64 KiB message in 16 KiB frames with
// their headers (and a frame more) in one read, where 64 KiB took two reads on each side; much
// larger costs a quarter of the bulk rate, as the copy out of it no longer stays in the cache.
// And the run of payload past which it reads straight into the payload's place.
inline constexpr size_t kReadBuffer = 80 << 10;
inline constexpr size_t kDirectRead = 64 << 10;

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

// One frame as read: its header and its payload (padding of DATA frames removed; empty for
// SETTINGS, whose entries are parsed as they are read).
struct Frame {
  FrameHeader Header;
  Bytes Payload;
  // Parsed forms of the frame types the connection looks at.
  std::vector<Setting> Settings;  // SETTINGS: one entry per identifier (its last value), at most kMaxSettings
  uint32_t ErrorCode = 0;         // RST_STREAM and GOAWAY
  uint32_t Increment = 0;         // WINDOW_UPDATE
};

// The name RFC 7540 gives an error code, or "unknown error code 0x%x".
std::string ErrCodeName(uint32_t code);

// Reads frames from a byte source through a buffer, so that one read of the stream brings in as
// many frames as have arrived. A frame longer than the accepted maximum, or one whose payload is
// malformed for its type, is an error; payloads grow as their bytes arrive. The stream belongs to
// the reader: it may take bytes past the frame it returns.
class FrameReader {
 public:
  explicit FrameReader(ql::io::Reader& r) : r_(r) {}
  // One whole frame. SETTINGS entries are parsed as they are read (Payload stays empty).
  ql::Result<Frame> ReadFrame();
  // The next frame in two steps: its header (the length checked against the accepted maximum),
  // then its payload, parsed as ReadFrame does. With keep false the payload of a type that is
  // only dropped (HEADERS, PRIORITY, PUSH_PROMISE, CONTINUATION, unknown) is skipped, not kept.
  ql::Result<FrameHeader> ReadHeader();
  ql::Result<Frame> ReadPayload(const FrameHeader& h, bool keep = true);
  // The payload of a DATA frame, its padding removed: first into `direct` as far as it goes, the
  // rest appended to `rest`. The bytes put into `direct`; *delivered (when given) receives the
  // bytes of data in both.
  ql::Result<size_t> ReadData(const FrameHeader& h, std::span<uint8_t> direct, Bytes& rest, size_t* delivered = nullptr);
  // Skips a payload whole.
  ql::Status SkipPayload(const FrameHeader& h);
  // True when a whole frame waits in the buffer (the next ReadFrame will not read the stream).
  bool HasFrame() const;
  void SetMaxReadFrameSize(uint32_t n) { maxRead_ = n > kMaxFrameLength ? kMaxFrameLength : n; }
  uint32_t MaxReadFrameSize() const { return maxRead_; }

 private:
  size_t buffered() const { return end_ - pos_; }
  // At least n (at most kReadBuffer) bytes in the buffer, or the reader's error.
  ql::Status fill(size_t n);
  // Payload bytes into out (straight from the stream for a long run), counting them in *got.
  ql::Status take(std::span<uint8_t> out, size_t& got);
  ql::Status skip(size_t n, size_t& got);
  // n payload bytes appended to out, which grows as they arrive.
  ql::Status takeGrowing(Bytes& out, size_t n, size_t& got);

  ql::io::Reader& r_;
  uint32_t maxRead_ = kMaxFrameLength;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;
};

// Writes frames, each in one write. Safe for several writers (a read may answer the peer while
// another task writes).
class FrameWriter {
 public:
  explicit FrameWriter(ql::net::Stream& s) : s_(s) {}
  ql::Status WriteRaw(std::span<const uint8_t> bytes);
  // As WriteRaw; *sent receives the bytes that left, also on failure.
  ql::Status WriteRaw(std::span<const uint8_t> bytes, size_t* sent);
  ql::Status WriteFrame(FrameType type, uint8_t flags, uint32_t stream, std::span<const uint8_t> payload);
  ql::Status WriteSettings(std::span<const Setting> settings);
  ql::Status WriteSettingsAck();
  ql::Status WriteWindowUpdate(uint32_t stream, uint32_t increment);
  // Fails for payloads of 16,777,216 bytes or more.
  ql::Status WriteData(uint32_t stream, std::span<const uint8_t> data);
  // A frame header appended to out.
  static void AppendHeader(Bytes& out, FrameType type, uint8_t flags, uint32_t stream, uint32_t length);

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
  // Each piece as the DATA frames its own WriteAll would send, all in one write of the stream.
  ql::Status WritePieces(std::span<const std::span<const uint8_t>> pieces, size_t* failed = nullptr) override;
  StreamId Id() const { return streamId_; }

 private:
  HttpConnection* h_ = nullptr;
  StreamId streamId_ = 0;
};

// Flow control: the host grants 1 MiB per stream and for the connection and returns a stream's
// credit as its bytes leave the stream's buffer (the connection's as DATA arrives), so a read of
// any length completes. Writes keep to the windows the peer grants: what they allow leaves at
// once, the rest when WINDOW_UPDATE frames come (a write waiting for them ends with its context).
//
// Threads: one task reads and one writes at a time; a reader and a writer may run at once. A
// write that waits for credit reads frames itself unless a read is under way, whose task then
// takes the peer's WINDOW_UPDATE frames for it.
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
  // The credit the peer grants for the connection and for a stream, as far as we know it.
  int64_t PeerConnectionWindow() const;
  int64_t PeerStreamWindow(StreamId id) const;

 private:
  friend class HttpStreamReadWriter;
  friend class ReadTurn;
  friend ql::Result<std::unique_ptr<HttpConnection>> NewHttpConnection(const ql::Context&,
                                                                     std::shared_ptr<ql::net::Stream>);
  struct Receive {  // one stream's receiving side
    Bytes buf;            // DATA not yet read
    size_t off = 0;       // bytes of buf already handed out
    int64_t window = kInitialWindow;  // credit left
    int64_t consumed = 0;             // taken since credit was last returned
  };
  ql::Status open();
  ql::Result<size_t> readStream(StreamId id, std::span<uint8_t> buf);
  // Reads and handles one frame. DATA on `direct`'s stream goes into `direct` first (its count
  // added to *directGot); on either stream the rest waits in the stream's buffer.
  ql::Status processFrame(StreamId directId, std::span<uint8_t> direct, size_t* directGot);
  // The credit taken on the connection and on stream id goes back once there is enough of it.
  ql::Status returnCredit(StreamId id, Receive& r);
  ql::Result<size_t> write(std::span<const uint8_t> bytes, StreamId id, std::atomic<bool>& isOpen);
  ql::Status writePieces(std::span<const std::span<const uint8_t>> pieces, StreamId id, std::atomic<bool>& isOpen,
                         size_t* failed);
  // Waits until the peer's windows for the stream hold credit; the credit then there (> 0).
  ql::Result<int64_t> awaitCredit(StreamId id);
  void applyPeerSettings(const Frame& f);
  Receive& receive(StreamId id) { return id == ClientServer ? cs_ : sc_; }
  int64_t& peerWindow(StreamId id) { return id == ClientServer ? peerCsWindow_ : peerScWindow_; }

  std::shared_ptr<ql::net::Stream> stream_;  // the closer
  FrameReader reader_;
  FrameWriter framer_;
  std::atomic<bool> csIsOpen_{false};
  std::atomic<bool> scIsOpen_{false};
  std::atomic<uint32_t> peerMaxFrame_{kDefaultMaxFrameSize};

  // Reading: the task whose turn it is (reading_) owns the reader and the receiving side.
  Receive cs_, sc_;
  int64_t connWindow_ = kInitialWindow, connConsumed_ = 0;

  // mu_ guards reading_ and the peer's windows; cv_ tells of a change in either.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  int64_t peerConnWindow_ = kProtocolInitialWindow;
  int64_t peerInitialWindow_ = kProtocolInitialWindow;
  int64_t peerCsWindow_ = kProtocolInitialWindow, peerScWindow_ = kProtocolInitialWindow;

  // One message is written at a time; its frames are gathered in out_.
  std::mutex writeMu_;
  Bytes out_;
};

// The client side after the preface and the SETTINGS exchange. Takes the stream; on failure it is
// closed.
ql::Result<std::unique_ptr<HttpConnection>> NewHttpConnection(const ql::Context& ctx,
                                                               std::shared_ptr<ql::net::Stream> stream);

}  // namespace ios::http
