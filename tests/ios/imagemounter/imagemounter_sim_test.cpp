// Downloads and mounts end to end: the simulated device's image mounter (tests/sim), local HTTP
// and HTTPS servers in place of the two download servers and the signing service, and the cache
// folder from empty to the mounted image showing in the device's look-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ios/imagemounter/imagemounter.h"
#include "ios/unzip.h"
#include "platform/base/log.h"
#include "tests/ios/imagemounter/test_util.h"
#include "tests/support/httppeer/http_peer.h"
#include "tests/support/sim/service_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace im = ios::imagemounter;
using json = nlohmann::json;
using imtest::B64;
using imtest::ReadFile;
using imtest::WriteFile;
using ql::testsim::ScopedEnv;

// Runs image downloads and mounts against a simulated device and a local peer, then judges them by
// what both of those logged. SetUp starts the peer and points the server variables at it; a test
// then calls Start with its devices, puts files under root() or cache(), and calls
// DownloadImageFor or MountImage. Sequence and Request read the simulator's log, HttpPaths the
// peer's, so a test checks the traffic as well as the returned value. Peer settings have to be in
// place before the call that should meet them, and a test waits for Hangup before it compares a
// finished mount's sequence.
constexpr const char* kService = "com.apple.mobile.mobile_image_mounter";

class ImageSimTest : public ql::testsim::ServiceTest {
 protected:
  // Runs before the test body, so the variables are in place before the first download. The
  // simulator is not started here, because the tests need different devices.
  void SetUp() override {
    // Both spellings are cleared, since a proxy set on the developer's machine would otherwise
    // catch requests meant for the local peer.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      env_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    // The folder exists before the peer starts, because the peer is handed it as the tree to
    // serve.
    fs::create_directories(root());
    peer_ = ql::testhttp::HttpPeer::Start(tmp_.Path() + "/peer", root(), tmp_.Path() + "/config.json");
    ASSERT_TRUE(peer_);
    // This address has no slash at its end and the next one has. The tests expect clean paths from
    // both: /ddi/6.0/DeveloperDiskImage.dmg here and /ddi17/ddi-15F31d.zip there.
    env_.push_back(std::make_unique<ScopedEnv>("QUAYLINE_DDI_SERVER", peer_->Http() + "/ddi"));
    env_.push_back(std::make_unique<ScopedEnv>("QUAYLINE_DDI17_SERVER", peer_->Https() + "/ddi17/"));
    // Host and port without a path: the personalized test expects the client to add
    // /TSS/controller?action=2 itself.
    env_.push_back(std::make_unique<ScopedEnv>("QUAYLINE_TSS_SERVER", peer_->Https()));
    // The two HTTPS addresses above belong to the local peer, so the client needs the peer's CA
    // file to accept its certificate.
    env_.push_back(std::make_unique<ScopedEnv>("QUAYLINE_CA_FILE", peer_->CaFile()));
  }
  // The tree the peer serves: a file at root()/ddi/6.0/X answers a request for /ddi/6.0/X.
  std::string root() const { return tmp_.Path() + "/root"; }
  // SetUp does not create this folder, so a download into an empty cache also has to make the
  // folders it needs.
  std::string cache() const { return tmp_.Path() + "/images"; }
  std::string dir() const { return tmp_.Path(); }

