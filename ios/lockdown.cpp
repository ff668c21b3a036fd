/*
 * Exchanges property-list requests and replies with lockdown over one device connection, and uses
 * that to open connections to other services. A request is encoded, written by SendFrame and
 * answered by the next ReadMessage, so an unread reply would be taken for the answer to the
 * following request. Both pass their outcome through Note; a failure recorded there makes Close
 * skip StopSession. The free functions open a session of their own through
 * ConnectLockdownWithSession, and ConnectToService uses one to learn a port before connecting to
 * it on a new daemon socket.
 */
#include "ios/lockdown.h"

#include <array>

#include "ios/usbmux.h"
#include "platform/plist/mapping.h"
#include "platform/plist/plist.h"

namespace ios {
namespace {

// serviceConfigurations: built once, never changed.
const std::array<std::string_view, 4>& ServiceConfigurations() {
  static const std::array<std::string_view, 4> table = {
      "com.apple.instruments.remoteserver",
      "com.apple.accessibility.axAuditDaemon.remoteserver",
      "com.apple.testmanagerd.lockdown",
      "com.apple.debugserver",
  };
  return table;
}

// Decodes a reply without reporting failure. A failed decode may have filled some members already,
// so the record is reset and the caller gets plain defaults rather than a mixture.
template <typename T>
T DecodeLenient(const ql::plist::Bytes& bytes) {
  T out{};
  if (!ql::plist::UnmarshalInto(std::span<const uint8_t>(bytes), out)) out = T{};
  return out;
}

}  // namespace

bool IsHandshakeOnlyService(std::string_view serviceName) {
  // The match is on the whole name: "com.apple.debugserver" is found, while a longer name that
  // merely begins with it is not.
  for (auto name : ServiceConfigurations())
    if (name == serviceName) return true;
  return false;
}

LockDownConnection::LockDownConnection(std::unique_ptr<DeviceConnectionInterface> deviceConnection)
    : deviceConnection_(std::move(deviceConnection)) {}

// On a moved-from object Close finds no connection and does nothing, so only the object that now
// holds the connection stops the session.
LockDownConnection::~LockDownConnection() { (void)Close(); }

LockDownConnection::LockDownConnection(LockDownConnection&& other) noexcept
    : deviceConnection_(std::move(other.deviceConnection_)),
      sessionID_(std::move(other.sessionID_)),
      failed_(other.failed_) {
  // A moved-from string has an unspecified value. Clearing it keeps the rule that an object
  // without a connection has no session to stop.
  other.sessionID_.clear();
}

LockDownConnection& LockDownConnection::operator=(LockDownConnection&& other) noexcept {
  // Without this test a self-assignment would close the very connection it is meant to keep.
  // Otherwise the connection held so far is closed first, which can wait up to kStopSessionTimeout
  // for its StopSession.
  if (this != &other) {
    (void)Close();
    deviceConnection_ = std::move(other.deviceConnection_);
    sessionID_ = std::exchange(other.sessionID_, std::string());
    failed_ = other.failed_;
  }
  return *this;
}

ql::Status LockDownConnection::SendFrame(const ql::Context& ctx, std::span<const uint8_t> frame) {
  if (!deviceConnection_) return ql::Fail(ql::ErrEndOfStream());
  auto writer = deviceConnection_->Writer();
  // An ended context returns before anything is written and without going through Note, so the
  // stream still counts as usable and Close can still send StopSession.
  TRY(ctx.Err());
  // Ties the write to ctx while the binding lives. It is declared after writer and so destroyed
  // before it.
  ql::net::ContextBinding bound(ctx, *writer);
  return Note(bound.Check(deviceConnection_->Send(frame)));
}

ql::Result<ql::plist::Bytes> LockDownConnection::ReadMessage(const ql::Context& ctx) {
  std::shared_ptr<ql::net::Stream> reader = deviceConnection_ ? deviceConnection_->Reader() : nullptr;
  // A read cut short by ctx counts as a failure too: its reply could still arrive later and be
  // taken for the answer to another request.
  return Note(plistCodec_.Decode(ctx, reader.get()));
}

ql::Result<StartSessionResponse> LockDownConnection::StartSession(const ql::Context& ctx,
                                                                  const PairRecord& pairRecord) {
  startSessionRequest request;
  request.HostID = pairRecord.HostID;
  request.SystemBUID = pairRecord.SystemBUID;
  TRY(Send(ctx, request));
  auto reply = TRY(ReadMessage(ctx));
  auto response = DecodeLenient<StartSessionResponse>(reply);
  // A refusal is a complete exchange, so failed_ stays as it was and no session id is stored.
  if (!response.Error.empty())
    return ql::Fail(ql::Errorf("failed to start new lockdown session: {}", response.Error));
  // The reply that asks for TLS is read before the switch; messages after this point go through
  // the switched connection.
  if (response.EnableSessionSSL) TRY(Note(deviceConnection_->EnableSessionSsl(ctx, pairRecord)));
  // Only a session that is fully up is stopped later: after a failed TLS switch the stream is in
  // no state to carry a StopSession (and its reply might never come).
  sessionID_ = response.SessionID;
  return response;
}

void LockDownConnection::StopSession(const ql::Context& ctx) {
  if (sessionID_.empty()) return;
  stopSessionRequest request;
  // The id is taken out before sending, so a session is stopped at most once, even when the send
  // fails or StopSession is called again.
  request.SessionID = std::exchange(sessionID_, std::string());
  // The reply is awaited only after a successful send; otherwise there would be nothing to wait
  // for.
  if (Send(ctx, request)) (void)ReadMessage(ctx);
}

ql::Status LockDownConnection::Close() {
  // The connection is reset at the end of the first Close, so a later call, such as the one from
  // the destructor, returns success here.
  if (!deviceConnection_) return {};
  if (failed_) {
    sessionID_.clear();
  } else {
    // The deadline starts from a background context, so a caller's ended context does not prevent
    // a clean stop. The 1000 ms cover the send and the read together.
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), kStopSessionTimeout);
    StopSession(ctx);
    cancel();
  }
  auto st = deviceConnection_->Close();
  deviceConnection_.reset();
  return st;
}

