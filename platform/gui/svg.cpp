/*
 * Reads a small, strict subset of SVG and draws it with Cairo. DocumentParser walks the <svg>
 * element and its <path> children, and passes each d attribute to PathParser, which reduces the
 * commands to moves, lines, cubic curves and closes in absolute coordinates. Draw() then replays
 * those segments, fitted to the requested size. Both parsers keep a position in the text and stop
 * with an error at the first thing they do not support, so an unsupported icon is refused and not
 * half drawn.
 */
#include "platform/gui/svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace ql::gui::svg {
namespace {

constexpr double kPi = 3.14159265358979323846;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Also decides whether another set of arguments follows without its command letter being repeated.
bool startsNumber(char c) { return isDigit(c) || c == '.' || c == '-' || c == '+'; }

// A character for an error text: printable ASCII as it is, anything else as \xNN.
std::string shown(char c) {
  // Unsigned, so that a byte above 0x7f gives valid table indexes: 0xc3 is shown as \xc3.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  static const char* hex = "0123456789abcdef";
  return std::string("\\x") + hex[u >> 4] + hex[u & 15];
}

// Path data, by the grammar of SVG's path attribute, restricted to the commands our icons use.
class PathParser {
 public:
  explicit PathParser(std::string_view d) : d_(d) {}

  Result<Outline> Parse() {
    skipSpace();
    // Empty data passes and gives an empty outline.
    if (pos_ < d_.size() && d_[pos_] != 'M' && d_[pos_] != 'm') return fail(pos_, "must begin with a move (M or m)");
    while (pos_ < d_.size()) {
      char cmd = d_[pos_];
      size_t at = pos_;
      ++pos_;
      switch (cmd) {
        case 'Q': case 'q': case 'T': case 't':
          // Valid SVG, but not handled here, so it gets an error of its own apart from stray
          // characters.
          return fail(at, "unsupported path command '" + shown(cmd) + "'");
        case 'Z': case 'z':
          close();
          skipSpace();
          if (pos_ < d_.size() && startsNumber(d_[pos_])) return fail(pos_, "unexpected number after Z");
          continue;
        case 'M': case 'm': case 'L': case 'l': case 'H': case 'h': case 'V': case 'v':
        case 'C': case 'c': case 'S': case 's': case 'A': case 'a':
          break;
        default:
          return fail(at, "unexpected character '" + shown(cmd) + "'");
      }
      // One set of arguments, then more sets as long as numbers follow (after M, they are lines).
      bool first = true;
      for (;;) {
        skipSpace();
        if (!first) {
          bool comma = pos_ < d_.size() && d_[pos_] == ',';
          if (comma) {
            ++pos_;
            skipSpace();
          }
          // After a comma another set must follow, so "L1 2," goes on to segment() and fails there
          // for want of a number. Without a comma, anything that cannot start a number ends the
          // command.
          if (!comma && (pos_ >= d_.size() || !startsNumber(d_[pos_]))) break;
        }
        // "M0 0 10 0 10 10" therefore gives one move and two lines.
        if (auto err = segment(first ? cmd : (cmd == 'M' ? 'L' : cmd == 'm' ? 'l' : cmd))) return Fail(std::move(*err));
        first = false;
      }
    }
    return std::move(out_);
  }

 private:
  std::unexpected<Error> fail(size_t at, std::string what) const {
    return Fail(Errorf("path data at offset {}: {}", at, what));
  }

  void skipSpace() {
    while (pos_ < d_.size() && isSpace(d_[pos_])) ++pos_;
  }

  // Between two arguments: white space, at most one comma, white space.
  void skipSeparator() {
    skipSpace();
    if (pos_ < d_.size() && d_[pos_] == ',') {
      ++pos_;
      skipSpace();
    }
  }

