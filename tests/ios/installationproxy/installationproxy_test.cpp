// The installation proxy against the simulator (browse pages, uninstall progress, a silent
// device), and the page collection on its own with replies no device should send.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "ios/installationproxy/installationproxy.h"
#include "platform/base/log.h"
#include "tests/support/sim/service_fixture.h"

namespace {

using json = nlohmann::json;
namespace ip = ios::installationproxy;
// The same string configures the service in the simulator's device description and picks its
// entries out of the request log, so the two uses have to agree.
constexpr const char* kService = "com.apple.mobile.installation_proxy";

// A bundle identifier is all the page tests need, since they recognise an app by that alone.
ql::plist::Value App(const std::string& id) { return ql::plist::Dict{{"CFBundleIdentifier", id}}; }

// The announced amount is a separate argument and is not derived from the ids, so a case can
// announce two apps and deliver one. An empty status stands for a page that is not the last.
ip::BrowseResponse Page(uint64_t index, uint64_t amount, std::vector<std::string> ids, std::string status = "") {
  ip::BrowseResponse p;
  p.CurrentIndex = index;
  p.CurrentAmount = amount;
  p.Status = std::move(status);
  for (auto& id : ids) p.CurrentList.push_back(App(id));
  return p;
}

// Feeds whole page lists straight to CollectPages, with no connection. The announced amounts of
// all pages add up to the total, and each app lands at its page's CurrentIndex plus its place in
// that page. In the gap case the total is 2 + 1 = 3, "a" takes position 0 and "c" position 2, so
// position 1 stays empty.
TEST(InstallationProxyPages, Collect) {
  struct Case {
    const char* name;
    std::vector<ip::BrowseResponse> pages;
    std::vector<std::string> want;  // bundle ids by position ("" for an empty position)
    const char* error;              // start of the error text, or nullptr
  };
  // One below the largest uint64, so a single page announcing it still fits. Adding the second
  // page's 5 wraps round to 3, which is the overflow the totals case provokes.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() - 1;
  // The three failing cases differ in what is wrong. Index 5 lies past a total of 1; two amounts
  // overflow when summed; and huge - 10 lies within its total, but a single app arrived, so
  // filling the list up to that position would need an absurd allocation.
  const Case cases[] = {
      {"two pages in index order", {Page(0, 2, {"a", "b"}, "BrowsingApplications"), Page(2, 1, {"c"}, "Complete")},
       {"a", "b", "c"}, nullptr},
      {"pages out of order", {Page(2, 1, {"c"}), Page(0, 2, {"a", "b"}, "Complete")}, {"a", "b", "c"}, nullptr},
      {"only a complete page", {Page(0, 0, {}, "Complete")}, {}, nullptr},
      {"apps beyond the total are dropped", {Page(0, 1, {"a", "b"}, "Complete")}, {"a"}, nullptr},
      {"a gap stays empty", {Page(0, 2, {"a"}), Page(2, 1, {"c"}, "Complete")}, {"a", "", "c"}, nullptr},
      // The totals announce far more than arrives: the list is sized by what came.
      {"huge announced total", {Page(0, huge, {"a"}, "Complete")}, {"a"}, nullptr},
      {"index beyond the total", {Page(5, 1, {"a"}, "Complete")}, {}, "browse reply: page at CurrentIndex 5 beyond"},
      {"totals overflow", {Page(0, huge, {"a"}), Page(1, 5, {"b"}, "Complete")}, {},
       "browse reply: the pages' CurrentAmount totals overflow"},
      {"far index inside a huge total", {Page(0, huge, {}), Page(huge - 10, 0, {"z"}, "Complete")}, {},
       "browse reply: 1 apps arrived for positions up to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto apps = ip::CollectPages(c.pages);
    if (c.error) {
      ASSERT_FALSE(apps);
      // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
      // The error text may go on with details that the table leaves out.
      EXPECT_EQ(apps.error().Message().rfind(c.error, 0), 0u) << apps.error().Message();
      // A failed result holds no list, so the case must end before the dereference below.
      continue;
    }
    ASSERT_TRUE(apps) << apps.error().Message();
    std::vector<std::string> got;
    // An unfilled position is an app without a bundle identifier; its accessor gives "", which is
    // how the table writes a gap.
    for (auto& a : *apps) got.push_back(a.CFBundleIdentifier());
    EXPECT_EQ(got, c.want);
  }
}

// A property of the wrong type reads as if it were missing: the integer name gives an empty string
// and the textual environment an empty dictionary, while the well-formed properties beside them
// still come through.
TEST(InstallationProxyApps, AccessorsTakeOnlyTheExpectedType) {
  ip::AppInfo app{ql::plist::Dict{{"CFBundleIdentifier", "x.y"},
                                  {"CFBundleName", int64_t(5)},
                                  {"EnvironmentVariables", "not a dict"},
                                  {"Path", "/p"}}};
  EXPECT_EQ(app.CFBundleIdentifier(), "x.y");
  EXPECT_EQ(app.CFBundleName(), "");
  EXPECT_TRUE(app.EnvironmentVariables().empty());
  EXPECT_EQ(app.Path(), "/p");
}

class InstallationProxyTest : public ql::testsim::ServiceTest {};

// With a page size of 1 the two user apps arrive in two replies, so the browse has to go on past
// the first page and join them in order.
TEST_F(InstallationProxyTest, BrowseUserAppsOverPages) {
  // A fatal assertion inside Start returns from Start alone. The wrapper checks for it and ends
  // the test here, before anything uses a simulator that did not come up.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{kService, {{"page_size", 1}}}}}}})}}));
  auto conn = ip::New(ql::Context(), Entry());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto apps = conn->BrowseUserApps(ql::Context());
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);  // the system app is not listed
  EXPECT_EQ((*apps)[0].CFBundleIdentifier(), "com.quay.sample");
  EXPECT_EQ((*apps)[0].CFBundleName(), "Sample");
  EXPECT_EQ((*apps)[0].Path(), "/private/var/containers/Bundle/Application/5E1F0C3A/Sample.app");
  EXPECT_EQ(*(*apps)[0].EnvironmentVariables().Find("HOME")->AsString(),
            "/private/var/mobile/Containers/Data/Application/77AA");
  EXPECT_EQ((*apps)[1].CFBundleIdentifier(), "com.facebook.WebDriverAgentRunner.xctrunner");

  // A second request on the same connection.
  auto again = conn->BrowseUserApps(ql::Context());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), 2u);
  ASSERT_TRUE(conn->Close());

  auto requests = ServiceRequests(kService);
  // Two browses make two requests although each was answered in several pages: the client asks
  // once and then just reads.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["tls"], true);
  // The whole request is compared, so an extra or missing option fails too. The order of keys does
  // not matter to the JSON comparison.
  EXPECT_EQ(requests[0]["request"], json({{"ClientOptions", {{"ApplicationType", "User"}, {"ShowLaunchProhibitedApps", true}}},
                                          {"Command", "Browse"}}));
}

