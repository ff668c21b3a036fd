#include "ios/appservice/appservice.h"

#include "ios/coredevice/coredevice.h"
#include "ios/error_text.h"
#include "ios/tunnel_connect.h"
#include "platform/plist/plist.h"
#include "platform/uuid/uuid.h"

namespace ios::appservice {

namespace {

constexpr std::string_view kLaunchFeature = "com.apple.coredevice.feature.launchapplication";
constexpr std::string_view kSignalFeature = "com.apple.coredevice.feature.sendsignaltoprocess";
constexpr std::string_view kListProcessesFeature = "com.apple.coredevice.feature.listprocesses";
constexpr std::string_view kListAppsFeature = "com.apple.coredevice.feature.listapps";
constexpr int64_t kSigKill = 9;

const xpc::Dict* dictAt(const xpc::Dict& d, std::string_view key) {
  const xpc::Value* v = d.Find(key);
  return v ? v->As<xpc::Dict>() : nullptr;
}

std::string textAt(const xpc::Dict& d, std::string_view key) {
  const xpc::Value* v = d.Find(key);
  const std::string* s = v ? v->As<std::string>() : nullptr;
  return s ? *s : std::string();
}

// The reply's CoreDevice.error as an error; ok when the reply has none.
ql::Status deviceError(const xpc::Dict& reply) {
  const xpc::Dict* err = dictAt(reply, "CoreDevice.error");
  if (err == nullptr) return {};
  return ql::Fail(ql::Errorf("device returned error: {}", CutForError(xpc::ToString(*err))));
}

}  // namespace

ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& deviceEntry) {
  auto conn = ConnectToXpcServiceTunnelIface(ctx, deviceEntry, kServiceName);
  if (!conn) return ql::Fail(ql::Wrapf(conn.error(), "new: {}", conn.error().Message()));
  auto id = ql::Uuid::NewRandom();
  if (!id) return ql::Fail(ql::Wrapf(id.error(), "new: {}", id.error().Message()));
  return Connection(std::move(*conn), id->String(), deviceEntry);
}

xpc::Dict buildAppLaunchPayload(std::string_view bundleId, const xpc::Array& args, const xpc::Dict& env,
                                const ql::plist::Dict& options, bool terminateExisting,
                                const xpc::Dict& stdioIdentifiers) {
  // Every property-list value has a binary form, so this cannot fail.
  xpc::Bytes platformOptions = ql::plist::EncodeBinary(ql::plist::Value(options));
  return xpc::Dict{
      {"applicationSpecifier", xpc::Dict{{"bundleIdentifier", xpc::Dict{{"_0", bundleId}}}}},
      {"options", xpc::Dict{
                      {"arguments", args},
                      {"environmentVariables", env},
                      {"platformSpecificOptions", std::move(platformOptions)},
                      {"standardIOUsesPseudoterminals", true},
                      {"startStopped", false},
                      {"terminateExisting", terminateExisting},
                      {"user", xpc::Dict{{"active", true}}},
                      {"workingDirectory", xpc::Null{}},
                  }},
      {"standardIOIdentifiers", stdioIdentifiers},
  };
}

ql::Result<int64_t> pidFromResponse(const xpc::Dict& response) {
  const xpc::Dict* output = dictAt(response, "CoreDevice.output");
  if (output == nullptr) return ql::Fail(ql::Error("pidFromResponse: could not get pid from response"));
  const xpc::Dict* token = dictAt(*output, "processToken");
  if (token == nullptr) return ql::Fail(ql::Error("pidFromResponse: could not get processToken from response"));
  const xpc::Value* pid = token->Find("processIdentifier");
  const int64_t* n = pid ? pid->As<int64_t>() : nullptr;
  if (n == nullptr) return ql::Fail(ql::Error("pidFromResponse: could not get pid from processToken"));
  return *n;
}

ql::Result<LaunchedAppWithStdIo> Connection::LaunchAppWithStdIo(const ql::Context& ctx, std::string_view bundleId,
                                                                const xpc::Array& args, const xpc::Dict& env,
                                                                const ql::plist::Dict& options,
                                                                bool terminateExisting) {
  auto stdio = openstdio::NewOpenStdIoSocket(ctx, device_);
  if (!stdio)
    return ql::Fail(
        ql::Wrapf(stdio.error(), "LaunchAppWithStdIo: failed to open stdio socket: {}", stdio.error().Message()));
  xpc::Uuid id{stdio->ID.Bytes()};
  xpc::Dict identifiers{{"standardInput", id}, {"standardOutput", id}, {"standardError", id}};
  auto pid = launchApp(ctx, bundleId, args, env, options, terminateExisting, identifiers);
  if (!pid) {
    (void)stdio->Close();
    return ql::Fail(ql::Wrapf(pid.error(), "LaunchAppWithStdIo: failed to launch app: {}", pid.error().Message()));
  }
  return LaunchedAppWithStdIo(std::move(*stdio), *pid);
}

