// The package against the device simulator (a Python usbmux daemon and devices): device list,
// pair records, lockdown sessions with and without TLS, values, service start and the service
// connections with their three TLS modes, checked on the simulator's request log.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "platform/base/log.h"
#include "platform/plist/plist.h"
#include "platform/tls/tls.h"
#include "tests/support/sim/service_fixture.h"

namespace {

using json = nlohmann::json;
using ql::testsim::Base64;
using ql::testsim::ScopedEnv;
namespace plist = ql::plist;

// Each test starts the simulator from a JSON scenario of devices, services and faults, calls the
// package for a device picked by its index, and then checks both the result and what the simulator
// logged. Log entries are told apart by their layer: usbmux, lockdown, tls or service. Since the
// simulator logs on its own schedule, tests use WaitForLog to wait for a late entry before they
// count earlier ones. Counts matter as much as contents, because they show extra handshakes,
// sessions left open and requests that should not have been sent.
std::vector<json> LockdownRequests(const std::vector<json>& log, const std::string& request) {
  return ql::testsim::ServiceTest::Where(log, [&](const json& e) {
    return e.value("layer", "") == "lockdown" && e.contains("request") && e["request"].is_object() &&
           e["request"].value("Request", "") == request;
  });
}

using SimTest = ql::testsim::ServiceTest;

// Given together with an address, this provider makes the device entry report SupportsRsd. The
// port number is not checked by the tests.
struct FakeProvider : ios::RsdPortProvider {
  ql::Result<int> GetPort(std::string_view) const override { return 1234; }
};

TEST_F(SimTest, ListDevicesAndPickOne) {
  // Over the local socket, so the unix path of the address is used.
  ql::testsim::SimOptions options;
  options.unixSocket = true;
  // Two devices share the UDID "dup" and differ in their IDs, so the ID returned later shows which
  // of them was picked.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"udid", "dup"}, {"device_id", 5}},
                                                          {{"udid", "dup"}, {"device_id", 6}},
                                                          {{"udid", "other"}, {"device_id", 7}}})}},
                                options));
  ScopedEnv socket("USBMUXD_SOCKET_ADDRESS", sim().UnixPath());
  // The lookup falls back to this variable when no UDID is passed, so a value set on the machine
  // running the tests would change which device is chosen.
  ScopedEnv noUdid("udid", std::nullopt);
  auto list = ios::ListDevices(ql::Background());
  ASSERT_TRUE(list) << list.error().Message();
  // The text form has one UDID per line and keeps duplicates.
  EXPECT_EQ(list->String(), "dup\ndup\nother\n");
  ASSERT_EQ(list->DeviceList.size(), 3u);
  EXPECT_EQ(list->DeviceList[2].DeviceID, 7);
  // The ID is held both in the entry and in its Properties, and the two must agree.
  EXPECT_EQ(list->DeviceList[2].Properties.DeviceID, 7);
  EXPECT_EQ(list->DeviceList[0].Properties.ConnectionType, "USB");

  auto provider = std::make_shared<FakeProvider>();
  auto dup = ios::GetDeviceWithAddress(ql::Background(), "dup", "fd00::1", provider);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->DeviceID, 5);  // the first of equal UDIDs
  EXPECT_EQ(dup->Address, "fd00::1");
  EXPECT_TRUE(dup->SupportsRsd());
  EXPECT_FALSE(dup->UserspaceTUN);
  EXPECT_TRUE(dup->UserspaceTUNHost.empty());

  // A UDID that is asked for but absent is an error. The fallback to the first device applies to
  // an empty UDID alone.
  auto missing = ios::GetDeviceWithAddress(ql::Background(), "nope", "", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Device 'nope' not found. Is it attached to the machine?");

  {
    // The capture is opened just before the call, so the count of one below covers this lookup and
    // nothing logged earlier.
    ql::log::Capture capture(ql::log::Sink::kStderr);
    auto first = ios::GetDeviceWithAddress(ql::Background(), "", "", nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->DeviceID, 5);
    EXPECT_FALSE(first->SupportsRsd());
    auto writes = capture.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find("no udid specified using first device in list"), std::string::npos);
    EXPECT_NE(writes[0].find("udid=dup"), std::string::npos) << writes[0];
  }
  {
    // This overrides the outer setting of udid for the length of the block. "other" is the last
    // device in the list, so ID 7 cannot come from the first-device fallback.
    ScopedEnv fromEnv("udid", "other");
    ql::log::Capture capture(ql::log::Sink::kStderr);
    auto chosen = ios::GetDeviceWithAddress(ql::Background(), "", "", nullptr);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->DeviceID, 7);
    auto writes = capture.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find("using udid from env.udid variable"), std::string::npos);
  }
}

