/*
 * Starts and kills device processes by remote method calls over a DTX connection.
 * NewProcessControl opens the connection, requests the process-control channel on it and hands
 * both to a ProcessControl, whose calls then travel on that channel. A reply error goes back to
 * the caller, and StartProcess also checks that the reply really carries a pid. Messages
 * dispatched to the channel go to loggingDispatcher, which acknowledges and logs them.
 */
#include "ios/instruments/instruments.h"

#include "ios/error_text.h"
#include "ios/nskeyedarchiver/value.h"
#include "platform/base/log.h"

namespace ios::instruments {

namespace ka = ios::nskeyedarchiver;

void loggingDispatcher::Dispatch(const dtx::Message& msg) {
  // With a null connection the message is still logged, just not acknowledged.
  if (conn_) dtx::SendAckIfNeeded(*conn_, msg);
  ql::log::Debug(msg.String());
}

ql::Result<std::unique_ptr<dtx::Connection>> connectInstruments(const ql::Context& ctx, const DeviceEntry& device) {
  if (device.SupportsRsd()) {
    ql::log::Debugf("Connecting to {}", kDtServiceHub);
    return dtx::NewTunnelConnection(ctx, device, kDtServiceHub);
  }
  // A failure here is only logged at debug level; the caller sees the error of the second attempt,
  // not of this one.
  auto conn = dtx::NewUsbmuxdConnection(ctx, device, kRemoteServer);
  if (conn) return conn;
  ql::log::Debugf("Failed connecting to {}, trying {}", kRemoteServer, kRemoteServerSecure);
  return dtx::NewUsbmuxdConnection(ctx, device, kRemoteServerSecure);
}

ql::Result<ProcessControl> NewProcessControl(const ql::Context& ctx, const DeviceEntry& device) {
  auto conn = TRY(connectInstruments(ctx, device));
  // The dispatcher keeps a raw pointer to the connection. Moving the unique_ptr into
  // ProcessControl below does not move the connection itself, so the pointer stays valid.
  auto channel =
      conn->RequestChannelIdentifier(ctx, kProcessControlChannel, std::make_shared<loggingDispatcher>(conn.get()));
  return ProcessControl(std::move(conn), std::move(channel));
}

ql::Result<uint64_t> ProcessControl::StartProcess(const ql::Context& ctx, std::string_view bundleID,
                                                  const ka::Dict& envVars, const std::vector<std::string>& arguments,
                                                  const ka::Dict& options) {
  ql::log::Info("Launching process", {{"channel_id", kProcessControlChannel}, {"bundleID", bundleID}});
  // The channel is null after this object has been moved from.
  if (!processControlChannel_) return ql::Fail(dtx::ErrConnectionClosed());
  // The argument order must follow the parts of the selector: device path, bundle identifier,
  // environment, arguments, options.
  auto reply = processControlChannel_->MethodCall(
      ctx, "launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:",
      {ka::Value("/private/"), ka::Value(bundleID), ka::Value(envVars), ka::Value(arguments), ka::Value(options)});
  if (!reply) {
    ql::log::Error(fmt::format("failed starting process: {}", bundleID),
                   {{"channel_id", kProcessControlChannel}, {"error", reply.error().Message()}});
    return ql::Fail(std::move(reply).error());
  }
  // An empty payload and a first element of another type both end as a null pid, so they share the
  // error below, which shows the payload in shortened form.
  const uint64_t* pid = reply->Payload.empty() ? nullptr : reply->Payload.front().AsUint64();
  if (!pid)
    return ql::Fail(ql::Errorf("pid returned in payload was not of type uint64 for processcontroll.startprocess, instead: {}",
                               CutForError(ka::ToText(ka::Value(ka::List(reply->Payload))))));
  ql::log::Info("Process started successfully", {{"channel_id", kProcessControlChannel}, {"pid", *pid}});
  return *pid;
}

ql::Status ProcessControl::KillProcess(const ql::Context& ctx, uint64_t pid) {
  if (!processControlChannel_) return ql::Fail(dtx::ErrConnectionClosed());
  TRY(processControlChannel_->MethodCall(ctx, "killPid:", {ka::Value(pid)}));
  return {};
}

ql::Status ProcessControl::Close() {
  if (!conn_) return {};
  return conn_->Close();
}

}  // namespace ios::instruments