  // What the device's image mounter saw, in order: commands, uploads and mounts.
  std::vector<std::string> Sequence(const std::string& udid) {
    // Turns log entries into short labels that a test can compare as one list, such as
    // "ReceiveBytes", "upload 3000" and "mounted Developer". A refused mount leaves "MountImage"
    // without a "mounted" label after it.
    std::vector<std::string> out;
    for (const auto& e : sim().RequestLog("service")) {
      // The log is shared by the devices and services of the simulator, so an entry has to match
      // both. The empty defaults make an entry without these keys drop out instead of throwing.
      if (e.value("service", "") != kService || e.value("udid", "") != udid) continue;
      if (e.contains("request")) out.push_back(e["request"].value("Command", "?"));
      else if (e.value("event", "") == "upload") out.push_back("upload " + std::to_string(e["size"].get<int>()));
      else if (e.value("event", "") == "mounted") out.push_back("mounted " + e["image_type"].get<std::string>());
    }
    return out;
  }
  // Until the simulator has logged the command from that device (bounded).
  void WaitForRequest(const std::string& udid, const std::string& command) {
    // Passing the limit of 20000 keeps a command that does not come from hanging the test. The
    // helper returns nothing, so callers still compare the log afterwards.
    sim().WaitForLog(
        [&](const std::vector<json>& log) {
          // This goes through entries of other services too, hence the is_object test: calling
          // value() on a JSON value that is not an object throws.
          for (const auto& e : log)
            if (e.value("udid", "") == udid && e.contains("request") && e["request"].is_object() &&
                e["request"].value("Command", "") == command)
              return true;
          return false;
        },
        20000);
  }
  // The host writes Hangup and closes: wait until the simulator has logged it.
  void WaitHangup(const std::string& udid) { WaitForRequest(udid, "Hangup"); }
  // Gives the first matching request, so after a second mount it still shows the first mount's
  // look-up. With no match it returns null, which differs from the object a test expects and fails
  // the comparison.
  json Request(const std::string& udid, const std::string& command) {
    for (const auto& e : ServiceRequests(kService))
      if (e.value("udid", "") == udid && e["request"].value("Command", "") == command) return e["request"];
    return json();
  }
  // HTTP and HTTPS requests come out of one log, in the form "GET /path". Escapes stay as they
  // were sent, so a test can tell %20 from a space.
  std::vector<std::string> HttpPaths() const {
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests())
      if (r.contains("path")) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // Searches subfolders too, since partial files lie in the folder of their version. The folder
  // must exist: this form of the iterator throws when it cannot open it.
  std::vector<std::string> Partials(const std::string& folder) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename().string().starts_with(".partial-")) out.push_back(e.path().string());
    return out;
  }

  // Members are destroyed in reverse order: the peer first, then the environment settings, and
  // last the folder that holds the peer's files.
  ql::testsim::TempDir tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ql::testhttp::HttpPeer> peer_;
};

