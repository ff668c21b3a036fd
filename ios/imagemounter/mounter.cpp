// The mobile image mounter conversation both mounters use, the classic mounter, and the package's
// MountImage with the choice of mounter.
#include <filesystem>
#include <fstream>

#include "ios/imagemounter/imagemounter.h"
#include "ios/imagemounter/internal.h"
#include "ios/lockdown.h"
#include "platform/base/log.h"

namespace ios::imagemounter {

namespace fs = std::filesystem;
using ql::plist::Dict;
using ql::plist::Value;

std::string replyText(const Value& reply) { return CutForError(ql::PlusV(reply)); }

// "DetailedError" is added only when it is a string, so an Error of A with a detail of B reads "A:
// B". Both callers make sure that "Error" is there before they ask for this text. The cut comes
// after the join, so the limit covers both parts together.
std::string deviceError(const Value& reply) {
  const Value* err = reply.Find("Error");
  std::string text = err ? ql::V(*err) : std::string();
  if (const Value* detail = reply.Find("DetailedError"); detail && detail->AsString())
    text += ": " + *detail->AsString();
  return CutForError(text);
}

// One request and its reply, the failures told as the caller's messages want them.
ql::Status writeRequest(const ql::Context& ctx, PlistCodecReadWriter& rw, const Dict& request, std::string_view failure) {
  auto st = rw.Write(ctx, request);
  if (!st) {
    ql::Error cause = st.error();
    // The cause follows the caller's text, so a message names the step first and the transport's
    // error after it.
    return ql::Fail(ql::Prefixf(cause, "{}: ", failure));
  }
  return {};
}

// Takes one message off the connection. A reply that carries "Error" still counts as a success
// here, so callers have to look for that key themselves.
ql::Result<Value> readReply(const ql::Context& ctx, PlistCodecReadWriter& rw, std::string_view failure) {
  Value reply;
  auto st = rw.Read(ctx, reply);
  if (!st) {
    ql::Error cause = st.error();
    return ql::Fail(ql::Prefixf(cause, "{}: ", failure));
  }
  return reply;
}

namespace {

// Null means either a missing key or a value that is not a string. The pointer leads into v and
// must not outlive it.
const std::string* stringAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f ? f->AsString() : nullptr;
}

}  // namespace

// Shared by both mounters, which differ in the imageType they pass. The result holds one signature
// per mounted image, and the package's MountImage takes an empty list to mean that nothing is
// mounted.
ql::Result<std::vector<Bytes>> listImages(const ql::Context& ctx, PlistCodecReadWriter& rw, std::string_view imageType,
                                          const ql::SemVer& version) {
  TRY(writeRequest(ctx, rw, Dict{{"Command", "LookupImage"}, {"ImageType", imageType}},
                   "listImages: failed to write command 'LookupImage'"));
  Value reply = TRY(readReply(ctx, rw, "listImages: failed to read response for 'LookupImage'"));
  if (const Value* err = reply.Find("Error"))
    return ql::Fail(ql::Errorf("listImages: device responded with error: {}", CutForError(ql::V(*err))));
  const Value* sigs = reply.Find("ImageSignature");
  if (!sigs) {
    // Below 14.0.0 a reply without "ImageSignature" is read as "no images". A 13.7 device thus
    // gives an empty list, while 14.0.0 itself and later versions fail with the reply in the
    // message.
    if (version < ql::SemVer(14, 0, 0)) return std::vector<Bytes>{};
    return ql::Fail(ql::Errorf("listImages: invalid response: {}", replyText(reply)));
  }
  std::vector<Bytes> out;
  if (const auto* list = sigs->AsArray()) {
    for (const Value& e : *list) {
      const Bytes* b = e.AsData();
      // One entry of the wrong kind fails the whole list, so a caller does not act on a partial
      // answer.
      if (!b) return ql::Fail(ql::Errorf("listImages: could not convert {} to byte slice", replyText(e)));
      out.push_back(*b);
    }
  }
  return out;
}

// Announces the raw bytes that follow on the same connection. The size has to be that of the file
// given to uploadFile, and uploadFile may start only after this has returned success, because the
// file's bytes carry no framing of their own.
ql::Status sendUploadRequest(const ql::Context& ctx, PlistCodecReadWriter& rw, std::string_view imageType,
                             const Bytes& signature, uint64_t size) {
  Dict request{{"Command", "ReceiveBytes"}, {"ImageSignature", signature}, {"ImageSize", size}, {"ImageType", imageType}};
  ql::log::Debugf("sending: {}", CutForError(ql::PlusV(request)));
  TRY(writeRequest(ctx, rw, request, "sendUploadRequest: failed to write command 'ReceiveBytes'"));
  Value reply = TRY(readReply(ctx, rw, "sendUploadRequest: failed to read response for 'ReceiveBytes'"));
  ql::log::Debugf("upload response: {}", replyText(reply));
  const Value* status = reply.Find("Status");
  if (!status) return ql::Fail(ql::Errorf("sendUploadRequest: unexpected response: {}", replyText(reply)));
  const std::string* text = status->AsString();
  // A Status that is not a string gives a null text and fails like a wrong one. Only the exact
  // acknowledgement lets the caller go on to the raw bytes.
  if (!text || *text != "ReceiveBytesAck")
    return ql::Fail(ql::Errorf("sendUploadRequest: unexpected status: {}", replyText(reply)));
  return {};
}

