// XML property lists from anywhere: decoding never crashes, and whatever decodes re-encodes in both
// forms to bytes that decode again to the same thing.
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ql::plist;
  auto v = DecodeXML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  std::string x = EncodeXML(*v);
  auto again = DecodeXML(x);
  if (!again || EncodeXML(*again) != x) abort();
  Bytes b = EncodeBinary(*v);
  auto fromBin = DecodeBinary(b);
  if (!fromBin || EncodeXML(*fromBin) != x) abort();
  (void)ql::V(*v);
  return 0;
}