ql::Result<int64_t> Connection::launchApp(const ql::Context& ctx, std::string_view bundleId, const xpc::Array& args,
                                          const xpc::Dict& env, const ql::plist::Dict& options,
                                          bool terminateExisting, const xpc::Dict& stdioIdentifiers) {
  auto request = coredevice::BuildRequest(
      deviceId_, kLaunchFeature, buildAppLaunchPayload(bundleId, args, env, options, terminateExisting, stdioIdentifiers));
  if (!request)
    return ql::Fail(
        ql::Wrapf(request.error(), "launchApp: failed to send launch-app request: {}", request.error().Message()));
  if (auto st = conn_.Send(ctx, *request, xpc::HeartbeatRequestFlag); !st)
    return ql::Fail(ql::Wrapf(st.error(), "launchApp: failed to send launch-app request: {}", st.error().Message()));
  auto reply = conn_.ReceiveOnServerClientStream(ctx);
  if (!reply)
    return ql::Fail(ql::Wrapf(reply.error(), "launchApp: failed to read response: {}", reply.error().Message()));
  auto pid = pidFromResponse(reply->value_or(xpc::Dict{}));
  if (!pid) return ql::Fail(ql::Wrapf(pid.error(), "launchApp: failed to get PID: {}", pid.error().Message()));
  return pid;
}

ql::Status Connection::KillProcess(const ql::Context& ctx, int64_t pid) {
  xpc::Dict input{{"process", xpc::Dict{{"processIdentifier", pid}}}, {"signal", kSigKill}};
  auto request = coredevice::BuildRequest(deviceId_, kSignalFeature, std::move(input));
  if (!request) return ql::Fail(ql::Wrapf(request.error(), "killProcess send: {}", request.error().Message()));
  if (auto st = conn_.Send(ctx, *request, xpc::HeartbeatRequestFlag); !st)
    return ql::Fail(ql::Wrapf(st.error(), "killProcess send: {}", st.error().Message()));
  auto reply = conn_.ReceiveOnServerClientStream(ctx);
  if (!reply) return ql::Fail(ql::Wrapf(reply.error(), "killProcess receive: {}", reply.error().Message()));
  if (!reply->has_value()) return {};
  if (auto st = deviceError(**reply); !st)
    return ql::Fail(ql::Wrapf(st.error(), "killProcess: {}", st.error().Message()));
  return {};
}

ql::Result<xpc::Dict> Connection::call(const ql::Context& ctx, std::string_view feature, xpc::Dict input) {
  xpc::Dict request = TRY(coredevice::BuildRequest(deviceId_, feature, std::move(input)));
  if (auto st = conn_.Send(ctx, request, xpc::HeartbeatRequestFlag); !st)
    return ql::Fail(ql::Wrapf(st.error(), "send: {}", st.error().Message()));
  auto reply = conn_.ReceiveOnServerClientStream(ctx);
  if (!reply) return ql::Fail(ql::Wrapf(reply.error(), "receive: {}", reply.error().Message()));
  xpc::Dict body = reply->value_or(xpc::Dict{});
  TRY(deviceError(body));
  return body;
}

ql::Result<std::vector<ProcessToken>> Connection::ListProcesses(const ql::Context& ctx) {
  auto reply = call(ctx, kListProcessesFeature, xpc::Dict{});
  if (!reply) return ql::Fail(ql::Wrapf(reply.error(), "ListProcesses: {}", reply.error().Message()));
  const xpc::Dict* output = dictAt(*reply, "CoreDevice.output");
  const xpc::Value* tokens = output ? output->Find("processTokens") : nullptr;
  const xpc::Array* list = tokens ? tokens->As<xpc::Array>() : nullptr;
  if (list == nullptr) return ql::Fail(ql::Error("ListProcesses: no processTokens in the response"));
  std::vector<ProcessToken> out;
  out.reserve(list->size());
  for (const xpc::Value& v : *list) {
    const xpc::Dict* token = v.As<xpc::Dict>();
    const xpc::Value* pid = token ? token->Find("processIdentifier") : nullptr;
    const int64_t* n = pid ? pid->As<int64_t>() : nullptr;
    if (n == nullptr) return ql::Fail(ql::Error("ListProcesses: a process token without an int64 processIdentifier"));
    const xpc::Dict* url = dictAt(*token, "executableURL");
    out.push_back(ProcessToken{*n, url ? textAt(*url, "relative") : std::string()});
  }
  return out;
}

ql::Result<std::vector<AppInfo>> Connection::ListApps(const ql::Context& ctx) {
  auto reply = call(ctx, kListAppsFeature, xpc::Dict{});
  if (!reply) return ql::Fail(ql::Wrapf(reply.error(), "ListApps: {}", reply.error().Message()));
  const xpc::Value* output = reply->Find("CoreDevice.output");
  const xpc::Array* list = output ? output->As<xpc::Array>() : nullptr;
  if (list == nullptr) return ql::Fail(ql::Error("ListApps: no list of apps in the response"));
  std::vector<AppInfo> out;
  out.reserve(list->size());
  for (const xpc::Value& v : *list) {
    const xpc::Dict* app = v.As<xpc::Dict>();
    if (app == nullptr) return ql::Fail(ql::Error("ListApps: an app entry that is not a dictionary"));
    const xpc::Value* removable = app->Find("isRemovable");
    const bool* r = removable ? removable->As<bool>() : nullptr;
    out.push_back(AppInfo{textAt(*app, "bundleIdentifier"), textAt(*app, "name"), textAt(*app, "path"), r && *r});
  }
  return out;
}

ql::Status Connection::Close() { return conn_.Close(); }

}  // namespace ios::appservice