  // Finds where the number ends before converting it, because the grammar lets numbers touch:
  // "10-5" is 10 and -5, and "1.5.5" is 1.5 and .5. pos_ moves on success alone, so errors point
  // at the number's start.
  Result<double> number() {
    size_t start = pos_, i = pos_;
    if (i >= d_.size() || !startsNumber(d_[i])) return fail(start, "expected a number");
    if (d_[i] == '+' || d_[i] == '-') ++i;
    size_t intDigits = 0, fracDigits = 0;
    while (i < d_.size() && isDigit(d_[i])) ++i, ++intDigits;
    if (i < d_.size() && d_[i] == '.') {
      ++i;
      while (i < d_.size() && isDigit(d_[i])) ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return fail(start, "malformed number");
    if (i < d_.size() && (d_[i] == 'e' || d_[i] == 'E')) {
      ++i;
      if (i < d_.size() && (d_[i] == '+' || d_[i] == '-')) ++i;
      size_t expDigits = 0;
      while (i < d_.size() && isDigit(d_[i])) ++i, ++expDigits;
      if (expDigits == 0) return fail(start, "malformed number");
    }
    // from_chars takes no leading '+'.
    size_t from = d_[start] == '+' ? start + 1 : start;
    double v = 0;
    // from_chars does not depend on the locale, so the decimal point is always '.'.
    auto [end, ec] = std::from_chars(d_.data() + from, d_.data() + i, v);
    if (ec == std::errc::result_out_of_range || !std::isfinite(v)) return fail(start, "number out of range");
    // The conversion must use up exactly the characters scanned above.
    if (ec != std::errc() || end != d_.data() + i) return fail(start, "malformed number");
    pos_ = i;
    return v;
  }

  // Takes a single character and not a number, since flags may run into what follows: in "a5 5 0
  // 0110 0" the flags are 0 and 1 and the end point is (10, 0).
  Result<bool> flag() {
    if (pos_ >= d_.size()) return fail(pos_, "expected an arc flag");
    char c = d_[pos_];
    if (c != '0' && c != '1') return fail(pos_, "arc flag must be 0 or 1");
    ++pos_;
    return c == '1';
  }

  // Reads `n` numbers, separated as the grammar allows.
  std::optional<Error> numbers(double* v, int n) {
    for (int i = 0; i < n; ++i) {
      // Separators are taken between numbers and not after the last, which leaves a trailing comma
      // for Parse() to judge.
      if (i > 0) skipSeparator();
      Result<double> r = number();
      if (!r) return std::move(r.error());
      v[i] = *r;
    }
    return std::nullopt;
  }

  // Reads one set of arguments for cmd and appends what it draws. On failure it returns the error,
  // and Parse() drops the outline.
  std::optional<Error> segment(char cmd) {
    const bool rel = cmd >= 'a' && cmd <= 'z';
    // For a lower-case command all points of a set are relative to the current point as it was
    // before the set. Upper case adds 0.
    const double ox = rel ? cur_.x : 0, oy = rel ? cur_.y : 0;
    double v[7] = {};
    switch (cmd) {
      case 'M': case 'm': {
        if (auto e = numbers(v, 2)) return e;
        // start_ is kept because Z returns to it.
        cur_ = start_ = {ox + v[0], oy + v[1]};
        out_.push_back({Segment::kMove, {}, {}, cur_});
        lastCubic_ = false;
        return std::nullopt;
      }
      case 'L': case 'l':
        if (auto e = numbers(v, 2)) return e;
        line({ox + v[0], oy + v[1]});
        return std::nullopt;
      case 'H': case 'h':
        if (auto e = numbers(v, 1)) return e;
        line({ox + v[0], cur_.y});
        return std::nullopt;
      case 'V': case 'v':
        if (auto e = numbers(v, 1)) return e;
        line({cur_.x, oy + v[0]});
        return std::nullopt;
      case 'C': case 'c':
        if (auto e = numbers(v, 6)) return e;
        cubic({ox + v[0], oy + v[1]}, {ox + v[2], oy + v[3]}, {ox + v[4], oy + v[5]});
        return std::nullopt;
      case 'S': case 's': {
        if (auto e = numbers(v, 4)) return e;
        // The first control point mirrors the previous curve's second one, if a curve came before.
        Point c1 = lastCubic_ ? Point{2 * cur_.x - lastC2_.x, 2 * cur_.y - lastC2_.y} : cur_;
        // In numbers, a current point of (10, 10) and a mirrored point of (8, 6) give c1 = (12,
        // 14).
        cubic(c1, {ox + v[0], oy + v[1]}, {ox + v[2], oy + v[3]});
        return std::nullopt;
      }
      case 'A': case 'a': {
        if (auto e = numbers(v, 3)) return e;
        bool large = false, sweep = false;
        for (bool* f : {&large, &sweep}) {
          skipSeparator();
          Result<bool> r = flag();
          if (!r) return std::move(r.error());
          *f = *r;
        }
        skipSeparator();
        if (auto e = numbers(v + 3, 2)) return e;
        arc(v[0], v[1], v[2], large, sweep, {ox + v[3], oy + v[4]});
        return std::nullopt;
      }
    }
    // Parse() passes on just the commands handled above, so this serves as the closing return.
    return Errorf("path data at offset {}: unexpected character '{}'", pos_, shown(cmd));
  }

  // A drawing command right after Z starts a new sub-path at the closed one's start.
  void reopen() {
    // "M0 0 L5 0 Z L9 9" thus gets a move to (0, 0) before its last line, and the outline states
    // each sub-path's start outright.
    if (!out_.empty() && out_.back().kind == Segment::kClose) out_.push_back({Segment::kMove, {}, {}, cur_});
  }

  void line(Point to) {
    reopen();
    out_.push_back({Segment::kLine, {}, {}, to});
    cur_ = to;
    lastCubic_ = false;
  }

  void cubic(Point c1, Point c2, Point to) {
    reopen();
    out_.push_back({Segment::kCubic, c1, c2, to});
    cur_ = to;
    lastC2_ = c2;
    lastCubic_ = true;
  }

  void close() {
    if (out_.empty()) return;
    out_.push_back({Segment::kClose, {}, {}, start_});
    // Relative commands after Z count from the start of the closed sub-path.
    cur_ = start_;
    lastCubic_ = false;
  }

  // The arc from the current point to `to`, converted from SVG's endpoint notation to a centre and
  // angles (the SVG implementation notes, F.6.5 and F.6.6), then drawn as cubic curves of at most a
  // quarter turn each.
  void arc(double rx, double ry, double degrees, bool large, bool sweep, Point to) {
    const Point from = cur_;
    if (from.x == to.x && from.y == to.y) return;  // an arc to its own start is left out
    rx = std::abs(rx), ry = std::abs(ry);
    // With a zero radius there is no ellipse, and the division by the radii below would fail; SVG
    // asks for a straight line.
    if (rx == 0 || ry == 0) {
      line(to);
      return;
    }
    const double phi = std::fmod(degrees, 360.0) * kPi / 180;
    const double cp = std::cos(phi), sp = std::sin(phi);
    const double dx = (from.x - to.x) / 2, dy = (from.y - to.y) / 2;
    // Half the chord, turned into the ellipse's own axes with the chord's midpoint as origin. The
    // start is then (x1, y1) and the end (-x1, -y1).
    const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
    // Radii too small to span the chord grow evenly until they do.
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1) {
      // A radius of 3 over a chord of 10 has lambda = 25 / 9, so it is multiplied by 5 / 3 and
      // becomes 5, half the chord.
      const double s = std::sqrt(lambda);
      rx *= s, ry *= s;
    }
    const double rx2 = rx * rx, ry2 = ry * ry;
    const double den = rx2 * y1 * y1 + ry2 * x1 * x1;
    // Radii that were just grown make the numerator zero up to rounding, and the max keeps a tiny
    // negative value from reaching the square root.
    double k = den > 0 ? std::sqrt(std::max(0.0, (rx2 * ry2 - den) / den)) : 0;
    // Two ellipses of these radii pass through both points; the sign picks the centre that suits
    // the flags.
    if (large == sweep) k = -k;
    // The centre in the turned frame, which the next two lines turn back and move to the chord's
    // midpoint. From (10, 0) to (0, 10) with radius 10 and sweep set, k is 1, cx1 and cy1 are -5,
    // and the centre comes out at (0, 0).
    const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
    const double cx = cp * cx1 - sp * cy1 + (from.x + to.x) / 2;
    const double cy = sp * cx1 + cp * cy1 + (from.y + to.y) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
      // Cross and dot product give the signed angle from u to v, between -pi and pi.
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    // Directions from the centre to the start and the end, divided by the radii so that they lie
    // on the unit circle.
    const double ux = (x1 - cx1) / rx, uy = (y1 - cy1) / ry;
    const double vx = (-x1 - cx1) / rx, vy = (-y1 - cy1) / ry;
    const double theta = angle(1, 0, ux, uy);
    double delta = angle(ux, uy, vx, vy);
    // atan2 gives the shorter way round, while the sweep flag fixes the direction: a delta of -90
    // degrees with sweep set becomes 270.
    if (!sweep && delta > 0) delta -= 2 * kPi;
    if (sweep && delta < 0) delta += 2 * kPi;

    // Quarter turns with a little room, so that a half turn whose angle rounding made a hair more
    // than pi still takes two curves: Cairo flattens each curve on its own, and on a small icon the
    // number of curves shows.
    const int n = std::max(1, static_cast<int>(std::ceil(std::abs(delta) / (kPi / 2 + 0.001))));
    const double step = delta / n;
    // The usual handle length for a cubic that follows a circular arc, as a factor on the tangent.
    // For a quarter turn it is about 0.552, so the arc from (10, 0) to (0, 10) gets the control
    // points (10, 5.52) and (5.52, 10).
    const double t = 4.0 / 3.0 * std::tan(step / 4);
    auto point = [&](double a) {
      return Point{cx + rx * std::cos(a) * cp - ry * std::sin(a) * sp, cy + rx * std::cos(a) * sp + ry * std::sin(a) * cp};
    };
    auto tangent = [&](double a) {  // derivative of point(a)
      return Point{-rx * std::sin(a) * cp - ry * std::cos(a) * sp, -rx * std::sin(a) * sp + ry * std::cos(a) * cp};
    };
    Point p0 = from;
    for (int i = 0; i < n; ++i) {
      const double a0 = theta + i * step, a1 = a0 + step;
      // The last curve ends on the given point itself and not on a computed one, so rounding
      // leaves no gap before the next segment.
      const Point p1 = i == n - 1 ? to : point(a1);
      const Point d0 = tangent(a0), d1 = tangent(a1);
      cubic({p0.x + t * d0.x, p0.y + t * d0.y}, {p1.x - t * d1.x, p1.y - t * d1.y}, p1);
      p0 = p1;
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
  Outline out_;
  // cur_ is where the next segment starts and start_ is where Z returns to. lastC2_ has a meaning
  // only while lastCubic_ is set.
  Point cur_, start_, lastC2_;
  bool lastCubic_ = false;
};

// The document: a tiny XML reader that knows only the icon form.
class DocumentParser {
 public:
  explicit DocumentParser(std::string_view s) : s_(s) {}

  // The document must open with <svg>, apart from a byte order mark and white space; an XML
  // declaration or a comment in front is refused.
  Result<Document> Parse() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skipSpace();
    if (!tag("svg")) return fail("expected <svg>");
    Document doc;
    bool haveViewBox = false, haveNS = false;
    for (;;) {
      auto a = attribute();
      if (!a) return Fail(std::move(a.error()));
      if (!*a) break;
      auto [name, value] = **a;
      if (name == "xmlns") {
        if (value != "http://www.w3.org/2000/svg") return fail("<svg> is not in the SVG namespace");
        haveNS = true;
      } else if (name == "viewBox") {
        if (!viewBox(value, doc)) return fail("malformed viewBox \"" + cut(value) + "\"");
        haveViewBox = true;
      } else {
        // Even common attributes such as width and height end up here.
        return fail("<svg>: unsupported attribute " + cut(name));
      }
    }
    if (!haveViewBox) return fail("<svg> has no viewBox");
    if (!haveNS) return fail("<svg> is not in the SVG namespace");
    bool selfClosed = false;
    if (!closeTag(&selfClosed)) return fail("<svg>: expected > or />");
    if (!selfClosed) {
      for (;;) {
        skipSpace();
        if (pos_ >= s_.size()) return fail("unterminated <svg>");
        if (s_.substr(pos_).starts_with("</svg")) {
          // Skips the five characters of "</svg"; white space may stand before the '>'.
          pos_ += 5;
          skipSpace();
          if (pos_ >= s_.size() || s_[pos_] != '>') return fail("malformed </svg>");
          ++pos_;
          break;
        }
        if (s_[pos_] != '<') return fail("unexpected text in <svg>");
        if (!tag("path")) return fail("unsupported element <" + cut(elementName()) + ">");
        // tag() has consumed "<path", so path() goes on with the attributes. Paths are numbered
        // from 1 in error texts.
        auto shape = path(doc.shapes.size() + 1);
        if (!shape) return Fail(std::move(shape.error()));
        doc.shapes.push_back(std::move(*shape));
      }
    }
    skipSpace();
    if (pos_ < s_.size()) return fail("content after </svg>");
    return doc;
  }

 private:
  using Attr = std::pair<std::string_view, std::string_view>;

  // Quotes input in an error text: at most 24 characters, with unprintable bytes escaped, so a
  // long or binary file cannot flood the message.
  static std::string cut(std::string_view v) {
    std::string out;
    for (char c : v.substr(0, 24)) out += shown(c);
    if (v.size() > 24) out += "...";
    return out;
  }

  std::unexpected<Error> fail(std::string what) const { return Fail(Error("svg: " + what)); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' || c == ':';
  }

  // The name after a '<' at the current position, for error texts.
  std::string_view elementName() const {
    size_t i = pos_ + 1;
    while (i < s_.size() && nameChar(s_[i])) ++i;
    // Where no name follows the '<', up to three characters stand in for it, so a comment is
    // reported by its "!--".
    if (i == pos_ + 1) return s_.substr(pos_ + 1, std::min<size_t>(3, s_.size() - pos_ - 1));
    return s_.substr(pos_ + 1, i - pos_ - 1);
  }

  // "<name" followed by a character that ends the name.
  bool tag(std::string_view name) {
    // The whole name is compared, so "<paths" does not pass for "path". pos_ stays put when the
    // tag does not match.
    if (pos_ >= s_.size() || s_[pos_] != '<' || elementName() != name) return false;
    pos_ += 1 + name.size();
    return true;
  }

  // One attribute, or none when the tag ends here.
  Result<std::optional<Attr>> attribute() {
    size_t before = pos_;
    skipSpace();
    if (pos_ >= s_.size()) return fail("unterminated tag");
    // The '>' or '/' is left in place for closeTag().
    if (s_[pos_] == '>' || s_[pos_] == '/') return std::optional<Attr>();
    // Rejects attributes that touch, as in d="..."fill="...".
    if (pos_ == before) return fail("expected white space before an attribute");
    size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("unexpected '" + shown(s_[pos_]) + "' in a tag");
    std::string_view name = s_.substr(start, pos_ - start);
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '=') return fail("expected = after " + cut(name));
    ++pos_;
    skipSpace();
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("expected a quoted value for " + cut(name));
    char q = s_[pos_++];
    // The value runs to the same kind of quote that opened it, so the other kind may stand inside.
    size_t end = s_.find(q, pos_);
    if (end == std::string_view::npos) return fail("unterminated attribute value of " + cut(name));
    std::string_view value = s_.substr(pos_, end - pos_);
    // Nothing is decoded here, so a value is taken over just as it is written; refusing '&' keeps
    // a reference from being read as literal text.
    if (value.find('&') != std::string_view::npos) return fail("character references are not supported");
    if (value.find('<') != std::string_view::npos) return fail("'<' in the value of " + cut(name));
    pos_ = end + 1;
    return std::optional<Attr>(Attr{name, value});
  }

