/*
 * Lists, looks up and uninstalls apps by exchanging property lists with a device service. Each
 * operation sends one request and then reads messages until one has the Status "Complete" or tells
 * of an error. Browse pages are first gathered and then placed by index in CollectPages, while
 * lookup results go into a map as they arrive. A Connection owns its device connection and runs
 * one operation at a time, since replies are matched to requests only by their order.
 */
#include "ios/installationproxy/installationproxy.h"

#include <algorithm>
#include <limits>

#include "platform/net/net.h"
#include "ios/error_text.h"
#include "ios/lockdown.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/plist/mapping.h"
#include "platform/plist/plist.h"

namespace ios::installationproxy {
namespace {

// A missing key and a value of another kind both give an empty string, so callers cannot tell them
// apart.
std::string StringAt(const ql::plist::Dict& d, std::string_view key) {
  const ql::plist::Value* v = d.Find(key);
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

// The accessors read the stored dictionary on each call and return copies, so they follow any
// change to values.
std::string AppInfo::CFBundleIdentifier() const { return StringAt(values, "CFBundleIdentifier"); }
std::string AppInfo::CFBundleName() const { return StringAt(values, "CFBundleName"); }
std::string AppInfo::CFBundleExecutable() const { return StringAt(values, "CFBundleExecutable"); }
std::string AppInfo::CFBundleShortVersionString() const { return StringAt(values, "CFBundleShortVersionString"); }
std::string AppInfo::Path() const { return StringAt(values, "Path"); }
ql::plist::Dict AppInfo::EnvironmentVariables() const {
  const ql::plist::Value* v = values.Find("EnvironmentVariables");
  const ql::plist::Dict* d = v ? v->AsDict() : nullptr;
  return d ? *d : ql::plist::Dict();
}
bool AppInfo::UIFileSharingEnabled() const {
  const ql::plist::Value* v = values.Find("UIFileSharingEnabled");
  const bool* b = v ? v->AsBool() : nullptr;
  // Only a stored boolean true counts; a missing key or a value of another kind means false.
  return b && *b;
}

Connection::Connection(std::unique_ptr<DeviceConnectionInterface> deviceConn) : deviceConn_(std::move(deviceConn)) {}
Connection::~Connection() { (void)Close(); }
// The source is left without a connection, so its destructor closes nothing.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-assignment would close the connection it is meant to keep. Otherwise
  // the old connection is closed before the new one takes its place.
  if (this != &other) {
    (void)Close();
    deviceConn_ = std::move(other.deviceConn_);
  }
  return *this;
}

ql::Status Connection::Close() {
  if (!deviceConn_) return {};
  auto st = deviceConn_->Close();
  // Dropped even when closing failed, so the error is reported once and later calls find the
  // connection closed.
  deviceConn_.reset();
  return st;
}

// A closed connection or an ended context is refused before any byte goes out, so no partial frame
// is left behind in those cases.
ql::Status Connection::sendFrame(const ql::Context& ctx, std::span<const uint8_t> frame) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  TRY(ctx.Err());
  ql::net::ContextBinding bind(ctx, *deviceConn_->Conn());
  if (auto st = deviceConn_->Send(frame); !st) return ql::Fail(bind.Err(st.error()));
  return {};
}

ql::Result<ql::plist::Value> Connection::readMessage(const ql::Context& ctx) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  TRY(ctx.Err());
  // The shared pointer keeps the stream alive while the binding and the decoder use it.
  std::shared_ptr<ql::net::Stream> reader = deviceConn_->Reader();
  ql::net::ContextBinding bind(ctx, *reader);
  auto body = plistCodec_.Decode(ctx, reader.get());
  if (!body) return ql::Fail(bind.Err(body.error()));
  return ql::plist::Decode(std::span<const uint8_t>(*body));
}

// Puts the apps at the positions their pages name, whatever order the pages came in. Pages at
// index 0 with two apps and at index 2 with one, with amounts 2 and 1, give a total of 3, an end
// of 3 and three entries.
ql::Result<std::vector<AppInfo>> CollectPages(const std::vector<BrowseResponse>& pages) {
  uint64_t total = 0;
  uint64_t arrived = 0;
  uint64_t end = 0;  // one past the last position a page fills
  for (const BrowseResponse& page : pages) {
    // Written as a subtraction so that the test itself cannot overflow.
    if (page.CurrentAmount > std::numeric_limits<uint64_t>::max() - total)
      return ql::Fail("browse reply: the pages' CurrentAmount totals overflow");
    total += page.CurrentAmount;
    arrived += page.CurrentList.size();
  }
  for (const BrowseResponse& page : pages) {
    // An index equal to the total is allowed, so a closing page without apps can stand just past
    // the last one.
    if (page.CurrentIndex > total)
      return ql::Fail(ql::Errorf("browse reply: page at CurrentIndex {} beyond the total of {} apps",
                                 page.CurrentIndex, total));
    if (!page.CurrentList.empty()) end = std::max(end, std::min(total, page.CurrentIndex + page.CurrentList.size()));
  }
  // Positions that no page fills become empty entries. The limit on them keeps a few apps at a
  // very high index from causing a huge allocation.
  if (end > arrived + kMaxBrowseGap)
    return ql::Fail(ql::Errorf("browse reply: {} apps arrived for positions up to {}", arrived, end));
  std::vector<AppInfo> apps(end);
  for (const BrowseResponse& page : pages) {
    uint64_t at = page.CurrentIndex;
    for (const ql::plist::Value& app : page.CurrentList) {
      if (at >= end) break;  // beyond the total: dropped
      // An entry that is not a dictionary still takes up its position, so the apps after it are
      // not shifted. Where pages overlap, the later one wins.
      if (const ql::plist::Dict* d = app.AsDict()) apps[at].values = *d;
      else apps[at].values = ql::plist::Dict();
      ++at;
    }
  }
  return apps;
}