TEST_F(SimTest, NoDevicesAndNoDaemon) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array()}}));
  ScopedEnv noUdid("udid", std::nullopt);
  auto list = ios::ListDevices(ql::Background());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->DeviceList.empty());
  // An empty list with no UDID has its own message, different from the one for a UDID that is not
  // found.
  auto none = ios::GetDeviceWithAddress(ql::Background(), "", "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no iOS devices are attached to this host");

  // The address is taken while the simulator is running. After Stop nothing answers there, so the
  // calls below fail at the daemon connection.
  const std::string address = sim().TcpAddress();
  sim().Stop();
  ScopedEnv gone("USBMUXD_SOCKET_ADDRESS", address);
  EXPECT_FALSE(ios::ListDevices(ql::Background()));
  auto pr = ios::ReadPairRecord(ql::Background(), "x");
  ASSERT_FALSE(pr);
  // rfind(text, 0) == 0 is a prefix test. The rest of the message comes from the failed connection
  // and is left open.
  EXPECT_EQ(pr.error().Message().rfind("Could not create usbmuxConnection with error ", 0), 0u) << pr.error().Message();
  // An empty entry is enough, because the daemon connection fails before the device matters.
  auto session = ios::ConnectLockdownWithSession(ql::Background(), ios::DeviceEntry{});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message().rfind("USBMuxConnection failed with: ", 0), 0u) << session.error().Message();
}

TEST_F(SimTest, ReadPairRecordBothFormsAndUnpaired) {
  // The index is the key to this test: device 0 has an XML pair record, device 1 a binary one, and
  // device 2 has none.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"pair_record_format", "xml"}},
                                                          {{"pair_record_format", "binary"}},
                                                          {{"paired", false}}})}}));
  for (size_t n : {0, 1}) {
    const std::string udid = sim().Udid(n);
    auto pr = ios::ReadPairRecord(ql::Background(), udid);
    ASSERT_TRUE(pr) << pr.error().Message();
    // Compare with the record the simulator wrote (its own plist writer).
    const std::string raw = sim().PairRecordBytes(udid);
    // This checks the simulator rather than the package: if both records had the same form, the
    // two passes would cover one decoder path twice.
    EXPECT_EQ(plist::DetectFormat(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())),
              n == 0 ? plist::Format::XML : plist::Format::Binary);
    auto want = plist::Decode(raw);
    ASSERT_TRUE(want);
    // The dictionary belongs to want, so the reference is good for as long as want lives, here to
    // the end of the pass.
    const plist::Dict& d = *want->AsDict();
    EXPECT_EQ(pr->HostID, *d.Find("HostID")->AsString());
    EXPECT_EQ(pr->SystemBUID, *d.Find("SystemBUID")->AsString());
    EXPECT_EQ(pr->HostPrivateKey, *d.Find("HostPrivateKey")->AsData());
    EXPECT_EQ(pr->RootCertificate, *d.Find("RootCertificate")->AsData());
    EXPECT_FALSE(pr->HostCertificate.empty());
    // DeviceCertPem is asked without naming a device, so its result is compared for the first
    // device only.
    if (n == 0) {
      const std::string pem = sim().DeviceCertPem();
      EXPECT_EQ(std::string(pr->DeviceCertificate.begin(), pr->DeviceCertificate.end()), pem);
    }
  }
  auto unpaired = ios::ReadPairRecord(ql::Background(), sim().Udid(2));
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().Message(), "ReadPair failed with errorcode '2', is the device paired?");
  // The session call needs the pair record too, and puts its own prefix before the same inner
  // message.
  auto session = ios::ConnectLockdownWithSession(ql::Background(), Entry(2));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(),
            "could not retrieve PairRecord with error: ReadPair failed with errorcode '2', is the device paired?");

  // The log also holds other daemon messages, such as device lists, so the requests are filtered
  // by MessageType before they are indexed.
  auto requests = Where(sim().RequestLog("usbmux"), [](const json& e) {
    return e.contains("request") && e["request"].value("MessageType", "") == "ReadPairRecord";
  });
  // Three requests come from the direct reads, and the session attempt on device 2 adds another,
  // so the count is a lower bound. The assertion also guards the indexing below.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0]["tag"], 1);
  // Version 1 and request 8 are the same header values that MuxFrame writes in fake_stream.h.
  EXPECT_EQ(requests[0]["header"]["version"], 1);
  EXPECT_EQ(requests[0]["header"]["request"], 8);
  EXPECT_EQ(requests[0]["request"]["PairRecordID"], sim().Udid(0));
  EXPECT_EQ(requests[0]["request"]["kLibUSBMuxVersion"], 3);
  EXPECT_EQ(requests[0]["format"], "xml");
}

