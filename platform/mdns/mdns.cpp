/*
 * Encodes and decodes DNS messages and runs the browse loop built on them. Each round of Browse
 * sends one query made by BuildQuery, then passes the datagrams that arrive through ParseMessage
 * until the round's time is up. PTR answers create instances, SRV answers give them a host and
 * port, and AAAA answers fill a separate table of hosts; an instance is reported once all three
 * join up. These tables are locals of Browse, so each call starts with nothing known.
 */
#include "platform/mdns/mdns.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/mdns/udp.h"

namespace ql::mdns {

namespace {

constexpr size_t kMaxNameLength = 255;  // the wire limit of a name
constexpr int kMaxPointers = 32;        // compression jumps followed for one name
// Records past this count are still parsed, so a malformed one still fails the message, but they
// are not stored.
constexpr size_t kMaxRecords = 256;

using ql::io::AppendBE16;
using ql::io::GetBE16;
using ql::io::GetBE32;

// A label in dotted form: dots and backslashes inside it escaped.
void appendLabel(std::string& out, std::span<const uint8_t> label) {
  // The label a.b becomes a\.b followed by the separating dot, so an inner dot cannot be taken for
  // a label boundary. Other bytes, control characters included, are copied as they are.
  for (uint8_t c : label) {
    if (c == '.' || c == '\\') out += '\\';
    out += char(c);
  }
  out += '.';
}

// A cursor over one message. pos never exceeds d.size(): each read calls need() before it
// advances, and the subtraction in need() relies on this, since it would wrap otherwise.
struct Parser {
  std::span<const uint8_t> d;
  size_t pos = 0;

  Status need(size_t n) const {
    if (d.size() - pos < n) return Fail(Errorf("mdns: message ends inside a field at offset {}", pos));
    return {};
  }
  Result<uint16_t> u16() {
    TRY(need(2));
    uint16_t v = GetBE16(d.data() + pos);
    pos += 2;
    return v;
  }
  Result<uint32_t> u32() {
    TRY(need(4));
    uint32_t v = GetBE32(d.data() + pos);
    pos += 4;
    return v;
  }

  // A name at `at`; `next` receives the offset after its in-place part. Pointers must go to an
  // earlier offset and are followed a bounded number of times, so every name costs at most its
  // wire length in steps.
  Result<std::string> nameAt(size_t at, size_t* next, std::string* firstLabel = nullptr) const {
    std::string out;
    size_t wire = 0;
    int jumps = 0;
    size_t p = at;
    bool jumped = false;
    for (;;) {
      if (p >= d.size()) return Fail(Errorf("mdns: name runs past the message at offset {}", p));
      uint8_t len = d[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= d.size()) return Fail(Error("mdns: truncated compression pointer"));
        // The low six bits of the first byte and the whole second byte form a 14-bit offset: C0 0C
        // gives 12, the first byte after the DNS header.
        size_t target = size_t(len & 0x3F) << 8 | d[p + 1];
        // Back is measured from the pointer itself, so labels read after the target can lead to
        // the same pointer again. The jump count and the length limit are what end such a loop.
        if (target >= p) return Fail(Errorf("mdns: compression pointer at {} does not point back", p));
        if (++jumps > kMaxPointers) return Fail(Error("mdns: too many compression pointers"));
        // Only the first pointer sets next: the in-place part ends with its two bytes, however far
        // the rest of the name is scattered.
        if (!jumped) *next = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Fail(Errorf("mdns: unknown label type 0x{:02x}", len));
      if (len == 0) {
        if (!jumped) *next = p + 1;
        // The root name has no labels; it is returned as a single dot rather than as an empty
        // string.
        if (out.empty()) out.push_back('.');
        return out;
      }
      if (p + 1 + len > d.size()) return Fail(Error("mdns: label runs past the message"));
      // The sum runs on across jumps, so the limit applies to the expanded name and not to the
      // bytes in place.
      wire += size_t(len) + 1;
      if (wire > kMaxNameLength) return Fail(Error("mdns: name longer than 255 bytes"));
      auto label = d.subspan(p + 1, len);
      if (firstLabel != nullptr && out.empty()) firstLabel->assign(label.begin(), label.end());
      appendLabel(out, label);
      p += 1 + len;
    }
  }

