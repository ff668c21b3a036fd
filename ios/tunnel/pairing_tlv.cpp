/*
 * Encodes and decodes the TLV8 items of pairing messages and turns the device's error codes into
 * text. writeData appends items to a growing buffer, while the two read methods walk a copied
 * record item by item from its start. They differ on a cut record: readCoalesced fails, contains
 * just stops.
 */
#include "ios/tunnel/pairing_tlv.h"

#include <fmt/format.h>

namespace ios::tunnel {

std::string tlvError::Error() const {
  switch (code) {
    case 0: return "reserved0";
    case 1: return "unknown";
    case 2: return "authentication";
    case 3: return "backoff";
    case 4: return "unknownpeer";
    case 5: return "maxpeers";
    case 6: return "maxtries";
    default: return fmt::format("unknown error code '{}'", code);
  }
}

void tlvBuffer::writeData(tlvType type, std::span<const uint8_t> value) {
  // Always at least one item, so an empty value is the type and a zero length.
  do {
    // 600 bytes become items of 255, 255 and 90; exactly 255 bytes stay one item.
    size_t n = value.size() > 255 ? 255 : value.size();
    buf_.push_back(type);
    buf_.push_back(static_cast<uint8_t>(n));
    buf_.insert(buf_.end(), value.begin(), value.begin() + n);
    value = value.subspan(n);
  } while (!value.empty());
}

ql::Result<ql::Bytes> tlvReader::readCoalesced(tlvType type) const {
  ql::Bytes out;
  size_t i = 0;
  while (i < record_.size()) {
    uint8_t t = record_[i++];
    size_t len = i < record_.size() ? record_[i++] : 0;  // a missing length counts as 0
    size_t left = record_.size() - i;
    // A cut item fails the whole read, even when its type is not the one asked for.
    if (len > left) {
      return ql::Fail(ql::Prefixf(ql::Errorf("unexpected EOF ({} of {} bytes)", left, len),
                                  "readCoalesced: failed to read bytes of length {}: ", len));
    }
    if (t == type) out.insert(out.end(), record_.begin() + i, record_.begin() + i + len);
    i += len;
  }
  return out;
}

bool tlvReader::contains(tlvType type) const {
  size_t i = 0;
  while (i < record_.size()) {
    if (record_[i++] == type) return true;
    size_t len = i < record_.size() ? record_[i++] : 0;
    // This may step past the end of a cut record; the loop condition then stops the walk.
    i += len;
  }
  return false;
}

}  // namespace ios::tunnel
