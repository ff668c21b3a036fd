// Raw bytes and their byte order: the one `Bytes` type, and the little- and big-endian loads,
// stores and appends every wire format here uses. Header only and light, so codecs can take it
// without the rest of io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ql {

using Bytes = std::vector<uint8_t>;

}  // namespace ql

namespace ql::io {

namespace detail {
template <typename T, size_t N>
constexpr T LoadLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = N; i-- > 0;) v = T(v << 8 | p[i]);
  return v;
}
template <typename T, size_t N>
constexpr T LoadBE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < N; ++i) v = T(v << 8 | p[i]);
  return v;
}
template <size_t N, typename T>
constexpr void StoreLE(uint8_t* p, T v) {
  for (size_t i = 0; i < N; ++i) p[i] = uint8_t(v >> (8 * i));
}
template <size_t N, typename T>
constexpr void StoreBE(uint8_t* p, T v) {
  for (size_t i = 0; i < N; ++i) p[i] = uint8_t(v >> (8 * (N - 1 - i)));
}
}  // namespace detail

// Loads from at least as many readable bytes as the width says.
constexpr uint16_t GetLE16(const uint8_t* p) { return detail::LoadLE<uint16_t, 2>(p); }
constexpr uint32_t GetLE32(const uint8_t* p) { return detail::LoadLE<uint32_t, 4>(p); }
constexpr uint64_t GetLE64(const uint8_t* p) { return detail::LoadLE<uint64_t, 8>(p); }
constexpr uint16_t GetBE16(const uint8_t* p) { return detail::LoadBE<uint16_t, 2>(p); }
constexpr uint32_t GetBE24(const uint8_t* p) { return detail::LoadBE<uint32_t, 3>(p); }
constexpr uint32_t GetBE32(const uint8_t* p) { return detail::LoadBE<uint32_t, 4>(p); }
constexpr uint64_t GetBE64(const uint8_t* p) { return detail::LoadBE<uint64_t, 8>(p); }

// Stores into as many writable bytes as the width says (PutBE24 keeps the low 24 bits).
constexpr void PutLE16(uint8_t* p, uint16_t v) { detail::StoreLE<2>(p, v); }
constexpr void PutLE32(uint8_t* p, uint32_t v) { detail::StoreLE<4>(p, v); }
constexpr void PutLE64(uint8_t* p, uint64_t v) { detail::StoreLE<8>(p, v); }
constexpr void PutBE16(uint8_t* p, uint16_t v) { detail::StoreBE<2>(p, v); }
constexpr void PutBE24(uint8_t* p, uint32_t v) { detail::StoreBE<3>(p, v); }
constexpr void PutBE32(uint8_t* p, uint32_t v) { detail::StoreBE<4>(p, v); }
constexpr void PutBE64(uint8_t* p, uint64_t v) { detail::StoreBE<8>(p, v); }

// Appends to the end of a buffer.
inline void AppendLE16(Bytes& b, uint16_t v) { b.resize(b.size() + 2); PutLE16(b.data() + b.size() - 2, v); }
inline void AppendLE32(Bytes& b, uint32_t v) { b.resize(b.size() + 4); PutLE32(b.data() + b.size() - 4, v); }
inline void AppendLE64(Bytes& b, uint64_t v) { b.resize(b.size() + 8); PutLE64(b.data() + b.size() - 8, v); }
inline void AppendBE16(Bytes& b, uint16_t v) { b.resize(b.size() + 2); PutBE16(b.data() + b.size() - 2, v); }
inline void AppendBE32(Bytes& b, uint32_t v) { b.resize(b.size() + 4); PutBE32(b.data() + b.size() - 4, v); }
inline void AppendBE64(Bytes& b, uint64_t v) { b.resize(b.size() + 8); PutBE64(b.data() + b.size() - 8, v); }

}  // namespace ql::io
