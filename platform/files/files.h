// Writing files that must survive a crash and must not be steered by whoever shares their folder,
// and making folders without touching the ones that are there.
//
//   if (auto failure = ql::files::WriteFileAtomic(path, bytes, {.mode = 0600, .keepExistingMode = false}))
//     return Fail(failure->error);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ql::files {

struct WriteOptions {
  // Permission bits of the file (POSIX; exact, not narrowed by the umask).
  uint32_t mode = 0644;
  // An existing regular file at the path keeps its permission bits instead.
  bool keepExistingMode = true;
};

// Where a write stopped: the caller's messages name the step.
struct WriteFailure {
  enum Step { kOpen, kWrite, kRename } step;
  Error error;
};

// Replaces path's content with bytes: written to a new file under an unpredictable name in path's
// folder (created exclusively, never through a link), synced, renamed over path, and the folder
// synced. On failure the old file is untouched and nothing is left at the temporary name.
std::optional<WriteFailure> WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes,
                                            const WriteOptions& options = {});
// The same as a Status.
Status WriteFileReplacing(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// Creates path and its missing parents with mode 0755 (POSIX, narrowed by the umask); folders that
// exist keep their mode. "mkdir <folder>: <reason>" when one cannot be made.
Status MakeFolders(const std::string& path);

namespace detail {
// ".ql-" followed by 16 random hexadecimal digits, in path's folder.
Result<std::string> TemporaryNameFor(const std::string& path);
}  // namespace detail

}  // namespace ql::files