  // ">" or "/>".
  bool closeTag(bool* selfClosed) {
    if (pos_ < s_.size() && s_[pos_] == '>') {
      ++pos_;
      *selfClosed = false;
      return true;
    }
    if (pos_ + 1 < s_.size() && s_[pos_] == '/' && s_[pos_ + 1] == '>') {
      pos_ += 2;
      *selfClosed = true;
      return true;
    }
    return false;
  }

  // Accepts four finite numbers with a positive width and height. doc is written after all checks
  // have passed, so a malformed value leaves it untouched.
  static bool viewBox(std::string_view v, Document& doc) {
    double n[4];
    int count = 0;
    size_t i = 0;
    auto sep = [&] {
      while (i < v.size() && isSpace(v[i])) ++i;
      if (i < v.size() && v[i] == ',') ++i;
      while (i < v.size() && isSpace(v[i])) ++i;
    };
    while (i < v.size() && isSpace(v[i])) ++i;
    while (i < v.size()) {
      if (count == 4) return false;
      size_t from = v[i] == '+' ? i + 1 : i;
      auto [end, ec] = std::from_chars(v.data() + from, v.data() + v.size(), n[count]);
      if (ec != std::errc() || !std::isfinite(n[count])) return false;
      i = end - v.data();
      ++count;
      sep();
    }
    if (count != 4 || !(n[2] > 0) || !(n[3] > 0)) return false;
    doc.x = n[0], doc.y = n[1], doc.width = n[2], doc.height = n[3];
    return true;
  }

