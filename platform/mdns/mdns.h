// A small mDNS / DNS-SD querier: browsing one service type on one interface over IPv6 with
// legacy-unicast queries (sent to [ff02::fb]:5353 from an ephemeral port, so responders answer us
// directly), with SRV and AAAA follow-ups; and the host's interface list. DNS messages from the
// network are parsed with bounded name decompression.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ql::mdns {

using ql::Bytes;

struct Interface {
  std::string Name;
  uint32_t Index = 0;
  bool Up = false;
  bool Loopback = false;
  bool Multicast = false;
};

// The host's network interfaces in the order the system lists them, one entry per interface.
Result<std::vector<Interface>> Interfaces();

// ---- DNS messages ----

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kClassIN = 1;

struct Question {
  std::string Name;  // dotted, with the final dot: "_remoted._tcp.local."
  uint16_t Type = 0;
  uint16_t Class = kClassIN;
};

struct Record {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;  // the cache-flush bit removed
  uint32_t Ttl = 0;
  // Parsed data of the types we use.
  std::string Target;         // PTR: the instance; SRV: the host
  uint16_t Port = 0;          // SRV
  std::array<uint8_t, 16> Address{};  // AAAA
  Bytes Data;                 // the raw data of every other type
};

struct Message {
  uint16_t Id = 0;
  uint16_t Flags = 0;
  std::vector<Question> Questions;
  std::vector<Record> Records;  // answers, authority and additional records in order
};

// A query with the given questions (the legacy-unicast form: the id set, no unicast-response bit).
Bytes BuildQuery(uint16_t id, std::span<const Question> questions);
// Parses a whole message. Names follow at most a bounded number of compression pointers, each to
// an earlier offset; counts are checked against the bytes present.
Result<Message> ParseMessage(std::span<const uint8_t> data);

// Names from the network in a form safe for a terminal: control characters escaped.
std::string EscapeControl(std::string_view text);

// ---- browsing ----

struct ServiceEntry {
  std::string Instance;  // "iPhone._remoted._tcp.local."
  std::string Name;      // the instance label alone, "iPhone"
  std::string HostName;  // from SRV
  uint16_t Port = 0;
  std::vector<std::string> AddrIPv6;  // texts without zone
};

class Browser {
 public:
  // A browser restricted to one interface and to IPv6.
  static Result<std::unique_ptr<Browser>> New(const Interface& iface);
  virtual ~Browser() = default;

  // Sends PTR queries for `service` in `domain` (repeated with back-off), follows up with SRV and
  // AAAA queries, and calls onEntry for every instance once its port and addresses are known
  // (again when its addresses change). Returns the context's error when ctx ends.
  virtual Status Browse(const Context& ctx, std::string_view service, std::string_view domain,
                        const std::function<void(const ServiceEntry&)>& onEntry) = 0;
};

}  // namespace ql::mdns