  // Moves pos only on success. nameAt itself leaves pos alone, which lets ParseMessage read names
  // inside record data without losing its place.
  Result<std::string> name() {
    size_t next = pos;
    auto n = TRY(nameAt(pos, &next));
    pos = next;
    return n;
  }
};

// DNS names compare without regard to ASCII case. Other bytes must match exactly, and the result
// does not depend on the C locale.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty labels are skipped, so the final dot is optional and "." encodes as the lone zero byte. On
// failure, out may already hold some of the labels and must be discarded, as BuildQuery does.
Status appendName(Bytes& out, std::string_view name) {
  // Dotted form with backslash escapes, as the parser writes it.
  std::string label;
  size_t total = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The escaped character joins the label without acting as a separator: a\.b. is one label of
    // three bytes. A backslash at the very end is kept as an ordinary byte.
    if (c == '\\' && i + 1 < name.size()) {
      label += name[++i];
      continue;
    }
    if (c == '.') {
      if (label.empty()) continue;
      if (label.size() > 63) return Fail(Error("mdns: label longer than 63 bytes"));
      out.push_back(uint8_t(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      total += label.size() + 1;
      label.clear();
      continue;
    }
    label += c;
  }
  if (!label.empty()) {
    if (label.size() > 63) return Fail(Error("mdns: label longer than 63 bytes"));
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    total += label.size() + 1;
  }
  // The extra one is the zero byte that ends the name.
  if (total + 1 > kMaxNameLength) return Fail(Error("mdns: name longer than 255 bytes"));
  out.push_back(0);
  return {};
}

}  // namespace

// An empty result means that some name could not be encoded. Callers must check for it before
// sending.
Bytes BuildQuery(uint16_t id, std::span<const Question> questions) {
  Bytes out;
  AppendBE16(out, id);
  AppendBE16(out, 0);  // a standard query
  AppendBE16(out, uint16_t(questions.size()));
  AppendBE16(out, 0);
  AppendBE16(out, 0);
  AppendBE16(out, 0);
  for (const auto& q : questions) {
    if (!appendName(out, q.Name)) return {};
    AppendBE16(out, q.Type);
    AppendBE16(out, q.Class);
  }
  return out;
}

// All or nothing: one bad field fails the whole message, so callers never see a partly filled one.
Result<Message> ParseMessage(std::span<const uint8_t> data) {
  Parser p{data};
  Message m;
  m.Id = TRY(p.u16());
  m.Flags = TRY(p.u16());
  // The initialisers run left to right, matching the order of the counts on the wire. As an
  // example of the check below, a 40-byte message has 28 bytes after its header: room for two
  // records (22) but not for three (33).
  uint16_t qd = TRY(p.u16()), an = TRY(p.u16()), ns = TRY(p.u16()), ar = TRY(p.u16());
  // Every question takes at least 5 bytes and every record 11: counts beyond that are lies.
  if (size_t(qd) * 5 + (size_t(an) + ns + ar) * 11 > data.size() - p.pos)
    return Fail(Error("mdns: counts larger than the message"));
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.Name = TRY(p.name());
    q.Type = TRY(p.u16());
    // The top bit is an mDNS flag, not part of the class: 0x8001 becomes 1, equal to kClassIN.
    q.Class = uint16_t(TRY(p.u16()) & 0x7FFF);
    m.Questions.push_back(std::move(q));
  }
  // The three sections share one layout and are read as one run. The sum is widened first because
  // three 16-bit counts can exceed 16 bits.
  const size_t records = size_t(an) + ns + ar;
  for (size_t i = 0; i < records; ++i) {
    Record r;
    r.Name = TRY(p.name());
    r.Type = TRY(p.u16());
    r.Class = uint16_t(TRY(p.u16()) & 0x7FFF);
    r.Ttl = TRY(p.u32());
    uint16_t rdlen = TRY(p.u16());
    TRY(p.need(rdlen));
    // Names in the data are decoded against the whole message, since their pointers may lead
    // anywhere before them. Only the in-place part has to end by `end`.
    const size_t start = p.pos, end = p.pos + rdlen;
    switch (r.Type) {
      case kTypePTR: {
        size_t next = start;
        r.Target = TRY(p.nameAt(start, &next));
        if (next > end) return Fail(Error("mdns: PTR name runs past its record"));
        break;
      }
      case kTypeSRV: {
        // Priority, weight and port take six bytes, and the shortest name one more. The port is
        // the third of these fields, hence offset 4.
        if (rdlen < 7) return Fail(Error("mdns: short SRV record"));
        r.Port = GetBE16(data.data() + start + 4);
        size_t next = start + 6;
        r.Target = TRY(p.nameAt(start + 6, &next));
        if (next > end) return Fail(Error("mdns: SRV name runs past its record"));
        break;
      }
      case kTypeAAAA:
        // Address holds exactly 16 bytes, so any other length would overrun it or leave part of it
        // unset.
        if (rdlen != 16) return Fail(Errorf("mdns: AAAA record of {} bytes", rdlen));
        std::copy(data.begin() + ptrdiff_t(start), data.begin() + ptrdiff_t(end), r.Address.begin());
        break;
      default:
        r.Data.assign(data.begin() + ptrdiff_t(start), data.begin() + ptrdiff_t(end));
        break;
    }
    // Continues at the stated length and not where a name ended, so unread data bytes cannot shift
    // the next record.
    p.pos = end;
    if (m.Records.size() < kMaxRecords) m.Records.push_back(std::move(r));
  }
  return m;
}

// Works on bytes: ESC becomes \x1b, while UTF-8 sequences pass unchanged because their bytes are
// all above 0x7F. Backslashes are not escaped, so the original text cannot always be recovered.
std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += char(c);
  }
  return out;
}

