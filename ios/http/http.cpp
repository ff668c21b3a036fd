/*
 * Carries two byte streams, ClientServer and ServerClient, over one HTTP/2 connection with flow
 * control in both directions. FrameReader buffers and parses incoming frames, FrameWriter
 * serialises outgoing ones, and HttpConnection joins the two. No thread is kept for reading: a
 * task that wants bytes, or a writer out of credit, takes the reading turn and handles whatever
 * frame comes next, leaving DATA of the other stream in that stream's buffer. mu_ guards the turn
 * flag and the peer's windows, while the receive side belongs to the holder of the turn.
 * NewHttpConnection runs the opening handshake before the streams are used.
 */
#include "ios/http/http.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/base/log.h"

namespace ios::http {

using ql::Error;
using ql::Fail;
using ql::Result;
using ql::Status;

namespace {

using ql::io::GetBE32;
using ql::io::PutBE24;
using ql::io::PutBE32;

// An empty result marks a type without a name here; FrameHeader::String then prints its number
// instead.
std::string_view typeName(FrameType t) {
  switch (t) {
    case FrameType::kData: return "DATA";
    case FrameType::kHeaders: return "HEADERS";
    case FrameType::kPriority: return "PRIORITY";
    case FrameType::kRstStream: return "RST_STREAM";
    case FrameType::kSettings: return "SETTINGS";
    case FrameType::kPushPromise: return "PUSH_PROMISE";
    case FrameType::kPing: return "PING";
    case FrameType::kGoAway: return "GOAWAY";
    case FrameType::kWindowUpdate: return "WINDOW_UPDATE";
    case FrameType::kContinuation: return "CONTINUATION";
  }
  return "";
}

// The names depend on the type because types share bits: 0x1 is END_STREAM on DATA but ACK on
// SETTINGS. Each bit that gets a name is cleared from the local copy, so what is left at the end
// is unnamed and printed in hex. HEADERS with flags 0x45 gives "END_STREAM|END_HEADERS|0x40".
std::string flagNames(FrameType t, uint8_t flags) {
  std::string out;
  auto add = [&](uint8_t bit, std::string_view name) {
    if ((flags & bit) == 0) return;
    if (!out.empty()) out += '|';
    out += name;
    flags &= uint8_t(~bit);
  };
  switch (t) {
    case FrameType::kData: add(kFlagEndStream, "END_STREAM"); add(kFlagPadded, "PADDED"); break;
    case FrameType::kHeaders:
      add(kFlagEndStream, "END_STREAM");
      add(kFlagEndHeaders, "END_HEADERS");
      add(kFlagPadded, "PADDED");
      add(kFlagPriority, "PRIORITY");
      break;
    case FrameType::kSettings:
    case FrameType::kPing: add(kFlagAck, "ACK"); break;
    case FrameType::kPushPromise: add(kFlagEndHeaders, "END_HEADERS"); add(kFlagPadded, "PADDED"); break;
    case FrameType::kContinuation: add(kFlagEndHeaders, "END_HEADERS"); break;
    default: break;
  }
  if (flags != 0) {
    if (!out.empty()) out += '|';
    out += fmt::format("0x{:x}", flags);
  }
  return out;
}

Error frameError(std::string text) { return Error("http2: " + std::move(text)); }

}  // namespace

std::string FrameHeader::String() const {
  std::string name(typeName(Type));
  if (name.empty()) name = fmt::format("UNKNOWN_FRAME_TYPE_{}", uint8_t(Type));
  std::string out = "[FrameHeader " + name;
  if (Flags != 0) out += " flags=" + flagNames(Type, Flags);
  out += fmt::format(" stream={} len={}]", StreamID, Length);
  return out;
}

std::string ErrCodeName(uint32_t code) {
  // The position in the table is the error code, so the order must stay: 8 gives "CANCEL", and 14,
  // the first code past the end, gives "unknown error code 0xe".
  static constexpr std::string_view names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR",      "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR",    "REFUSED_STREAM",     "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM",   "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(names)) return std::string(names[code]);
  return fmt::format("unknown error code 0x{:x}", code);
}

// ---------------------------------------------------------------- frames

namespace {

// One entry per identifier, the later value replacing the earlier (as applying them in order
// would), and no more than kMaxSettings identifiers.
void keepSetting(std::vector<Setting>& kept, uint16_t id, uint32_t val) {
  for (auto& s : kept) {
    if (s.ID == id) {
      s.Val = val;
      return;
    }
  }
  // A new identifier past the limit is dropped without an error, while those already kept still
  // take new values.
  if (kept.size() < kMaxSettings) kept.push_back(Setting{id, val});
}

}  // namespace

