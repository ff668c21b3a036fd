// Parses arbitrary bytes as an mDNS reply; names must come out bounded whatever the compression.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = ql::mdns::ParseMessage(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  // A dotted name escapes at most every byte of its 255 wire bytes.
  auto check = [](const std::string& name) {
    if (name.size() > 2 * 255 + 1) std::abort();
  };
  for (const auto& q : m->Questions) check(q.Name);
  for (const auto& r : m->Records) {
    check(r.Name);
    check(r.Target);
    (void)ql::mdns::EscapeControl(r.Name);
  }
  // What we build from a parsed name parses again.
  for (const auto& q : m->Questions) {
    ql::mdns::Question again[] = {q};
    auto bytes = ql::mdns::BuildQuery(1, again);
    if (!bytes.empty() && !ql::mdns::ParseMessage(bytes)) std::abort();
  }
  return 0;
}