// Sends nothing and reads the message that follows the raw bytes. It has to run between uploadFile
// and the mount command, or this message would be taken for the answer to that command.
ql::Status waitForUploadComplete(const ql::Context& ctx, PlistCodecReadWriter& rw) {
  Value reply;
  if (auto st = rw.Read(ctx, reply); !st) return ql::Fail(st.error());
  ql::log::Debugf("received complete: {}", replyText(reply));
  const std::string* status = stringAt(reply, "Status");
  if (!status || *status != "Complete") return ql::Fail(ql::Errorf("unexpected response: {}", replyText(reply)));
  return {};
}

// No reply is read, so success means only that the request was written. The connection stays open
// until Close.
ql::Status hangUp(const ql::Context& ctx, PlistCodecReadWriter& rw) {
  Dict request{{"Command", "Hangup"}};
  ql::log::Debugf("sending: {}", ql::PlusV(request));
  auto st = rw.Write(ctx, request);
  if (!st) return ql::Fail(st.error());
  return {};
}

// Copies the file as it is, without property list framing, in pieces of 256 KiB, so memory use
// does not grow with the image. A file of 600 KiB goes out as 256, 256 and 88 KiB. The result is
// the number of bytes written. A non-empty openFailure is put before the error of a failed open,
// and of no other failure.
ql::Result<uint64_t> uploadFile(const ql::Context& ctx, const std::string& path, ql::net::Stream& writer,
                                std::string_view openFailure) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ql::Error cause(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (openFailure.empty()) return ql::Fail(cause);
    return ql::Fail(ql::Prefixf(cause, "{}: ", openFailure));
  }
  // A context that has already ended stops the upload before the first byte.
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, writer);
  std::vector<char> buf(256 * 1024);
  uint64_t written = 0;
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    std::streamsize n = in.gcount();
    // The last read normally comes up short and puts the stream in a failed state, so the count
    // decides what is sent, not the state. When the size is an exact multiple of the buffer, one
    // more read returns 0 and ends the loop here.
    if (n <= 0) break;
    auto st = writer.WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), size_t(n)));
    if (!st) return ql::Fail(bound.Err(st.error()));
    written += uint64_t(n);
  }
  // The loop ends in the same way at the end of the file and on a read error; bad() tells the two
  // apart.
  if (in.bad()) return ql::Fail(ql::Errorf("read {}: {}", path, std::strerror(errno)));
  return written;
}

ql::Result<std::unique_ptr<DeviceConnectionInterface>> connectMounter(const ql::Context& ctx,
                                                                      const DeviceEntry& device) {
  return ConnectToService(ctx, device, kServiceName);
}

// ---- classic mounter ----

namespace {

// What the upload request needs: the signature from the file beside the image, and the size of the
// image itself.
struct loadedSignature {
  Bytes signature;
  uint64_t size = 0;
};

// Runs before anything is sent to the device, so a wrong path costs no traffic on the connection.
// The suffix test is case-sensitive: "a.dmg" passes and "a.DMG" does not.
ql::Result<loadedSignature> validatePathAndLoadSignature(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return ql::Fail(ql::Errorf("stat {}: {}", path, ec ? ec.message() : "no such file or directory"));
  if (fs::is_directory(status)) return ql::Fail(ql::Error("provided path is a directory"));
  if (!path.ends_with(".dmg")) return ql::Fail(ql::Error("provided path is not a dmg file"));
  uint64_t size = fs::file_size(path, ec);
  if (ec) return ql::Fail(ql::Errorf("stat {}: {}", path, ec.message()));
  // The suffix is added to the full name: "a.dmg" is paired with "a.dmg.signature".
  const std::string sigPath = path + ".signature";
  std::ifstream in(sigPath, std::ios::binary);
  if (!in) return ql::Fail(ql::Errorf("open {}: {}", sigPath, std::strerror(errno)));
  // A signature is a few hundred bytes; anything near this is not one.
  constexpr size_t kMaxSignature = 1u << 20;
  Bytes sig;
  char buf[4096];
  // A read that fills less than the buffer counts as failed, so gcount keeps the tail. A signature
  // of 5000 bytes arrives as 4096 and then 904.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    sig.insert(sig.end(), buf, buf + in.gcount());
    // Tested after each piece, so at most one 4096-byte piece beyond the limit is held. Exactly 1
    // MiB still passes.
    if (sig.size() > kMaxSignature) return ql::Fail(ql::Errorf("{}: larger than {} bytes", sigPath, kMaxSignature));
  }
  if (in.bad()) return ql::Fail(ql::Errorf("read {}: {}", sigPath, std::strerror(errno)));
  return loadedSignature{std::move(sig), size};
}

}  // namespace