// Makes at least n unread bytes available in one run starting at pos_. The buffer is not grown for
// a larger n, so n has to fit in it; take and skip ask for 1 byte and ReadHeader for 9.
Status FrameReader::fill(size_t n) {
  if (buffered() >= n) return {};
  if (buf_.empty()) buf_.resize(kReadBuffer);
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (buf_.size() - pos_ < n) {
    // The tail is too short for n bytes, so the unread ones move to the front. With 5 unread bytes
    // at the very end and n = 9, those 5 go to offset 0 and the missing 4 can follow them. The
    // ranges may overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + pos_, buffered());
    end_ -= pos_;
    pos_ = 0;
  }
  while (buffered() < n) {
    // Asks for all the free room rather than just n, so several small frames can arrive in one
    // read. HasFrame relies on such extra bytes.
    auto got = r_.Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    if (!got) return Fail(std::move(got).error());
    // A read of 0 bytes is the end of the stream; going on would loop without progress.
    if (*got == 0) return Fail(ql::ErrEndOfStream());
    end_ += *got;
  }
  return {};
}

// Fills out completely or fails. got grows by what was really taken, on failure too, so that the
// caller can report how far into the payload the stream ended.
Status FrameReader::take(std::span<uint8_t> out, size_t& got) {
  while (!out.empty()) {
    // The direct read needs an empty buffer: buffered bytes come earlier in the stream and have to
    // be handed out first.
    if (buffered() == 0 && out.size() >= kDirectRead) {
      // A long run goes straight to its place rather than through the buffer.
      auto n = r_.Read(out);
      if (!n) return Fail(std::move(n).error());
      if (*n == 0) return Fail(ql::ErrEndOfStream());
      got += *n;
      out = out.subspan(*n);
      continue;
    }
    TRY(fill(1));
    const size_t n = std::min(out.size(), buffered());
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    got += n;
    out = out.subspan(n);
  }
  return {};
}

// Discards n bytes through the read buffer, so a long payload can be dropped without allocating
// room for it.
Status FrameReader::skip(size_t n, size_t& got) {
  while (n > 0) {
    TRY(fill(1));
    const size_t k = std::min(n, buffered());
    pos_ += k;
    got += k;
    n -= k;
  }
  return {};
}

// Appends n bytes to out in pieces, each at most as long as what has already arrived or
// kDirectRead, whichever is larger. An announced length therefore does not claim its memory up
// front. With D for kDirectRead, a payload of 5D is read as D, D, 2D and D.
Status FrameReader::takeGrowing(Bytes& out, size_t n, size_t& got) {
  size_t taken = 0;
  while (taken < n) {
    const size_t piece = std::min(n - taken, std::max(taken, kDirectRead));
    const size_t old = out.size();
    const size_t before = got;
    out.resize(old + piece);
    if (auto st = take(std::span<uint8_t>(out.data() + old, piece), got); !st) {
      // Cuts off the part of the piece that did not arrive, so out ends with received bytes and
      // not with zeros. got may have been above 0 on entry, hence the difference.
      out.resize(old + (got - before));
      return st;
    }
    taken += piece;
  }
  return {};
}

// Looks at the buffer alone and does not read: true when the 9 header bytes and the payload length
// they announce are all there. The first test also keeps the subtraction from wrapping.
bool FrameReader::HasFrame() const {
  return buffered() >= 9 && buffered() - 9 >= ql::io::GetBE24(buf_.data() + pos_);
}

Result<FrameHeader> FrameReader::ReadHeader() {
  if (auto st = fill(9); !st) return Fail(ql::io::EndOfRead(st.error(), buffered()));
  // h stays valid after pos_ moves on, because the buffer is not refilled before the fields below
  // are read.
  const uint8_t* h = buf_.data() + pos_;
  pos_ += 9;
  FrameHeader fh;
  fh.Length = ql::io::GetBE24(h);
  fh.Type = FrameType(h[3]);
  fh.Flags = h[4];
  // The top bit of the stream identifier is reserved and is masked off.
  fh.StreamID = GetBE32(h + 5) & 0x7FFFFFFF;
  // The header has been consumed but the payload has not, so after this error the reader does not
  // stand at a frame boundary.
  if (fh.Length > maxRead_) return Fail(frameError("frame too large"));
  return fh;
}

Result<Frame> FrameReader::ReadFrame() {
  const FrameHeader h = TRY(ReadHeader());
  return ReadPayload(h, true);
}

Status FrameReader::SkipPayload(const FrameHeader& h) {
  size_t got = 0;
  if (auto st = skip(h.Length, got); !st) return Fail(ql::io::EndOfRead(st.error(), got));
  return {};
}

// Splits one DATA payload three ways: the first bytes go to direct, what does not fit is appended
// to rest, and padding is dropped. It returns the count placed in direct, while delivered gets the
// data length without padding. For a padded frame of 100 bytes with pad length 9, data is 100 - 1
// - 9 = 90; a direct of 60 bytes takes 60 and rest gets 30.
Result<size_t> FrameReader::ReadData(const FrameHeader& fh, std::span<uint8_t> direct, Bytes& rest,
                                     size_t* delivered) {
  const size_t n = fh.Length;
  size_t got = 0;
  auto cut = [&](const Error& e) { return Fail(ql::io::EndOfRead(e, got)); };
  size_t pad = 0, data = n;
  if (fh.Flags & kFlagPadded) {
    // A padded frame needs at least its length byte; this also keeps n - 1 below from wrapping.
    if (n == 0) return Fail(frameError("pad length too large"));
    uint8_t padLength = 0;
    if (auto st = take(std::span<uint8_t>(&padLength, 1), got); !st) return cut(st.error());
    if (padLength >= n) {
      // The length byte is already taken, so n - 1 bytes remain to be drained before the frame is
      // refused. The largest pad length allowed is n - 1, which leaves no data.
      if (auto st = skip(n - 1, got); !st) return cut(st.error());
      return Fail(frameError("pad length too large"));
    }
    pad = padLength;
    data = n - 1 - pad;
  }
  const size_t d = std::min(data, direct.size());
  if (auto st = take(direct.first(d), got); !st) return cut(st.error());
  if (auto st = takeGrowing(rest, data - d, got); !st) return cut(st.error());
  if (auto st = skip(pad, got); !st) return cut(st.error());
  if (delivered) *delivered = data;
  return d;
}

