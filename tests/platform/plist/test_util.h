// Test helpers: readable values in assertion messages.
#pragma once

#include <ostream>

#include "platform/base/format.h"
#include "platform/plist/value.h"

namespace ql::plist {
inline void PrintTo(const Value& v, std::ostream* os) { *os << ql::V(v); }
inline void PrintTo(const Dict& d, std::ostream* os) { *os << ql::V(d); }
}  // namespace ql::plist