TEST_F(SimTest, SessionWithTls) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  const auto entry = Entry();
  {
    auto ld = ios::ConnectLockdownWithSession(ql::Background(), entry);
    ASSERT_TRUE(ld) << ld.error().Message();
    EXPECT_FALSE(ld->SessionID().empty());
    auto version = ld->GetProductVersion(ql::Background());
    ASSERT_TRUE(version) << version.error().Message();
    EXPECT_EQ(*version, "17.4.1");
    // Conn() returns the interface, while Encrypted() is asked of the concrete DeviceConnection,
    // so the cast must succeed first.
    auto* conn = dynamic_cast<ios::DeviceConnection*>(ld->Conn());
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->Encrypted());
    // Nothing else in this test ends the session, so the StopSession found in the log below is the
    // work of Close.
    ASSERT_TRUE(ld->Close());
  }
  // StopSession is the last lockdown message of the session, so once it is logged the earlier ones
  // are there as well.
  auto log = sim().WaitForLog([](const auto& l) { return !LockdownRequests(l, "StopSession").empty(); });
  // One daemon socket: the pair record with tag 1, the lockdown connect with tag 2.
  auto mux = sim().RequestLog("usbmux");
  ASSERT_GE(mux.size(), 3u);  // the device list, then the session's two requests
  // Counting from the end keeps the test independent of how many requests were made to find the
  // device.
  const json& readPair = mux[mux.size() - 2];
  const json& connect = mux[mux.size() - 1];
  EXPECT_EQ(readPair["request"]["MessageType"], "ReadPairRecord");
  EXPECT_EQ(readPair["tag"], 1);
  EXPECT_EQ(connect["request"]["MessageType"], "Connect");
  EXPECT_EQ(connect["tag"], 2);
  EXPECT_EQ(connect["conn"], readPair["conn"]);
  // The port travels in network byte order inside a plain integer: lockdown's 62078 is 0xF27E, and
  // with its bytes swapped 0x7EF2, which is 32498.
  EXPECT_EQ(connect["request"]["PortNumber"], 32498);
  EXPECT_EQ(connect["request"]["DeviceID"], entry.DeviceID);

  auto start = LockdownRequests(log, "StartSession");
  ASSERT_EQ(start.size(), 1u);
  // The session request itself goes out in plain text. Its reply triggers the handshake, so
  // GetValue and StopSession further down must be logged with tls true.
  EXPECT_EQ(start[0]["tls"], false);
  EXPECT_EQ(start[0]["request"]["Label"], "tetherkit.control");
  EXPECT_EQ(start[0]["request"]["ProtocolVersion"], "2");
  // This read adds a ReadPairRecord to the daemon's log. It must stay after the copy in mux was
  // taken, or the last two entries would no longer be the session's own.
  auto pr = ios::ReadPairRecord(ql::Background(), entry.Properties.SerialNumber);
  ASSERT_TRUE(pr);
  EXPECT_EQ(start[0]["request"]["HostID"], pr->HostID);
  EXPECT_EQ(start[0]["request"]["SystemBUID"], pr->SystemBUID);
  auto tls = Where(log, [](const json& e) { return e.value("layer", "") == "tls"; });
  // One session makes one handshake; a second entry would mean that TLS was set up again for a
  // later request.
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0]["mode"], "full");
  EXPECT_EQ(tls[0]["ok"], true);
  auto get = LockdownRequests(log, "GetValue");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0]["tls"], true);
  EXPECT_EQ(get[0]["request"]["Key"], "ProductVersion");
  // No domain was asked for, so the key must be absent, not present with an empty value.
  EXPECT_FALSE(get[0]["request"].contains("Domain"));
  auto stop = LockdownRequests(log, "StopSession");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["tls"], true);
  EXPECT_FALSE(stop[0]["request"].value("SessionID", "").empty());
}

TEST_F(SimTest, SessionVariantsOfRealDevices) {
  // Old pairing certificates (SHA-1, 1024-bit), devices capped at TLS 1.2, binary lockdown replies,
  // and a device that does not ask for the host certificate.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"sha1_cert", true}},
                                                          {{"tls_max", "1.2"}},
                                                          {{"lockdown_format", "binary"}, {"product_version", "16.7"}},
                                                          {{"client_cert", "none"}}})}}));
  // The order follows the scenario. The third device reports "16.7", which parses to 16.7.0; the
  // others use the simulator's default version.
  const char* want[] = {"17.4.1", "17.4.1", "16.7.0", "17.4.1"};
  for (size_t n = 0; n < 4; ++n) {
    auto v = ios::GetProductVersion(ql::Background(), Entry(n));
    ASSERT_TRUE(v) << n << ": " << v.error().Message();
    EXPECT_EQ(v->String(), want[n]) << n;
  }
  // Each of the four calls makes one handshake, so four tls entries mean that the log has caught
  // up.
  auto log = sim().WaitForLog([](const auto& l) {
    return Where(l, [](const json& e) { return e.value("layer", "") == "tls"; }).size() >= 4;
  });
  auto tls = Where(log, [](const json& e) { return e.value("layer", "") == "tls"; });
  ASSERT_EQ(tls.size(), 4u);
  for (const auto& e : tls) EXPECT_EQ(e["ok"], true) << e.dump();
  // The device capped at 1.2 is the one that settles on it, which also shows that the cap in the
  // scenario took effect and that the others negotiated something else.
  EXPECT_EQ(Where(tls, [](const json& e) { return e.value("version", "") == "TLSv1.2"; }).size(), 1u);
}

