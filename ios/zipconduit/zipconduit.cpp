#include "ios/zipconduit/zipconduit.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "platform/net/net.h"
#include "ios/error_text.h"
#include "ios/lockdown.h"
#include "ios/tunnel_connect.h"
#include "ios/paths.h"
#include "platform/base/bytes.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/plist/mapping.h"
#include "platform/base/utf8_path.h"

namespace fs = std::filesystem;

namespace ios::zipconduit {
namespace {

using ql::io::PutLE16;
using ql::io::PutLE32;

std::array<uint8_t, 32> ParseHex(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// The stream's size fields are 32 bits wide: a larger file cannot be described to the device.
constexpr uint64_t kMaxEntrySize = std::numeric_limits<uint32_t>::max();

ql::Error TooLarge(std::string_view name, uint64_t size) {
  return ql::Errorf("zipconduit: {} holds {} bytes, more than the stream's 32-bit size fields can announce",
                    CutForError(std::string(name)), size);
}

bool IsDirEntry(zip_t* z, zip_uint64_t i, std::string_view name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (!name.empty() && name.back() == '/') return true;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) {
    const uint32_t mode = attr >> 16;
    if ((mode & 0170000) == 0040000) return true;
  }
  return (attr & 0x10) != 0;  // the MS-DOS directory attribute
}

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

struct ArchiveFile {
  zip_file_t* f = nullptr;
  ~ArchiveFile() {
    if (f) zip_fclose(f);
  }
};

// A fresh folder "prefix…" in the system's temporary place, removed with its contents on the way out.
class TempDir {
 public:
  static ql::Result<TempDir> Make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return ql::Fail(ql::Errorf("temporary folder: {}", ec.message()));
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = base / fmt::format("prefix{:08x}{:08x}", rd(), rd());
      if (fs::create_directory(p, ec)) return TempDir(p);
      if (ec && ec != std::errc::file_exists) return ql::Fail(ql::Errorf("create {}: {}", ql::PathToUtf8(p), ec.message()));
    }
    return ql::Fail("could not make a temporary folder");
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) ql::log::Warn("failed removing tempdir", {{"dir", ql::PathToUtf8(path_)}});
  }
  const fs::path& Path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

bool Inside(const fs::path& root, const fs::path& p) {
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

// Pre-order walk, each folder's entries in byte order of their names (not following links). The
// sizes are those of the files: folders carry no data in the stream, as in the IPA stream. The
// entry writer reads through links, so a link is taken only when what it resolves to lies inside
// the folder (`root`, resolved): it is sent as its target, a linked folder as a bare folder entry.
ql::Status Walk(const fs::path& p, const fs::path& root, std::vector<fs::path>& visited, uint64_t& sizes,
                bool isRoot = true) {
  std::error_code ec;
  // The folder itself was chosen by the operator and may be reached through a link.
  auto st = isRoot ? fs::status(p, ec) : fs::symlink_status(p, ec);
  if (ec) return ql::Fail(ql::Errorf("lstat {}: {}", ql::PathToUtf8(p), ec.message()));
  if (fs::is_symlink(st)) {
    const std::string target = ql::PathToUtf8(fs::read_symlink(p, ec));
    const fs::path resolved = fs::canonical(p, ec);
    if (ec)
      return ql::Fail(ql::Errorf("zipconduit: {}: symbolic link to {} that does not resolve: {}", ql::PathToUtf8(p),
                                 target, ec.message()));
    if (!Inside(root, resolved))
      return ql::Fail(ql::Errorf("zipconduit: {}: symbolic link to {}, outside the app folder", ql::PathToUtf8(p),
                                 target));
    st = fs::status(resolved, ec);
    if (ec) return ql::Fail(ql::Errorf("stat {}: {}", ql::PathToUtf8(p), ec.message()));
    if (fs::is_directory(st)) {
      visited.push_back(p);  // a folder entry only: following it could loop
      return {};
    }
  }
  if (!fs::is_regular_file(st) && !fs::is_directory(st))
    return ql::Fail(ql::Errorf("zipconduit: {}: neither a file nor a folder", ql::PathToUtf8(p)));
  visited.push_back(p);
  if (fs::is_regular_file(st)) {
    sizes += fs::file_size(p, ec);
    if (ec) return ql::Fail(ql::Errorf("stat {}: {}", ql::PathToUtf8(p), ec.message()));
    return {};
  }
  std::vector<fs::path> children;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) return ql::Fail(ql::Errorf("read folder {}: {}", ql::PathToUtf8(p), ec.message()));
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().u8string() < b.filename().u8string(); });
  for (const fs::path& c : children) TRY(Walk(c, root, visited, sizes, false));
  return {};
}

}  // namespace

