/*
 * Speaks the AFC file protocol over a byte stream, one request and one reply at a time. Each file
 * or path operation packs its arguments into a header payload and hands it to exchange, which
 * sends the packet and reads the next one from the stream as its reply. A status packet with a
 * failure code becomes an error on the way, so the operations see only accepted replies. A File
 * holds just a handle and works through the Client that opened it, which must therefore outlive it
 * and stay where it is.
 */
#include "ios/afc/afc.h"

#include <algorithm>
#include <cstring>

#include "platform/net/net.h"
#include "platform/base/bytes.h"
#include "platform/base/io.h"

namespace ios::afc {
namespace {

using ql::io::AppendLE64;
using ql::io::GetLE64;
using ql::io::PutLE64;

ql::Status WriteAll(ql::net::Stream& s, std::span<const uint8_t> data) { return s.WriteAll(data); }

// The path and its terminating zero. A zero inside the path would make the device act on the part
// before it (RemoveAll("a\0b") removing all of "a"), so such a path is refused.
ql::Status AppendPath(std::vector<uint8_t>& out, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return ql::Fail(ql::Errorf("afc: path holds a zero byte"));
  out.insert(out.end(), path.begin(), path.end());
  out.push_back(0);
  return {};
}

}  // namespace

// Five 64-bit little-endian fields at offsets 0, 8, 16, 24 and 32. Decode reads the same offsets,
// so the two must change together.
std::array<uint8_t, kHeaderSize> header::Encode() const {
  std::array<uint8_t, kHeaderSize> b{};
  PutLE64(b.data(), Magic);
  PutLE64(b.data() + 8, EntireLen);
  PutLE64(b.data() + 16, ThisLen);
  PutLE64(b.data() + 24, PacketNum);
  PutLE64(b.data() + 32, Operation);
  return b;
}

header header::Decode(std::span<const uint8_t, kHeaderSize> b) {
  header h;
  h.Magic = GetLE64(b.data());
  h.EntireLen = GetLE64(b.data() + 8);
  h.ThisLen = GetLE64(b.data() + 16);
  h.PacketNum = GetLE64(b.data() + 24);
  h.Operation = GetLE64(b.data() + 32);
  return h;
}

// ErrorCode parses this exact wording back into a number, so the text and its prefix there must
// stay the same.
ql::Error afcError(uint64_t code) {
  return ql::Errorf("afc error code: {}", code);
}

// Gets the device's code back out of a wrapped error, or 0 if the chain holds none. A later match
// overwrites an earlier one, which is how the innermost wins.
uint64_t ErrorCode(const ql::Error& err) {
  // The innermost "afc error code: N" of the chain.
  uint64_t found = 0;
  constexpr std::string_view prefix = "afc error code: ";
  for (const ql::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string& m = e->Message();
    // The message must start with the prefix and hold only digits after it: "afc error code: 8"
    // gives 8, while "afc error code: 8x" or a bare prefix is passed over.
    if (m.rfind(prefix, 0) == 0) {
      uint64_t v = 0;
      bool digits = m.size() > prefix.size();
      for (size_t i = prefix.size(); i < m.size(); ++i) {
        if (m[i] < '0' || m[i] > '9') {
          digits = false;
          break;
        }
        v = v * 10 + uint64_t(m[i] - '0');
      }
      if (digits) found = v;
    }
  }
  return found;
}

// An atomic cannot be moved, so the counter lives on the heap to keep Client movable.
Client::Client(std::shared_ptr<ql::net::Stream> connection)
    : connection_(std::move(connection)), packetNum_(std::make_unique<std::atomic<int64_t>>(0)) {}

Client::Client(std::unique_ptr<DeviceConnectionInterface> owner)
    : owner_(std::move(owner)), packetNum_(std::make_unique<std::atomic<int64_t>>(0)) {
  // With a null owner connection_ stays empty, and each request then fails as on a closed client.
  if (owner_) connection_ = owner_->Conn();
}

Client::~Client() { (void)Close(); }
Client::Client(Client&&) noexcept = default;
// The old connection is closed before its members are replaced. Without the self check, assigning
// a client to itself would close it.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    (void)Close();
    owner_ = std::move(other.owner_);
    connection_ = std::move(other.connection_);
    packetNum_ = std::move(other.packetNum_);
  }
  return *this;
}