TEST_F(SimTest, SessionWithoutTlsStaysPlain) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"session_ssl", false}}})}}));
  auto ld = ios::ConnectLockdownWithSession(ql::Background(), Entry());
  ASSERT_TRUE(ld) << ld.error().Message();
  auto* conn = dynamic_cast<ios::DeviceConnection*>(ld->Conn());
  ASSERT_NE(conn, nullptr);
  // The reply to StartSession decides: with session_ssl off the connection must stay as it was,
  // and later requests go on in plain text.
  EXPECT_FALSE(conn->Encrypted());
  auto started = ld->StartService(ql::Background(), "com.apple.test.echo");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_GT(started->Port, 0);
  // Whether a service wants TLS is independent of the session: this session is plain, yet the
  // started service still asks for it.
  EXPECT_TRUE(started->EnableServiceSSL);
  EXPECT_EQ(started->Service, "com.apple.test.echo");
  auto log = sim().WaitForLog([](const auto& l) { return !LockdownRequests(l, "StartService").empty(); });
  auto req = LockdownRequests(log, "StartService");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["tls"], false);
  EXPECT_EQ(req[0]["request"]["Service"], "com.apple.test.echo");
  // Starting a service only yields its port. No connection to it is made here, so there must be no
  // handshake at all.
  EXPECT_TRUE(Where(log, [](const json& e) { return e.value("layer", "") == "tls"; }).empty());
}

TEST_F(SimTest, StopSessionOnlyWhenASessionRuns) {
  ASSERT_NO_FATAL_FAILURE(Start(json::object()));
  const auto entry = Entry();
  {
    // Going through the mux connection by hand gives a lockdown connection on which StartSession
    // was not sent, so there is no session ID.
    auto mux = ios::NewUsbMuxConnectionSimple(ql::Background());
    ASSERT_TRUE(mux);
    auto ld = mux->ConnectLockdown(ql::Background(), entry.DeviceID);
    ASSERT_TRUE(ld) << ld.error().Message();
    EXPECT_TRUE(ld->SessionID().empty());
    // With no session this must send nothing. The count of one at the end of the test would be two
    // otherwise.
    ld->StopSession(ql::Background());
    ASSERT_TRUE(ld->Close());
  }
  {
    // A session afterwards shows that the log does record StopSession when one is sent.
    auto ld = ios::ConnectLockdownWithSession(ql::Background(), entry);
    // There is no call to Close here: leaving the block destroys the connection, and that alone
    // must send StopSession.
    ASSERT_TRUE(ld);
  }
  auto log = sim().WaitForLog([](const auto& l) { return !LockdownRequests(l, "StopSession").empty(); });
  auto stops = LockdownRequests(log, "StopSession");
  ASSERT_EQ(stops.size(), 1u);
  auto starts = LockdownRequests(log, "StartSession");
  ASSERT_EQ(starts.size(), 1u);
  // The conn value identifies the socket, so equal values tie the one stop to the session that was
  // really started, not to the first connection.
  EXPECT_EQ(stops[0]["conn"], starts[0]["conn"]);
}

TEST_F(SimTest, Values) {
  // The third device reports its version as the integer 17 instead of a string, for the conversion
  // error below.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"product_version", "17.4.1"}, {"device_name", "Dock 7"}},
                                                          {{"product_version", "17.4"}},
                                                          {{"values", {{"ProductVersion", 17}}}}})}}));
  auto values = ios::GetValues(ql::Background(), Entry(0));
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->Value.DeviceName, "Dock 7");
  EXPECT_EQ(values->Value.ProductVersion, "17.4.1");
  EXPECT_EQ(values->Value.ProductType, "iPhone14,5");
  EXPECT_EQ(values->Value.UniqueDeviceID, sim().Udid(0));
  EXPECT_NE(values->Value.UniqueChipID, 0u);

  auto dict = ios::GetValuesPlist(ql::Background(), Entry(0));
  ASSERT_TRUE(dict) << dict.error().Message();
  ASSERT_NE(dict->Find("UniqueChipID"), nullptr);
  // The typed reply and the raw dictionary come from two separate calls and must agree on the chip
  // ID as an unsigned 64-bit number.
  EXPECT_EQ(dict->Find("UniqueChipID")->ToUint64(), std::optional<uint64_t>(values->Value.UniqueChipID));
  EXPECT_EQ(*dict->Find("DeviceName"), plist::Value("Dock 7"));

  auto v1 = ios::GetProductVersion(ql::Background(), Entry(0));
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(v1->String(), "17.4.1");
  auto v2 = ios::GetProductVersion(ql::Background(), Entry(1));
  ASSERT_TRUE(v2) << v2.error().Message();
  // A missing patch number is filled with zero, so "17.4" reads back as 17.4.0 and equals
  // SemVer(17, 4, 0).
  EXPECT_EQ(v2->String(), "17.4.0");
  EXPECT_EQ(*v2, ql::SemVer(17, 4, 0));
  auto v3 = ios::GetProductVersion(ql::Background(), Entry(2));
  // A number is refused rather than turned into text, and the message shows the value that was
  // received.
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().Message(), "could not convert response to string: 17");

  // Every package call closed its session.
  auto log = sim().WaitForLog(
      [](const auto& l) { return LockdownRequests(l, "StopSession").size() >= 5; });
  // The five are GetValues, GetValuesPlist and three GetProductVersion calls. The last of them
  // failed, so equal counts also show that a session is closed on the error path.
  EXPECT_EQ(LockdownRequests(log, "StartSession").size(), 5u);
  EXPECT_EQ(LockdownRequests(log, "StopSession").size(), 5u);
}

