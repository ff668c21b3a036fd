/*
 * Launches, kills and lists apps and processes over one XPC connection to the device's app
 * service. An operation wraps its input in a CoreDevice request, sends it and then waits for one
 * reply. Replies are not matched to requests by identifier, so an exchange must finish before the
 * next one starts on the same connection. Reply fields are looked up by key and type, and the
 * method that reads them decides whether a missing one is an error or an empty value. A launch
 * also opens a second connection for the app's standard I/O, which must exist before the launch
 * request is built.
 */
#include "ios/appservice/appservice.h"

#include "ios/coredevice/coredevice.h"
#include "ios/error_text.h"
#include "ios/tunnel_connect.h"
#include "platform/plist/plist.h"
#include "platform/uuid/uuid.h"

namespace ios::appservice {

namespace {

// The feature names travel as CoreDevice.featureIdentifier and select what the service does with
// the input.
constexpr std::string_view kLaunchFeature = "com.apple.coredevice.feature.launchapplication";
constexpr std::string_view kSignalFeature = "com.apple.coredevice.feature.sendsignaltoprocess";
constexpr std::string_view kListProcessesFeature = "com.apple.coredevice.feature.listprocesses";
constexpr std::string_view kListAppsFeature = "com.apple.coredevice.feature.listapps";
// Typed as int64_t because XPC keeps signed and unsigned integers apart, and the signal goes out
// with this type.
constexpr int64_t kSigKill = 9;

// Gives null both for an absent key and for a value of another type, so callers need one check.
// The result points into d and must not outlive it.
const xpc::Dict* dictAt(const xpc::Dict& d, std::string_view key) {
  const xpc::Value* v = d.Find(key);
  return v ? v->As<xpc::Dict>() : nullptr;
}

// A missing or non-string value becomes an empty string, so callers cannot tell it from an empty
// one sent by the device.
std::string textAt(const xpc::Dict& d, std::string_view key) {
  const xpc::Value* v = d.Find(key);
  const std::string* s = v ? v->As<std::string>() : nullptr;
  return s ? *s : std::string();
}

// The reply's CoreDevice.error as an error; ok when the reply has none.
ql::Status deviceError(const xpc::Dict& reply) {
  // Only a dictionary counts as an error here; a value of another type under this key reads as no
  // error.
  const xpc::Dict* err = dictAt(reply, "CoreDevice.error");
  if (err == nullptr) return {};
  return ql::Fail(ql::Errorf("device returned error: {}", CutForError(xpc::ToString(*err))));
}

}  // namespace

// The identifier is random and made once per connection, not taken from deviceEntry; every request
// of the connection then carries it. The entry is kept because a launch needs it to open the stdio
// socket to the same device.
ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& deviceEntry) {
  auto conn = TRY_WRAP(ConnectToXpcServiceTunnelIface(ctx, deviceEntry, kServiceName), "new");
  auto id = TRY_WRAP(ql::Uuid::NewRandom(), "new");
  return Connection(std::move(conn), id.String(), deviceEntry);
}

xpc::Dict buildAppLaunchPayload(std::string_view bundleId, const xpc::Array& args, const xpc::Dict& env,
                                const ql::plist::Dict& options, bool terminateExisting,
                                const xpc::Dict& stdioIdentifiers) {
  // Every property-list value has a binary form, so this cannot fail.
  xpc::Bytes platformOptions = ql::plist::EncodeBinary(ql::plist::Value(options));
  // The bundle identifier sits two levels down: "com.example.app" is sent as
  // applicationSpecifier.bundleIdentifier._0. The platform options are nested as property-list
  // bytes, not as an XPC dictionary, and workingDirectory is an explicit null rather than a
  // left-out key.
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

// Walks down one level at a time, with a separate error text for each, so the message shows how
// far the reply was usable. For example, an output holding processToken {processIdentifier: 512}
// gives 512, provided the number is an int64.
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
  // The socket comes first because the launch request has to name its ID.
  auto stdio = TRY_WRAP(openstdio::NewOpenStdIoSocket(ctx, device_), "LaunchAppWithStdIo: failed to open stdio socket");
  xpc::Uuid id{stdio.ID.Bytes()};
  // One ID serves all three streams, so the app's input, output and error output share a single
  // socket.
  xpc::Dict identifiers{{"standardInput", id}, {"standardOutput", id}, {"standardError", id}};
  auto pid = launchApp(ctx, bundleId, args, env, options, terminateExisting, identifiers);
  // The close result is dropped so that the caller sees why the launch failed.
  if (!pid) {
    (void)stdio.Close();
    return ql::Fail(ql::Wrap(pid.error(), "LaunchAppWithStdIo: failed to launch app"));
  }
  // The socket moves into the result, so from here the caller is responsible for closing it.
  return LaunchedAppWithStdIo(std::move(stdio), *pid);
}