TEST_F(ImageSimTest, ClassicFromAnEmptyCacheToMounted) {
  // Two devices cover both kinds of match: 6.0 is in the version table as it stands, while 12.3.1
  // falls back to the entry "12.3 (16F148)".
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"product_version", "6.0"}}, {{"product_version", "12.3.1"}}})}}));
  // Different sizes and fill bytes tell the images apart. The 3000 comes back below as ImageSize
  // and as "upload 3000".
  const std::string image6(3000, '6'), image12(5000, 'c');
  WriteFile(root() + "/ddi/6.0/DeveloperDiskImage.dmg", image6);
  WriteFile(root() + "/ddi/6.0/DeveloperDiskImage.dmg.signature", "sig-6.0");
  // The server's folder carries the whole table text, with the space and the build in brackets,
  // while the cache folder is plain "12.3".
  WriteFile(root() + "/ddi/12.3 (16F148)/DeveloperDiskImage.dmg", image12);
  WriteFile(root() + "/ddi/12.3 (16F148)/DeveloperDiskImage.dmg.signature", "sig-12.3");
  // 16.0 must not pass for 6.0, and a leftover of a dead run is cleared.
  WriteFile(cache() + "/16.0/DeveloperDiskImage.dmg", "the image for 16.0");
  // The path for 16.0 also ends in "6.0/DeveloperDiskImage.dmg", so a search by ending would take
  // it. With its signature present it is a complete entry and could not be passed over as half
  // finished.
  WriteFile(cache() + "/16.0/DeveloperDiskImage.dmg.signature", "sig-16.0");
  WriteFile(cache() + "/6.0/.partial-DeveloperDiskImage.dmg-1-1", "half");

  const auto ctx = ql::Context::Background();
  // Collects the pairs of bytes done and bytes expected, in the order of the callbacks.
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto path = im::DownloadImageFor(ctx, Entry(0), cache(), [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, cache() + "/6.0/DeveloperDiskImage.dmg");
  EXPECT_EQ(ReadFile(*path), image6);
  EXPECT_EQ(ReadFile(*path + ".signature"), "sig-6.0");
  EXPECT_TRUE(Partials(cache()).empty());
  ASSERT_FALSE(progress.empty());
  // "sig-6.0" is 7 bytes long. The pair is 7 of 7 and not 3007 of 3007, so progress is counted per
  // file and starts again for the signature.
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t(7), uint64_t(7)));  // the signature came last

  auto path12 = im::DownloadImageFor(ctx, Entry(1), cache());
  ASSERT_TRUE(path12) << path12.error().Message();
  EXPECT_EQ(*path12, cache() + "/12.3/DeveloperDiskImage.dmg");
  // The whole log is compared, so a request too many would fail as well. The image is fetched
  // before its signature, and in the path the space becomes %20 while the brackets stay.
  EXPECT_EQ(HttpPaths(), (std::vector<std::string>{
                             "GET /ddi/6.0/DeveloperDiskImage.dmg?raw=true",
                             "GET /ddi/6.0/DeveloperDiskImage.dmg.signature?raw=true",
                             "GET /ddi/12.3%20(16F148)/DeveloperDiskImage.dmg?raw=true",
                             "GET /ddi/12.3%20(16F148)/DeveloperDiskImage.dmg.signature?raw=true",
                         }));
  // Cached now: no further request.
  auto again = im::DownloadImageFor(ctx, Entry(0), cache());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  // Still the four requests of the first two downloads.
  EXPECT_EQ(HttpPaths().size(), 4u);

  const std::string udid = sim().Udid(0);
  auto st = im::MountImage(ctx, Entry(0), *path);
  ASSERT_TRUE(st) << st.error().Message();
  // The simulator may log the Hangup after MountImage has returned. Without this wait the
  // comparison below could run before the last entry is there.
  WaitHangup(udid);
  // The look-up comes first, because its answer decides whether anything is uploaded. ReceiveBytes
  // announces the size before the bytes follow, and MountImage is sent after the upload.
  EXPECT_EQ(Sequence(udid), (std::vector<std::string>{"LookupImage", "ReceiveBytes", "upload 3000", "MountImage",
                                                      "mounted Developer", "Hangup"}));
  EXPECT_EQ(Request(udid, "LookupImage"), json({{"Command", "LookupImage"}, {"ImageType", "Developer"}}));
  // Whole objects are compared, so a surplus key fails too. The signature file's bytes go out
  // twice, here and in MountImage, and the log shows them in base64.
  EXPECT_EQ(Request(udid, "ReceiveBytes"), json({{"Command", "ReceiveBytes"},
                                                 {"ImageSignature", B64("sig-6.0")},
                                                 {"ImageSize", 3000},
                                                 {"ImageType", "Developer"}}));
  EXPECT_EQ(Request(udid, "MountImage"),
            json({{"Command", "MountImage"}, {"ImageSignature", B64("sig-6.0")}, {"ImageType", "Developer"}}));

  // The mounted image shows in the look-up, and a second mount uploads nothing.
  auto mounter = im::NewImageMounter(ctx, Entry(0));
  ASSERT_TRUE(mounter) << mounter.error().Message();
  auto images = (*mounter)->ListImages(ctx);
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1u);
  // The look-up returns signatures, not names or paths, so the one entry holds the bytes of the
  // .signature file.
  EXPECT_EQ(std::string(images->front().begin(), images->front().end()), "sig-6.0");
  EXPECT_TRUE((*mounter)->Close());
  // Capturing has to start before the second mount, whose warning is looked for below.
  ql::log::Capture capture(ql::log::Sink::kStderr);
  // An image that is already mounted counts as success: the call warns and returns without an
  // error.
  ASSERT_TRUE(im::MountImage(ctx, Entry(0), *path));
  auto seq = Sequence(udid);
  // The log covers both mounts, so a count of 1 is the first mount's upload and the second added
  // none.
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "ReceiveBytes"), 1);
  bool warned = false;
  for (const auto& w : capture.Writes())
    warned |= w.find("there is already a developer image mounted, reboot the device if you want to remove it. aborting.") !=
              std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(ImageSimTest, FailedDownloadsLeaveNoCacheEntry) {
  // 16.7.2 has no entry of its own and falls back to 16.6, hence the folder names below.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"product_version", "16.7.2"}}})}}));
  std::string image(400000, 'i');
  // One odd byte gives the content a fixed position. In 400000 equal bytes, blocks written in the
  // wrong place would not show.
  image[777] = 'j';
  WriteFile(root() + "/ddi/16.6/DeveloperDiskImage.dmg", image);
  WriteFile(root() + "/ddi/16.6/DeveloperDiskImage.dmg.signature", "sig-16.6");
  const auto ctx = ql::Context::Background();
  const std::string folder = cache() + "/16.6";

  // The image itself is served. The download fails at its second file, when the finished image is
  // already there to be cleaned up.
  peer_->SetConfig({{"status", {{"/ddi/16.6/DeveloperDiskImage.dmg.signature", 404}}}});
  auto noSignature = im::DownloadImageFor(ctx, Entry(), cache());
  ASSERT_FALSE(noSignature);
  EXPECT_NE(noSignature.error().Message().find("answered with status 404"), std::string::npos)
      << noSignature.error().Message();
  // is_empty throws for a missing path, so this also expects the version folder itself to remain.
  EXPECT_TRUE(fs::is_empty(folder)) << "an image without its signature was left";

  // These settings take the place of the earlier ones: the 404 no longer applies, or the retry
  // below could not succeed. The cut hits one request for the image, and the next gets it whole.
  peer_->SetConfig({{"cut_once", {"/ddi/16.6/DeveloperDiskImage.dmg"}}});
  auto cut = im::DownloadImageFor(ctx, Entry(), cache());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(fs::is_empty(folder)) << "a half image was left";

  // No settings change in between, so the success comes from asking again, with nothing of the cut
  // transfer in the way.
  auto retried = im::DownloadImageFor(ctx, Entry(), cache());
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(ReadFile(*retried), image);
  EXPECT_TRUE(Partials(cache()).empty());
}