// Consumes the whole payload before judging it, so a malformed frame still leaves the reader at
// the next header. Without keep, types other than DATA and SETTINGS leave f.Payload empty and give
// only their decoded fields; DATA is kept either way.
Result<Frame> FrameReader::ReadPayload(const FrameHeader& fh, bool keep) {
  Frame f;
  f.Header = fh;
  const size_t n = fh.Length;
  size_t got = 0;
  auto cut = [&](const Error& e) { return Fail(ql::io::EndOfRead(e, got)); };
  auto connectionLevel = [&]() -> Status {
    if (fh.StreamID != 0) return Fail(frameError(fmt::format("{} frame on stream {}", typeName(fh.Type), fh.StreamID)));
    return {};
  };
  if (fh.Type == FrameType::kData) {
    if (auto st = takeGrowing(f.Payload, n, got); !st) return cut(st.error());
    if (fh.Flags & kFlagPadded) {
      // The test for n == 0 has to come first, since an empty payload has no byte 0 to look at.
      if (n == 0 || f.Payload[0] >= n) return Fail(frameError("pad length too large"));
      size_t pad = f.Payload[0];
      // Padding goes from the back, then the length byte from the front: a payload of 02 41 42 00
      // 00 becomes 41 42.
      f.Payload.erase(f.Payload.end() - ptrdiff_t(pad), f.Payload.end());
      f.Payload.erase(f.Payload.begin());
    }
    return f;
  }
  if (fh.Type == FrameType::kSettings) {
    // Entry by entry from the buffer: the payload itself is never held.
    uint8_t e[6];
    for (size_t i = 0; i + 6 <= n; i += 6) {
      if (auto st = take(e, got); !st) return cut(st.error());
      keepSetting(f.Settings, ql::io::GetBE16(e), GetBE32(e + 2));
    }
    // The leftover bytes of a length that is not a multiple of 6 are read before the checks below
    // refuse the frame.
    if (auto st = skip(n % 6, got); !st) return cut(st.error());
    TRY(connectionLevel());
    if ((fh.Flags & kFlagAck) && n != 0) return Fail(frameError("SETTINGS ACK with a payload"));
    if (n % 6 != 0) return Fail(frameError(fmt::format("SETTINGS payload of {} bytes", n)));
    return f;
  }
  // The other types need at most their first 8 bytes.
  uint8_t head[8];
  // Views f.Payload or head, and may be shorter than a type needs, so each case below checks n
  // before it reads from p.
  std::span<const uint8_t> p;
  if (keep) {
    if (auto st = takeGrowing(f.Payload, n, got); !st) return cut(st.error());
    p = f.Payload;
  } else {
    const size_t k = std::min<size_t>(n, sizeof head);
    if (auto st = take(std::span<uint8_t>(head, k), got); !st) return cut(st.error());
    if (auto st = skip(n - k, got); !st) return cut(st.error());
    p = std::span<const uint8_t>(head, k);
  }
  switch (fh.Type) {
    case FrameType::kRstStream:
      if (n != 4) return Fail(frameError(fmt::format("RST_STREAM payload of {} bytes", n)));
      f.ErrorCode = GetBE32(p.data());
      break;
    case FrameType::kGoAway:
      TRY(connectionLevel());
      if (n < 8) return Fail(frameError(fmt::format("GOAWAY payload of {} bytes", n)));
      // The first four bytes hold the last stream identifier; the error code follows them.
      f.ErrorCode = GetBE32(p.data() + 4);
      break;
    case FrameType::kWindowUpdate:
      if (n != 4) return Fail(frameError(fmt::format("WINDOW_UPDATE payload of {} bytes", n)));
      f.Increment = GetBE32(p.data()) & 0x7FFFFFFF;
      break;
    case FrameType::kPing:
      TRY(connectionLevel());
      if (n != 8) return Fail(frameError(fmt::format("PING payload of {} bytes", n)));
      break;
    default:
      break;
  }
  return f;
}

Status FrameWriter::WriteRaw(std::span<const uint8_t> bytes) { return WriteRaw(bytes, nullptr); }