ql::Result<int64_t> Connection::launchApp(const ql::Context& ctx, std::string_view bundleId, const xpc::Array& args,
                                          const xpc::Dict& env, const ql::plist::Dict& options,
                                          bool terminateExisting, const xpc::Dict& stdioIdentifiers) {
  auto request = TRY_WRAP(coredevice::BuildRequest(
                              deviceId_, kLaunchFeature,
                              buildAppLaunchPayload(bundleId, args, env, options, terminateExisting, stdioIdentifiers)),
                          "launchApp: failed to send launch-app request");
  TRY_WRAP(conn_.Send(ctx, request, xpc::HeartbeatRequestFlag), "launchApp: failed to send launch-app request");
  // A reply may have no body; it is then read as an empty dictionary, which pidFromResponse
  // rejects. A launch therefore never succeeds without a process identifier.
  auto reply = TRY_WRAP(conn_.ReceiveOnServerClientStream(ctx), "launchApp: failed to read response");
  auto pid = TRY_WRAP(pidFromResponse(reply.value_or(xpc::Dict{})), "launchApp: failed to get PID");
  return pid;
}

// Exchanges its own request and reply instead of using call, so send and receive failures carry
// killProcess texts.
ql::Status Connection::KillProcess(const ql::Context& ctx, int64_t pid) {
  xpc::Dict input{{"process", xpc::Dict{{"processIdentifier", pid}}}, {"signal", kSigKill}};
  auto request = TRY_WRAP(coredevice::BuildRequest(deviceId_, kSignalFeature, std::move(input)), "killProcess send");
  TRY_WRAP(conn_.Send(ctx, request, xpc::HeartbeatRequestFlag), "killProcess send");
  auto reply = conn_.ReceiveOnServerClientStream(ctx);
  if (!reply) return ql::Fail(ql::Wrap(reply.error(), "killProcess receive"));
  // Unlike a launch, a reply without a body is a success: there is nothing to read from it but a
  // possible error.
  if (!reply->has_value()) return {};
  TRY_WRAP(deviceError(**reply), "killProcess");
  return {};
}

// The exchange shared by the two listing methods. Its errors name only the step, since the callers
// add their own name in front.
ql::Result<xpc::Dict> Connection::call(const ql::Context& ctx, std::string_view feature, xpc::Dict input) {
  xpc::Dict request = TRY(coredevice::BuildRequest(deviceId_, feature, std::move(input)));
  TRY_WRAP(conn_.Send(ctx, request, xpc::HeartbeatRequestFlag), "send");
  auto reply = TRY_WRAP(conn_.ReceiveOnServerClientStream(ctx), "receive");
  xpc::Dict body = reply.value_or(xpc::Dict{});
  // Checked before the body is handed out, so a device error is reported as such and not as a
  // missing list.
  TRY(deviceError(body));
  return body;
}

ql::Result<std::vector<ProcessToken>> Connection::ListProcesses(const ql::Context& ctx) {
  auto reply = TRY_WRAP(call(ctx, kListProcessesFeature, xpc::Dict{}), "ListProcesses");
  const xpc::Dict* output = dictAt(reply, "CoreDevice.output");
  const xpc::Value* tokens = output ? output->Find("processTokens") : nullptr;
  const xpc::Array* list = tokens ? tokens->As<xpc::Array>() : nullptr;
  // This also catches a reply without a body, which call turns into an empty dictionary. An empty
  // list is valid and gives an empty result.
  if (list == nullptr) return ql::Fail(ql::Error("ListProcesses: no processTokens in the response"));
  std::vector<ProcessToken> out;
  out.reserve(list->size());
  for (const xpc::Value& v : *list) {
    const xpc::Dict* token = v.As<xpc::Dict>();
    const xpc::Value* pid = token ? token->Find("processIdentifier") : nullptr;
    const int64_t* n = pid ? pid->As<int64_t>() : nullptr;
    // One malformed token fails the whole listing instead of being skipped.
    if (n == nullptr) return ql::Fail(ql::Error("ListProcesses: a process token without an int64 processIdentifier"));
    // A non-null n implies a non-null token, so it can be dereferenced here. The URL is optional
    // and its absence leaves the path empty.
    const xpc::Dict* url = dictAt(*token, "executableURL");
    out.push_back(ProcessToken{*n, url ? textAt(*url, "relative") : std::string()});
  }
  return out;
}

ql::Result<std::vector<AppInfo>> Connection::ListApps(const ql::Context& ctx) {
  auto reply = TRY_WRAP(call(ctx, kListAppsFeature, xpc::Dict{}), "ListApps");
  // Here the output is itself the array, whereas ListProcesses finds its array one level deeper,
  // under processTokens.
  const xpc::Value* output = reply.Find("CoreDevice.output");
  const xpc::Array* list = output ? output->As<xpc::Array>() : nullptr;
  if (list == nullptr) return ql::Fail(ql::Error("ListApps: no list of apps in the response"));
  std::vector<AppInfo> out;
  out.reserve(list->size());
  for (const xpc::Value& v : *list) {
    const xpc::Dict* app = v.As<xpc::Dict>();
    if (app == nullptr) return ql::Fail(ql::Error("ListApps: an app entry that is not a dictionary"));
    // A missing or non-boolean isRemovable counts as not removable, and missing texts stay empty;
    // only an entry of the wrong type fails the listing.
    const xpc::Value* removable = app->Find("isRemovable");
    const bool* r = removable ? removable->As<bool>() : nullptr;
    out.push_back(AppInfo{textAt(*app, "bundleIdentifier"), textAt(*app, "name"), textAt(*app, "path"), r && *r});
  }
  return out;
}

ql::Status Connection::Close() { return conn_.Close(); }

}  // namespace ios::appservice
