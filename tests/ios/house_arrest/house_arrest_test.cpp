// House arrest against the simulator: the vend exchange and its refusals, then AFC inside the
// app's container on the same (TLS) connection, checked on what the simulated device stored.
#include <gtest/gtest.h>

#include <chrono>

#include "ios/house_arrest/house_arrest.h"
#include "tests/support/sim/service_fixture.h"

namespace {

using json = nlohmann::json;
using ios::afc::Mode;
constexpr const char* kService = "com.apple.mobile.house_arrest";

// Adds nothing to the base fixture; the derived name only gives these tests a suite of their own.
class HouseArrestTest : public ql::testsim::ServiceTest {};

TEST_F(HouseArrestTest, WriteAndReadBackInTheContainer) {
  // Containers are keyed by app identifier, then by path relative to the container root, with the
  // file's contents as the value.
  json containers = {{"com.quay.sample", {{"Documents/old.txt", "kept"}}}};
  // A fatal assertion inside Start returns only from Start, so the wrapper is what stops the test
  // when the simulator does not come up.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{kService, {{"containers", containers}}}}}}})}}));
  const ql::Context ctx;
  auto client = ios::house_arrest::New(ctx, Entry(), "com.quay.sample");
  ASSERT_TRUE(client) << client.error().Message();

  const std::string text = "<plist>config 配置</plist>";
  {
    // The inner scope ends the file's lifetime before the client is closed below.
    auto file = client->Open(ctx, "/tmp/run.xctestconfiguration", Mode::WRITE_ONLY_CREATE_TRUNC);
    ASSERT_TRUE(file) << file.error().Message();
    auto n = file->Write(ctx, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n) << n.error().Message();
    // The count is in bytes, not characters: the two Chinese characters take three bytes each in
    // UTF-8, so the text is 7 + 7 + 6 + 8 = 28 bytes.
    EXPECT_EQ(*n, text.size());
    ASSERT_TRUE(file->Close(ctx));
  }
  {
    auto file = client->Open(ctx, "Documents/old.txt", Mode::READ_ONLY);
    ASSERT_TRUE(file) << file.error().Message();
    // The buffer is larger than the four-byte file, so the first read comes back short with 4 and
    // only the second reports the end, as an error and not as a count of zero.
    std::vector<uint8_t> buf(64);
    auto n = file->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(*n)), "kept");
    auto end = file->Read(ctx, buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(ql::Is(end.error(), ql::ErrEndOfStream()));
    ASSERT_TRUE(file->Close(ctx));
  }
  auto missing = client->Open(ctx, "nope", Mode::READ_ONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error opening file: afc error code: 8");
  ASSERT_TRUE(client->Close());

  auto log = sim().RequestLog("service");
  auto vend = ServiceRequests(kService);
  // One vend request serves the whole session: both files and the refused open go over the
  // connection it set up.
  ASSERT_EQ(vend.size(), 1u);
  EXPECT_EQ(vend[0]["tls"], true);
  EXPECT_EQ(vend[0]["request"], json({{"Command", "VendContainer"}, {"Identifier", "com.quay.sample"}}));
  auto files = Where(log, [](const json& e) { return e.contains("afc_file"); });
  // Two entries match the two files opened and closed; the refused open of "nope" adds none.
  ASSERT_EQ(files.size(), 2u);
  // The path was opened with a leading slash, yet the device stores it relative to the container
  // root.
  EXPECT_EQ(files[0]["afc_file"], "tmp/run.xctestconfiguration");
  EXPECT_EQ(Base64Decode(files[0]["data"].get<std::string>()), text);
  auto packets = Where(log, [](const json& e) { return e.contains("afc"); });
  ASSERT_GE(packets.size(), 4u);
  // Packet numbers start at 1 and rise by one without gaps across different files, so the counter
  // belongs to the connection and not to a file.
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i]["afc"]["num"], i + 1);
  // The first packet is the open (13) and the second the write (16), whose payload length counts
  // the file data alone.
  EXPECT_EQ(packets[0]["afc"]["op"], 13);
  EXPECT_EQ(packets[1]["afc"]["op"], 16);
  EXPECT_EQ(packets[1]["afc"]["payload_len"], text.size());
}

TEST_F(HouseArrestTest, VendRefusals) {
  // Entry(0) keeps the simulator's default behaviour, Entry(1) answers with an empty dictionary,
  // and Entry(2) sends both a Status and an Error.
  ASSERT_NO_FATAL_FAILURE(Start(json::parse(R"({"devices": [{},
      {"services": {"com.apple.mobile.house_arrest": {"vend_reply": {}}}},
      {"services": {"com.apple.mobile.house_arrest": {"vend_reply": {"Status": "Complete", "Error": "ignored"}}}}]})")));
  auto unknown = ios::house_arrest::New(ql::Context(), Entry(0), "no.such.app");
  ASSERT_FALSE(unknown);
  // The device's error text comes through unchanged, with no prefix.
  EXPECT_EQ(unknown.error().Message(), "ApplicationLookupFailed");
  auto neither = ios::house_arrest::New(ql::Context(), Entry(1), "com.quay.sample");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Message(), "unknown error during vendcontainer");
  // A Status of "Complete" decides the outcome even though an Error stands beside it.
  auto complete = ios::house_arrest::New(ql::Context(), Entry(2), "com.quay.sample");
  EXPECT_TRUE(complete) << complete.error().Message();
}