// An owner is closed in place of its stream, not in addition to it. Both pointers end up empty
// even if closing fails, so a second call does nothing and succeeds.
ql::Status Client::Close() {
  ql::Status st;
  if (owner_) {
    st = owner_->Close();
    owner_.reset();
  } else if (connection_) {
    st = connection_->Close();
  }
  connection_.reset();
  if (!st) return ql::Fail(ql::Wrap(st.error(), "error closing afc client"));
  return {};
}

ql::Status Client::sendPacket(uint64_t operation, std::span<const uint8_t> headerPayload,
                              std::span<const uint8_t> payload) {
  if (!connection_) return ql::Fail(ql::Wrap(ql::ErrClosed(), "error writing header"));
  header h;
  // ThisLen covers the header and its payload, EntireLen the data as well. Opening "/a" has a
  // header payload of 8 + 2 + 1 = 11 bytes and no data, so both are kHeaderSize + 11.
  h.ThisLen = kHeaderSize + headerPayload.size();
  h.EntireLen = h.ThisLen + payload.size();
  // Incremented before use, so the first packet of a client carries number 1.
  h.PacketNum = uint64_t(++*packetNum_);
  h.Operation = operation;
  auto bytes = h.Encode();
  TRY_WRAP(WriteAll(*connection_, bytes), "error writing header");
  if (!headerPayload.empty()) TRY_WRAP(WriteAll(*connection_, headerPayload), "error writing header payload");
  if (!payload.empty()) TRY_WRAP(WriteAll(*connection_, payload), "error writing payload");
  return {};
}

ql::Result<packet> Client::readPacket() {
  if (!connection_) return ql::Fail(ql::Wrap(ql::ErrClosed(), "error reading header"));
  std::array<uint8_t, kHeaderSize> raw{};
  TRY_WRAP(ql::io::ReadFull(*connection_, raw), "error reading header");
  packet p;
  p.Header = header::Decode(raw);
  const header& h = p.Header;
  if (h.Magic != kMagic) return ql::Fail(ql::Errorf("afc: bad packet magic {:#018x}", h.Magic));
  // Must come before the subtractions below: these are unsigned, and a length too small would wrap
  // to a huge size.
  if (h.ThisLen < kHeaderSize || h.EntireLen < h.ThisLen)
    return ql::Fail(ql::Errorf("afc: bad packet lengths ThisLen {} EntireLen {}", h.ThisLen, h.EntireLen));
  const uint64_t headerPayload = h.ThisLen - kHeaderSize;
  const uint64_t payload = h.EntireLen - h.ThisLen;
  if (headerPayload > kMaxHeaderPayload)
    return ql::Fail(ql::Errorf("afc: header payload of {} bytes exceeds the limit of {}", headerPayload,
                               kMaxHeaderPayload));
  if (payload > kMaxPayload)
    return ql::Fail(ql::Errorf("afc: payload of {} bytes exceeds the limit of {}", payload, kMaxPayload));
  // Read in growing pieces: the announced lengths never size a buffer by themselves.
  if (auto st = ql::io::ReadN(*connection_, size_t(headerPayload), p.HeaderPayload); !st) {
    ql::Error e = ql::io::EndOfRead(st.error(), p.HeaderPayload.size());
    return ql::Fail(ql::Wrap(e, "error reading header"));
  }
  if (auto st = ql::io::ReadN(*connection_, size_t(payload), p.Payload); !st) {
    ql::Error e = ql::io::EndOfRead(st.error(), p.Payload.size());
    return ql::Fail(ql::Wrap(e, "error reading payload"));
  }
  // Checked only after both payloads are read, so a refusal from the device leaves the stream at
  // the start of the next packet.
  if (h.Operation == status) {
    if (p.HeaderPayload.size() < 8)
      return ql::Fail(ql::Errorf("afc: status packet with a header payload of {} bytes", p.HeaderPayload.size()));
    if (uint64_t code = GetLE64(p.HeaderPayload.data()); code != errSuccess) return ql::Fail(afcError(code));
  }
  return p;
}

