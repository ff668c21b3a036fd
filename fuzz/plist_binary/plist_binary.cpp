// Binary property lists from anywhere: decoding never crashes, and whatever decodes re-encodes in
// both forms to bytes that decode again (the binary form to the same value).
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ql::plist;
  auto v = DecodeBinary(std::span<const uint8_t>(data, size));
  if (!v) return 0;
  Bytes b = EncodeBinary(*v);
  auto again = DecodeBinary(b);
  if (!again || EncodeBinary(*again) != b) abort();
  // XML may merge keys that only differed in characters it cannot carry: it must read back, and
  // be stable from the first round on.
  auto fromXml = DecodeXML(EncodeXML(*v));
  if (!fromXml) abort();
  std::string x = EncodeXML(*fromXml);
  auto again2 = DecodeXML(x);
  if (!again2 || EncodeXML(*again2) != x) abort();
  (void)ql::PlusV(*v);
  return 0;
}
