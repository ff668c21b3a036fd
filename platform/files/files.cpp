// The parts of the file writer that do not depend on the operating system.
#include "platform/files/files.h"

#include <fmt/format.h>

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
  std::string name = path + ".tmp-";
  for (uint8_t b : random) name += fmt::format("{:02x}", b);
  return name;
}

}  // namespace detail
}  // namespace ql::files
