/*
 * Talks to the usbmux daemon in messages of a 16-byte header and a plist. NewDeviceConnection
 * opens the socket, and a UsbMuxConnection owns it and runs each request as one send followed by
 * one read. The connection is gone once it is closed, moved from or released, after which sends
 * and reads fail with end of stream. Connect and ConnectLockdown join the socket to a port on the
 * device, and ConnectLockdown also passes it on to a new owner. The free functions at the end open
 * a fresh connection for each query and drop it on return.
 */
#include "ios/usbmux.h"

#include <cstdlib>

#include "ios/lockdown.h"
#include "platform/base/bytes.h"
#include "platform/plist/mapping.h"
#include "platform/plist/plist.h"

namespace ios {
namespace {

using ql::io::GetLE32;
using ql::io::PutLE32;

// A result reply; one that does not decode counts as success (Number 0).
MuxResponse DecodeMuxResponse(const ql::plist::Bytes& payload) {
  MuxResponse r;
  (void)ql::plist::UnmarshalInto(std::span<const uint8_t>(payload), r);
  return r;
}

// Makes an unset variable and an empty one look the same to callers.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Four little-endian words at offsets 0, 4, 8 and 12. Length includes the header itself, so a
// payload of 100 bytes is sent as 116, or 74 00 00 00.
std::array<uint8_t, UsbMuxHeader::kSize> UsbMuxHeader::Encode() const {
  std::array<uint8_t, kSize> out{};
  PutLE32(out.data(), Length);
  PutLE32(out.data() + 4, Version);
  PutLE32(out.data() + 8, Request);
  PutLE32(out.data() + 12, Tag);
  return out;
}

// Takes the words as they come; ReadMessage checks Length before using it.
UsbMuxHeader UsbMuxHeader::Decode(std::span<const uint8_t, kSize> b) {
  return UsbMuxHeader{GetLE32(b.data()), GetLE32(b.data() + 4), GetLE32(b.data() + 8), GetLE32(b.data() + 12)};
}

std::string DeviceList::String() const {
  std::string out;
  for (const auto& e : DeviceList) {
    out += e.Properties.SerialNumber;
    out += '\n';
  }
  return out;
}

std::string GetUsbmuxdSocket() {
  std::string v = EnvOrEmpty("USBMUXD_SOCKET_ADDRESS");
  if (v.empty()) return std::string(kDefaultUsbmuxdSocket);
  if (v.find(':') == std::string::npos) return "unix://" + v;
  return "tcp://" + v;
}

ql::Result<std::pair<std::string, std::string>> GetSocketTypeAndAddress(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos || address.find("://", sep + 3) != std::string_view::npos)
    return ql::Fail("Needs scheme://address");
  return std::pair{std::string(address.substr(0, sep)), std::string(address.substr(sep + 3))};
}

// The scheme goes to Dial as the network name, so an address given here needs one that Dial knows.
ql::Result<std::unique_ptr<DeviceConnection>> NewDeviceConnection(const ql::Context& ctx,
                                                                 std::string_view socketAddress) {
  auto [scheme, address] = TRY(GetSocketTypeAndAddress(socketAddress));
  auto socket = TRY(ql::net::Dial(ctx, scheme, address));
  ql::log::Tracef("Opening connection: {}", socketAddress);
  return std::make_unique<DeviceConnection>(std::shared_ptr<ql::net::Stream>(std::move(socket)));
}

UsbMuxConnection::UsbMuxConnection(std::unique_ptr<DeviceConnectionInterface> deviceConn)
    : deviceConn_(std::move(deviceConn)) {}

// Does nothing after a move or ReleaseDeviceConnection, so a connection that was handed on stays
// open.
UsbMuxConnection::~UsbMuxConnection() { (void)Close(); }

UsbMuxConnection::UsbMuxConnection(UsbMuxConnection&& other) noexcept
    : tag_(other.tag_), deviceConn_(std::move(other.deviceConn_)) {}

UsbMuxConnection& UsbMuxConnection::operator=(UsbMuxConnection&& other) noexcept {
  // Without this test a self-assignment would close the connection it is meant to keep.
  if (this != &other) {
    (void)Close();
    tag_ = other.tag_;
    deviceConn_ = std::move(other.deviceConn_);
  }
  return *this;
}

// Sends header and payload under one context binding. The tag goes up with each attempt, even one
// refused for its size, so a tag is not used twice in a row.
ql::Status UsbMuxConnection::SendBytes(const ql::Context& ctx, std::span<const uint8_t> payload,
                                       std::string_view what) {
  if (!deviceConn_) return ql::Fail(ql::ErrEndOfStream());
  ++tag_;
  // Room for the header is taken off the limit rather than added to the size, so a huge payload
  // cannot wrap the sum. The same limit applies to replies in ReadMessage.
  if (payload.size() > kMaxUsbMuxMessageLength - UsbMuxHeader::kSize)
    return ql::Fail(ql::Errorf("usbmux message of {} bytes is too large", payload.size()));
  UsbMuxHeader header{uint32_t(payload.size() + UsbMuxHeader::kSize), 1, 8, tag_};
  ql::log::Tracef("UsbMux send {}  on  {{{}}}", what, tag_);
  auto writer = deviceConn_->Writer();
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, *writer);
  auto headerBytes = header.Encode();
  auto st = writer->WriteAll(headerBytes);
  // Skipped when the header failed. A failure at either write may leave part of a message on the
  // socket.
  if (st) st = writer->WriteAll(payload);
  st = bound.Check(std::move(st));
  if (!st) {
    ql::log::Error("Error sending mux", {{"error", st.error().Message()}});
    return st;
  }
  return {};
}