// Holds the lock for the whole run, so frames from other tasks cannot land in the middle of it.
// sent receives the count of bytes accepted even on failure, from which writePieces works out
// which piece was cut.
Status FrameWriter::WriteRaw(std::span<const uint8_t> bytes, size_t* sent) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  Status st;
  while (done < bytes.size()) {
    auto n = s_.Write(bytes.subspan(done));
    if (!n) {
      st = Fail(std::move(n).error());
      break;
    }
    // A write that takes nothing is treated as a failure, otherwise this loop would spin.
    if (*n == 0) {
      st = Fail(Error("write: no progress"));
      break;
    }
    done += *n;
  }
  if (sent) *sent = done;
  return st;
}

// Nine bytes: 24-bit length, type, flags and the stream with its reserved bit cleared. The length
// must fit in 24 bits, which is left to the caller: WriteFrame checks it and writePieces limits
// its frames to peerMaxFrame_.
void FrameWriter::AppendHeader(Bytes& out, FrameType type, uint8_t flags, uint32_t stream, uint32_t length) {
  uint8_t h[9];
  PutBE24(h, length);
  h[3] = uint8_t(type);
  h[4] = flags;
  PutBE32(h + 5, stream & 0x7FFFFFFF);
  out.insert(out.end(), h, h + 9);
}

Status FrameWriter::WriteFrame(FrameType type, uint8_t flags, uint32_t stream, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxFrameLength) return Fail(frameError("frame too large"));
  std::lock_guard lock(mu_);
  // Header and payload leave in one write: with TCP_NODELAY two writes would be two segments.
  buf_.clear();
  AppendHeader(buf_, type, flags, stream, uint32_t(payload.size()));
  buf_.insert(buf_.end(), payload.begin(), payload.end());
  auto st = s_.WriteAll(buf_);
  // clear() would keep the room, so after a write that grew the buffer past 1 MiB it is swapped
  // with an empty one.
  if (buf_.capacity() > (1u << 20)) Bytes().swap(buf_);
  return st;
}

Status FrameWriter::WriteSettings(std::span<const Setting> settings) {
  Bytes p(settings.size() * 6);
  for (size_t i = 0; i < settings.size(); ++i) {
    // Each entry takes 6 bytes, a 16-bit identifier and a 32-bit value, so entry 2 starts at byte
    // 12 and its value at byte 14.
    ql::io::PutBE16(&p[i * 6], settings[i].ID);
    PutBE32(&p[i * 6 + 2], settings[i].Val);
  }
  return WriteFrame(FrameType::kSettings, 0, 0, p);
}

Status FrameWriter::WriteSettingsAck() { return WriteFrame(FrameType::kSettings, kFlagAck, 0, {}); }

Status FrameWriter::WriteWindowUpdate(uint32_t stream, uint32_t increment) {
  uint8_t p[4];
  PutBE32(p, increment & 0x7FFFFFFF);
  return WriteFrame(FrameType::kWindowUpdate, 0, stream, p);
}

// Sends one frame as it is, neither splitting it nor charging it to the peer's windows.
Status FrameWriter::WriteData(uint32_t stream, std::span<const uint8_t> data) {
  return WriteFrame(FrameType::kData, 0, stream, data);
}

// ---------------------------------------------------------------- connection

// The turn to read frames: one task at a time owns the frame reader and the receiving side.
class ReadTurn {
 public:
  // Waits until no task is reading, then claims the turn. The turn is a flag and not a held lock,
  // so mu_ stays free while its owner blocks on the stream. A task that already has the turn must
  // not ask again: it would wait for itself.
  explicit ReadTurn(HttpConnection& h) : h_(h) {
    std::unique_lock lock(h_.mu_);
    h_.cv_.wait(lock, [&] { return !h_.reading_; });
    h_.reading_ = true;
  }
  ~ReadTurn() {
    {
      std::lock_guard lock(h_.mu_);
      h_.reading_ = false;
    }
    // Wakes everyone, because both readers waiting for the turn and writers waiting in awaitCredit
    // sleep on cv_.
    h_.cv_.notify_all();
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;

 private:
  HttpConnection& h_;
};

namespace {
// Receive credit taken before it goes back to the peer.
constexpr int64_t kCreditStep = kInitialWindow / 8;
// Frames of one message gathered before a write of the byte stream: a 64 KiB message leaves in
// one write, a huge one in writes of about this size.
constexpr size_t kMaxBatch = 256 << 10;
// The most a stream's emptied receive buffer keeps for the next frames.
constexpr size_t kKeptReceive = 1 << 20;
}  // namespace

// reader_ and framer_ are built from *stream_, so stream_ has to come before them among the
// members.
HttpConnection::HttpConnection(std::shared_ptr<ql::net::Stream> stream)
    : stream_(std::move(stream)), reader_(*stream_), framer_(*stream_) {}

HttpConnection::~HttpConnection() { (void)Close(); }

Status HttpConnection::Close() { return stream_->Close(); }

int64_t HttpConnection::PeerConnectionWindow() const {
  std::lock_guard lock(mu_);
  return peerConnWindow_;
}

int64_t HttpConnection::PeerStreamWindow(StreamId id) const {
  std::lock_guard lock(mu_);
  // An identifier other than the two streams gives 0.
  return id == ClientServer ? peerCsWindow_ : id == ServerClient ? peerScWindow_ : 0;
}

// The order is fixed by the protocol: the preface must be the first bytes sent, with SETTINGS
// right behind it. All three writes go out before anything is read from the peer.
Status HttpConnection::open() {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(kClientPreface.data()), kClientPreface.size());
  TRY_PREFIXF(framer_.WriteRaw(bytes), "NewHttpConnection: could not write PRI. ");
  const Setting settings[] = {{kSettingMaxConcurrentStreams, 100}, {kSettingInitialWindowSize, kInitialWindow}};
  TRY_PREFIXF(framer_.WriteSettings(settings), "NewHttpConnection: could not write settings. ");
  // SETTINGS changes the windows of streams only. The connection's own window starts at the
  // protocol's value and has to be raised by the difference with an update on stream 0.
  TRY_PREFIXF(framer_.WriteWindowUpdate(0, kInitialWindow - kProtocolInitialWindow),
              "NewHttpConnection: could not write window update. ");
  const Frame f = TRY_PREFIXF(reader_.ReadFrame(), "NewHttpConnection: could not read frame. ");
  if (f.Header.Type != FrameType::kSettings) {
    std::string header = f.Header.String();
    // Another first frame is only logged and the connection still opens. Settings that arrive
    // later are applied and acknowledged by processFrame.
    ql::log::Warn("expected setttings frame", {{"frame", header}});
    return {};
  }
  for (const auto& s : f.Settings) {
    if (s.ID == kSettingInitialWindowSize) reader_.SetMaxReadFrameSize(s.Val);
  }
  // Applied before the acknowledgement, which tells the peer that its values are in force.
  applyPeerSettings(f);
  TRY_PREFIXF(framer_.WriteSettingsAck(), "NewHttpConnection: could not write settings ack. ");
  return {};
}