ql::Result<std::optional<ql::plist::Value>> LockDownConnection::GetValue(const ql::Context& ctx,
                                                                         std::string_view key) {
  valueRequest request;
  request.Key = std::string(key);
  // A failed send shows as the failure of the read that follows.
  (void)Send(ctx, request);
  auto reply = TRY(ReadMessage(ctx));
  ValueResponse response;
  // A reply that does not decode gives an empty optional, whereas a failed read has already
  // returned its error above.
  if (!ql::plist::UnmarshalInto(std::span<const uint8_t>(reply), response)) return std::optional<ql::plist::Value>();
  return response.Value;
}

ql::Result<GetAllValuesResponse> LockDownConnection::GetValues(const ql::Context& ctx) {
  // A default valueRequest has an empty Key and Domain, both of which are omitted when encoded, so
  // the request names no single value.
  TRY(Send(ctx, valueRequest{}));
  auto reply = TRY(ReadMessage(ctx));
  return DecodeLenient<GetAllValuesResponse>(reply);
}

ql::Result<std::string> LockDownConnection::GetProductVersion(const ql::Context& ctx) {
  auto value = TRY_WRAP(GetValue(ctx, "ProductVersion"), "Failed getting ProductVersion");
  // A missing value and one that is not a string both become null here and give the same error.
  const std::string* text = value ? value->AsString() : nullptr;
  if (text == nullptr) return ql::Fail(ql::Errorf("could not convert response to string: {}", ql::PlusV(value)));
  return *text;
}

ql::Result<StartServiceResponse> LockDownConnection::StartService(const ql::Context& ctx,
                                                                  std::string_view serviceName) {
  startServiceRequest request;
  request.Service = std::string(serviceName);
  TRY(Send(ctx, request));
  auto reply = TRY(ReadMessage(ctx));
  auto response = DecodeLenient<StartServiceResponse>(reply);
  // The device reports a refusal in the reply's Error text, so a successful exchange alone does
  // not mean that the service runs.
  if (!response.Error.empty())
    return ql::Fail(ql::Errorf("Could not start service:{} with reason:'{}'. Have you mounted the Developer Image?",
                               serviceName, response.Error));
  ql::log::Debug("Service started on device", {{"Port", response.Port},
                                               {"Request", response.Request},
                                               {"Service", response.Service},
                                               {"EnableServiceSSL", response.EnableServiceSSL}});
  return response;
}

void LockDownConnection::DisableSessionSSL() {
  if (deviceConnection_) deviceConnection_->DisableSessionSSL();
}

ql::Status LockDownConnection::EnableSessionSsl(const ql::Context& ctx, const PairRecord& pairRecord) {
  if (!deviceConnection_) return ql::Fail(ql::ErrEndOfStream());
  return Note(deviceConnection_->EnableSessionSsl(ctx, pairRecord));
}

ql::Status LockDownConnection::EnableSessionSslServerMode(const ql::Context& ctx, const PairRecord& pairRecord) {
  if (!deviceConnection_) return ql::Fail(ql::ErrEndOfStream());
  return Note(deviceConnection_->EnableSessionSslServerMode(ctx, pairRecord));
}