std::array<uint8_t, zipHeader::kSize> zipHeader::Encode() const {
  std::array<uint8_t, kSize> b{};
  PutLE32(&b[0], signature);
  PutLE16(&b[4], version);
  PutLE16(&b[6], generalPurposeBitFlags);
  PutLE16(&b[8], compressionMethod);
  PutLE16(&b[10], lastModifiedTime);
  PutLE16(&b[12], lastModifiedDate);
  PutLE32(&b[14], crc32);
  PutLE32(&b[18], compressedSize);
  PutLE32(&b[22], uncompressedSize);
  PutLE16(&b[26], fileNameLength);
  PutLE16(&b[28], extraFieldLength);
  return b;
}

const std::array<uint8_t, 32>& zipExtraBytes() {
  static const std::array<uint8_t, 32> bytes =
      ParseHex("55540d0007f3a2ec60f6a2ec60f3a2ec6075780b000104f50100000414000000");
  return bytes;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

initTransfer NewInitTransfer(std::string_view packagePath) {
  initTransfer t;
  t.MediaSubdir = "PublicStaging/" + BaseName(packagePath);
  return t;
}

ql::Result<Progress> EvaluateProgress(const ql::plist::Value& message) {
  auto shown = [&] { return CutForError(ql::PlusV(message)); };
  const ql::plist::Dict* d = message.AsDict();
  if (d == nullptr) return ql::Fail(ql::Errorf("invalid progressUpdate, not a dictionary:+{}", shown()));
  if (const ql::plist::Value* status = d->Find("Status")) {
    const std::string* text = status->AsString();
    if (text != nullptr && *text == "DataComplete") return Progress{true, 100, *text};
    return ql::Fail(ql::Errorf("invalid progressUpdate, unknown Status field:+{}", shown()));
  }
  const ql::plist::Value* progress = d->Find("InstallProgressDict");
  if (progress == nullptr)
    return ql::Fail(ql::Errorf("invalid progressUpdate, missing InstallProgressDict field:+{}", shown()));
  const ql::plist::Dict* p = progress->AsDict();
  if (p == nullptr) return ql::Fail(ql::Errorf("invalid progressUpdate, InstallProgressDict is no dictionary:+{}", shown()));
  if (const ql::plist::Value* err = p->Find("Error")) {
    const ql::plist::Value* desc = p->Find("ErrorDescription");
    const std::string descText = desc ? CutForError(ql::V(*desc)) : std::string("<nil>");
    const std::string errText = CutForError(ql::V(*err));
    const std::string* code = err->AsString();
    if (code != nullptr && *code == "ApplicationVerificationFailed")
      return ql::Fail(ql::Errorf("your app is not properly signed for this device, check your codesigning and "
                                 "provisioningprofile. original error: '{}' errorDescription:'{}'",
                                 errText, descText));
    return ql::Fail(ql::Errorf("failed installing: '{}' errorDescription:'{}'", errText, descText));
  }
  Progress out;
  if (const ql::plist::Value* pc = p->Find("PercentComplete")) {
    auto v = pc->ToUint64();
    if (!v) return ql::Fail(ql::Errorf("invalid progressUpdate, PercentComplete is no unsigned integer:+{}", shown()));
    out.percentComplete = *v;
  }
  if (const ql::plist::Value* st = p->Find("Status")) {
    const std::string* s = st->AsString();
    if (s == nullptr) return ql::Fail(ql::Errorf("invalid progressUpdate, Status is no string:+{}", shown()));
    out.status = *s;
  }
  return out;
}

Connection::Connection(std::unique_ptr<DeviceConnectionInterface> deviceConn) : deviceConn_(std::move(deviceConn)) {
  if (deviceConn_) {
    // Taken once, after any switch to TLS.
    stream_ = deviceConn_->Conn();
    plistCodec_ = std::make_unique<PlistCodecReadWriter>(deviceConn_->Reader(), deviceConn_->Writer());
  }
}
Connection::~Connection() { (void)Close(); }
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)Close();
    deviceConn_ = std::move(other.deviceConn_);
    stream_ = std::move(other.stream_);
    plistCodec_ = std::move(other.plistCodec_);
  }
  return *this;
}

