// Unpacking a zip archive into a folder, for the developer disk image archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ios {

// folder, a separator and name, normalised lexically; nullopt when the result does not lie strictly
// below folder (".." that climbs out, the folder itself). An absolute name stays below the folder.
std::optional<std::filesystem::path> JoinInside(const std::filesystem::path& folder, std::string_view name);

// What an archive may unpack to at most: a small hostile archive must not fill the disk. The
// developer disk image archives unpack to a few tens of megabytes.
inline constexpr uint64_t kMaxUnpackedBytes = 512ull << 20;

// Writes every entry of the archive at src below dest, in archive order. Each target is dest, a
// separator and the entry's name, normalised; one that would leave dest fails the whole unpacking
// with "<target>: illegal file path" before anything is written for it. Permission bits are kept
// within 0777; entries without Unix attributes get 0644 (files) or 0755 (folders); a symbolic
// link entry becomes an ordinary file (mode 0644) holding the link's text, so no link is ever made.
// More than maxTotal bytes written in all fails the unpacking; ctx is looked at between entries
// and pieces. A failed unpacking removes the files and folders it wrote.
// paths receives every target written (also on failure: what was written so far), total the
// uncompressed size of the files as the archive records it.
ql::Status Unzip(const ql::Context& ctx, const std::string& src, const std::string& dest,
                 std::vector<std::string>& paths, uint64_t& total, uint64_t maxTotal = kMaxUnpackedBytes);

}  // namespace ios
