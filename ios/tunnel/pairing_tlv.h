// TLV8 records of the remote-pairing steps: one type byte, one length byte, the value; values
// above 255 bytes are split into items of the same type and joined again on reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace ios::tunnel {

using tlvType = uint8_t;
inline constexpr tlvType typeMethod = 0;
inline constexpr tlvType typeIdentifier = 1;
inline constexpr tlvType typeSalt = 2;
inline constexpr tlvType typePublicKey = 3;
inline constexpr tlvType typeProof = 4;
inline constexpr tlvType typeEncryptedData = 5;
inline constexpr tlvType typeState = 6;
inline constexpr tlvType typeError = 7;
inline constexpr tlvType typeSignature = 10;
inline constexpr tlvType typeInfo = 17;

inline constexpr uint8_t pairStateStartRequest = 1;
inline constexpr uint8_t pairStateStartResponse = 2;
inline constexpr uint8_t pairStateVerifyRequest = 3;
inline constexpr uint8_t pairStateVerifyResponse = 4;
inline constexpr uint8_t pairStateExchangeRequest = 5;
inline constexpr uint8_t pairStateExchangeResponse = 6;
inline constexpr uint8_t pairStateDone = 7;

// An error code the device sent in a typeError item.
struct tlvError {
  uint8_t code = 0;
  std::string Error() const;
  ql::Error AsError() const { return ql::Error(Error()); }
};

class tlvBuffer {
 public:
  void writeData(tlvType type, std::span<const uint8_t> value);
  void writeByte(tlvType type, uint8_t value) { writeData(type, std::span<const uint8_t>(&value, 1)); }
  const ql::Bytes& bytes() const { return buf_; }

 private:
  ql::Bytes buf_;
};

class tlvReader {
 public:
  explicit tlvReader(std::span<const uint8_t> record) : record_(record.begin(), record.end()) {}
  // Every value of `type` anywhere in the record, joined in record order (none: empty).
  ql::Result<ql::Bytes> readCoalesced(tlvType type) const;
  // Whether an item of `type` starts anywhere in the record (an empty one counts), walking as
  // readCoalesced walks; a cut record ends the walk.
  bool contains(tlvType type) const;

 private:
  ql::Bytes record_;
};

}  // namespace ios::tunnel