ql::Status Connection::Close() {
  if (!deviceConn_) return {};
  auto st = deviceConn_->Close();
  deviceConn_.reset();
  stream_.reset();
  plistCodec_.reset();
  return st;
}

ql::Status Connection::write(std::span<const uint8_t> bytes) { return stream_->WriteAll(bytes); }

namespace {

// The local header, name and extra field of one entry.
ql::Result<std::vector<uint8_t>> entryHeader(std::string_view name, uint32_t crc, uint64_t size) {
  if (name.size() > std::numeric_limits<uint16_t>::max())
    return ql::Fail(ql::Errorf("zipconduit: entry name of {} bytes is too long", name.size()));
  zipHeader h;
  h.crc32 = crc;
  h.compressedSize = uint32_t(size);
  h.uncompressedSize = uint32_t(size);
  h.fileNameLength = uint16_t(name.size());
  std::vector<uint8_t> buf;
  buf.reserve(zipHeader::kSize + name.size() + 32);
  auto head = h.Encode();
  buf.insert(buf.end(), head.begin(), head.end());
  buf.insert(buf.end(), name.begin(), name.end());
  buf.insert(buf.end(), zipExtraBytes().begin(), zipExtraBytes().end());
  return buf;
}

// The IPA's entries as pieces of the outgoing stream: a worker inflates into them while the
// caller sends, so decompression and the device's pace overlap instead of taking turns. The
// fixed number of pieces bounds the memory and how far the worker runs ahead. A piece carries the
// name of the entry its first bytes belong to, so a failed write names where it stood.
class PieceQueue {
 public:
  struct Piece {
    std::vector<uint8_t> bytes;
    size_t used = 0;
    std::string entry;
  };

  // The sender, once it ran dry, sleeps until half the pieces are filled, so a wake-up is paid
  // for several writes; the worker, whose pace is the stream's, resumes at the first free piece.
  PieceQueue(size_t count, size_t size) : batch_(std::max<size_t>(1, count / 2)) {
    for (size_t i = 0; i < count; ++i) {
      auto p = std::make_unique<Piece>();
      p->bytes.resize(size);
      free_.push_back(std::move(p));
    }
  }

  // Worker: an empty piece, or nullptr once the sender has given up. The one given back last
  // comes first: it is the likeliest still in the cache.
  std::unique_ptr<Piece> takeFree() {
    std::unique_lock lock(mu_);
    if (free_.empty() && !abandoned_) {
      workerWaits_ = true;
      workerCv_.wait(lock, [&] { return abandoned_ || !free_.empty(); });
      workerWaits_ = false;
    }
    if (abandoned_) return nullptr;
    auto p = std::move(free_.back());
    free_.pop_back();
    p->used = 0;
    p->entry.clear();
    return p;
  }
  void pushFilled(std::unique_ptr<Piece> p) {
    std::lock_guard lock(mu_);
    filled_.push_back(std::move(p));
    if (senderWaits_ && filled_.size() >= batch_) senderCv_.notify_one();
  }
  // Worker: no more pieces; its outcome.
  void finish(ql::Status outcome) {
    std::lock_guard lock(mu_);
    finished_ = true;
    outcome_ = std::move(outcome);
    senderCv_.notify_one();
  }

