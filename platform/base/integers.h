// The integer rule of the dynamic value types (the property-list, XPC and keyed-archive values), in
// one place: a signed integer type, a plain `int` literal included, makes a signed 64-bit integer;
// an unsigned type makes an unsigned 64-bit integer; bool is no integer. A kind of another width is
// made only by its named factory (the keyed archive's `Value::Int32`), so `Value(5)` means the same
// in all three and encodes as each format's 64-bit signed integer.
#pragma once

#include <concepts>

namespace ql {

template <typename T>
concept SignedInteger = std::signed_integral<T>;

template <typename T>
concept UnsignedInteger = std::unsigned_integral<T> && !std::same_as<T, bool>;

}  // namespace ql