TEST_F(ImageSimTest, DeviceAnswersThatFailTheMount) {
  // Builds one device whose image mounter service gets the given options. The version is the same
  // throughout, so the devices differ in their answers alone.
  auto dev = [](json options) {
    return json({{"product_version", "16.7.2"}, {"services", {{kService, options}}}});
  };
  // One fault per device, in the order of Entry(0) to Entry(4) below: upload refused, mount
  // refused, no answer to the mount, look-up refused, image already mounted. Separate devices also
  // keep their logs apart.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({
                                                 dev({{"receive_error", "ImageRejected"}}),
                                                 dev({{"mount_error", "ImageMountFailed"}}),
                                                 dev({{"hang", "MountImage"}}),
                                                 dev({{"lookup_error", "DeviceLocked"}}),
                                                 dev({{"mounted", json::array({{{"type", "Developer"}, {"signature", {{"$bytes", B64("old")}}}}})}}),
                                             })}}));
  const std::string image = cache() + "/16.6/DeveloperDiskImage.dmg";
  // The files are written straight into place, because these cases test mounting and need no
  // download. The signature has to lie beside the image under the same name plus ".signature".
  WriteFile(image, std::string(2048, 'm'));
  WriteFile(image + ".signature", "sig");
  const auto bg = ql::Context::Background();

  auto refused = im::MountImage(bg, Entry(0), image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sendUploadRequest: unexpected response: map[Error:ImageRejected]");
  // The refusal comes before the data, so no upload shows. The list also ends without a Hangup,
  // which these tests expect after a completed mount.
  EXPECT_EQ(Sequence(sim().Udid(0)), (std::vector<std::string>{"LookupImage", "ReceiveBytes"}));

  // The upload is taken, then the mount is refused: a failure, and nothing shows as mounted.
  auto failed = im::MountImage(bg, Entry(1), image);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "MountImage: device responded with error: ImageMountFailed");
  EXPECT_EQ(Sequence(sim().Udid(1)), (std::vector<std::string>{"LookupImage", "ReceiveBytes", "upload 2048", "MountImage"}));
  // A fresh connection asks the device itself, so the empty list is the device's state and not
  // something the failed call remembered.
  auto mounter = im::NewImageMounter(bg, Entry(1));
  ASSERT_TRUE(mounter);
  auto list = (*mounter)->ListImages(bg);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // A device that never answers the mount: ending the caller's context ends the call. It is ended
  // once the request has reached the device, so the wait it ends is the one for the answer.
  auto [ctx, cancel] = ql::WithCancel(bg);
  // Fetched before the thread starts, so the thread only reads a string that stays unchanged.
  const std::string silentUdid = sim().Udid(2);
  // cancel is a structured binding, which older compilers cannot capture directly, so the lambda
  // takes a copy under another name. The rest is captured by reference, so the thread has to end
  // before this scope does.
  std::thread canceller([&, c = cancel] {
    WaitForRequest(silentUdid, "MountImage");
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto silent = im::MountImage(ctx, Entry(2), image);
  // Joined before the first ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(silent);
  // The cause has to stay recognisable through the layers of text wrapped around it, since callers
  // test for cancellation with Is and not by message.
  EXPECT_TRUE(ql::Is(silent.error(), ql::ErrCanceled())) << silent.error().Message();
  EXPECT_EQ(silent.error().Message(), "MountImage: failed to read response for 'MountImage': Read: failed to read message length: context canceled");
  // A wide bound: it shows that the cancel ended the call, without depending on the speed of the
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  auto locked = im::MountImage(bg, Entry(3), image);
  ASSERT_FALSE(locked);
  // The look-up comes first, so a locked device fails there, and the prefix names that step.
  EXPECT_EQ(locked.error().Message(), "failed getting image list: listImages: device responded with error: DeviceLocked");

  // The mounted signature is "old" while the file holds "sig". The call still succeeds after the
  // look-up alone, so a developer image that is already mounted stops the upload whatever its
  // signature.
  ASSERT_TRUE(im::MountImage(bg, Entry(4), image));
  EXPECT_EQ(Sequence(sim().Udid(4)), std::vector<std::string>{"LookupImage"});

  // Checked before any request: a folder, and a name that is not ".dmg".
  WriteFile(cache() + "/x/Image.DMG", "x");
  // With a signature in place, a missing one cannot be the reason for the refusal. The capital
  // letters show that the ending is compared with case.
  WriteFile(cache() + "/x/Image.DMG.signature", "x");
  // This device refuses uploads, which does not matter here: both errors below come from the path
  // checks and not from the device.
  auto m = im::NewDeveloperDiskImageMounter(bg, Entry(0), ql::SemVer(16, 7, 2));
  ASSERT_TRUE(m);
  auto upper = (*m)->MountImage(bg, cache() + "/x/Image.DMG");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "provided path is not a dmg file");
  auto folder = (*m)->MountImage(bg, cache() + "/x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "provided path is a directory");
}

// The personalized archive and signing reply every personalized test serves.
struct Personalized {
  // 6003 bytes with a different tail, so a cut or padded copy does not compare equal.
  std::string image = std::string(6000, 'P') + "end";
  std::string trust = "trust cache bytes";
  // The signing reply is split at "&" and "=", so a ticket full of them shows whether the parser
  // leaves the request string whole. It is 51 bytes long: 11 of text and 40 times "&".
  std::string ticket = std::string("tic&ket&&=x") + std::string(40, '&');
};

// Describes an archive with one build identity. Keys in identity replace the defaults: {"board":
// "0x99"} changes the board and keeps chip 0x8110 and both digests, while an empty object keeps
// everything.
json RestoreSpec(const Personalized& p, json identity) {
  json base = {{"board", "0x0E"}, {"chip", "0x8110"}, {"tc_digest", B64("tc-digest")}, {"dmg_digest", B64("dmg-digest")}};
  base.update(identity);
  return {{"identities", json::array({base})}, {"image", B64(p.image)}, {"trustcache", B64(p.trust)}};
}

TEST_F(ImageSimTest, PersonalizedFromAnEmptyCacheToMounted) {
  Personalized p;
  // Wider than 32 bits, so a value cut on its way from the device to the signing request would not
  // match below.
  const uint64_t ecid = 0x1B2C3D4E5F60ull;
  // The device is given the same ticket that the signing reply carries.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"product_version", "17.0"},
                                                           {"unique_chip_id", ecid},
                                                           {"services", {{kService, {{"ticket", {{"$bytes", B64(p.ticket)}}}}}}}}})}}));
  fs::create_directories(root() + "/ddi17");
  imtest::FixtureWithSpec("restore", root() + "/ddi17", RestoreSpec(p, json::object()), dir());
  // The fixture's reply is already base64, so it goes into reply_b64 without further encoding. The
  // binary format puts the ticket's "&" bytes into the reply as they are.
  std::string reply = imtest::FixtureWithSpec("tssreply", "", {{"ticket", B64(p.ticket)}, {"format", "binary"}}, dir());
  peer_->SetConfig({{"tss", {{"status", 200}, {"reply_b64", reply}}}});

  const auto ctx = ql::Context::Background();
  auto path = im::DownloadImageFor(ctx, Entry(), cache());
  ASSERT_TRUE(path) << path.error().Message();
  // For 17.0 the result is the Restore folder unpacked from the archive, not an image file. The
  // archive stays beside the unpacked folder.
  EXPECT_EQ(*path, cache() + "/ddi-15F31d/Restore");
  EXPECT_TRUE(fs::exists(cache() + "/ddi-15F31d.zip"));
  EXPECT_EQ(ReadFile(*path + "/Image4.dmg"), p.image);
  EXPECT_TRUE(Partials(cache()).empty());

  auto st = im::MountImage(ctx, Entry(), *path);
  ASSERT_TRUE(st) << st.error().Message();
  const std::string udid = sim().Udid();
  WaitHangup(udid);
  // The signing request falls between QueryNonce and ReceiveBytes: it needs the device's
  // identifiers and nonce, and the ticket it yields is the signature that ReceiveBytes sends.
  EXPECT_EQ(Sequence(udid), (std::vector<std::string>{"LookupImage", "QueryPersonalizationIdentifiers", "QueryNonce",
                                                      "ReceiveBytes", "upload " + std::to_string(p.image.size()),
                                                      "MountImage", "mounted Personalized", "Hangup"}));
  EXPECT_EQ(Request(udid, "LookupImage"), json({{"Command", "LookupImage"}, {"ImageType", "Personalized"}}));
  EXPECT_EQ(Request(udid, "QueryPersonalizationIdentifiers"),
            json({{"Command", "QueryPersonalizationIdentifiers"}, {"PersonalizedImageType", "DeveloperDiskImage"}}));
  EXPECT_EQ(Request(udid, "QueryNonce"), json({{"Command", "QueryNonce"},
                                               {"HostProcessName", "CoreDeviceService"},
                                               {"PersonalizedImageType", "DeveloperDiskImage"}}));
  // Here the signature is the ticket from the signing reply, whereas the classic mount reads it
  // from a file beside the image.
  EXPECT_EQ(Request(udid, "ReceiveBytes"), json({{"Command", "ReceiveBytes"},
                                                 {"ImageSignature", B64(p.ticket)},
                                                 {"ImageSize", p.image.size()},
                                                 {"ImageType", "Personalized"}}));
  // The trust cache travels with the mount command and not with the upload, so its key appears in
  // this request alone.
  EXPECT_EQ(Request(udid, "MountImage"), json({{"Command", "MountImage"},
                                               {"ImageSignature", B64(p.ticket)},
                                               {"ImageTrustCache", B64(p.trust)},
                                               {"ImageType", "Personalized"}}));

  // The signing request as the server got it, read with plistlib.
  json post;
  // Downloads are GET requests, so the signing request is found by its method. If there was none,
  // post stays null and the ASSERT stops the test before it is indexed.
  for (const auto& r : peer_->Requests())
    if (r.value("method", "") == "POST") post = r;
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(post["path"], "/TSS/controller?action=2");
  EXPECT_EQ(post["scheme"], "https");
  // With an Expect header the client could wait for an interim answer before it sends the body.
  EXPECT_FALSE(post["headers"].contains("Expect"));
  // The log holds the body in base64. Its raw bytes go to a file, so that another plist reader
  // judges them and not the code that wrote them.
  WriteFile(dir() + "/tss-body.plist", ql::testsim::ServiceTest::Base64Decode(post["body"].get<std::string>()));
  json body = json::parse(imtest::Fixture({"decode", dir() + "/tss-body.plist"}))["dict"];
  // The device's identifiers as plain integers: 14 is the manifest's "0x0E", and 33040 is its
  // "0x8110".
  EXPECT_EQ(body["ApBoardID"], json({{"int", 14}}));
  EXPECT_EQ(body["ApChipID"], json({{"int", 33040}}));
  EXPECT_EQ(body["ApECID"], json({{"int", ecid}}));
  EXPECT_EQ(body["ApNonce"], json({{"data", B64(std::string(32, 'N'))}}));
  EXPECT_EQ(body["ApSecurityDomain"], json({{"int", 1}}));
  // Both digests started in RestoreSpec and came here through the manifest, which shows that the
  // matching identity was used.
  EXPECT_EQ(body["LoadableTrustCache"]["dict"]["Digest"], json({{"data", B64("tc-digest")}}));
  EXPECT_EQ(body["PersonalizedDMG"]["dict"]["Digest"], json({{"data", B64("dmg-digest")}}));
  EXPECT_EQ(body["Ap,ProductType"], json({{"str", "iPhone14,5"}}));
  EXPECT_EQ(body["Ap,SikaFuse"], json({{"int", 0}}));
  EXPECT_FALSE(body.contains("Nonce"));  // only "Ap," identifiers are passed on

  // Mounted: the look-up shows it, and the next mount asks nothing more.
  ASSERT_TRUE(im::MountImage(ctx, Entry(), *path));
  // Eight entries from the first mount and one more LookupImage.
  EXPECT_EQ(Sequence(udid).size(), 9u);
  auto cached = im::DownloadImageFor(ctx, Entry(), cache());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *path);
  // The log also holds the signing request, so the archive's line is counted rather than the log's
  // length. One fetch has to serve both downloads.
  size_t zips = 0;
  for (const auto& r : HttpPaths()) zips += r == "GET /ddi17/ddi-15F31d.zip";
  EXPECT_EQ(zips, 1u);
}