  // Sender: the next piece in order; nullptr once the worker has finished and everything it made
  // went out, or at once when it failed (the rest would be sent for nothing).
  std::unique_ptr<Piece> takeFilled() {
    std::unique_lock lock(mu_);
    if (filled_.empty() && !finished_) {
      senderWaits_ = true;
      senderCv_.wait(lock, [&] { return finished_ || filled_.size() >= batch_; });
      senderWaits_ = false;
    }
    if (finished_ && (!outcome_ || filled_.empty())) return nullptr;
    auto p = std::move(filled_.front());
    filled_.pop_front();
    return p;
  }
  void giveBack(std::unique_ptr<Piece> p) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(p));
    if (workerWaits_) workerCv_.notify_one();
  }
  // Sender: stops the worker at its next piece.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    workerCv_.notify_one();
  }
  ql::Status outcome() {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable workerCv_, senderCv_;
  std::vector<std::unique_ptr<Piece>> free_;
  std::deque<std::unique_ptr<Piece>> filled_;
  bool finished_ = false, abandoned_ = false;
  bool workerWaits_ = false, senderWaits_ = false;
  ql::Status outcome_;
};

// 2 MiB in flight: enough for the worker to run on while the sender is off the processor for a
// few milliseconds, which a shallower queue turned into stalls of the inflating.
constexpr size_t kPieceCount = 32;
constexpr size_t kPieceSize = 64 * 1024;

ql::Error abandoned() { return ql::Error("zipconduit: sending stopped"); }

// What the stream needs of one archive entry, read from the central directory before the
// worker starts (the archive handle serves one thread at a time, and the worker does only the
// inflating). A folder has a trailing "/", CRC 0 and size 0.
struct EntryInfo {
  std::string name;
  uint32_t crc = 0;
  uint64_t size = 0;
  bool dir = false;
};

// The worker: every entry of the archive, in central-directory order, into pieces. A piece is
// filled across entries before it goes out: one piece per small entry would cost a write, a
// hand-off and a wake-up each, and leave the queue only a few KiB to absorb the sender's pauses.
ql::Status inflateEntries(const ql::Context& ctx, zip_t* z, const std::vector<EntryInfo>& entries,
                          const std::string& path, PieceQueue& queue) {
  std::unique_ptr<PieceQueue::Piece> piece;
  std::string name;
  // The current piece with room left, started for the entry under way when there is none.
  auto room = [&]() -> PieceQueue::Piece* {
    if (piece && piece->used == piece->bytes.size()) queue.pushFilled(std::move(piece));
    if (!piece) {
      piece = queue.takeFree();
      if (piece) piece->entry = name;
    }
    return piece.get();
  };
  // Headers may span pieces: a name can be up to 65535 bytes long.
  auto append = [&](std::span<const uint8_t> bytes) -> ql::Status {
    while (!bytes.empty()) {
      PieceQueue::Piece* p = room();
      if (p == nullptr) return ql::Fail(abandoned());
      const size_t n = std::min(bytes.size(), p->bytes.size() - p->used);
      std::memcpy(p->bytes.data() + p->used, bytes.data(), n);
      p->used += n;
      bytes = bytes.subspan(n);
    }
    return {};
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    TRY(ctx.Err());
    const EntryInfo& e = entries[i];
    name = e.name;
    ArchiveFile file;
    if (!e.dir) {
      file.f = zip_fopen_index(z, zip_uint64_t(i), 0);
      if (file.f == nullptr) return ql::Fail(ql::Errorf("read {}: {}: {}", path, CutForError(name), zip_strerror(z)));
    }
    auto header = TRY(entryHeader(name, e.crc, e.size));
    TRY(append(header));
    if (e.dir) continue;
    uint64_t sent = 0;
    while (sent < e.size) {
      PieceQueue::Piece* p = room();
      if (p == nullptr) return ql::Fail(abandoned());
      const zip_uint64_t want = std::min<uint64_t>(p->bytes.size() - p->used, e.size - sent);
      const zip_int64_t n = zip_fread(file.f, p->bytes.data() + p->used, want);
      if (n < 0) return ql::Fail(ql::Errorf("read {}: {}: {}", path, CutForError(name), zip_file_strerror(file.f)));
      if (n == 0)
        return ql::Fail(ql::Errorf("read {}: {}: ends after {} of {} bytes", path, CutForError(name), sent, e.size));
      p->used += size_t(n);
      sent += uint64_t(n);
    }
    // Reading on to the end lets the archive check the entry's CRC-32.
    uint8_t extra;
    if (zip_fread(file.f, &extra, 1) != 0)
      return ql::Fail(ql::Errorf("read {}: {}: {}", path, CutForError(name), zip_file_strerror(file.f)));
  }
  if (piece && piece->used > 0) queue.pushFilled(std::move(piece));
  return {};
}

}  // namespace

