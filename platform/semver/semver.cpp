/*
 * Turns version text into three numbers plus optional pre-release and build strings, prints them
 * back, and orders them. Parsing cuts the suffixes off the right end first, so the number loop
 * sees only digits and dots. Both suffixes are checked before they are stored in a returned value,
 * and the pre-release comparison relies on that when it splits them at dots. Each parse failure
 * gives the same error text.
 */
#include "platform/semver/semver.h"

#include <cctype>
#include <vector>

namespace ql {
namespace {

const char* kInvalid = "Invalid Semantic Version";

bool parseNumber(std::string_view s, uint64_t& out) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
  // overflow.
  if (s.empty() || s.size() > 19) return false;
  // A leading zero is tolerated: device versions are not always canonical.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

bool validIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "a." the second pass starts
  // at 2, finds an empty part and fails.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::strong_ordering comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;  // a release is above its pre-releases
  if (b.empty()) return std::strong_ordering::less;
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    if (pa != pb) {
      bool na = isNumeric(pa), nb = isNumeric(pb);
      if (na && nb) {
        // Compared as digit strings, so length is no limit: "9" is below "10" because it is
        // shorter, and equal lengths fall back to text order.
        if (pa.size() != pb.size()) return pa.size() <=> pb.size();
        return pa.compare(pb) <=> 0;
      }
      if (na) return std::strong_ordering::less;
      if (nb) return std::strong_ordering::greater;
      return pa.compare(pb) <=> 0;
    }
    // All parts so far were equal, so the side that runs out first is lower: "beta" sorts before
    // "beta.1".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return std::strong_ordering::equal;
      return da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  SemVer v;
  // The plus goes first because metadata may hold a dash: in "1.0.0+a-b" there is no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.meta_ = std::string(s.substr(plus + 1));
    if (!validIdentifiers(v.meta_)) return Fail(Error(kInvalid));
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre_ = std::string(s.substr(dash + 1));
    if (!validIdentifiers(v.pre_)) return Fail(Error(kInvalid));
    s = s.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major_, &v.minor_, &v.patch_};
  size_t n = 0, start = 0;
  while (true) {
    if (n == 3) return Fail(Error(kInvalid));
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!parseNumber(part, *parts[n])) return Fail(Error(kInvalid));
    ++n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

std::string SemVer::String() const {
  std::string s = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) s += "-" + pre_;
  if (!meta_.empty()) s += "+" + meta_;
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major_ <=> o.major_; c != 0) return c;
  if (auto c = minor_ <=> o.minor_; c != 0) return c;
  if (auto c = patch_ <=> o.patch_; c != 0) return c;
  return comparePrerelease(pre_, o.pre_);
}

}  // namespace ql
