/*
 * Encodes a flat dictionary into one buffer: a byte with the entry count, then each key followed
 * by its value. Every text or byte string is led by an identifier that carries its length. The
 * helpers append to the buffer as they go, so after a failure it holds a partial encoding, which
 * Encode drops by returning the error.
 */
#include "ios/opack/opack.h"

namespace ios::opack {
namespace {

constexpr uint8_t kStringBase = 0x40;
constexpr uint8_t kDataBase = 0x70;
constexpr uint8_t kDictBase = 0xE0;
// A dictionary of 15 or more entries is written as 0xEF and closed by this byte.
constexpr uint8_t kTerminator = 0x03;

// The length picks one of three forms. With base 0x40, length 5 gives 0x45, 20 gives 0x54, and 200
// gives 0x61 followed by 0xC8.
ql::Result<Bytes> createIdentifierWithLength(uint8_t base, size_t l) {
  if (l < 16) return Bytes{uint8_t(base | l)};
  if (l < 32) return Bytes{uint8_t((base + 16) | (l & 0xF))};
  if (l < 256) return Bytes{uint8_t((base + 32) | 1), uint8_t(l)};
  return ql::Fail(ql::Errorf("string too long: {}", l));
}

ql::Status writeLengthBasedIdentifier(Bytes& w, uint8_t base, size_t length) {
  Bytes id = TRY(createIdentifierWithLength(base, length));
  w.insert(w.end(), id.begin(), id.end());
  return {};
}

ql::Status encodeString(Bytes& w, const std::string& text) {
  TRY(writeLengthBasedIdentifier(w, kStringBase, text.size()));
  w.insert(w.end(), text.begin(), text.end());
  return {};
}

ql::Status encodeData(Bytes& w, const Bytes& data) {
  TRY(writeLengthBasedIdentifier(w, kDataBase, data.size()));
  w.insert(w.end(), data.begin(), data.end());
  return {};
}

ql::Status encodeDict(Bytes& w, const Dict& dict) {
  // The count shares its byte with the base and has only the low four bits.
  if (dict.size() >= 16) return ql::Fail(ql::Errorf("{} exceeds max size of 0xF", dict.size()));
  w.push_back(uint8_t(kDictBase | dict.size()));
  for (const auto& [key, value] : dict) {
    TRY(encodeString(w, key));
    if (const auto* s = std::get_if<std::string>(&value)) {
      TRY(encodeString(w, *s));
    } else if (const auto* b = std::get_if<Bytes>(&value)) {
      TRY(encodeData(w, *b));
    } else {
      return ql::Fail(ql::Error("can't encode type <nil>"));
    }
  }
  if (dict.size() == 15) w.push_back(kTerminator);
  return {};
}

}  // namespace

ql::Result<Bytes> Encode(const Dict& dict) {
  Bytes out;
  TRY(encodeDict(out, dict));
  return out;
}

}  // namespace ios::opack