ql::Status Connection::writeEntryHeader(std::string_view name, uint32_t crc, uint64_t size) {
  // Header, name and extra field in one write.
  auto buf = TRY(entryHeader(name, crc, size));
  TRY_PREFIXF(write(buf), "zipconduit: sending entry {}: ", CutForError(std::string(name)));
  return {};
}

ql::Status Connection::sendInit(const ql::Context& ctx, const std::string& packagePath) {
  initTransfer init = NewInitTransfer(packagePath);
  if (ql::log::Enabled(ql::log::Level::kDebug)) ql::log::Debug(fmt::format("sending inittransfer {}", ql::PlusV(init)));
  TRY_WRAP(plistCodec_->Write(ctx, init), "zipconduit: sending the init message");
  return {};
}

ql::Status Connection::SendFile(const ql::Context& ctx, std::string_view appFilePath) {
  if (!deviceConn_) return ql::Fail(ql::ErrClosed());
  TRY(ctx.Err());
  const std::string path(appFilePath);
  std::error_code ec;
  auto st = fs::status(ql::PathFromUtf8(path), ec);
  if (ec) return ql::Fail(ql::Errorf("stat {}: {}", path, ec.message()));
  ql::net::ContextBinding bind(ctx, *stream_);
  auto result = fs::is_directory(st) ? sendDirectory(ctx, path) : sendIpaFile(ctx, path);
  if (!result) {
    // A stream the context shut down fails with whatever the socket says; tell the real reason.
    TRY_WRAP(ctx.Err(), "zipconduit");
  }
  return result;
}