Result<std::unique_ptr<HttpConnection>> NewHttpConnection(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream) {
  auto h = std::make_unique<HttpConnection>(std::move(stream));
  auto binding = h->Bind(ctx);
  if (auto st = h->open(); !st) {
    (void)h->Close();
    // When the context has ended, its error is reported in place of the I/O error that open
    // returned.
    if (auto done = ctx.Err(); !done) return Fail(ql::Prefixf(std::move(done).error(), "NewHttpConnection: "));
    return Fail(st.error());
  }
  return h;
}

void HttpConnection::applyPeerSettings(const Frame& f) {
  // How large our frames may be, and the credit each stream starts with (a change moves the
  // windows of the open streams by the difference); other values are the peer's business.
  bool windows = false;
  for (const auto& s : f.Settings) {
    if (s.ID == kSettingMaxFrameSize && s.Val >= kDefaultMaxFrameSize && s.Val <= kMaxFrameLength)
      peerMaxFrame_.store(s.Val);
    if (s.ID == kSettingInitialWindowSize && s.Val <= kMaxWindow) {
      std::lock_guard lock(mu_);
      // Moves the windows by the change, so bytes already sent stay charged. If the initial size
      // drops from 65535 to 16384, delta is -49151 and a window with 1000 left becomes -48151.
      // Negative is allowed: writers wait until updates lift it above 0. The connection window is
      // not touched by this setting.
      const int64_t delta = int64_t(s.Val) - peerInitialWindow_;
      peerInitialWindow_ = s.Val;
      peerCsWindow_ += delta;
      peerScWindow_ += delta;
      windows = true;
    }
  }
  if (windows) cv_.notify_all();
}