TEST_F(HouseArrestTest, DeviceErrorsAndSilence) {
  // Faults are keyed by AFC operation: 16, the write, fails with code 18, and 20, which the file's
  // Close sends, never gets an answer. The open is in neither setting and so succeeds.
  ASSERT_NO_FATAL_FAILURE(Start(json::parse(R"({"devices": [{"services": {"com.apple.mobile.house_arrest":
      {"afc_errors": {"16": 18}, "hang_on": 20}}}]})")));
  const ql::Context bg;
  auto client = ios::house_arrest::New(bg, Entry(), "com.quay.sample");
  ASSERT_TRUE(client) << client.error().Message();
  auto file = client->Open(bg, "f", Mode::WRITE_ONLY_CREATE_TRUNC);
  ASSERT_TRUE(file) << file.error().Message();
  auto full = file->Write(bg, std::vector<uint8_t>(10, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "error reading data: afc error code: 18");

  auto [ctx, cancel] = ql::WithTimeout(bg, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto st = file->Close(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "error closing file: context deadline exceeded");
  // The bound is far above the 300 ms deadline to allow for a slow machine, while still proving
  // that the deadline ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HouseArrestTest, DirectoriesMadeAndRemoved) {
  // A null value makes an empty directory; the parents of nested files are implied by their paths.
  json containers = {{"com.quay.sample",
                      {{"Documents/old.txt", "kept"},
                       {"Documents/logs/a/1.log", "one"},
                       {"Documents/logs/a/deep/2.log", "two"},
                       {"Documents/logs/b.log", "b"},
                       {"Caches", nullptr}}}};
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"services", {{kService, {{"containers", containers}}}}}}})}}));
  const ql::Context ctx;
  auto client = ios::house_arrest::New(ctx, Entry(), "com.quay.sample");
  ASSERT_TRUE(client) << client.error().Message();
  // Gives the newest tree the device logged, or a null value when there is none, which equals no
  // expected list and so fails the comparison.
  auto tree = [&] {
    auto changes = Where(sim().RequestLog("service"), [](const json& e) { return e.contains("afc_tree"); });
    return changes.empty() ? json() : changes.back()["afc_tree"];
  };

  ASSERT_TRUE(client->MkDir(ctx, "/tmp/run/out"));
  // The listing is sorted and shows a directory, with a trailing slash, only when it is empty:
  // "tmp/run/out/" appears but "tmp/" does not.
  EXPECT_EQ(tree(), json({"Caches/", "Documents/logs/a/1.log", "Documents/logs/a/deep/2.log", "Documents/logs/b.log",
                          "Documents/old.txt", "tmp/run/out/"}));

  // Remove takes only files and empty directories; RemoveAll takes the whole tree below.
  auto notEmpty = client->Remove(ctx, "Documents/logs");
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().Message(), "error removing path: afc error code: 33");
  ASSERT_TRUE(client->RemoveAll(ctx, "Documents/logs"));
  EXPECT_EQ(tree(), json({"Caches/", "Documents/old.txt", "tmp/run/out/"}));
  auto gone = client->Open(ctx, "Documents/logs/a/deep/2.log", Mode::READ_ONLY);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "error opening file: afc error code: 8");

  ASSERT_TRUE(client->Remove(ctx, "Documents/old.txt"));
  ASSERT_TRUE(client->Remove(ctx, "Caches"));
  // Removing its last file leaves "Documents" empty, so it now shows up as a directory of its own.
  EXPECT_EQ(tree(), json({"Documents/", "tmp/run/out/"}));

  auto missing = client->Remove(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "error removing path: afc error code: 8");
  // The code is 8 for both calls; only the message prefix tells which one failed.
  auto missingTree = client->RemoveAll(ctx, "nope/deeper");
  ASSERT_FALSE(missingTree);
  EXPECT_EQ(missingTree.error().Message(), "error removing path and contents: afc error code: 8");
  auto again = client->MkDir(ctx, "tmp/run/out");  // an existing directory is no failure
  EXPECT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(client->Close());

  // What went over the wire: the operation and the path with its zero, nothing else.
  auto packets = Where(sim().RequestLog("service"), [](const json& e) {
    // Opens are left out because the failed one above would otherwise shift the packets against
    // the expected list.
    return e.contains("afc") && e["afc"]["op"] != 13;
  });
  // Here 9 is MkDir, 8 Remove and 34 RemoveAll, in call order and with the refused calls included.
  // RemoveAll is a single packet, so the device does the recursion, and paths travel exactly as
  // given, leading slash or not.
  const std::pair<int, std::string> want[] = {{9, "/tmp/run/out"},       {8, "Documents/logs"},
                                              {34, "Documents/logs"},    {8, "Documents/old.txt"},
                                              {8, "Caches"},             {8, "nope"},
                                              {34, "nope/deeper"},       {9, "tmp/run/out"}};
  // This has to be fatal, since the loop indexes the packets by the length of the expected list.
  ASSERT_EQ(packets.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i]["afc"]["op"], want[i].first);
    // Adding the character '\0' appends a real zero byte, so "Caches" is compared as seven bytes;
    // an empty string literal would add nothing.
    EXPECT_EQ(Base64Decode(packets[i]["afc"]["header_payload"].get<std::string>()), want[i].second + '\0');
    EXPECT_EQ(packets[i]["afc"]["payload_len"], 0);
  }
}

}  // namespace