  // Accepts the forms #rgb and #rrggbb, always opaque. Names such as "none" give no colour, and
  // path() reports them as an error.
  static std::optional<Color> fill(std::string_view v) {
    auto hex = [](char c) -> int {
      if (isDigit(c)) return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (v.size() != 4 && v.size() != 7) return std::nullopt;
    if (v[0] != '#') return std::nullopt;
    int d[6];
    for (size_t i = 1; i < v.size(); ++i) {
      if ((d[i - 1] = hex(v[i])) < 0) return std::nullopt;
    }
    if (v.size() == 4) {
      // Multiplying by 17 doubles the digit: a is 10 * 17 = 170, the same as aa, and f gives 255.
      return Color{static_cast<uint8_t>(d[0] * 17), static_cast<uint8_t>(d[1] * 17), static_cast<uint8_t>(d[2] * 17), 255};
    }
    // Two digits make one channel: 1e is 1 * 16 + 14 = 30.
    return Color{static_cast<uint8_t>(d[0] * 16 + d[1]), static_cast<uint8_t>(d[2] * 16 + d[3]),
                 static_cast<uint8_t>(d[4] * 16 + d[5]), 255};
  }

  // Reads the rest of a <path> element, from its attributes to its end. Without a fill attribute
  // the shape is opaque black, as SVG has it.
  Result<Shape> path(size_t index) {
    auto failHere = [&](std::string what) { return fail("path " + std::to_string(index) + ": " + what); };
    Shape shape{{}, Color{0, 0, 0, 255}};
    // Optional, so that an empty d, which is allowed and draws nothing, differs from a missing
    // one.
    std::optional<std::string_view> d;
    bool haveFill = false;
    for (;;) {
      auto a = attribute();
      if (!a) return Fail(std::move(a.error()));
      if (!*a) break;
      auto [name, value] = **a;
      if (name == "d") {
        if (d) return failHere("attribute d twice");
        d = value;
      } else if (name == "fill") {
        if (haveFill) return failHere("attribute fill twice");
        std::optional<Color> c = fill(value);
        if (!c) return failHere("unsupported fill \"" + cut(value) + "\"");
        shape.fill = *c;
        haveFill = true;
      } else {
        return failHere("unsupported attribute " + cut(name));
      }
    }
    bool selfClosed = false;
    if (!closeTag(&selfClosed)) return failHere("expected > or />");
    if (!selfClosed) {
      skipSpace();
      // Nothing but white space may stand between <path> and </path>.
      if (!s_.substr(pos_).starts_with("</path")) return failHere("expected </path>");
      pos_ += 6;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '>') return failHere("malformed </path>");
      ++pos_;
    }
    if (!d) return failHere("path without d");
    Result<Outline> o = ParsePathData(*d);
    // The offset in this message counts from the start of the d value, not of the document.
    if (!o) return failHere(o.error().Message());
    shape.outline = std::move(*o);
    return shape;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Outline> ParsePathData(std::string_view d) { return PathParser(d).Parse(); }

Result<Document> ParseDocument(std::string_view text) { return DocumentParser(text).Parse(); }

void Draw(cairo_t* cr, const Document& doc, double w, double h) {
  // Also keeps the divisions below from having a zero divisor.
  if (w <= 0 || h <= 0 || doc.width <= 0 || doc.height <= 0) return;
  // As preserveAspectRatio's default (xMidYMid meet): scaled evenly to fit, centred.
  const double s = std::min(w / doc.width, h / doc.height);
  cairo_save(cr);
  // Cairo applies these to points in reverse order: the viewBox origin moves to 0, then the scale,
  // then the centring. A 24 by 12 viewBox in 48 by 48 gets s = 2, fills 48 by 24 and starts 12
  // down.
  cairo_translate(cr, (w - doc.width * s) / 2, (h - doc.height * s) / 2);
  cairo_scale(cr, s, s);
  cairo_translate(cr, -doc.x, -doc.y);
  // Nonzero winding is SVG's default rule; it is set here because the caller's context may use
  // another.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  for (const Shape& shape : doc.shapes) {
    // cairo_save does not set the path aside, so whatever the caller left in it would be filled
    // with the first shape.
    cairo_new_path(cr);
    for (const Segment& g : shape.outline) {
      switch (g.kind) {
        case Segment::kMove: cairo_move_to(cr, g.to.x, g.to.y); break;
        case Segment::kLine: cairo_line_to(cr, g.to.x, g.to.y); break;
        case Segment::kCubic: cairo_curve_to(cr, g.c1.x, g.c1.y, g.c2.x, g.c2.y, g.to.x, g.to.y); break;
        case Segment::kClose: cairo_close_path(cr); break;
      }
    }
    cairo_set_source_rgba(cr, shape.fill.r / 255.0, shape.fill.g / 255.0, shape.fill.b / 255.0, shape.fill.a / 255.0);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace ql::gui::svg