// Reads one whole message. Its tag is not compared with the one sent: replies are matched by order
// alone, so each request's reply has to be read before the next request goes out.
ql::Result<UsbMuxMessage> UsbMuxConnection::ReadMessage(const ql::Context& ctx) {
  if (!deviceConn_) return ql::Fail(ql::ErrEndOfStream());
  auto reader = deviceConn_->Reader();
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, *reader);
  std::array<uint8_t, UsbMuxHeader::kSize> headerBytes{};
  UsbMuxMessage msg;
  // ReadFrame calls this with the header to learn how many payload bytes follow. A Length of 16
  // means an empty payload; one of 10 would wrap to a huge count in the subtraction, so the lower
  // bound is tested first.
  auto bodyLength = [&msg](std::span<const uint8_t> header) -> ql::Result<size_t> {
    msg.Header = UsbMuxHeader::Decode(header.first<UsbMuxHeader::kSize>());
    const uint32_t length = msg.Header.Length;
    if (length < UsbMuxHeader::kSize)
      return ql::Fail(ql::Errorf("usbmux protocol error: message Length {} is below the 16-byte header", length));
    if (length > kMaxUsbMuxMessageLength)
      return ql::Fail(ql::Errorf("usbmux protocol error: message Length {} exceeds the limit of {} bytes", length,
                                 kMaxUsbMuxMessageLength));
    return size_t(length - UsbMuxHeader::kSize);
  };
  ql::io::FrameStage stage{};
  if (auto st = ql::io::ReadFrame(*reader, headerBytes, bodyLength, msg.Payload, &stage); !st) {
    const ql::Error cause = bound.Err(std::move(st).error());
    // Only in the body stage has the header passed its checks, so only then may the message below
    // subtract the header size from Length.
    if (stage != ql::io::FrameStage::Body) return ql::Fail(cause);
    return ql::Fail(ql::Wrapf(cause, "Error '{}' while reading usbmux package. Only {} bytes received instead of {}",
                              cause.Message(), msg.Payload.size(), msg.Header.Length - UsbMuxHeader::kSize));
  }
  ql::log::Tracef("UsbMux Receive on {{{}}}", tag_);
  return msg;
}

// Asks the daemon to join this socket to a port on the device; usbmux wants the port in network
// byte order, hence SwapPort. After success this object still owns the socket, unlike with
// ConnectLockdown.
ql::Status UsbMuxConnection::Connect(const ql::Context& ctx, int64_t deviceID, uint16_t port) {
  connectMessage m;
  m.DeviceID = uint32_t(deviceID);
  m.PortNumber = SwapPort(port);
  // A failed send shows as the failure of the read that follows.
  (void)Send(ctx, m);
  auto msg = TRY(ReadMessage(ctx));
  MuxResponse r = DecodeMuxResponse(msg.Payload);
  if (r.Number != 0) return ql::Fail(ql::Errorf("Failed connecting to service, error code:{}", r.Number));
  return {};
}

ql::Result<LockDownConnection> UsbMuxConnection::ConnectLockdown(const ql::Context& ctx, int64_t deviceID) {
  connectMessage m;
  m.DeviceID = uint32_t(deviceID);
  m.PortNumber = SwapPort(kLockdownPort);
  // Returns a failed send at once, where Connect leaves it to the read to report.
  TRY(Send(ctx, m));
  auto msg = TRY(ReadMessage(ctx));
  MuxResponse r = DecodeMuxResponse(msg.Payload);
  if (r.Number != 0) return ql::Fail(ql::Errorf("Failed connecting to Lockdown with error code:{}", r.Number));
  // From here the lockdown connection owns the socket and closes it. This object is left empty,
  // but only on success: after an error reply it still holds the connection.
  return LockDownConnection(ReleaseDeviceConnection());
}

ql::Result<DeviceList> UsbMuxConnection::ListDevices(const ql::Context& ctx) {
  TRY_WRAP(Send(ctx, ReadDevicesType{}), "Failed sending to usbmux requesting devicelist");
  auto msg = TRY_WRAP(ReadMessage(ctx), "Failed getting devicelist");
  DeviceList list;
  // A reply that does not decode gives an empty list, not an error; the reset drops whatever was
  // filled in before the decoding stopped.
  if (!ql::plist::UnmarshalInto(std::span<const uint8_t>(msg.Payload), list)) list = DeviceList{};
  return list;
}