TEST_F(SimTest, ConcurrentCallersEachUseTheirOwnSockets) {
  // The two devices differ in version, so a reply that reached the wrong caller would show up as a
  // wrong string.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({json::object(), {{"product_version", "16.7"}}})}}));
  const auto a = Entry(0), b = Entry(1);
  // The vector has its full size before the threads start and is not resized afterwards. Each
  // thread writes its own element, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Both entries were looked up before the threads began, so the threads share them for
      // reading only. Even indexes ask device a, odd ones device b.
      auto v = ios::GetProductVersion(ql::Background(), i % 2 ? b : a);
      // An error is stored as its text, so a failing comparison after the join prints the cause.
      got[i] = v ? v->String() : v.error().Message();
    });
  // The results may be read only after the join; before it a thread could still be writing its
  // string.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? "16.7.0" : "17.4.1") << i;
}

TEST_F(SimTest, SessionAndServiceFailures) {
  // The cases below pick devices by index: 0 rejects the session, 1 refuses the lockdown port with
  // number 3, 2 gets another certificate, 3 works, and 4 drops the connection at StartSession.
  json scenario = {
      {"devices",
       json::array({
           {{"faults", {{"lockdown", {{"StartSession", {{"error", "InvalidHostID"}}}}}}}},
           {{"faults", {{"usbmux", {{"Connect", {{"port", 62078}, {"number", 3}}}}}}}},
           {{"other_cert", true}},
           json::object(),
           {{"faults", {{"lockdown", {{"StartSession", {{"drop", true}}}}}}}},
       })}};
  // other_cert is a device flag inside faults.
  scenario["devices"][2] = {{"faults", {{"other_cert", true}}}};
  ASSERT_NO_FATAL_FAILURE(Start(scenario));
  struct Case {
    size_t device;
    // The texts are compared in full. The reply is printed inside them with empty fields, even for
    // device 0, whose reason InvalidHostID appears after "error:" and not in the Error field.
    std::string want;
  } cases[] = {
      {0, "StartSession failed: {EnableSessionSSL:false Request: SessionID: Error:} error: "
          "failed to start new lockdown session: InvalidHostID"},
      {1, "Lockdown connection failed with: Failed connecting to Lockdown with error code:3"},
      {4, "StartSession failed: {EnableSessionSSL:false Request: SessionID: Error:} error: EOF"},
  };
  for (const auto& c : cases) {
    auto ld = ios::ConnectLockdownWithSession(ql::Background(), Entry(c.device));
    ASSERT_FALSE(ld) << c.device;
    EXPECT_EQ(ld.error().Message(), c.want);
  }
  // A device presenting another certificate than its pair record's fails the handshake.
  auto wrongCert = ios::ConnectLockdownWithSession(ql::Background(), Entry(2));
  ASSERT_FALSE(wrongCert);
  EXPECT_EQ(wrongCert.error().Message().rfind(
                "StartSession failed: {EnableSessionSSL:false Request: SessionID: Error:} error: ", 0),
            0u)
      << wrongCert.error().Message();
  auto log = sim().WaitForLog([](const auto& l) {
    return !Where(l, [](const json& e) { return e.value("layer", "") == "tls"; }).empty();
  });
  auto tls = Where(log, [](const json& e) { return e.value("layer", "") == "tls"; });
  // The other failing devices stop before TLS: 0 and 4 at StartSession, 1 at the connect. The
  // single entry therefore belongs to device 2, and ok false shows that the device saw the
  // handshake fail too.
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0]["ok"], false);

  // Device 3 has a working session, so the refusal comes from the service lookup. Its own
  // handshakes are not in the log checked above, which was copied before this call.
  auto unknown = ios::StartService(ql::Background(), Entry(3), "com.apple.nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "Could not start service:com.apple.nope with reason:'InvalidService'. Have you mounted the Developer Image?");
  auto viaConnect = ios::ConnectToService(ql::Background(), Entry(3), "com.apple.nope");
  ASSERT_FALSE(viaConnect);
  // ConnectToService passes the failure of the start step on unchanged, with no prefix of its own.
  EXPECT_EQ(viaConnect.error().Message(), unknown.error().Message());
}