// Reads and handles exactly one frame; the caller must hold the reading turn. That turn is also
// what protects connWindow_, connConsumed_ and the Receive state, which are used here without mu_.
// DATA for directId may go straight to direct, adding its length to directGot; awaitCredit passes
// 0 and an empty span, so there all DATA is buffered.
Status HttpConnection::processFrame(StreamId directId, std::span<uint8_t> direct, size_t* directGot) {
  static constexpr std::string_view kCouldNotRead = "readDataFrame: could not read frame. ";
  const FrameHeader h = TRY_PREFIXF(reader_.ReadHeader(), "{}", kCouldNotRead);
  if (h.Type == FrameType::kData) {
    // A frame refused is read whole first, so that a cut one still fails as a cut read.
    if (h.StreamID != ClientServer && h.StreamID != ServerClient) {
      TRY_PREFIXF(reader_.ReadPayload(h, false), "{}", kCouldNotRead);
      return Fail(ql::Errorf("readDataFrame: unknown stream id {}", h.StreamID));
    }
    Receive& r = receive(h.StreamID);
    // The whole frame (padding included) counts against the credit we granted.
    const int64_t len = h.Length;
    if (len > connWindow_ || len > r.window) {
      TRY_PREFIXF(reader_.ReadPayload(h, false), "{}", kCouldNotRead);
      return Fail(ql::Errorf("readDataFrame: peer exceeded the flow-control window: {} bytes of DATA on stream {} "
                             "with {} bytes of credit left",
                             len, h.StreamID, std::min(connWindow_, r.window)));
    }
    connWindow_ -= len;
    r.window -= len;
    // Straight into the caller's buffer when nothing of the stream waits before it.
    const bool toCaller = h.StreamID == directId && r.off == r.buf.size();
    size_t delivered = 0;
    // Following the count through: a frame of 100 bytes with 90 of data, 60 of them placed in the
    // caller's buffer, adds 100 - 90 + 60 = 70 to r.consumed. The 30 left in r.buf are added when
    // readStream copies them out.
    const size_t d = TRY_PREFIXF(reader_.ReadData(h, toCaller ? direct : std::span<uint8_t>(), r.buf, &delivered),
                                 "{}", kCouldNotRead);
    // Padding is consumed at once, and so is what went to the caller.
    r.consumed += len - int64_t(delivered) + int64_t(d);
    if (directGot) *directGot += d;
    // The connection's credit comes back as DATA arrives (each stream's own credit bounds what
    // waits unread); a stream's credit comes back as its bytes leave its buffer.
    connConsumed_ += len;
    return returnCredit(h.StreamID, r);
  }
  const Frame f = TRY_PREFIXF(reader_.ReadPayload(h, false), "{}", kCouldNotRead);
  switch (h.Type) {
    case FrameType::kRstStream:
      // A reset ends the read with an error whichever stream it names.
      return Fail(ql::Errorf("readDataFrame: got RST frame with error code: {}", ErrCodeName(f.ErrorCode)));
    case FrameType::kSettings:
      // An acknowledgement of our own settings asks for no answer.
      if (h.Flags & kFlagAck) break;
      applyPeerSettings(f);
      TRY_PREFIXF(framer_.WriteSettingsAck(), "readDataFrame: could not write settings ack. ");
      break;
    case FrameType::kGoAway:
      return Fail(Error("received GOAWAY"));
    case FrameType::kWindowUpdate:
      if (f.Increment == 0) break;
      {
        std::lock_guard lock(mu_);
        // An update for a stream other than these leaves w null and is ignored.
        int64_t* w = h.StreamID == 0              ? &peerConnWindow_
                     : h.StreamID == ClientServer ? &peerCsWindow_
                     : h.StreamID == ServerClient ? &peerScWindow_
                                                  : nullptr;
        // The sum is made in 64 bits and capped at kMaxWindow, so repeated updates cannot overflow
        // the window.
        if (w != nullptr) *w = std::min(*w + int64_t(f.Increment), kMaxWindow);
      }
      cv_.notify_all();
      break;
    default:
      break;  // HEADERS, PRIORITY, PUSH_PROMISE, PING, CONTINUATION, unknown: dropped
  }
  return {};
}

// Gives the peer new credit for the connection and for one stream, each only when its consumed
// count has reached kCreditStep; smaller amounts stay and add up. The caller must hold the reading
// turn.
Status HttpConnection::returnCredit(StreamId id, Receive& r) {
  // Both updates in one write; credit goes back in small steps, so that the peer still holds most
  // of the window when a loaded machine is slow to deliver the update.
  uint8_t frames[2][13];
  size_t n = 0;
  auto add = [&](StreamId stream, int64_t& consumed) {
    if (consumed < kCreditStep) return;
    PutBE24(frames[n], 4);
    frames[n][3] = uint8_t(FrameType::kWindowUpdate);
    frames[n][4] = 0;
    PutBE32(frames[n] + 5, stream);
    PutBE32(frames[n] + 9, uint32_t(consumed));
    ++n;
  };
  add(0, connConsumed_);
  add(id, r.consumed);
  if (n == 0) return {};
  // The rows of frames lie back to back, 9 header bytes and a 4-byte increment each, so n updates
  // are one run of 13 * n bytes.
  TRY_PREFIXF(framer_.WriteRaw(std::span<const uint8_t>(frames[0], 13 * n)), "readDataFrame: could not write window update. ");
  // Our own windows grow only after the update has been written; a failed write grants nothing.
  // The tests match those in add, as the counts have not changed in between.
  if (connConsumed_ >= kCreditStep) {
    connWindow_ += connConsumed_;
    connConsumed_ = 0;
  }
  if (r.consumed >= kCreditStep) {
    r.window += r.consumed;
    r.consumed = 0;
  }
  return {};
}

// Returns only when out is full or on an error, so there are no short reads. Each round empties
// the stream's buffer, returns credit, and then handles one more frame if bytes are still missing.
// An empty out returns before waiting for the turn.
Result<size_t> HttpConnection::readStream(StreamId id, std::span<uint8_t> out) {
  if (out.empty()) return 0;
  ReadTurn turn(*this);
  Receive& r = receive(id);
  size_t done = 0;
  for (;;) {
    if (const size_t avail = r.buf.size() - r.off; avail > 0) {
      const size_t n = std::min(avail, out.size() - done);
      std::memcpy(out.data() + done, r.buf.data() + r.off, n);
      r.off += n;
      done += n;
      r.consumed += int64_t(n);
      if (r.off == r.buf.size()) {
        // Kept for the next frames, unless a burst grew it far past what a message needs.
        if (r.buf.capacity() > kKeptReceive)
          Bytes().swap(r.buf);
        else
          r.buf.clear();
        r.off = 0;
      } else if (r.off > (64u << 10) && r.off * 2 > r.buf.size()) {
        // Drops the part already read once it exceeds 64 KiB and half the buffer, so fewer bytes
        // are moved than were read. At offset 100000 of 150000 the remaining 50000 move; at 100000
        // of 300000 nothing happens yet.
        r.buf.erase(r.buf.begin(), r.buf.begin() + ptrdiff_t(r.off));
        r.off = 0;
      }
    }
    // Credit goes back as the bytes leave, not once the whole read is done: a read longer than
    // the credit completes.
    TRY(returnCredit(id, r));
    if (done == out.size()) return done;
    // Getting here means r.buf has been emptied, so DATA of this stream goes directly into the
    // unfilled part of out and advances done. Frames of other kinds leave done as it was and the
    // loop goes round again.
    TRY(processFrame(id, out.subspan(done), &done));
  }
}

