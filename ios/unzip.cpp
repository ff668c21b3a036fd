/*
 * Unpacks a zip archive below one folder and takes its own output away again if anything fails.
 * Unzip walks the entries in order: JoinInside turns the name into a target or refuses it, the
 * parent folders are made, and the content is copied in pieces against a byte limit. Each file and
 * new folder is noted in a Written object, whose destructor removes them unless keep was called.
 * The early returns therefore need no clean-up code of their own.
 */
#include "ios/unzip.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace ios {

namespace fs = std::filesystem;

namespace {

// The file type sits in the top four bits of a Unix mode: 0120777 masked with kTypeMask gives
// 0120000, a link.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeLink = 0120000;

// zip_discard closes without writing anything back, which suits an archive opened read-only and
// leaves no failure to report.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// When zip_open fails there is no archive to ask, only a code. The text is copied into the string
// before zip_error_fini releases the error object.
std::string ZipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// True when path lies strictly below folder, compared component by component.
bool Inside(const fs::path& folder, const fs::path& path) {
  // Whole components are compared, so /out does not contain /outer/x, which a plain prefix test on
  // the text would accept.
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    // A folder written as /out/ ends in an empty component, which would match no name in path.
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  // Something real must remain after the folder's own components, so the folder itself, with or
  // without a trailing separator, is refused.
  for (; p != path.end(); ++p)
    if (!p->empty() && *p != "." ) return true;
  return false;
}

}  // namespace

// Works on the text alone. With folder /out, "a/../b" gives /out/b, "/etc/x" gives /out/etc/x, and
// "../x" normalises to /x and is refused.
std::optional<fs::path> JoinInside(const fs::path& folder, std::string_view name) {
  const fs::path base = folder.lexically_normal();
  fs::path target = fs::path(base.string() + "/" + std::string(name)).lexically_normal();
  if (!Inside(base, target)) return std::nullopt;
  return target;
}

namespace {

// What one unpacking made, in order, so that a failure can take it away again: files, and the
// folders that did not exist before (removed only when empty).
class Written {
 public:
  // Goes backwards, so files and inner folders go before the folders that hold them. fs::remove
  // fails on a folder that is not empty, and that error is ignored.
  ~Written() {
    if (keep_) return;
    std::error_code ec;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
  }
  void keep() { keep_ = true; }
  // Creates path and its missing parents, noting each one made.
  void makeFolders(const fs::path& path, std::error_code& ec) {
    std::vector<fs::path> missing;
    // Climbs from the deepest folder to the first one that exists. With only /out present,
    // /out/a/b collects b and then a; the reversed insert below stores a first, so the destructor
    // removes b before a.
    for (fs::path p = path; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      // The root is its own parent, so without this the climb could go on forever.
      if (p == p.parent_path()) break;
    }
    fs::create_directories(path, ec);
    made_.insert(made_.end(), missing.rbegin(), missing.rend());
  }
  void file(const fs::path& path) { made_.push_back(path); }

 private:
  std::vector<fs::path> made_;
  bool keep_ = false;
};

}  // namespace

ql::Status Unzip(const ql::Context& ctx, const std::string& src, const std::string& dest,
                 std::vector<std::string>& paths, uint64_t& total, uint64_t maxTotal) {
  paths.clear();
  total = 0;
  TRY(ctx.Err());
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(src.c_str(), ZIP_RDONLY, &code));
  if (!archive) return ql::Fail(ql::Errorf("zip: cannot open {}: {}", src, ZipError(code)));
  const fs::path folder = fs::path(dest).lexically_normal();
  // Lives outside the loop, so on an early return the output stream of the current entry is closed
  // before its file is removed.
  Written written;
  uint64_t unpacked = 0;  // bytes written, whatever the archive says its entries hold
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    TRY(ctx.Err());
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return ql::Fail(ql::Errorf("zip: entry {} of {}: {}", i, src, zip_strerror(archive.get())));
    std::string name = st.name;
    auto inside = JoinInside(folder, name);
    if (!inside)
      return ql::Fail(ql::Errorf("{}: illegal file path", fs::path(folder.string() + "/" + name).lexically_normal().string()));
    const fs::path target = *inside;
    paths.push_back(target.string());

    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive.get(), zip_uint64_t(i), 0, &opsys, &attributes);
    // The Unix mode is the upper half of the attributes: 0x81A40000 gives 0x81A4, which is
    // 0100644. Other systems give 0 and so end up with the default mode below.
    uint32_t unixMode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    bool isDir = !name.empty() && name.back() == '/';
    if (opsys == ZIP_OPSYS_UNIX && (unixMode & kTypeMask) == kTypeDir) isDir = true;
    std::error_code ec;
    if (isDir) {
      written.makeFolders(target, ec);  // a failure shows when a file is written below it
      continue;
    }
    written.makeFolders(target.parent_path(), ec);
    if (ec) return ql::Fail(ql::Errorf("zip: cannot create {}: {}", target.parent_path().string(), ec.message()));
    // Only permission bits, never set-id bits; a link's text is written as ordinary file content,
    // and a link's bits (0777 as a rule) would make that file writable by anybody.
    fs::perms mode = fs::perms(unixMode & 0777);
    if (mode == fs::perms::none || (unixMode & kTypeMask) == kTypeLink) mode = fs::perms(0644);

    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
    if (!entry) return ql::Fail(ql::Errorf("zip: cannot read {}: {}", name, zip_strerror(archive.get())));
    // Noted before the file is opened, so a half-written one is removed too.
    written.file(target);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return ql::Fail(ql::Errorf("zip: cannot create {}", target.string()));
    char buf[64 * 1024];
    for (;;) {
      TRY(ctx.Err());
      zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
      if (n < 0) return ql::Fail(ql::Errorf("zip: cannot read {}: {}", name, zip_file_strerror(entry.get())));
      if (n == 0) break;
      // unpacked never exceeds maxTotal, so the subtraction cannot wrap, whereas a sum might. With
      // a limit of 100 and 90 written, 10 more bytes pass and 11 fail before they are written.
      if (uint64_t(n) > maxTotal - unpacked)
        return ql::Fail(ql::Errorf("zip: {} unpacks to more than {} bytes", src, maxTotal));
      unpacked += uint64_t(n);
      out.write(buf, std::streamsize(n));
      if (!out) return ql::Fail(ql::Errorf("zip: cannot write {}", target.string()));
    }
    // Closing flushes what the stream still buffers, so a full disk may show only here.
    out.close();
    if (out.fail()) return ql::Fail(ql::Errorf("zip: cannot write {}", target.string()));
    // Set after the content is complete, and with replace, so the file ends with exactly these
    // bits whatever the process's umask gave it.
    fs::permissions(target, mode, fs::perm_options::replace, ec);
    if (ec) return ql::Fail(ql::Errorf("zip: cannot set the mode of {}: {}", target.string(), ec.message()));
    if (st.valid & ZIP_STAT_SIZE) total += st.size;
  }
  // Reached only after the last entry; any return before this undoes the whole unpacking.
  written.keep();
  return {};
}

}  // namespace ios