// The first device keeps the simulator's default behaviour, while the second is scripted to answer
// an uninstall with a message that has no known field.
TEST_F(InstallationProxyTest, Uninstall) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({json::object(),
                                                          {{"services", {{kService, {{"uninstall", json::array({{{"Weird", 1}}})}}}}}}})}}));
  {
    auto conn = ip::New(ql::Context(), Entry());
    ASSERT_TRUE(conn) << conn.error().Message();
    // The capture has to exist before the call, because the progress is visible in the log and not
    // in the return value.
    ql::log::Capture capture(ql::log::Sink::kStderr);
    ASSERT_TRUE(conn->Uninstall(ql::Context(), "com.quay.sample"));
    // Taken before the second uninstall, so the count of two covers one run: a progress status and
    // the closing line.
    auto writes = capture.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("uninstall status: RemovingApplication"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("done uninstalling"), std::string::npos) << writes[1];

    // Gone now: a device still answers "Complete", as it does for any app it does not have.
    ASSERT_TRUE(conn->Uninstall(ql::Context(), "com.quay.sample"));
    auto apps = conn->BrowseUserApps(ql::Context());
    ASSERT_TRUE(apps);
    // The paging test lists two user apps on a default device; one is left after the uninstall.
    EXPECT_EQ(apps->size(), 1u);
  }
  auto requests = ServiceRequests(kService);
  // Later calls on the same connection are logged as well, so just a lower bound is checked, and
  // the first entry is the uninstall of interest.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"], json({{"Command", "Uninstall"},
                                          {"ApplicationIdentifier", "com.quay.sample"},
                                          {"ClientOptions", json::object()}}));

  // Index 1 selects the second device in the list given to Start, the one with the scripted reply.
  auto other = ip::New(ql::Context(), Entry(1));
  ASSERT_TRUE(other);
  auto unknown = other->Uninstall(ql::Context(), "a.b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown status update: map[Weird:1]");
}

