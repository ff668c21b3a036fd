// The parts of the file writer that do not depend on the operating system.
#include "platform/files/files.h"

#include <fmt/format.h>

#include "platform/base/utf8_path.h"
#include "platform/uuid/uuid.h"

namespace ql::files {

Status WriteFileReplacing(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (auto failure = WriteFileAtomic(path, {data, bytes.size()}, options)) return Fail(std::move(failure->error));
  return {};
}

namespace detail {

Result<std::string> TemporaryNameFor(const std::string& path) {
  uint8_t random[8];
  TRY_PREFIXF(SecureRandomBytes(random, sizeof random), "temporary name for {}: ", path);
  // Fixed length, not the target's name plus a suffix: a target whose name is near the file
  // system's limit (255 bytes) must still be writable.
  std::string name = ".ql-";
  for (uint8_t b : random) name += fmt::format("{:02x}", b);
  return PathToUtf8(PathFromUtf8(path).replace_filename(PathFromUtf8(name)));
}

}  // namespace detail
}  // namespace ql::files