ql::Result<LockDownConnection> ConnectLockdownWithSession(const ql::Context& ctx, const DeviceEntry& device) {
  // The daemon socket serves twice: the pair record must be read first, because ConnectLockdown
  // then turns the same socket into the lockdown connection.
  auto mux = TRY_WRAP(NewUsbMuxConnectionSimple(ctx), "USBMuxConnection failed with");
  auto pairRecord =
      TRY_WRAP(mux.ReadPair(ctx, device.Properties.SerialNumber), "could not retrieve PairRecord with error");
  auto lockdown = TRY_WRAP(mux.ConnectLockdown(ctx, device.DeviceID), "Lockdown connection failed with");
  // If this fails, the local lockdown object closes the socket on return. The text shows a default
  // response, since a failed call has none to print.
  TRY_PREFIXF(lockdown.StartSession(ctx, pairRecord),
              "StartSession failed: {} error: ", ql::PlusV(StartSessionResponse{}));
  return lockdown;
}

ql::Result<GetAllValuesResponse> GetValues(const ql::Context& ctx, const DeviceEntry& device) {
  auto lockdown = TRY(ConnectLockdownWithSession(ctx, device));
  // The result is kept unopened, so that the session is closed before either the values or the
  // error go back.
  auto values = lockdown.GetValues(ctx);
  (void)lockdown.Close();
  return values;
}

ql::Result<ql::plist::Dict> GetValuesPlist(const ql::Context& ctx, const DeviceEntry& device) {
  auto lockdown = TRY(ConnectLockdownWithSession(ctx, device));
  TRY(lockdown.Send(ctx, valueRequest{}));
  auto reply = TRY(lockdown.ReadMessage(ctx));
  // Decodes the reply generically instead of into AllValuesType, so keys which that record does
  // not list are kept.
  auto decoded = TRY(ql::plist::Decode(std::span<const uint8_t>(reply)));
  const ql::plist::Dict* dict = decoded.AsDict();
  const ql::plist::Value* value = dict ? dict->Find("Value") : nullptr;
  if (value == nullptr || value->AsDict() == nullptr)
    return ql::Fail(ql::Errorf("Failed converting lockdown response:{}", ql::PlusV(decoded)));
  // The pointer leads into decoded, which ends with this function, so the dictionary is copied
  // out.
  return *value->AsDict();
}

ql::Result<ql::SemVer> GetProductVersion(const ql::Context& ctx, const DeviceEntry& device) {
  auto lockdown = TRY(ConnectLockdownWithSession(ctx, device));
  auto text = TRY(lockdown.GetProductVersion(ctx));
  return ql::SemVer::Parse(text);
}

ql::Result<StartServiceResponse> StartService(const ql::Context& ctx, const DeviceEntry& device,
                                              std::string_view serviceName) {
  auto lockdown = TRY(ConnectLockdownWithSession(ctx, device));
  // The session ends when lockdown goes out of scope here, before the caller connects to the
  // returned port.
  return lockdown.StartService(ctx, serviceName);
}

ql::Result<std::unique_ptr<DeviceConnectionInterface>> ConnectToService(const ql::Context& ctx,
                                                                        const DeviceEntry& device,
                                                                        std::string_view serviceName) {
  auto response = TRY(StartService(ctx, device, serviceName));
  auto pairRecord = TRY(ReadPairRecord(ctx, device.Properties.SerialNumber));
  auto mux = TRY_PREFIXF(NewUsbMuxConnectionSimple(ctx), "Could not connect to usbmuxd socket, is it running? ");
  // The port from the StartService reply is reached through the daemon, on a socket separate from
  // the closed lockdown session.
  TRY(mux.Connect(ctx, device.DeviceID, response.Port));
  // From here the connection closes itself on every way out unless handed to the caller.
  std::unique_ptr<DeviceConnectionInterface> conn = mux.ReleaseDeviceConnection();
  if (response.EnableServiceSSL) {
    // A reply that does not name its service is judged by the name asked for.
    std::string_view service = response.Service.empty() ? serviceName : std::string_view(response.Service);
    // With EnableServiceSSL set, "com.apple.debugserver" gets the handshake only and then plain
    // bytes, while "com.apple.mobile.installation_proxy" gets full TLS. With it unset, neither
    // branch runs and the connection stays plain.
    if (IsHandshakeOnlyService(service)) TRY(conn->EnableSessionSslHandshakeOnly(ctx, pairRecord));
    else TRY(conn->EnableSessionSsl(ctx, pairRecord));
  }
  return conn;
}

}  // namespace ios