TEST_F(SimTest, BrokenDaemonAndLockdownReplies) {
  // Device 0 announces 100 bytes and sends 40; device 1 closes after 2 bytes. Both faults are tied
  // to the ProductVersion key, so the session before it runs normally. The two ListDevices faults
  // skip three requests and fire once each, one after the other.
  json scenario = {
      {"devices",
       json::array({
           {{"faults", {{"lockdown", {{"GetValue", {{"key", "ProductVersion"}, {"announce", 100}, {"send", 40}}}}}}}},
           {{"faults", {{"lockdown", {{"GetValue", {{"key", "ProductVersion"}, {"close_after", 2}}}}}}}},
           json::object(),
       })},
      {"faults",
       {{"usbmux",
         {{"ListDevices", json::array({{{"skip", 3}, {"times", 1}, {"close_after", 20}},
                                       {{"skip", 3}, {"times", 1}, {"announce", 100000}, {"send", 10}}})}}}}}};
  ASSERT_NO_FATAL_FAILURE(Start(scenario));
  // Each Entry call costs one device list. These two and the one after them use up the three
  // skipped requests, so adding or removing an Entry call would move the faults to other requests.
  const auto lying = Entry(0), cut = Entry(1);
  (void)Entry(2);
  auto v = ios::GetProductVersion(ql::Background(), lying);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "Failed getting ProductVersion: lockdown Payload had incorrect size: 40 expected: 100 original error: EOF");
  auto v2 = ios::GetProductVersion(ql::Background(), cut);
  ASSERT_FALSE(v2);
  // Only the prefix is fixed here, and the check that follows makes sure that the cause is still
  // recognised as an end of stream behind it.
  EXPECT_EQ(v2.error().Message().rfind("Failed getting ProductVersion: ", 0), 0u) << v2.error().Message();
  EXPECT_TRUE(ql::Is(v2.error(), ql::ErrEndOfStream()));

  // The fourth device list is cut after 20 bytes, the fifth announces more than it sends.
  auto cutList = ios::ListDevices(ql::Background());
  ASSERT_FALSE(cutList);
  // The cut comes after 20 bytes. The usbmux header takes 16 of them, which leaves the 4 payload
  // bytes named in the message.
  const std::string& text = cutList.error().Message();
  EXPECT_EQ(text.rfind("Failed getting devicelist: Error 'EOF' while reading usbmux package. Only 4 bytes received instead of ", 0), 0u)
      << text;
  auto lyingList = ios::ListDevices(ql::Background());
  ASSERT_FALSE(lyingList);
  // Here the header announces 100000 bytes and 10 follow, so both numbers in the message can be
  // foreseen and the whole text is compared.
  EXPECT_EQ(lyingList.error().Message(),
            "Failed getting devicelist: Error 'EOF' while reading usbmux package. Only 10 bytes received instead of 100000");
  // Both faults are spent, so the sixth list succeeds; the two broken replies before it have no
  // effect on a later call.
  EXPECT_TRUE(ios::ListDevices(ql::Background()));
}

TEST_F(SimTest, ConnectToServiceTlsModes) {
  // The real names decide how the package connects, while the echo handler behind them returns
  // what is sent, so one round trip can test each mode.
  json services = {
      {"com.apple.mobile.installation_proxy", {{"ssl", true}, {"handler", "com.apple.test.echo"}}},
      // handshake-only by its name; the echo stands in for the test daemon
      {"com.apple.testmanagerd.lockdown", {{"handler", "com.apple.test.echo"}}},
  };
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", services}}})}}));
  const auto entry = Entry();
  struct Case {
    std::string service;
    // Tells whether data is encrypted after connecting. It is false both for handshake_only and
    // for a service with no TLS; mode tells those two apart.
    bool encrypted;
    std::string mode;  // as the simulator saw it
  } cases[] = {
      {"com.apple.test.echo", true, "full"},
      {"com.apple.mobile.installation_proxy", true, "full"},
      {"com.apple.testmanagerd.lockdown", false, "handshake_only"},
      {"com.apple.debugserver", false, "handshake_only"},
      {"com.apple.test.plainecho", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto conn = ios::ConnectToService(ql::Background(), entry, c.service);
    ASSERT_TRUE(conn) << conn.error().Message();
    // The result wraps a unique_ptr to the interface, which keeps ownership; dc is just a typed
    // view of it for Encrypted().
    auto* dc = dynamic_cast<ios::DeviceConnection*>(conn->get());
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->Encrypted(), c.encrypted);
    // The service name is part of the message, so the payloads differ and the logged data can be
    // matched to its own case.
    const std::string message = "bytes for " + c.service;
    ASSERT_TRUE((*conn)->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size())));
    std::string echo(message.size(), '\0');
    // One read may return less than was sent, so ReadFull goes on until the buffer, which is
    // exactly as long as the message, is full.
    ASSERT_TRUE(ql::io::ReadFull(*(*conn)->Reader(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(echo.data()), echo.size())));
    EXPECT_EQ(echo, message);
    auto log = sim().WaitForLog([&](const auto& l) {
      return !Where(l, [&](const json& e) {
                return e.value("layer", "") == "service" && e.value("service", "") == c.service && e.contains("data");
              }).empty();
    });
    // The log grows over the loop, so entries are picked by service name, and one "connected"
    // entry means one connection per call.
    auto connected = Where(log, [&](const json& e) {
      return e.value("layer", "") == "service" && e.value("service", "") == c.service && e.value("event", "") == "connected";
    });
    ASSERT_EQ(connected.size(), 1u);
    // Without a handshake the simulator logs null as the mode, which must be asked for as such and
    // not compared with an empty string.
    if (c.mode.empty()) EXPECT_TRUE(connected[0]["tls_mode"].is_null());
    else EXPECT_EQ(connected[0]["tls_mode"], c.mode);
    auto data = Where(log, [&](const json& e) {
      return e.value("layer", "") == "service" && e.value("service", "") == c.service && e.contains("data");
    });
    ASSERT_FALSE(data.empty());
    // After a handshake-only switch the bytes travel as they are on the socket.
    EXPECT_EQ(data[0]["tls"], c.encrypted);
    EXPECT_EQ(data[0]["data"], Base64(message));
    ASSERT_TRUE((*conn)->Close());
  }
  // Each ConnectToService used three daemon sockets; only the last one connected to the service.
  auto mux = sim().RequestLog("usbmux");
  auto connects = Where(mux, [](const json& e) { return e["request"].value("MessageType", "") == "Connect"; });
  // Five cases give ten Connect requests: one to lockdown and one to the service per call. The
  // remaining socket of each call reads the pair record and sends no Connect.
  EXPECT_EQ(connects.size(), 2 * std::size(cases));
}