// The record is wrapped twice: the reply is a plist whose PairRecordData holds bytes, and those
// bytes are a plist again.
ql::Result<PairRecord> UsbMuxConnection::ReadPair(const ql::Context& ctx, std::string_view udid) {
  ios::ReadPair request;
  request.PairRecordID = std::string(udid);
  // A failed send shows as the failure of the read that follows.
  (void)Send(ctx, request);
  auto msg = TRY_WRAP(ReadMessage(ctx), "Error reading PairRecord");
  // The reply carries the host's private keys: errors give its size, never its bytes.
  auto reply = TRY_PREFIXF(ql::plist::Decode(std::span<const uint8_t>(msg.Payload)),
                           "Failed decoding pair record plist {} bytes and err ", msg.Payload.size());
  const ql::plist::Dict* dict = reply.AsDict();
  const ql::plist::Value* data = dict ? dict->Find("PairRecordData") : nullptr;
  // A missing key, a value of another type and empty data are treated alike: the reply is then
  // read as a result message, for its error number.
  if (data == nullptr || data->AsData() == nullptr || data->AsData()->empty()) {
    MuxResponse r;
    (void)ql::plist::FromValue(reply, r);
    return ql::Fail(ql::Errorf("ReadPair failed with errorcode '{}', is the device paired?", r.Number));
  }
  const ql::plist::Bytes& recordBytes = *data->AsData();
  PairRecord record;
  if (!ql::plist::UnmarshalInto(std::span<const uint8_t>(recordBytes), record))
    return ql::Fail(ql::Errorf("Failed decoding pair record plist {} bytes", recordBytes.size()));
  return record;
}

// The caller takes over closing. The member is null afterwards, so neither Close nor the
// destructor touches the connection again.
std::unique_ptr<DeviceConnectionInterface> UsbMuxConnection::ReleaseDeviceConnection() {
  return std::move(deviceConn_);
}

// May be called repeatedly: the first call returns the real result and drops the connection even
// if closing failed, later ones succeed with nothing to do.
ql::Status UsbMuxConnection::Close() {
  if (!deviceConn_) return {};
  auto st = deviceConn_->Close();
  deviceConn_.reset();
  return st;
}

ql::Result<UsbMuxConnection> NewUsbMuxConnectionSimple(const ql::Context& ctx) {
  auto conn = TRY(NewDeviceConnection(ctx, GetUsbmuxdSocket()));
  return UsbMuxConnection(std::move(conn));
}

// The local connection is closed by its destructor on return, once the list has been read.
ql::Result<DeviceList> ListDevices(const ql::Context& ctx) {
  auto mux = TRY(NewUsbMuxConnectionSimple(ctx));
  return mux.ListDevices(ctx);
}

ql::Result<PairRecord> ReadPairRecord(const ql::Context& ctx, std::string_view udid) {
  auto mux = TRY_PREFIXF(NewUsbMuxConnectionSimple(ctx), "Could not create usbmuxConnection with error ");
  return mux.ReadPair(ctx, udid);
}

// Picks the device by the udid given, else by the environment variable named udid, else takes the
// first in the list. A udid from either source has to match exactly, and no other device is
// substituted for it.
ql::Result<DeviceEntry> GetDeviceWithAddress(const ql::Context& ctx, std::string_view udid, std::string_view address,
                                             std::shared_ptr<RsdPortProvider> provider) {
  std::string wanted(udid);
  if (wanted.empty()) {
    wanted = EnvOrEmpty("udid");
    if (!wanted.empty()) ql::log::Info("using udid from env.udid variable");
  }
  ql::log::Debugf("Looking for device '{}'", wanted);
  auto list = TRY(ListDevices(ctx));
  const DeviceEntry* found = nullptr;
  if (!wanted.empty()) {
    for (const auto& e : list.DeviceList) {
      if (e.Properties.SerialNumber == wanted) {
        found = &e;
        break;
      }
    }
    if (found == nullptr)
      return ql::Fail(ql::Errorf("Device '{}' not found. Is it attached to the machine?", wanted));
  } else {
    // front() on an empty list would be undefined, so this comes first.
    if (list.DeviceList.empty()) return ql::Fail("no iOS devices are attached to this host");
    found = &list.DeviceList.front();
    ql::log::Info("no udid specified using first device in list", {{"udid", found->Properties.SerialNumber}});
  }
  // found points into the local list, so the entry is copied before it is changed and returned.
  DeviceEntry entry = *found;
  entry.Address = std::string(address);
  // This provider is what the tunnel functions ask for service ports; with a null one they report
  // a missing tunnel.
  entry.Rsd = std::move(provider);
  return entry;
}

}  // namespace ios