ql::Status Connection::sendIpaFile(const ql::Context& ctx, const std::string& path) {
  Archive archive;
  int code = 0;
  archive.z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive.z == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    ql::Error e = ql::Errorf("open {}: {}", path, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return ql::Fail(e);
  }
  const zip_int64_t count = zip_get_num_entries(archive.z, 0);
  if (count < 0) return ql::Fail(ql::Errorf("open {}: no central directory", path));

  // The entries and the totals come from the central directory.
  std::vector<EntryInfo> entries;
  entries.reserve(size_t(count));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t s;
    if (zip_stat_index(archive.z, zip_uint64_t(i), 0, &s) != 0)
      return ql::Fail(ql::Errorf("read {}: entry {}: {}", path, i, zip_strerror(archive.z)));
    EntryInfo& e = entries.emplace_back();
    e.name = s.name ? s.name : "";
    e.dir = IsDirEntry(archive.z, zip_uint64_t(i), e.name);
    if (e.dir) {
      if (e.name.empty() || e.name.back() != '/') e.name += '/';
      continue;
    }
    if (s.size > kMaxEntrySize) return ql::Fail(TooLarge(e.name, s.size));
    if (s.size > std::numeric_limits<uint64_t>::max() - total) return ql::Fail(ql::Errorf("read {}: sizes overflow", path));
    e.crc = uint32_t(s.crc);
    e.size = s.size;
    total += s.size;
  }

  TRY(sendInit(ctx, path));
  TRY(writeEntryHeader("META-INF/", 0, 0));
  metadata meta;
  meta.RecordCount = count + 2;
  meta.TotalUncompressedBytes = total;
  const ql::plist::Bytes metaBytes = ToPlistBytes(meta);
  const uint32_t metaCrc = uint32_t(crc32(0L, metaBytes.data(), uInt(metaBytes.size())));
  TRY(writeEntryHeader(kMetadataName, metaCrc, metaBytes.size()));
  TRY_PREFIXF(write(metaBytes), "zipconduit: sending entry {}: ", kMetadataName);

  PieceQueue queue(kPieceCount, kPieceSize);
  std::thread worker([&] { queue.finish(inflateEntries(ctx, archive.z, entries, path, queue)); });
  ql::Status sent;
  while (auto piece = queue.takeFilled()) {
    if (auto st = write(std::span<const uint8_t>(piece->bytes.data(), piece->used)); !st) {
      sent = ql::Fail(ql::Prefixf(std::move(st).error(), "zipconduit: sending entry {}: ", CutForError(piece->entry)));
      break;
    }
    queue.giveBack(std::move(piece));
  }
  queue.abandon();
  worker.join();
  TRY(sent);
  TRY(queue.outcome());
  ql::log::Debug("files sent, sending central header....");
  TRY_WRAP(write(kCentralDirectoryHeader), "zipconduit: sending the end of the stream");
  return waitForInstallation(ctx);
}

ql::Status Connection::addFileToZip(const std::string& path, const std::string& base, bool isWalkRoot,
                                    std::vector<uint8_t>& buffer) {
  std::error_code ec;
  auto st = fs::status(ql::PathFromUtf8(path), ec);
  if (ec) return ql::Fail(ql::Errorf("stat {}: {}", path, ec.message()));
  std::string name = FixWindowsPaths(path);
  if (!isWalkRoot) {
    const std::string prefix = FixWindowsPaths(base) + "/";
    if (auto at = name.find(prefix); at != std::string::npos) name.erase(at, prefix.size());
  }
  if (fs::is_directory(st)) {
    if (name.empty() || name.back() != '/') name += '/';
    return writeEntryHeader(name, 0, 0);
  }
  std::ifstream in(ql::PathFromUtf8(path), std::ios::binary);
  if (!in) return ql::Fail(ql::Errorf("open {}: cannot read", path));
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t size = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(buffer.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    crc = crc32(crc, buffer.data(), uInt(n));
    size += uint64_t(n);
  }
  if (in.bad()) return ql::Fail(ql::Errorf("read {}: failed", path));
  if (size > kMaxEntrySize) return ql::Fail(TooLarge(path, size));
  in.clear();
  in.seekg(0);
  TRY(writeEntryHeader(name, uint32_t(crc), size));
  uint64_t sent = 0;
  while (sent < size) {
    in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(std::min<uint64_t>(buffer.size(), size - sent)));
    const auto n = in.gcount();
    if (n <= 0) return ql::Fail(ql::Errorf("read {}: shrank to {} of {} bytes while sending", path, sent, size));
    TRY_PREFIXF(write(std::span<const uint8_t>(buffer.data(), size_t(n))),
                "zipconduit: sending entry {}: ", CutForError(name));
    sent += uint64_t(n);
  }
  return {};
}

