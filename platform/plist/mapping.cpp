/*
 * Words the error for a value of the wrong kind and keeps the first one in the decoding context,
 * returning false for callers to pass on.
 */
#include "platform/plist/mapping.h"

namespace ql::plist::mapping_detail {

Error MismatchError(const std::string& path, const char* expected, const Value& got) {
  if (path.empty()) return Errorf("plist: expected {}, got {}", expected, KindName(got.kind()));
  return Errorf("plist: field {}: expected {}, got {}", path, expected, KindName(got.kind()));
}

bool Mismatch(Ctx& ctx, const char* expected, const Value& got) {
  if (!ctx.error) ctx.error = MismatchError(ctx.path, expected, got);
  return false;
}

}  // namespace ql::plist::mapping_detail