// The reply is not matched to the request by packet number and no lock is taken, so exchanges on
// one client must not overlap. The two texts tell a failure to send from a failure to read.
ql::Result<packet> Client::exchange(const ql::Context& ctx, uint64_t operation, std::span<const uint8_t> headerPayload,
                                    std::span<const uint8_t> payload, std::string_view sendWhat,
                                    std::string_view readWhat) {
  TRY_WRAP(ctx.Err(), sendWhat);
  // A closed or moved-from client has no stream to bind or write.
  if (!connection_) return ql::Fail(ql::Wrap(ql::Error("afc: the client is closed", ql::ErrClosed()), sendWhat));
  // Stays in scope until the reply is read, so the context covers both halves of the exchange.
  ql::net::ContextBinding bind(ctx, *connection_);
  if (auto st = sendPacket(operation, headerPayload, payload); !st) {
    ql::Error e = bind.Err(st.error());
    return ql::Fail(ql::Prefixf(e, "{}: ", sendWhat));
  }
  auto reply = readPacket();
  if (!reply) {
    ql::Error e = bind.Err(reply.error());
    return ql::Fail(ql::Prefixf(e, "{}: ", readWhat));
  }
  return reply;
}

ql::Result<File> Client::Open(const ql::Context& ctx, std::string_view path, Mode mode) {
  std::vector<uint8_t> hp;
  hp.reserve(8 + path.size() + 1);
  // The mode comes first as 8 bytes, then the path with its zero.
  AppendLE64(hp, uint64_t(mode));
  TRY_WRAP(AppendPath(hp, path), "error opening file");
  auto reply = TRY(exchange(ctx, fileOpen, hp, {}, "error opening file", "error opening file"));
  // The handle is the first 8 bytes of the reply, so a shorter one must be refused before it is
  // read.
  if (reply.HeaderPayload.size() < 8)
    return ql::Fail(ql::Errorf("error opening file: open reply with a header payload of {} bytes",
                               reply.HeaderPayload.size()));
  return File(this, GetLE64(reply.HeaderPayload.data()));
}

ql::Status Client::pathRequest(const ql::Context& ctx, uint64_t operation, std::string_view path,
                               std::string_view what) {
  std::vector<uint8_t> hp;
  hp.reserve(path.size() + 1);
  TRY_PREFIXF(AppendPath(hp, path), "{}: ", what);
  TRY(exchange(ctx, operation, hp, {}, what, what));
  return {};
}

ql::Status Client::MkDir(const ql::Context& ctx, std::string_view path) {
  return pathRequest(ctx, makeDir, path, "error making directory");
}

ql::Status Client::Remove(const ql::Context& ctx, std::string_view path) {
  return pathRequest(ctx, removePath, path, "error removing path");
}

ql::Status Client::RemoveAll(const ql::Context& ctx, std::string_view path) {
  return pathRequest(ctx, removePathAndContents, path, "error removing path and contents");
}

ql::Result<size_t> File::Read(const ql::Context& ctx, std::span<uint8_t> buf) {
  // An empty buffer returns 0 without asking the device, since an empty reply would be taken for
  // the end of the file.
  if (buf.empty()) return size_t(0);
  std::vector<uint8_t> hp;
  AppendLE64(hp, handle_);
  AppendLE64(hp, buf.size());
  auto reply = TRY(client_->exchange(ctx, fileRead, hp, {}, "error reading data", "error reading data"));
  // End of file is reported as an error, not as a count of 0.
  if (reply.Payload.empty()) return ql::Fail(ql::ErrEndOfStream());
  // The device chooses the reply's length; the smaller size keeps the copy inside buf.
  const size_t n = std::min(buf.size(), reply.Payload.size());
  std::memcpy(buf.data(), reply.Payload.data(), n);
  return n;
}

// The handle travels in the header payload and the data as the packet's payload. The count
// returned is the size sent, once the device has accepted it; the reply's own content is not used.
ql::Result<size_t> File::Write(const ql::Context& ctx, std::span<const uint8_t> data) {
  std::vector<uint8_t> hp;
  AppendLE64(hp, handle_);
  TRY(client_->exchange(ctx, fileWrite, hp, data, "error writing data", "error reading data"));
  return data.size();
}

// This is a request like the others and needs an open connection, so it has to come before
// Client::Close.
ql::Status File::Close(const ql::Context& ctx) {
  std::vector<uint8_t> hp;
  AppendLE64(hp, handle_);
  TRY(client_->exchange(ctx, fileClose, hp, {}, "error closing file", "error closing file"));
  return {};
}

Client NewFromConn(std::shared_ptr<ql::net::Stream> stream) { return Client(std::move(stream)); }
Client NewFromConn(std::unique_ptr<DeviceConnectionInterface> conn) { return Client(std::move(conn)); }

}  // namespace ios::afc