ql::Result<std::vector<AppInfo>> Connection::browseApps(const ql::Context& ctx, const ql::plist::Dict& request) {
  TRY(send(ctx, request));
  std::vector<BrowseResponse> pages;
  for (;;) {
    auto message = TRY(readMessage(ctx));
    // A refused browse is one "Error" reply and nothing after it: waiting for more would only
    // end with the caller's deadline.
    if (const ql::plist::Dict* d = message.AsDict(); d != nullptr && d->Find("Status") == nullptr)
      if (const ql::plist::Value* err = d->Find("Error"))
        return ql::Fail(ql::Errorf("received browse error: {}", CutForError(ql::V(*err))));
    BrowseResponse page;
    TRY(ql::plist::FromValue(message, page));
    // Worked out before the page is moved into the list. The completing message is stored as well,
    // so apps it carries are not lost.
    const bool complete = page.Status == "Complete";
    pages.push_back(std::move(page));
    if (complete) break;
  }
  return CollectPages(pages);
}

ql::Result<std::vector<AppInfo>> Connection::BrowseUserApps(const ql::Context& ctx) {
  ql::plist::Dict request{
      {"ClientOptions", ql::plist::Dict{{"ApplicationType", "User"}, {"ShowLaunchProhibitedApps", true}}},
      {"Command", "Browse"},
  };
  return browseApps(ctx, request);
}

// Returns what the device reported, keyed by bundle identifier; callers must be ready for a
// requested id that is not in the map. If an id comes twice, the later entry replaces the earlier.
ql::Result<std::map<std::string, AppInfo>> Connection::Lookup(const ql::Context& ctx,
                                                               const std::vector<std::string>& bundleIds) {
  ql::plist::Array ids;
  for (const std::string& id : bundleIds) ids.push_back(id);
  ql::plist::Dict request{
      {"ClientOptions", ql::plist::Dict{{"ApplicationType", "Any"}, {"BundleIDs", std::move(ids)}}},
      {"Command", "Lookup"},
  };
  TRY(send(ctx, request));
  std::map<std::string, AppInfo> found;
  for (;;) {
    auto message = TRY(readMessage(ctx));
    const ql::plist::Dict* d = message.AsDict();
    if (d == nullptr) return ql::Fail(ql::Errorf("unknown lookup reply: {}", CutForError(ql::PlusV(message))));
    if (const ql::plist::Value* err = d->Find("Error"))
      return ql::Fail(ql::Errorf("received lookup error: {}", CutForError(ql::V(*err))));
    if (const ql::plist::Value* result = d->Find("LookupResult")) {
      const ql::plist::Dict* apps = result->AsDict();
      if (apps == nullptr)
        return ql::Fail(ql::Errorf("lookup reply: LookupResult is not a dictionary: {}", CutForError(ql::PlusV(*result))));
      for (const auto& [id, app] : *apps) {
        const ql::plist::Dict* values = app.AsDict();
        found[id] = AppInfo{values ? *values : ql::plist::Dict()};
      }
    }
    const ql::plist::Value* status = d->Find("Status");
    const std::string* text = status ? status->AsString() : nullptr;
    // Tested after the results are stored, because one message can carry both the apps and the
    // final status.
    if (text != nullptr && *text == "Complete") return found;
    // A message with neither key is an error; one with results or another status keeps the loop
    // going.
    if (status == nullptr && d->Find("LookupResult") == nullptr)
      return ql::Fail(ql::Errorf("unknown lookup reply: {}", CutForError(ql::PlusV(message))));
  }
}

ql::Status Connection::Uninstall(const ql::Context& ctx, std::string_view bundleId) {
  ql::plist::Dict request{
      {"Command", "Uninstall"},
      {"ApplicationIdentifier", std::string(bundleId)},
      {"ClientOptions", ql::plist::Dict()},
  };
  TRY(send(ctx, request));
  for (;;) {
    auto message = TRY(readMessage(ctx));
    const ql::plist::Dict* d = message.AsDict();
    if (d == nullptr) return ql::Fail(ql::Errorf("unknown status update: {}", CutForError(ql::PlusV(message))));
    // Tested before Status, so a message with both counts as a failure.
    if (const ql::plist::Value* err = d->Find("Error"))
      return ql::Fail(ql::Errorf("received uninstall error: {}", CutForError(ql::V(*err))));
    if (const ql::plist::Value* status = d->Find("Status")) {
      const std::string* text = status->AsString();
      if (text != nullptr && *text == "Complete") {
        ql::log::Info("done uninstalling");
        return {};
      }
      // Any status but "Complete" is progress: it is logged and the next message is awaited.
      ql::log::Info(fmt::format("uninstall status: {}", CutForError(ql::V(*status))));
      continue;
    }
    return ql::Fail(ql::Errorf("unknown status update: {}", CutForError(ql::PlusV(message))));
  }
}

ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& device) {
  auto conn = TRY(ConnectToService(ctx, device, kServiceName));
  return Connection(std::move(conn));
}

}  // namespace ios::installationproxy