// plistRw_ is built from deviceConn_, so the class has to declare deviceConn_ first: members are
// initialised in the order of declaration. conn must not be null.
DeveloperDiskImageMounter::DeveloperDiskImageMounter(std::unique_ptr<DeviceConnectionInterface> conn,
                                                     ql::SemVer version)
    : deviceConn_(std::move(conn)), version_(std::move(version)), plistRw_(deviceConn_->Reader(), deviceConn_->Writer()) {}

DeveloperDiskImageMounter::~DeveloperDiskImageMounter() { (void)Close(); }

ql::Status DeveloperDiskImageMounter::Close() {
  if (!deviceConn_) return {};
  // Moving the pointer out leaves deviceConn_ null. A second Close, such as the destructor's, then
  // returns success at once, and ListImages and MountImage report ErrClosed.
  auto conn = std::move(deviceConn_);
  return conn->Close();
}

ql::Result<std::vector<Bytes>> DeveloperDiskImageMounter::ListImages(const ql::Context& ctx) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  return listImages(ctx, plistRw_, "Developer", version_);
}

// The steps share one connection and their order is fixed: announce, acknowledgement, raw bytes,
// "Complete", mount command, its reply, hang-up. The first failure returns with the connection
// still open, and closing it is left to Close.
ql::Status DeveloperDiskImageMounter::MountImage(const ql::Context& ctx, const std::string& path) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  loadedSignature loaded = TRY(validatePathAndLoadSignature(path));
  TRY(sendUploadRequest(ctx, plistRw_, "Developer", loaded.signature, loaded.size));
  auto writer = deviceConn_->Writer();
  uint64_t written = TRY(uploadFile(ctx, path, *writer, ""));
  ql::log::Debugf("{} bytes written", written);
  TRY(waitForUploadComplete(ctx, plistRw_));
  // The signature from the upload request is repeated here, and the image's path and size are not
  // sent again.
  Dict request{{"Command", "MountImage"}, {"ImageSignature", loaded.signature}, {"ImageType", "Developer"}};
  ql::log::Debugf("sending: {}", CutForError(ql::PlusV(request)));
  if (auto st = plistRw_.Write(ctx, request); !st) return ql::Fail(st.error());
  // The device's answer tells whether the image was really mounted.
  Value reply = TRY(readReply(ctx, plistRw_, "MountImage: failed to read response for 'MountImage'"));
  if (reply.Find("Error")) return ql::Fail(ql::Errorf("MountImage: device responded with error: {}", deviceError(reply)));
  return hangUp(ctx, plistRw_);
}

ql::Status DeveloperDiskImageMounter::UnmountImage(const ql::Context&) {
  return ql::Fail(ql::Error("UnmountImage: not supported"));
}

// The version is kept for ListImages, which needs it to judge a reply without signatures.
ql::Result<std::unique_ptr<DeveloperDiskImageMounter>> NewDeveloperDiskImageMounter(const ql::Context& ctx,
                                                                                   const DeviceEntry& device,
                                                                                   const ql::SemVer& version) {
  auto conn = TRY(connectMounter(ctx, device));
  return std::make_unique<DeveloperDiskImageMounter>(std::move(conn), version);
}

// ---- the package's choice ----

ql::Result<std::unique_ptr<ImageMounter>> NewImageMounter(const ql::Context& ctx, const DeviceEntry& device) {
  auto version = TRY_PREFIXF(GetProductVersion(ctx, device), "NewImageMounter: failed to get device version. ");
  // Only the major number counts: 16.7 gets the classic mounter and 17.0 the personalized one.
  if (version.Major() > 16) {
    auto m = TRY(NewPersonalizedDeveloperDiskImageMounter(ctx, device, version));
    return std::unique_ptr<ImageMounter>(std::move(m));
  }
  auto m = TRY(NewDeveloperDiskImageMounter(ctx, device, version));
  return std::unique_ptr<ImageMounter>(std::move(m));
}

// Connects, checks that nothing is mounted yet, then mounts. What path must be depends on the
// mounter chosen: a .dmg file for the classic one, a folder with a build manifest for the
// personalized one.
ql::Status MountImage(const ql::Context& ctx, const DeviceEntry& device, const std::string& path) {
  auto mounter = TRY_WRAP(NewImageMounter(ctx, device), "failed connecting to image mounter");
  // Closes the mounter on every return below. It is declared after mounter, so it is destroyed
  // first and its reference is still valid.
  struct closer {
    ImageMounter& m;
    ~closer() { (void)m.Close(); }
  } close{*mounter};
  auto images = mounter->ListImages(ctx);
  if (!images) return ql::Fail(ql::Wrap(images.error(), "failed getting image list"));
  // Any signature in the list counts as a mounted image. The call then succeeds without looking at
  // path.
  if (!images->empty()) {
    ql::log::Warn("there is already a developer image mounted, reboot the device if you want to remove it. aborting.");
    return {};
  }
  return mounter->MountImage(ctx, path);
}

}  // namespace ios::imagemounter
