/*
 * Computes the keyed 64-bit hash that places dictionary keys in index slots. HashKey seeds four
 * state words from the per-process key, mixes in the text eight bytes at a time, then folds the
 * state into one word.
 */
#include "platform/base/ordered_dict.h"

#include <random>

namespace ql::ordered_dict_detail {

namespace {

struct SipKey {
  uint64_t k0, k1;
};

// Drawn once, on first use, with thread-safe static initialisation; it must not change afterwards,
// or slots already filled would no longer match their keys.
const SipKey& ProcessKey() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&] { return uint64_t(rd()) << 32 | uint64_t(rd()); };
    return SipKey{word(), word()};
  }();
  return key;
}

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = Rotl(v1, 13);
  v1 ^= v0;
  v0 = Rotl(v0, 32);
  v2 += v3;
  v3 = Rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = Rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = Rotl(v1, 17);
  v1 ^= v2;
  v2 = Rotl(v2, 32);
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= uint64_t(p[i]) << (8 * i);
  return x;
}

}  // namespace

uint64_t HashKey(std::string_view key) {
  const SipKey& k = ProcessKey();
  uint64_t v0 = 0x736f6d6570736575ull ^ k.k0;
  uint64_t v1 = 0x646f72616e646f6dull ^ k.k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k.k0;
  uint64_t v3 = 0x7465646279746573ull ^ k.k1;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = Load64(p + i);
    v3 ^= m;
    Round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final block holds the low byte of the length on top and the leftover bytes below: an
  // 11-byte key puts 11 above its last 3 bytes.
  uint64_t last = uint64_t(n) << 56;
  for (size_t i = 0; i < n % 8; ++i) last |= uint64_t(p[whole + i]) << (8 * i);
  v3 ^= last;
  Round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) Round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace ql::ordered_dict_detail