TEST_F(SimTest, ReplyWithoutServiceNameIsJudgedByTheNameAskedFor) {
  // The scripted replies leave out the Service key and both ask for TLS. Their Port must equal the
  // port set for the service in the same scenario, since that is where the package connects next.
  json scenario = {{"devices", json::array({{
      {"services", {{"com.apple.debugserver", {{"port", 50011}}}, {"com.apple.test.echo", {{"port", 50012}}}}},
      {"faults", {{"lockdown", {{"StartService", json::array({
          {{"service", "com.apple.debugserver"}, {"reply", {{"Request", "StartService"}, {"Port", 50011}, {"EnableServiceSSL", true}}}},
          {{"service", "com.apple.test.echo"}, {"reply", {{"Request", "StartService"}, {"Port", 50012}, {"EnableServiceSSL", true}}}},
      })}}}}},
  }})}};
  ASSERT_NO_FATAL_FAILURE(Start(scenario));
  // The two replies differ only in the port, so the different outcome can come from nothing but
  // the name passed to ConnectToService.
  for (auto [service, encrypted] : {std::pair{"com.apple.debugserver", false}, std::pair{"com.apple.test.echo", true}}) {
    SCOPED_TRACE(service);
    auto conn = ios::ConnectToService(ql::Background(), Entry(), service);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(dynamic_cast<ios::DeviceConnection*>(conn->get())->Encrypted(), encrypted);
    const std::string ping = "ping";
    ASSERT_TRUE((*conn)->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), 4)));
    std::array<uint8_t, 4> back{};
    // The echo proves that both ends agree on the mode; a mismatch would leave one side reading
    // TLS records as data or the reverse.
    ASSERT_TRUE(ql::io::ReadFull(*(*conn)->Reader(), back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "ping");
  }
}

TEST_F(SimTest, ServiceConnectRefusedAndWrongServiceCertificate) {
  // The Connect fault names port 50021, so the lockdown connection of device 0 still works and
  // only the service is refused. On device 1 the plain session avoids an earlier handshake that
  // would already fail on the certificate.
  json scenario = {{"devices", json::array({
      {{"services", {{"com.apple.test.echo", {{"port", 50021}}}}},
       {"session_ssl", false},
       {"faults", {{"usbmux", {{"Connect", {{"port", 50021}, {"number", 3}}}}}}}},
      {{"faults", {{"other_cert", true}}}, {"session_ssl", false}},
  })}};
  ASSERT_NO_FATAL_FAILURE(Start(scenario));
  auto refused = ios::ConnectToService(ql::Background(), Entry(0), "com.apple.test.echo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Failed connecting to service, error code:3");
  // With a plain session the service's own handshake meets the other certificate.
  for (const char* service : {"com.apple.test.echo", "com.apple.debugserver"}) {
    // The first service uses full TLS and the second only the handshake. The certificate must be
    // checked in both, even where the encryption is given up afterwards.
    auto wrong = ios::ConnectToService(ql::Background(), Entry(1), service);
    ASSERT_FALSE(wrong) << service;
  }
  auto log = sim().WaitForLog([](const auto& l) {
    return Where(l, [](const json& e) { return e.value("layer", "") == "tls"; }).size() >= 2;
  });
  // The device saw one handshake of each mode and never a byte of service data.
  std::multiset<std::string> modes;
  for (const auto& e : Where(log, [](const json& e) { return e.value("layer", "") == "tls"; }))
    modes.insert(e.value("mode", ""));
  // A multiset ignores the order of arrival but still counts duplicates. Device 0 adds nothing, as
  // it was refused before TLS and its session was plain.
  EXPECT_EQ(modes, (std::multiset<std::string>{"full", "handshake_only"}));
  EXPECT_TRUE(Where(log, [](const json& e) { return e.value("layer", "") == "service" && e.contains("data"); }).empty());
}

