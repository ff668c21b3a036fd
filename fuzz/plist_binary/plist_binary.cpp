// Binary property lists from anywhere: decoding never crashes, whatever decodes re-encodes in both
// forms to bytes that decode again (the binary form to the same value), and mapping it onto a record
// never crashes in either mode.
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/format.h"
#include "platform/plist/mapping.h"
#include "platform/plist/plist.h"

namespace fuzz_rec {
struct Inner {
  int64_t DeviceID = 0;
  std::string SerialNumber;
  std::optional<uint16_t> Port;
};
QL_RECORD(Inner, DeviceID, SerialNumber, Port)
struct Outer {
  bool B = false;
  uint32_t U = 0;
  double D = 0;
  ql::plist::Bytes Data;
  std::vector<Inner> DeviceList;
  Inner Properties;
  std::map<std::string, int8_t> Small;
  std::optional<ql::plist::Value> Value;
  ql::plist::Dict Extra;
};
QL_RECORD(Outer, B, (U, ql::PlistKey("kU")), D, Data, DeviceList, Properties, Small, Value, Extra)
}  // namespace fuzz_rec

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

  fuzz_rec::Outer lenient, strict;
  auto ls = FromValue(*v, lenient, Mapping::Lenient);
  auto ss = FromValue(*v, strict, Mapping::Strict);
  if (ss && !ls) abort();  // strict success implies lenient success
  if (ls) (void)MarshalBinary(lenient), (void)ql::PlusV(lenient);
  return 0;
}
