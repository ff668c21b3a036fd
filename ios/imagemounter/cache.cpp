// The image cache below the images folder, the version table and the downloads.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "ios/imagemounter/imagemounter.h"
#include "ios/imagemounter/internal.h"
#include "ios/lockdown.h"
#include "ios/unzip.h"
#include "platform/base/log.h"

#ifdef _WIN32
#include <process.h>
#define ql_getpid _getpid
#else
#include <unistd.h>
#define ql_getpid getpid
#endif

namespace ios::imagemounter {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImageName = "DeveloperDiskImage.dmg";
constexpr std::string_view kArchiveName = "ddi-15F31d";
// Files and folders being written carry this prefix until they are complete; one found by a
// later lookup is a leftover of a run that died and is removed.
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr auto kDownloadTimeout = std::chrono::seconds(120);
// The largest image, signature or archive taken from a download server (they are tens of
// megabytes): a server that sends on for ever must not fill the disk.
constexpr uint64_t kMaxDownloadBytes = 512ull << 20;

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string partialName(std::string_view name) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}{}-{}-{}", kPartialPrefix, name, ql_getpid(), ++counter);
}

// Removes a partial file or folder on every way out unless kept.
class partialGuard {
 public:
  explicit partialGuard(fs::path p) : path_(std::move(p)) {}
  ~partialGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void keep() { path_.clear(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One download or unpacking into the cache at a time in this process, so no lookup takes another
// task's partial file for a leftover. Waiting ends with the caller's context.
class cacheLock {
 public:
  ql::Status lock(const ql::Context& ctx) {
    auto hook = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(m_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> g(m_);
    // Err(), not IsDone(): the error is set before the hooks run, IsDone() only after them, so a
    // waiter woken by the hook would find the context not yet done and sleep for good.
    cv_.wait(g, [&] { return !held_ || !ctx.Err(); });
    if (held_ || !ctx.Err()) {
      g.unlock();
      hook.Remove();
      return ql::Fail(ctx.Err().error());
    }
    held_ = true;
    g.unlock();
    hook.Remove();
    return {};
  }
  void unlock() {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

cacheLock& theCacheLock() {
  static cacheLock l;
  return l;
}

struct heldCache {
  ~heldCache() { theCacheLock().unlock(); }
};

bool endsWithComponents(const fs::path& rel, const fs::path& key) {
  std::vector<fs::path> r(rel.begin(), rel.end()), k(key.begin(), key.end());
  if (k.empty() || k.size() > r.size()) return false;
  return std::equal(k.rbegin(), k.rend(), r.rbegin());
}

// Walks dir in lexical order, folders included; the last match in walk order wins.
void walk(const fs::path& base, const fs::path& dir, const fs::path& key, bool wantDir, fs::path& found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    const fs::path& p = e.path();
    if (p.filename().string().starts_with(kPartialPrefix)) {
      ql::log::Infof("removing an unfinished download: {}", p.string());
      fs::remove_all(p, ec);
      continue;
    }
    bool isDir = e.is_directory(ec) && !e.is_symlink(ec);
    if (endsWithComponents(p.lexically_relative(base), key) && (wantDir ? isDir : e.is_regular_file(ec)))
      found = p;
    if (isDir) walk(base, p, key, wantDir, found);
  }
}

// The cache lookup: the path below baseDir whose last components are key ("" when none). A
// missing baseDir is made (not found).
ql::Result<std::string> validateBaseDirAndLookForImage(const std::string& baseDir, const fs::path& key, bool wantDir) {
  std::error_code ec;
  if (!fs::is_directory(baseDir, ec)) {
    fs::create_directories(baseDir, ec);
    if (ec) return ql::Fail(ql::Errorf("could not create the image folder {}: {}", baseDir, ec.message()));
    return std::string();
  }
  fs::path found;
  walk(fs::path(baseDir), fs::path(baseDir), key, wantDir, found);
  return found.string();
}

// One GET into path (a partial name the caller renames); a failure leaves no file there.
ql::Status downloadFile(const ql::Context& ctx, const fs::path& path, const std::string& address,
                        const Settings& settings, const ql::http::Progress& progress) {
  ql::http::Options options;
  options.timeout = kDownloadTimeout;
  options.caFile = settings.caFile;
  options.maxFileBytes = kMaxDownloadBytes;
  ql::http::Client client(options);
  auto r = TRY(client.DownloadToFile(ctx, address, path, progress));
  if (r.status != 200) return ql::Fail(ql::Errorf("downloadFile: {} answered with status {}", address, r.status));
  return {};
}

std::string hostOf(const std::string& address) {
  auto start = address.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = address.find('/', start);
  return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.classicServer =
      "https://github.com/haikieu/xcode-developer-disk-image-all-platforms/raw/master/DiskImages/"
      "iPhoneOS.platform/DeviceSupport";
  s.archiveServer = "https://deviceboxhq.com/";
  s.signingService = "https://gs.apple.com";
  return s;
}

Settings SettingsFromEnvironment() {
  Settings d = DefaultSettings();
  Settings s;
  s.classicServer = envOr("QUAYLINE_DDI_SERVER", d.classicServer);
  s.archiveServer = envOr("QUAYLINE_DDI17_SERVER", d.archiveServer);
  s.signingService = envOr("QUAYLINE_TSS_SERVER", d.signingService);
  s.caFile = envOr("QUAYLINE_CA_FILE", "");
  return s;
}

const std::array<std::string_view, 65> availableVersions = {
    "4.2", "4.3", "5.0", "5.1", "6.0", "6.1", "7.0", "7.1", "8.0", "8.1", "8.2", "8.3", "8.4 (12H141)",
    "9.0 (13A340)", "9.1 (13B5110e)", "9.2 (13C75)", "9.3 (13E230)", "10.0 (14A345)", "10.1 (14B72)",
    "10.2 (14C5062c)", "10.3 (14E269)", "11.0 (15A372)", "11.1 (15B87)", "11.2 (15C5092b)", "11.3 (15E5178d)",
    "11.4 (15F5037c)", "12.0 (16A5288q)", "12.1 (16B5059d)", "12.2 (16E5191d)", "12.3 (16F148)", "12.4", "13.0",
    "13.1", "13.2", "13.3", "13.4", "13.5", "13.7", "14.0", "14.1", "14.2", "14.4", "14.5", "14.6", "14.7",
    "14.7.1", "14.8", "15.0", "15.1", "15.2", "15.3.1", "15.3", "15.4", "15.5", "15.6", "15.6.1", "15.7", "16.0",
    "16.1", "16.2", "16.3", "16.4", "16.4.1", "16.5", "16.6",
};

std::string versionFolder(std::string_view versionText) {
  auto cut = versionText.find(" (");
  return std::string(versionText.substr(0, cut));
}

std::vector<std::pair<std::string, std::string>> versionMap(const Settings& settings) {
  std::vector<std::pair<std::string, std::string>> map;
  map.reserve(availableVersions.size());
  for (std::string_view v : availableVersions) {
    std::string folder;
    for (char c : v) folder += c == ' ' ? std::string("%20") : std::string(1, c);
    map.emplace_back(std::string(v), settings.classicServer + "/" + folder);
  }
  return map;
}

std::string MatchAvailable(std::string_view version) {
  ql::log::Debugf("device version: {} ", version);
  auto device = ql::SemVer::Parse(version);
  ql::SemVer want = device ? *device : ql::SemVer();
  std::string_view best;
  ql::SemVer bestVersion;
  for (std::string_view text : availableVersions) {
    auto v = ql::SemVer::Parse(versionFolder(text));
    if (!v) continue;
    if (*v == want) return std::string(text);
    if (best.empty() || (*v > bestVersion && *v < want)) {
      best = text;
      bestVersion = *v;
    }
  }
  ql::log::Debugf("device version: {} bestMatch: {}", version, best);
  return std::string(best);
}

ql::Result<std::string> Download17Plus(const ql::Context& ctx, const std::string& baseDir, const ql::SemVer& version,
                                       const ql::http::Progress& progress) {
  const Settings settings = SettingsFromEnvironment();
  const std::string address = fmt::format("{}{}.zip", settings.archiveServer, kArchiveName);
  ql::log::Infof("device iOS version: {}, getting developer image: {}", version, address);
  TRY(theCacheLock().lock(ctx));
  heldCache held;
  std::string found = TRY(validateBaseDirAndLookForImage(baseDir, fs::path(kArchiveName), true));
  if (!found.empty()) {
    ql::log::Infof("using already downloaded image: {}", found);
    return (fs::path(found) / "Restore").string();
  }
  const fs::path base(baseDir);
  const fs::path zipPath = base / fmt::format("{}.zip", kArchiveName);
  const fs::path folder = base / kArchiveName;
  ql::log::Infof("downloading '{}' to path '{}'", address, zipPath.string());
  partialGuard zipPartial(base / partialName(zipPath.filename().string()));
  TRY(downloadFile(ctx, zipPartial.path(), address, settings, progress));
  std::error_code ec;
  fs::rename(zipPartial.path(), zipPath, ec);
  if (ec) return ql::Fail(ql::Errorf("Download17Plus: could not move the archive to {}: {}", zipPath.string(), ec.message()));
  zipPartial.keep();

  // Unpacked under a partial name and renamed when complete, so a half-unpacked folder never counts.
  partialGuard unpacked(base / partialName(kArchiveName));
  fs::create_directories(unpacked.path(), ec);
  std::vector<std::string> paths;
  uint64_t total = 0;
  TRY_PREFIXF(ec ? ql::Status(ql::Fail(ql::Errorf("could not create {}: {}", unpacked.path().string(), ec.message())))
                 : Unzip(ctx, zipPath.string(), unpacked.path().string(), paths, total),
              "Download17Plus: error extracting image {} ", zipPath.string());
  fs::remove_all(folder, ec);  // not a folder the lookup accepted (a stray file of that name)
  fs::rename(unpacked.path(), folder, ec);
  if (ec) return ql::Fail(ql::Errorf("Download17Plus: could not move the image to {}: {}", folder.string(), ec.message()));
  unpacked.keep();
  return (folder / "Restore").string();
}

ql::Result<std::string> DownloadImageFor(const ql::Context& ctx, const DeviceEntry& device, const std::string& baseDir,
                                         const ql::http::Progress& progress) {
  auto values = TRY(GetValues(ctx, device));
  const std::string& productVersion = values.Value.ProductVersion;
  auto version = TRY_PREFIXF(ql::SemVer::Parse(productVersion),
                             "DownloadImageFor: failed parsing ios productversion: '{}' with ", productVersion);
  if (version.Major() >= 17) return Download17Plus(ctx, baseDir, version, progress);

  std::string matched = MatchAvailable(productVersion);
  ql::log::Infof("device iOS version: {}, getting developer image for iOS {}", productVersion, matched);
  TRY(theCacheLock().lock(ctx));
  heldCache held;
  const std::string folderName = versionFolder(matched);
  std::string found = TRY(validateBaseDirAndLookForImage(baseDir, fs::path(folderName) / kImageName, false));
  if (!found.empty()) {
    ql::log::Infof("using already downloaded image: {}", found);
    return found;
  }
  const Settings settings = SettingsFromEnvironment();
  std::string folderAddress;
  for (const auto& [text, address] : versionMap(settings))
    if (text == matched) folderAddress = address;
  const std::string imageAddress = fmt::format("{}/{}?raw=true", folderAddress, kImageName);
  const std::string signatureAddress = fmt::format("{}/{}.signature?raw=true", folderAddress, kImageName);
  ql::log::Infof("downloading from: {}", imageAddress);
  ql::log::Infof("thanks to the people behind {} for hosting the developer disk images", hostOf(folderAddress));

  const fs::path folder = fs::path(baseDir) / folderName;
  const fs::path imagePath = folder / kImageName;
  const fs::path signaturePath = folder / fmt::format("{}.signature", kImageName);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directory(folder, ec);
    if (!ec) fs::permissions(folder, fs::perms(0755), ec);
    if (ec) return ql::Fail(ql::Errorf("could not create {}: {}", folder.string(), ec.message()));
  }
  ql::log::Infof("downloading '{}' to path '{}'", imageAddress, imagePath.string());
  // Both files arrive under partial names; the signature is put in place before the image, so an
  // image in the cache always has its signature beside it.
  partialGuard image(folder / partialName(kImageName));
  partialGuard signature(folder / partialName(signaturePath.filename().string()));
  TRY(downloadFile(ctx, image.path(), imageAddress, settings, progress));
  TRY(downloadFile(ctx, signature.path(), signatureAddress, settings, progress));
  fs::rename(signature.path(), signaturePath, ec);
  if (!ec) fs::rename(image.path(), imagePath, ec);
  if (ec) return ql::Fail(ql::Errorf("could not move the image to {}: {}", imagePath.string(), ec.message()));
  image.keep();
  signature.keep();
  return imagePath.string();
}

}  // namespace ios::imagemounter