TEST_F(ImageSimTest, PersonalizedFailures) {
  Personalized p;
  // The first device serves the table of cases. The second has its UniqueChipID set to null, for
  // the last check.
  ASSERT_NO_FATAL_FAILURE(Start({{"devices", json::array({{{"product_version", "17.0"}},
                                                          {{"product_version", "17.4"}, {"values", {{"UniqueChipID", nullptr}}}}})}}));
  const auto ctx = ql::Context::Background();
  // A Restore folder per manifest, unpacked from Python-made archives.
  auto restore = [&](const std::string& name, json identity) {
    // A folder per name keeps the archives and manifests of the cases apart.
    const std::string d = dir() + "/" + name;
    fs::create_directories(d);
    imtest::FixtureWithSpec("restore", d, RestoreSpec(p, identity), dir());
    std::vector<std::string> paths;
    uint64_t total = 0;
    // The lambda returns a string, and ASSERT works only in functions that return void, hence
    // EXPECT.
    EXPECT_TRUE(ios::Unzip(ql::Context(), d + "/ddi-15F31d.zip", d + "/u", paths, total));
    return d + "/u/Restore";
  };
  // Shared by the cases whose fault lies in the signing reply, so the folder cannot be the cause
  // of their errors.
  const std::string good = restore("good", json::object());
  // Sets the signing server's next answer. The body goes in as plain text and is encoded here.
  auto tss = [&](int status, const std::string& body) {
    peer_->SetConfig({{"tss", {{"status", status}, {"reply_b64", B64(body)}}}});
  };
  // setUp runs right before its case's mount, while folder is already built when the table is.
  // uploads says whether a ReceiveBytes is expected.
  struct Case {
    std::string name;
    std::string folder;
    std::function<void()> setUp;
    std::string want;
    bool uploads;
  };
  const std::string apple = "MountImage: failed to get signature from Apple: ";
  // The table follows the path of a mount. In the first and last cases the signing server would
  // answer 500, so the different error they expect shows that the identity and the image path are
  // checked before that answer can matter. The status 94 case arrives with HTTP status 200, so the
  // status inside the body has to be read as well.
  const std::vector<Case> cases = {
      {"no identity", restore("board", {{"board", "0x99"}}), [&] { tss(500, ""); },
       "MountImage: could not find identity for identifiers {BoardId:14 ChipID:33040 SecurityDomain:1 "
       "AdditionalIdentifiers:map[Ap,OSLongVersion:21.4.236.0.0,0 Ap,ProductType:iPhone14,5 Ap,SikaFuse:0 "
       "Ap,Target:d17ap]}: findIdentity: failed to find identity for ApBoardId 0xe and ApChipId 0x8110",
       false},
      {"status 500", good, [&] { tss(500, "busy"); }, apple + "getSignature: unexpected response status 500: busy", false},
      {"status 94", good, [&] { tss(200, "STATUS=94&MESSAGE=This device isn't eligible for the requested build."); },
       apple + "unexpected status in response 94: This device isn't eligible for the requested build.", false},
      {"request string first", good, [&] { tss(200, "REQUEST_STRING=x&STATUS=0"); },
       apple + "getSignature: failed to parse response: REQUEST_STRING value must come last", false},
      {"no ticket", good, [&] { tss(200, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist><dict/></plist>"); },
       apple + "getSignature: could not get 'ApImg4Ticket' value from response", false},
      {"image outside", restore("outside", {{"dmg_path", "../../../etc/passwd"}}), [&] { tss(500, ""); },
       "MountImage: the build manifest names '../../../etc/passwd', which is not inside '" + dir() +
           "/outside/u/Restore'",
       false},
  };
  const std::string udid = sim().Udid(0);
  for (const auto& c : cases) {
    c.setUp();
    auto st = im::MountImage(ctx, Entry(0), c.folder);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    auto seq = Sequence(udid);
    // The device's log grows from case to case, so the count takes in the earlier cases too. A
    // case that uploads would raise it for those after it.
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "ReceiveBytes"), c.uploads ? 1 : 0) << c.name;
  }
  // The image the manifest names is missing: the size check fails before any upload.
  const std::string missing = restore("missing", {{"dmg_path", "Missing.dmg"}});
  // A valid reply is needed here, so that the mount gets past signing and reaches the size check.
  std::string reply = imtest::FixtureWithSpec("tssreply", "", {{"ticket", B64(p.ticket)}}, dir());
  peer_->SetConfig({{"tss", {{"status", 200}, {"reply_b64", reply}}}});
  auto gone = im::MountImage(ctx, Entry(0), missing);
  ASSERT_FALSE(gone);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(gone.error().Message().starts_with("getFileSize: could not get file stats for '" + missing + "/Missing.dmg': "))
      << gone.error().Message();
  auto seq = Sequence(udid);
  // Covers the seven mounts tried on this device so far.
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "ReceiveBytes"), 0);

  // No ECID in the lockdown values: refused before the service is opened.
  auto noEcid = im::MountImage(ctx, Entry(1), good);
  ASSERT_FALSE(noEcid);
  EXPECT_EQ(noEcid.error().Message(), "failed connecting to image mounter: could not get ECID from device");
  // Not even a LookupImage was sent.
  EXPECT_TRUE(Sequence(sim().Udid(1)).empty());
}

}  // namespace