ql::Status Connection::sendDirectory(const ql::Context& ctx, const std::string& pathIn) {
  // A base that ends in a separator would never match the entries' prefix: every entry would go
  // out under its whole host path.
  std::string path = pathIn;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();

  auto tmp = TRY(TempDir::Make());
  ql::log::Debug(fmt::format("created tempdir: {}", ql::PathToUtf8(tmp.Path())));
  std::vector<fs::path> visited;
  uint64_t sizes = 0;
  std::error_code rootEc;
  const fs::path root = fs::canonical(ql::PathFromUtf8(path), rootEc);
  if (rootEc) return ql::Fail(ql::Errorf("stat {}: {}", path, rootEc.message()));
  TRY(Walk(ql::PathFromUtf8(path), root, visited, sizes));

  std::error_code ec;
  const fs::path metaDir = tmp.Path() / "META-INF";
  fs::create_directories(metaDir, ec);
  if (ec) return ql::Fail(ql::Errorf("create {}: {}", ql::PathToUtf8(metaDir), ec.message()));
  fs::permissions(metaDir, fs::perms::all, ec);
  metadata meta;
  meta.RecordCount = int64_t(visited.size()) + 2;
  meta.TotalUncompressedBytes = sizes;
  const fs::path metaFile = metaDir / "com.apple.ZipMetadata.plist";
  {
    const ql::plist::Bytes bytes = ToPlistBytes(meta);
    std::ofstream out(metaFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) return ql::Fail(ql::Errorf("write {}: failed", ql::PathToUtf8(metaFile)));
  }
  fs::permissions(metaFile, fs::perms::all, ec);

  TRY(sendInit(ctx, path + ".ipa"));
  std::vector<uint8_t> buffer(kCopyBufferSize);
  ql::log::Debug("writing meta inf");
  TRY(addFileToZip(ql::PathToUtf8(metaDir), ql::PathToUtf8(tmp.Path()), false, buffer));
  TRY(addFileToZip(ql::PathToUtf8(metaFile), ql::PathToUtf8(tmp.Path()), false, buffer));
  ql::log::Debug("meta inf send successfully");
  ql::log::Debug("sending files....");
  for (size_t i = 0; i < visited.size(); ++i) {
    TRY(ctx.Err());
    TRY(addFileToZip(ql::PathToUtf8(visited[i]), path, i == 0, buffer));
  }
  ql::log::Debug("files sent, sending central header....");
  TRY_WRAP(write(kCentralDirectoryHeader), "zipconduit: sending the end of the stream");
  return waitForInstallation(ctx);
}

ql::Status Connection::waitForInstallation(const ql::Context& ctx) {
  for (;;) {
    TRY(ctx.Err());
    ql::plist::Value message;
    TRY_WRAP(plistCodec_->Read(ctx, message), "zipconduit: waiting for the installation");
    if (ql::log::Enabled(ql::log::Level::kDebug)) ql::log::Debug(CutForError(ql::PlusV(message)));
    auto progress = TRY(EvaluateProgress(message));
    if (progress.done) {
      ql::log::Info("installation successful");
      return {};
    }
    ql::log::Info("installing", {{"status", progress.status}, {"percentComplete", progress.percentComplete}});
  }
}

ql::Result<Connection> NewWithUsbmuxdConnection(const ql::Context& ctx, const DeviceEntry& device) {
  auto conn = TRY(ConnectToService(ctx, device, kServiceName));
  return Connection(std::move(conn));
}

ql::Result<Connection> NewWithShimConnection(const ql::Context& ctx, const DeviceEntry& device) {
  auto conn = TRY(ConnectToShimService(ctx, device, kShimServiceName));
  return Connection(std::move(conn));
}

ql::Result<Connection> New(const ql::Context& ctx, const DeviceEntry& device) {
  if (device.SupportsRsd()) return NewWithShimConnection(ctx, device);
  return NewWithUsbmuxdConnection(ctx, device);
}

}  // namespace ios::zipconduit
