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
  static constexpr std::string_view names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR",      "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR",    "REFUSED_STREAM",     "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM",   "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(names)) return std::string(names[code]);
  return fmt::format("unknown error code 0x{:x}", code);
}

// ---------------------------------------------------------------- frames

Result<Frame> FrameReader::ReadFrame() {
  uint8_t h[9];
  if (auto st = ql::io::ReadFull(r_, h); !st) return Fail(st.error());
  Frame f;
  f.Header.Length = ql::io::GetBE24(h);
  f.Header.Type = FrameType(h[3]);
  f.Header.Flags = h[4];
  f.Header.StreamID = GetBE32(h + 5) & 0x7FFFFFFF;
  if (f.Header.Length > maxRead_) return Fail(frameError("frame too large"));
  if (auto st = ql::io::ReadN(r_, f.Header.Length, f.Payload); !st)
    return Fail(ql::io::EndOfRead(st.error(), f.Payload.size()));
  const FrameHeader& fh = f.Header;
  const size_t n = f.Payload.size();
  auto connectionLevel = [&]() -> Status {
    if (fh.StreamID != 0) return Fail(frameError(fmt::format("{} frame on stream {}", typeName(fh.Type), fh.StreamID)));
    return {};
  };
  switch (fh.Type) {
    case FrameType::kData:
      if (fh.Flags & kFlagPadded) {
        if (n == 0 || f.Payload[0] >= n) return Fail(frameError("pad length too large"));
        size_t pad = f.Payload[0];
        f.Payload.erase(f.Payload.end() - ptrdiff_t(pad), f.Payload.end());
        f.Payload.erase(f.Payload.begin());
      }
      break;
    case FrameType::kSettings:
      TRY(connectionLevel());
      if ((fh.Flags & kFlagAck) && n != 0) return Fail(frameError("SETTINGS ACK with a payload"));
      if (n % 6 != 0) return Fail(frameError(fmt::format("SETTINGS payload of {} bytes", n)));
      for (size_t i = 0; i < n; i += 6)
        f.Settings.push_back(Setting{ql::io::GetBE16(&f.Payload[i]), GetBE32(&f.Payload[i + 2])});
      break;
    case FrameType::kRstStream:
      if (n != 4) return Fail(frameError(fmt::format("RST_STREAM payload of {} bytes", n)));
      f.ErrorCode = GetBE32(f.Payload.data());
      break;
    case FrameType::kGoAway:
      TRY(connectionLevel());
      if (n < 8) return Fail(frameError(fmt::format("GOAWAY payload of {} bytes", n)));
      f.ErrorCode = GetBE32(f.Payload.data() + 4);
      break;
    case FrameType::kWindowUpdate:
      if (n != 4) return Fail(frameError(fmt::format("WINDOW_UPDATE payload of {} bytes", n)));
      f.Increment = GetBE32(f.Payload.data()) & 0x7FFFFFFF;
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

Status FrameWriter::WriteRaw(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  return s_.WriteAll(bytes);
}

Status FrameWriter::WriteFrame(FrameType type, uint8_t flags, uint32_t stream, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxFrameLength) return Fail(frameError("frame too large"));
  std::lock_guard lock(mu_);
  // Header and payload leave in one write: with TCP_NODELAY two writes would be two segments.
  buf_.resize(9 + payload.size());
  PutBE24(buf_.data(), uint32_t(payload.size()));
  buf_[3] = uint8_t(type);
  buf_[4] = flags;
  PutBE32(buf_.data() + 5, stream & 0x7FFFFFFF);
  if (!payload.empty()) std::memcpy(buf_.data() + 9, payload.data(), payload.size());
  auto st = s_.WriteAll(buf_);
  if (buf_.capacity() > (1u << 20)) Bytes().swap(buf_);
  return st;
}

Status FrameWriter::WriteSettings(std::span<const Setting> settings) {
  Bytes p(settings.size() * 6);
  for (size_t i = 0; i < settings.size(); ++i) {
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

Status FrameWriter::WriteData(uint32_t stream, std::span<const uint8_t> data) {
  return WriteFrame(FrameType::kData, 0, stream, data);
}

// ---------------------------------------------------------------- connection

HttpConnection::HttpConnection(std::shared_ptr<ql::net::Stream> stream)
    : stream_(std::move(stream)), reader_(*stream_), framer_(*stream_) {}

HttpConnection::~HttpConnection() { (void)Close(); }

Status HttpConnection::Close() { return stream_->Close(); }

Status HttpConnection::open() {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(kClientPreface.data()), kClientPreface.size());
  if (auto st = framer_.WriteRaw(bytes); !st)
    return Fail(ql::Wrapf(st.error(), "NewHttpConnection: could not write PRI. {}", st.error().Message()));
  const Setting settings[] = {{kSettingMaxConcurrentStreams, 100}, {kSettingInitialWindowSize, kInitialWindow}};
  if (auto st = framer_.WriteSettings(settings); !st)
    return Fail(ql::Wrapf(st.error(), "NewHttpConnection: could not write settings. {}", st.error().Message()));
  if (auto st = framer_.WriteWindowUpdate(0, kInitialWindow - kProtocolInitialWindow); !st)
    return Fail(ql::Wrapf(st.error(), "NewHttpConnection: could not write window update. {}", st.error().Message()));
  auto f = reader_.ReadFrame();
  if (!f) return Fail(ql::Wrapf(f.error(), "NewHttpConnection: could not read frame. {}", f.error().Message()));
  if (f->Header.Type != FrameType::kSettings) {
    std::string header = f->Header.String();
    ql::log::Warn("expected setttings frame", {{"frame", header}});
    return {};
  }
  for (const auto& s : f->Settings) {
    if (s.ID == kSettingInitialWindowSize) reader_.SetMaxReadFrameSize(s.Val);
  }
  applyPeerSettings(*f);
  if (auto st = framer_.WriteSettingsAck(); !st)
    return Fail(ql::Wrapf(st.error(), "NewHttpConnection: could not write settings ack. {}", st.error().Message()));
  return {};
}

Result<std::unique_ptr<HttpConnection>> NewHttpConnection(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream) {
  auto h = std::make_unique<HttpConnection>(std::move(stream));
  auto binding = h->Bind(ctx);
  if (auto st = h->open(); !st) {
    (void)h->Close();
    if (auto done = ctx.Err(); !done)
      return Fail(ql::Wrapf(done.error(), "NewHttpConnection: {}", done.error().Message()));
    return Fail(st.error());
  }
  return h;
}

void HttpConnection::applyPeerSettings(const Frame& f) {
  // Only how large our frames may be matters to us; other values are the peer's business.
  for (const auto& s : f.Settings) {
    if (s.ID == kSettingMaxFrameSize && s.Val >= kDefaultMaxFrameSize && s.Val <= kMaxFrameLength)
      peerMaxFrame_.store(s.Val);
  }
}

Status HttpConnection::readDataFrame() {
  for (;;) {
    auto f = reader_.ReadFrame();
    if (!f) return Fail(ql::Wrapf(f.error(), "readDataFrame: could not read frame. {}", f.error().Message()));
    const FrameHeader& h = f->Header;
    switch (h.Type) {
      case FrameType::kData: {
        Bytes* buf = h.StreamID == ClientServer   ? &clientServerStream_
                     : h.StreamID == ServerClient ? &serverClientStream_
                                                  : nullptr;
        if (buf == nullptr) return Fail(ql::Errorf("readDataFrame: unknown stream id {}", h.StreamID));
        int64_t& window = h.StreamID == ClientServer ? csWindow_ : scWindow_;
        int64_t& consumed = h.StreamID == ClientServer ? csConsumed_ : scConsumed_;
        // The whole frame (padding included) counts against the credit we granted.
        const int64_t len = h.Length;
        if (len > connWindow_ || len > window)
          return Fail(ql::Errorf("readDataFrame: peer exceeded the flow-control window: {} bytes of DATA on stream {} "
                                 "with {} bytes of credit left",
                                 len, h.StreamID, std::min(connWindow_, window)));
        connWindow_ -= len;
        window -= len;
        consumed += len - int64_t(f->Payload.size());  // padding is consumed at once
        buf->insert(buf->end(), f->Payload.begin(), f->Payload.end());
        // The connection's credit comes back as DATA arrives (each stream's own credit bounds
        // what waits unread); a stream's credit comes back as its reader takes the bytes.
        connConsumed_ += len;
        if (connConsumed_ >= kInitialWindow / 2) {
          if (auto st = framer_.WriteWindowUpdate(0, uint32_t(connConsumed_)); !st)
            return Fail(ql::Wrapf(st.error(), "readDataFrame: could not write window update. {}", st.error().Message()));
          connWindow_ += connConsumed_;
          connConsumed_ = 0;
        }
        return {};
      }
      case FrameType::kRstStream:
        return Fail(ql::Errorf("readDataFrame: got RST frame with error code: {}", ErrCodeName(f->ErrorCode)));
      case FrameType::kSettings:
        if (h.Flags & kFlagAck) break;
        applyPeerSettings(*f);
        if (auto st = framer_.WriteSettingsAck(); !st)
          return Fail(ql::Wrapf(st.error(), "readDataFrame: could not write settings ack. {}", st.error().Message()));
        break;
      case FrameType::kGoAway:
        return Fail(Error("received GOAWAY"));
      default:
        break;  // HEADERS, PRIORITY, PUSH_PROMISE, PING, WINDOW_UPDATE, CONTINUATION, unknown: dropped
    }
  }
}

Result<size_t> HttpConnection::readStream(StreamId id, std::span<uint8_t> out) {
  Bytes& buf = id == ClientServer ? clientServerStream_ : serverClientStream_;
  size_t& off = id == ClientServer ? csOffset_ : scOffset_;
  if (out.empty()) return 0;
  while (buf.size() - off < out.size()) {
    if (auto st = readDataFrame(); !st) return Fail(st.error());
  }
  std::memcpy(out.data(), buf.data() + off, out.size());
  off += out.size();
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off > (64u << 10) && off * 2 > buf.size()) {
    buf.erase(buf.begin(), buf.begin() + ptrdiff_t(off));
    off = 0;
  }
  int64_t& consumed = id == ClientServer ? csConsumed_ : scConsumed_;
  int64_t& window = id == ClientServer ? csWindow_ : scWindow_;
  consumed += int64_t(out.size());
  if (consumed >= kInitialWindow / 2) {
    if (auto st = framer_.WriteWindowUpdate(id, uint32_t(consumed)); !st)
      return Fail(ql::Wrapf(st.error(), "readDataFrame: could not write window update. {}", st.error().Message()));
    window += consumed;
    consumed = 0;
  }
  return out.size();
}

Result<size_t> HttpConnection::ReadClientServerStream(const ql::Context& ctx, std::span<uint8_t> buf) {
  auto binding = Bind(ctx);
  auto n = readStream(ClientServer, buf);
  if (!n) {
    Error err = binding.Err(n.error());
    return Fail(ql::Wrapf(err, "ReadClientServerStream: {}", err.Message()));
  }
  return n;
}

Result<size_t> HttpConnection::ReadServerClientStream(const ql::Context& ctx, std::span<uint8_t> buf) {
  auto binding = Bind(ctx);
  auto n = readStream(ServerClient, buf);
  if (!n) return Fail(binding.Err(n.error()));
  return n;
}

Result<size_t> HttpConnection::writeData(std::span<const uint8_t> bytes, StreamId id) {
  // The peer accepts frames up to its maximum frame size; larger writes leave in order as
  // several frames.
  const size_t max = peerMaxFrame_.load();
  size_t off = 0;
  do {
    size_t n = std::min(max, bytes.size() - off);
    if (auto st = framer_.WriteData(id, bytes.subspan(off, n)); !st)
      return Fail(ql::Wrapf(st.error(), "Write: could not write data. {}", st.error().Message()));
    off += n;
  } while (off < bytes.size());
  return bytes.size();
}

Result<size_t> HttpConnection::write(std::span<const uint8_t> bytes, StreamId id, std::atomic<bool>& isOpen) {
  bool expected = false;
  if (!isOpen.load() && isOpen.compare_exchange_strong(expected, true)) {
    if (auto st = framer_.WriteFrame(FrameType::kHeaders, kFlagEndHeaders, id, {}); !st)
      return Fail(ql::Wrapf(st.error(), "write: could not send headers. {}", st.error().Message()));
  }
  return writeData(bytes, id);
}

Result<size_t> HttpConnection::Write(const ql::Context& ctx, std::span<const uint8_t> bytes, StreamId streamId) {
  if (streamId != ClientServer && streamId != ServerClient)
    return Fail(ql::Errorf("Write: unknown stream id {}", streamId));
  auto binding = Bind(ctx);
  auto n = write(bytes, streamId, streamId == ClientServer ? csIsOpen_ : scIsOpen_);
  if (!n) return Fail(binding.Err(n.error()));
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
  if (h_ == nullptr || (streamId_ != ClientServer && streamId_ != ServerClient))
    return Fail(ql::Errorf("Read: unknown stream id {}", streamId_));
  auto n = h_->readStream(streamId_, buf);
  if (!n && streamId_ == ClientServer)
    return Fail(ql::Wrapf(n.error(), "ReadClientServerStream: {}", n.error().Message()));
  return n;
}

Status HttpStreamReadWriter::WriteAll(std::span<const uint8_t> data) {
  if (h_ == nullptr || (streamId_ != ClientServer && streamId_ != ServerClient))
    return Fail(ql::Errorf("Write: unknown stream id {}", streamId_));
  auto n = h_->write(data, streamId_, streamId_ == ClientServer ? h_->csIsOpen_ : h_->scIsOpen_);
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace ios::http