Result<size_t> HttpConnection::ReadClientServerStream(const ql::Context& ctx, std::span<uint8_t> buf) {
  auto binding = Bind(ctx);
  auto n = readStream(ClientServer, buf);
  if (!n) return Fail(ql::Prefixf(binding.Err(std::move(n).error()), "ReadClientServerStream: "));
  return n;
}

Result<size_t> HttpConnection::ReadServerClientStream(const ql::Context& ctx, std::span<uint8_t> buf) {
  auto binding = Bind(ctx);
  auto n = readStream(ServerClient, buf);
  if (!n) return Fail(binding.Err(std::move(n).error()));
  return n;
}

// Waits until both the connection and the stream have credit. It reports the amount without taking
// it, so the caller has to check and charge the windows again under the lock.
Result<int64_t> HttpConnection::awaitCredit(StreamId id) {
  std::unique_lock lock(mu_);
  for (;;) {
    const int64_t credit = std::min(peerConnWindow_, peerWindow(id));
    if (credit > 0) return credit;
    if (reading_) {
      // The reading task takes the peer's WINDOW_UPDATE for us, or ends its turn.
      cv_.wait(lock);
      continue;
    }
    // Claims the turn under the same lock that showed it free, so no reader can slip in between.
    reading_ = true;
    // processFrame locks mu_ itself, and other tasks need it while this one blocks on the stream.
    lock.unlock();
    // Every frame already here counts, so that credit arriving in several frames is taken as one.
    auto st = processFrame(0, {}, nullptr);
    while (st && reader_.HasFrame()) st = processFrame(0, {}, nullptr);
    lock.lock();
    reading_ = false;
    // Sent on failure too: the turn is free again, and a waiting task must wake to take it.
    cv_.notify_all();
    if (!st) return Fail(std::move(st).error());
  }
}