// Lookup names only the installed apps among those asked for; an uninstall takes the app out.
TEST_F(InstallationProxyTest, LookupFindsOnlyInstalledApps) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({json::object()})}}));
  auto conn = ip::New(ql::Context(), Entry());
  ASSERT_TRUE(conn) << conn.error().Message();
  // One id is installed and the other is not; the absent one is left out of the result and does
  // not fail the call.
  auto found = conn->Lookup(ql::Context(), {"com.quay.sample", "com.quay.absent"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at("com.quay.sample").CFBundleName(), "Sample");
  ASSERT_TRUE(conn->Uninstall(ql::Context(), "com.quay.sample"));
  found = conn->Lookup(ql::Context(), {"com.quay.sample"});
  ASSERT_TRUE(found) << found.error().Message();
  // Finding nothing is a success with an empty map, which callers must tell apart from a failed
  // lookup.
  EXPECT_TRUE(found->empty());
  auto requests = ServiceRequests(kService);
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"],
            json({{"ClientOptions", {{"ApplicationType", "Any"}, {"BundleIDs", {"com.quay.sample", "com.quay.absent"}}}},
                  {"Command", "Lookup"}}));
}

// Lookup replies a device might send besides the usual one: the result and its end apart, a
// refusal, and replies no device sends.
TEST_F(InstallationProxyTest, LookupReplies) {
  // Each case scripts the full list of messages that its device sends in answer to one lookup. In
  // the first case the result comes without a status, so the lookup must keep it while reading on
  // to "Complete".
  struct Case {
    const char* name;
    json messages;
    const char* error;  // nullptr: the lookup finds "a.b"
  } cases[] = {
      {"result, then the end", json::array({{{"LookupResult", {{"a.b", {{"CFBundleIdentifier", "a.b"}}}}}},
                                            {{"Status", "Complete"}}}),
       nullptr},
      {"refused", json::array({{{"Error", "APIInternalError"}}}), "received lookup error: APIInternalError"},
      {"result not a dictionary", json::array({{{"LookupResult", "x"}, {"Status", "Complete"}}}),
       "lookup reply: LookupResult is not a dictionary: x"},
      {"neither result nor status", json::array({{{"Weird", 1}}}), "unknown lookup reply: map[Weird:1]"},
  };
  json devices = json::array();
  // One device per case, added in table order, because the second loop finds the device by the
  // same running index.
  for (const Case& c : cases) devices.push_back({{"services", {{kService, {{"lookup", c.messages}}}}}});
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", devices}}));
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = ip::New(ql::Context(), Entry(i++));
    ASSERT_TRUE(conn) << conn.error().Message();
    // Bounds the wait: a lookup that missed the end of its replies would fail here after ten
    // seconds and not block the run.
    auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(10));
    auto found = conn->Lookup(ctx, {"a.b"});
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), c.error);
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->size(), 1u);
      EXPECT_TRUE(found->contains("a.b"));
    }
  }
}

// A device that refuses the browse says so in an "Error" reply without "Status", and sends
// nothing more: the browse ends with that error at once, not with the caller's deadline.
TEST_F(InstallationProxyTest, BrowseRefusedByTheDeviceEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{kService, {{"pages", json::array({
      {{"Error", "APIInternalError"}, {"ErrorDescription", "Browse failed"}}})}}}}}}})}}));
  auto conn = ip::New(ql::Context(), Entry());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The deadline is well above the five seconds allowed below, so a browse that merely ran into
  // its deadline cannot pass for one that ended on the error.
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::seconds(20));
  auto start = std::chrono::steady_clock::now();
  auto apps = conn->BrowseUserApps(ctx);
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().Message(), "received browse error: APIInternalError");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The service accepts the request but does not reply, so the context's 300 milliseconds are what
// ends the uninstall. The five-second bound leaves room for a slow machine.
TEST_F(InstallationProxyTest, SilentDeviceEndsWithTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{kService, {{"hang", true}}}}}}})}}));
  auto conn = ip::New(ql::Context(), Entry());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = ql::WithTimeout(ql::Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto st = conn->Uninstall(ctx, "com.quay.sample");
  ASSERT_FALSE(st);
  // Matched by error identity and not by text, so added context in the message does no harm.
  EXPECT_TRUE(ql::Is(st.error(), ql::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // After a call that was cut off, closing may or may not succeed; the result is taken and
  // deliberately not checked.
  auto closed = conn->Close();
  (void)closed;
}

// A service configured as false is refused at start, so New itself fails and there is no
// connection to use.
TEST_F(InstallationProxyTest, ServiceThatCannotStart) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{kService, false}}}}})}}));
  auto conn = ip::New(ql::Context(), Entry());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "Could not start service:com.apple.mobile.installation_proxy with reason:'InvalidService'. Have you mounted "
            "the Developer Image?");
}

}  // namespace