// A plain connection to a service the daemon started, and the pair record for the switch to TLS
// that the caller then makes by hand. The session runs first, so that the daemon starts the service.
void ConnectStarted(const ios::DeviceEntry& entry, const std::string& service,
                    std::unique_ptr<ios::DeviceConnectionInterface>& conn, ios::PairRecord& pr) {
  // A fatal assertion leaves only the function it is in, so callers wrap this helper in
  // ASSERT_NO_FATAL_FAILURE. It also needs a void return type, which is why the results go out
  // through reference parameters.
  auto record = ios::ReadPairRecord(ql::Background(), entry.Properties.SerialNumber);
  ASSERT_TRUE(record);
  pr = *record;
  auto started = ios::StartService(ql::Background(), entry, service);
  ASSERT_TRUE(started) << started.error().Message();
  auto mux = ios::NewUsbMuxConnectionSimple(ql::Background());
  ASSERT_TRUE(mux);
  // After a successful Connect the daemon socket carries the bytes of the service, so it can no
  // longer be used for daemon requests.
  ASSERT_TRUE(mux->Connect(ql::Background(), entry.DeviceID, started->Port));
  // The connection is moved out to the caller, so it outlives the local mux object.
  conn = mux->ReleaseDeviceConnection();
}

TEST_F(SimTest, HandshakeOnlyThenSendGoesOutPlain) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{"com.apple.debugserver", {{"port", 50031}}}}}}})}}));
  std::unique_ptr<ios::DeviceConnectionInterface> conn;
  ios::PairRecord pr;
  ASSERT_NO_FATAL_FAILURE(ConnectStarted(Entry(), "com.apple.debugserver", conn, pr));
  // The pair record supplies the keys for the handshake. Afterwards both sides go on with the bare
  // socket, which the log entry at the end confirms from the device's side.
  ASSERT_TRUE(conn->EnableSessionSslHandshakeOnly(ql::Background(), pr));
  // This is a well-formed packet of the GDB remote protocol: the character codes of "qSupported"
  // add up to 1079, and 1079 mod 256 is 55, or 37 in hexadecimal.
  const std::string text = "$qSupported#37";
  ASSERT_TRUE(conn->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::string back(text.size(), '\0');
  ASSERT_TRUE(ql::io::ReadFull(*conn->Reader(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), back.size())));
  EXPECT_EQ(back, text);
  auto log = sim().WaitForLog([](const auto& l) {
    return !Where(l, [](const json& e) { return e.value("layer", "") == "service" && e.contains("data"); }).empty();
  });
  auto data = Where(log, [](const json& e) { return e.value("layer", "") == "service" && e.contains("data"); });
  // One entry holds the complete text, so the bytes were neither split in the log nor preceded by
  // anything left from the handshake.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["tls"], false);
  EXPECT_EQ(data[0]["data"], Base64(text));
}

// A codec made over the connection before its switch to TLS speaks TLS after it: the device
// sees the frame only as decrypted service data.
TEST_F(SimTest, CodecMadeBeforeTlsSwitchWritesTls) {
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{"com.apple.test.echo", {{"port", 50041}}}}}}})}}));
  std::unique_ptr<ios::DeviceConnectionInterface> conn;
  ios::PairRecord pr;
  ASSERT_NO_FATAL_FAILURE(ConnectStarted(Entry(), "com.apple.test.echo", conn, pr));
  // The reader and writer are taken before the switch on purpose. If they were tied to the bare
  // socket, the frame would go out in plain text after it.
  ios::PlistCodecReadWriter codec(conn->Reader(), conn->Writer());
  ASSERT_TRUE(conn->EnableSessionSsl(ql::Background(), pr));
  // WriteFrame is given a finished frame, so the big-endian length 5 is part of the data and no
  // second length is put before it.
  const std::vector<uint8_t> frame{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(codec.WriteFrame(ql::Background(), frame));
  // The echo sends back all nine bytes, and ReadFrame takes off the four of the length, which
  // leaves "hello".
  auto body = codec.ReadFrame(ql::Background());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(std::string(body->begin(), body->end()), "hello");
  auto log = sim().WaitForLog([](const auto& l) {
    return !Where(l, [](const json& e) { return e.value("layer", "") == "service" && e.contains("data"); }).empty();
  });
  auto data = Where(log, [](const json& e) { return e.value("layer", "") == "service" && e.contains("data"); });
  ASSERT_EQ(data.size(), 1u);
  // Together with the data check, this shows that the device decrypted exactly the nine bytes of
  // the frame, length included.
  EXPECT_EQ(data[0]["tls"], true);
  EXPECT_EQ(data[0]["data"], Base64(std::string(frame.begin(), frame.end())));
}

}  // namespace