// Sends the pieces in order as DATA on one stream. On failure, failed receives the index of the
// first piece that did not go out completely.
Status HttpConnection::writePieces(std::span<const std::span<const uint8_t>> pieces, StreamId id,
                                   std::atomic<bool>& isOpen, size_t* failed) {
  size_t failedAt = 0;
  auto fail = [&](Error e) {
    if (failed) *failed = failedAt;
    return Fail(std::move(e));
  };
  // Held for the whole message, waits for credit included, so messages of different writers do not
  // mix and out_ has one user at a time.
  std::lock_guard writing(writeMu_);
  bool expected = false;
  // The exchange lets one caller through, so the empty HEADERS frame that opens the stream is sent
  // at most once, before its first DATA.
  if (!isOpen.load() && isOpen.compare_exchange_strong(expected, true)) {
    if (auto st = framer_.WriteFrame(FrameType::kHeaders, kFlagEndHeaders, id, {}); !st)
      return fail(ql::Prefixf(std::move(st).error(), "write: could not send headers. "));
  }
  const size_t maxFrame = peerMaxFrame_.load();
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  // The usual case: the windows hold the whole message, taken at once.
  bool covered = false;
  {
    std::lock_guard lock(mu_);
    int64_t& w = peerWindow(id);
    // Charging the whole total here lets the loop below skip its check per frame. If it does not
    // fit, nothing is charged yet and each frame takes its own share.
    if (int64_t(total) <= std::min(peerConnWindow_, w)) {
      peerConnWindow_ -= int64_t(total);
      w -= int64_t(total);
      covered = true;
    }
  }
  // The frames gathered so far, from piece `batchFirst` on; ends[k]: where piece batchFirst+k's
  // frames end in out_.
  out_.clear();
  size_t batchFirst = 0;
  size_t ends[4];
  size_t nEnds = 0;
  auto flush = [&](size_t current) -> Status {
    if (!out_.empty()) {
      size_t sent = 0;
      if (auto st = framer_.WriteRaw(out_, &sent); !st) {
        // Counts the pieces whose frames were sent completely. With batchFirst 2, ends 100 and
        // 250, and 180 bytes sent, k stops at 1 and piece 3 is named.
        size_t k = 0;
        while (k < nEnds && ends[k] <= sent) ++k;
        failedAt = batchFirst + k;
        return Fail(ql::Prefixf(std::move(st).error(), "Write: could not write data. "));
      }
    }
    out_.clear();
    if (out_.capacity() > 2 * kMaxBatch) Bytes().swap(out_);
    batchFirst = current;
    nEnds = 0;
    return {};
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto p = pieces[i];
    size_t off = 0;
    // The body runs at least once, so an empty piece still produces one DATA frame of length 0. A
    // piece of 40000 bytes with a maxFrame of 16384 becomes frames of 16384, 16384 and 7232.
    do {
      size_t n = std::min(maxFrame, p.size() - off);
      if (!covered && n > 0) {
        int64_t credit = 0;
        {
          std::lock_guard lock(mu_);
          int64_t& w = peerWindow(id);
          credit = std::min(peerConnWindow_, w);
          if (credit > 0) {
            // A frame shrinks to the credit left rather than waiting for room for a full one.
            n = std::min(n, size_t(credit));
            peerConnWindow_ -= int64_t(n);
            w -= int64_t(n);
          }
        }
        if (credit <= 0) {
          // What the windows allowed leaves now; the rest once the peer grants more.
          if (auto st = flush(i); !st) return fail(std::move(st).error());
          if (auto c = awaitCredit(id); !c) {
            // The flush above has emptied the batch, so the piece being worked on is the first
            // incomplete one.
            failedAt = i;
            return fail(ql::Prefixf(std::move(c).error(), "Write: waiting for the peer's flow-control window: "));
          }
          // Goes to the loop's condition, which holds because n > 0 means that bytes of this piece
          // remain. n is then worked out afresh against the new credit.
          continue;
        }
      }
      FrameWriter::AppendHeader(out_, FrameType::kData, 0, id, uint32_t(n));
      out_.insert(out_.end(), p.begin() + ptrdiff_t(off), p.begin() + ptrdiff_t(off + n));
      off += n;
      // Only a piece with more to come is flushed here; a finished one goes on to be recorded in
      // ends first.
      if (out_.size() >= kMaxBatch && off < p.size()) {
        if (auto st = flush(i); !st) return fail(std::move(st).error());
      }
    } while (off < p.size());
    // More pieces than `ends` holds: the batch is sent here, so a failure still names its piece.
    if (nEnds == std::size(ends)) {
      // This is the fifth finished piece of the batch. If the write fails after the four recorded
      // ones, k is 4 and batchFirst + 4 names it.
      if (auto st = flush(i + 1); !st) return fail(std::move(st).error());
    } else {
      ends[nEnds++] = out_.size();
    }
  }
  if (auto st = flush(pieces.size()); !st) return fail(std::move(st).error());
  return {};
}

Result<size_t> HttpConnection::write(std::span<const uint8_t> bytes, StreamId id, std::atomic<bool>& isOpen) {
  const std::span<const uint8_t> pieces[] = {bytes};
  TRY(writePieces(pieces, id, isOpen, nullptr));
  return bytes.size();
}

Result<size_t> HttpConnection::Write(const ql::Context& ctx, std::span<const uint8_t> bytes, StreamId streamId) {
  if (streamId != ClientServer && streamId != ServerClient)
    return Fail(ql::Errorf("Write: unknown stream id {}", streamId));
  auto binding = Bind(ctx);
  auto n = write(bytes, streamId, streamId == ClientServer ? csIsOpen_ : scIsOpen_);
  if (!n) return Fail(binding.Err(std::move(n).error()));
  return n;
}

Result<size_t> HttpConnection::WriteClientServerStream(const ql::Context& ctx, std::span<const uint8_t> bytes) {
  return Write(ctx, bytes, ClientServer);
}

Result<size_t> HttpConnection::WriteServerClientStream(const ql::Context& ctx, std::span<const uint8_t> bytes) {
  return Write(ctx, bytes, ServerClient);
}

// ---------------------------------------------------------------- stream view

Result<size_t> HttpStreamReadWriter::Read(std::span<uint8_t> buf) {
  // A view without a connection is refused with the same error as an unknown stream. No context is
  // bound on this path, so the read ends only when buf is full or the connection fails.
  if (h_ == nullptr || (streamId_ != ClientServer && streamId_ != ServerClient))
    return Fail(ql::Errorf("Read: unknown stream id {}", streamId_));
  auto n = h_->readStream(streamId_, buf);
  if (!n && streamId_ == ClientServer) return Fail(ql::Prefixf(std::move(n).error(), "ReadClientServerStream: "));
  return n;
}

Status HttpStreamReadWriter::WriteAll(std::span<const uint8_t> data) {
  const std::span<const uint8_t> pieces[] = {data};
  return WritePieces(pieces, nullptr);
}

Status HttpStreamReadWriter::WritePieces(std::span<const std::span<const uint8_t>> pieces, size_t* failed) {
  if (h_ == nullptr || (streamId_ != ClientServer && streamId_ != ServerClient)) {
    // Nothing was sent, so the first piece is the one reported.
    if (failed) *failed = 0;
    return Fail(ql::Errorf("Write: unknown stream id {}", streamId_));
  }
  return h_->writePieces(pieces, streamId_, streamId_ == ClientServer ? h_->csIsOpen_ : h_->scIsOpen_, failed);
}

}  // namespace ios::http