// ---------------------------------------------------------------- browser

namespace {

// For example fe80:0:0:0:1:0:0:2 gives fe80::1:0:0:2: the run of three zero groups wins and the
// shorter one is written out.
std::string addressText(const std::array<uint8_t, 16>& a) {
  // RFC 5952 form: the longest run of two or more zero groups as "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment steps over the last group of the run: with a run of three at 1, i
      // goes to 3 and then to 4.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

class UdpBrowser final : public Browser {
 public:
  explicit UdpBrowser(std::unique_ptr<detail::UdpSocket> s) : s_(std::move(s)) {}

  Status Browse(const Context& ctx, std::string_view service, std::string_view domain,
                const std::function<void(const ServiceEntry&)>& onEntry) override {
    // "_remoted._tcp" and "local" give "_remoted._tcp.local.", with or without final dots in the
    // arguments. Received PTR names are compared with this form.
    std::string type = std::string(service);
    if (!type.empty() && type.back() != '.') type += '.';
    type += domain;
    if (type.empty() || type.back() != '.') type += '.';

    struct Instance {
      std::string name;
      std::string host;
      uint16_t port = 0;
      bool haveSrv = false;
      // The address list last passed to onEntry; an unchanged list is not reported again.
      std::vector<std::string> delivered;
    };
    std::map<std::string, Instance> instances;      // by lower-cased full name
    // Kept apart from the instances so that an AAAA record arriving before its SRV record is not
    // lost.
    std::map<std::string, std::set<std::string>> hosts;  // host -> addresses
    constexpr size_t kMaxInstances = 64, kMaxAddrs = 16;
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      return s;
    };

    auto interval = std::chrono::milliseconds(250);
    uint16_t id = 0x5100;
    std::vector<uint8_t> buf(9000);
    for (;;) {
      // The PTR question goes out every round so that late instances are found. The other
      // questions cover only what is still missing, SRV first because it names the host to ask
      // about.
      std::vector<Question> qs{{type, kTypePTR, kClassIN}};
      for (const auto& [key, in] : instances) {
        if (!in.haveSrv) qs.push_back({in.name, kTypeSRV, kClassIN});
        else if (hosts[lower(in.host)].empty()) qs.push_back({in.host, kTypeAAAA, kClassIN});
      }
      Bytes q = BuildQuery(++id, qs);
      if (!q.empty()) (void)s_->SendToGroup(q);  // a failed send is tried again next round
      const auto until = std::chrono::steady_clock::now() + interval;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto n = s_->Receive(ctx, buf, left);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        auto m = ParseMessage(std::span(buf.data(), *n));
        if (!m || (m->Flags & 0x8000) == 0) continue;  // not a response, or undecodable
        // PTR records get a pass of their own because an SRV record may stand before the PTR that
        // introduces its instance; in a single pass it would be dropped.
        for (const auto& r : m->Records) {
          if (r.Type == kTypePTR && sameName(r.Name, type)) {
            std::string key = lower(r.Target);
            if (!instances.contains(key) && instances.size() < kMaxInstances) {
              Instance in;
              in.name = r.Target;
              instances.emplace(key, std::move(in));
            }
          }
        }
        for (const auto& r : m->Records) {
          if (r.Type == kTypeSRV) {
            auto it = instances.find(lower(r.Name));
            if (it != instances.end()) {
              it->second.haveSrv = true;
              it->second.port = r.Port;
              it->second.host = r.Target;
            }
          } else if (r.Type == kTypeAAAA) {
            // The set drops duplicates and keeps a fixed order, so the same addresses arriving in
            // another order do not look like a change.
            auto& set = hosts[lower(r.Name)];
            if (set.size() < kMaxAddrs) set.insert(addressText(r.Address));
            // Evicts the first host by key, which can be the one just filled, so `set` must not be
            // used after this. An instance whose host was evicted asks for its address again next
            // round.
            if (hosts.size() > kMaxInstances * 2) hosts.erase(hosts.begin());
          }
        }
        for (auto& [key, in] : instances) {
          if (!in.haveSrv) continue;
          auto hit = hosts.find(lower(in.host));
          if (hit == hosts.end() || hit->second.empty()) continue;
          std::vector<std::string> addrs(hit->second.begin(), hit->second.end());
          if (addrs == in.delivered) continue;
          in.delivered = addrs;
          ServiceEntry e;
          e.Instance = in.name;
          // Cuts the dot and the type from the end: 27 characters less 20 and 1 leave the 6 of
          // "iPhone". A name too short for that gives an empty string.
          e.Name = in.name.substr(0, in.name.size() >= type.size() + 1 ? in.name.size() - type.size() - 1 : 0);
          e.HostName = in.host;
          e.Port = in.port;
          e.AddrIPv6 = std::move(addrs);
          onEntry(e);
        }
      }
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      // The rounds last 250, 500, 1000, 2000 and then 4000 ms each.
      interval = std::min(interval * 2, std::chrono::milliseconds(4000));
    }
  }

 private:
  std::unique_ptr<detail::UdpSocket> s_;
};

}  // namespace

// The prefix tells the caller which interface failed, for instance when Open refuses an index of
// 0.
Result<std::unique_ptr<Browser>> Browser::New(const Interface& iface) {
  if (!iface.Up) return Fail(Errorf("interface {} is down", iface.Name));
  auto s = TRY_PREFIXF(detail::UdpSocket::Open(iface.Index), "interface {}: ", iface.Name);
  return std::unique_ptr<Browser>(new UdpBrowser(std::move(s)));
}

}  // namespace ql::mdns
