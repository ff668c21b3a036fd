/*
 * Tests the parser for SVG path data and the parser for the small SVG documents that icons use.
 * Successful outlines are turned into a compact text and compared with a table, so one string
 * shows both kinds and coordinates. Arcs have no such exact form: their curves are sampled and
 * measured against the expected ellipse. The error tables look for a fragment of the message,
 * which pins down the cause and, for path data, the offset.
 */
#include "platform/gui/svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace ql::gui::svg {
namespace {

std::string num(double v) {
  // Turns rounding noise and negative zero into plain 0, which would otherwise print as "-0" or a
  // tiny exponent. The format below keeps six significant digits.
  if (std::abs(v) < 1e-9) v = 0;
  return fmt::format("{:g}", v);
}

std::string pt(Point p) { return num(p.x) + "," + num(p.y); }

// The outline in a short text form: "M1,2 L3,4 C1,1 2,2 3,3 Z1,2".
std::string text(const Outline& o) {
  std::string s;
  for (const Segment& g : o) {
    // The separator goes before each segment but the first, so an empty outline gives an empty
    // string.
    if (!s.empty()) s += ' ';
    switch (g.kind) {
      case Segment::kMove: s += "M" + pt(g.to); break;
      case Segment::kLine: s += "L" + pt(g.to); break;
      case Segment::kCubic: s += "C" + pt(g.c1) + " " + pt(g.c2) + " " + pt(g.to); break;
      // A close carries a point as well, the start of its sub-path: "M1 1h2z" ends in "Z1,1".
      case Segment::kClose: s += "Z" + pt(g.to); break;
    }
  }
  return s;
}

// A number ends where the next character cannot continue it, so "M.5.5" is two numbers. Extra
// pairs after a move become lines, relative ones after "m": "m1 2 3 4" goes to (1 + 3, 2 + 4) =
// (4, 6). S mirrors the last control point about the current point: (2, 2) about (3, 3) gives (4,
// 4). In a repeated "c", each group counts from the end of the group before it.
TEST(PathData, NumbersCommandsAndImplicitRepeats) {
  struct Case {
    const char* d;
    const char* want;
  } cases[] = {
      {"M1.5e-3 2", "M0.0015,2"},
      {"M.5.5", "M0.5,0.5"},
      {"M-1-2", "M-1,-2"},
      {"M1E+1-2e-1", "M10,-0.2"},
      {"M+.5e1 1.", "M5,1"},
      {"M1.2.3.4.5", "M1.2,0.3 L0.4,0.5"},
      {"  M 1 , 2\tL\n3,4  ", "M1,2 L3,4"},
      {"M1 2 3 4 5 6", "M1,2 L3,4 L5,6"},
      {"m1 2 3 4 -1-1", "M1,2 L4,6 L3,5"},
      {"M10 10 l1 1 l-2+3", "M10,10 L11,11 L9,14"},
      {"M0 0h5v5H0z", "M0,0 L5,0 L5,5 L0,5 Z0,0"},
      {"M1 1h2 3v1 1V0", "M1,1 L3,1 L6,1 L6,2 L6,3 L6,0"},
      {"M0 0C1 1 2 2 3 3S5 5 6 6", "M0,0 C1,1 2,2 3,3 C4,4 5,5 6,6"},
      {"M0 0S1 1 2 2", "M0,0 C0,0 1,1 2,2"},  // no curve before: the first control point is the current one
      {"M0 0L1 0S1 1 2 2", "M0,0 L1,0 C1,0 1,1 2,2"},
      {"M0 0c1 0 2 1 2 2s0 2 1 2", "M0,0 C1,0 2,1 2,2 C2,3 2,4 3,4"},
      {"M0 0c1 0 2 1 2 2 1 0 1 1 1 1", "M0,0 C1,0 2,1 2,2 C3,2 3,3 3,3"},
      // After Z the next sub-path starts where the closed one started, relative commands too.
      {"M1 1h2zl1 1", "M1,1 L3,1 Z1,1 M1,1 L2,2"},
      {"M1 1h2Zm1 1h1", "M1,1 L3,1 Z1,1 M2,2 L3,2"},
      {"M0 0A0 5 0 0 1 3 4", "M0,0 L3,4"},    // a zero radius is a straight line
      {"M1 1A2 2 0 0 1 1 1", "M1,1"},          // an arc to its own start is left out
      {"", ""},
  };
  for (const Case& c : cases) {
    Result<Outline> o = ParsePathData(c.d);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(o.has_value()) << c.d << ": " << o.error().Message();
    EXPECT_EQ(text(*o), c.want) << c.d;
  }
}

// Point of a cubic at t.
Point at(Point p0, const Segment& s, double t) {
  // Weights the four control points by the Bernstein polynomials: t = 0 gives p0, t = 1 gives
  // s.to, and t = 0.5 weights them 1/8, 3/8, 3/8, 1/8. A segment does not store its start, so the
  // caller passes the end of the previous one.
  double u = 1 - t;
  return {u * u * u * p0.x + 3 * u * u * t * s.c1.x + 3 * u * t * t * s.c2.x + t * t * t * s.to.x,
          u * u * u * p0.y + 3 * u * u * t * s.c1.y + 3 * u * t * t * s.c2.y + t * t * t * s.to.y};
}

// Each row names the ellipse an arc must lie on, where it ends and how many cubics it takes: one
// for a quarter turn, two for a half, three for three quarters. Centre and end alone would not
// show that the right way round was taken, so the midpoint is compared too.
TEST(PathData, ArcsBecomeCurvesOnTheirEllipse) {
  struct Case {
    const char* d;
    Point centre;
    double rx, ry;  // of the axis-aligned ellipse in drawing coordinates
    Point end;
    size_t curves;
    Point middle;  // the point halfway along the arc: which of the four arcs was drawn
  } cases[] = {
      // Flags written without separators: rx 1, ry 1, rotation 0, large 0, sweep 1, to (1, 1).
      {"M0 0a1 1 0 011 1", {0, 1}, 1, 1, {1, 1}, 1, {0.7071, 0.2929}},
      {"M0 0a1 1 0 001 1", {1, 0}, 1, 1, {1, 1}, 1, {0.2929, 0.7071}},
      {"M0 0a1 1 0 111 1", {1, 0}, 1, 1, {1, 1}, 3, {1.7071, -0.7071}},
      {"M0 0A2 2 0 0 1 0 4", {0, 2}, 2, 2, {0, 4}, 2, {2, 2}},
      {"M0 0A2 2 0 0 0 0 4", {0, 2}, 2, 2, {0, 4}, 2, {-2, 2}},
      // Radii too small for the chord grow until the arc fits: a half circle of radius 2.
      {"M0 0A0.5 0.5 0 0 1 4 0", {2, 0}, 2, 2, {4, 0}, 2, {2, -2}},
      // An ellipse turned by 90 degrees: its long axis (2) stands upright. Negative radii count as positive.
      {"M0 0A-2 1 90 0 1 0 4", {0, 2}, 1, 2, {0, 4}, 2, {1, 2}},
      {"M3 3a10 10 0 1 0 0 0.001z", {0, 0}, 0, 0, {0, 0}, 0, {0, 0}},  // nearly a full circle, closed
  };
  for (const Case& c : cases) {
    Result<Outline> o = ParsePathData(c.d);
    ASSERT_TRUE(o.has_value()) << c.d << ": " << o.error().Message();
    // A zero rx marks the row that is checked by its segments only; its other expected values are
    // unused. An almost full turn takes four curves.
    if (c.rx == 0) {
      ASSERT_EQ(o->size(), 6u) << c.d;  // move, 4 curves, close
      EXPECT_EQ(o->back().kind, Segment::kClose);
      continue;
    }
    ASSERT_EQ(o->size(), 1 + c.curves) << c.d << ": " << text(*o);
    // The tolerance is far tighter than for the sampled points, because the end is given in the
    // data and must not drift.
    EXPECT_NEAR(o->back().to.x, c.end.x, 1e-12) << c.d;
    EXPECT_NEAR(o->back().to.y, c.end.y, 1e-12) << c.d;
    Point prev = (*o)[0].to;
    Point middle{};
    for (size_t i = 1; i < o->size(); ++i) {
      const Segment& s = (*o)[i];
      ASSERT_EQ(s.kind, Segment::kCubic) << c.d;
      // Steps of 0.125 are exact in binary, so t reaches 1 and the end point is sampled too.
      for (double t = 0; t <= 1; t += 0.125) {
        Point p = at(prev, s, t);
        // Scales the ellipse to a unit circle, where a point on it is at distance 1. For centre
        // (0, 2) and radii 1 and 2, the point (1, 2) gives hypot(1, 0) = 1. The tolerance is
        // needed because a cubic only approximates an arc.
        double e = std::hypot((p.x - c.centre.x) / c.rx, (p.y - c.centre.y) / c.ry);
        EXPECT_NEAR(e, 1, 1e-3) << c.d << " curve " << i << " t " << t;
      }
      // The curves split the arc into equal angles.
      if (c.curves % 2 == 1 && i == (c.curves + 1) / 2) middle = at(prev, s, 0.5);
      // With an even count the midpoint is a joint: for two curves, the end of the first. With an
      // odd count it lies at t = 0.5 of the middle curve, which is number 2 of 3.
      if (c.curves % 2 == 0 && i == c.curves / 2) middle = s.to;
      prev = s.to;
    }
    // For the first row the centre is (0, 1) and the radius 1, so the midpoint is (0 + 0.7071, 1 -
    // 0.7071).
    EXPECT_NEAR(middle.x, c.middle.x, 1e-3) << c.d;
    EXPECT_NEAR(middle.y, c.middle.y, 1e-3) << c.d;
  }
}

// Offsets count from 0. A missing number is reported where it was expected, which may be the end
// of the data: "M1 2 3" has six characters and fails at 6. A malformed number is reported at its
// first character, so "M1e 2" fails at 1, not at the "e".
TEST(PathData, MalformedDataIsAnErrorThatSaysWhere) {
  struct Case {
    const char* d;
    const char* want;  // part of the message
  } cases[] = {
      {"L1 2", "offset 0: must begin with a move"},
      {"1 2", "offset 0: must begin with a move"},
      {"M1", "offset 2: expected a number"},
      {"M1 2L", "offset 5: expected a number"},
      {"M,1 2", "offset 1: expected a number"},
      {"M1,,2", "offset 3: expected a number"},
      {"M1 2,", "offset 5: expected a number"},
      {"M1 2 3", "offset 6: expected a number"},
      {"M1e 2", "offset 1: malformed number"},
      {"M1.e", "offset 1: malformed number"},
      {"M-.", "offset 1: malformed number"},
      {"M1e999 0", "offset 1: number out of range"},
      {"M1 2Q3 4 5 6", "offset 4: unsupported path command 'Q'"},
      {"M1 2t3 4", "offset 4: unsupported path command 't'"},
      {"M1 2 x", "offset 5: unexpected character 'x'"},
      {"M1 2\x01", "offset 4: unexpected character '\\x01'"},
      {"M0 0z3", "offset 5: unexpected number after Z"},
      {"M0 0a1 1 0 2 1 1 1", "offset 11: arc flag must be 0 or 1"},
      {"M0 0a1 1 0 0", "offset 12: expected an arc flag"},
  };
  for (const Case& c : cases) {
    Result<Outline> o = ParsePathData(c.d);
    ASSERT_FALSE(o.has_value()) << c.d << " gave " << text(*o);
    EXPECT_NE(o.error().Message().find(c.want), std::string::npos) << c.d << ": " << o.error().Message();
    EXPECT_LT(o.error().Message().size(), 120u) << c.d;
  }
}

constexpr const char* kNS = R"(xmlns="http://www.w3.org/2000/svg")";

// Supplies the namespace and the closing tag, so a row built with it fails for the fault it shows
// and not for a missing namespace. The body is passed as an argument, so braces in it would not be
// read as format fields.
std::string doc(std::string_view rootAttrs, std::string_view body) {
  return fmt::format("<svg {} {}>{}</svg>", kNS, rootAttrs, body);
}

TEST(Document, TheIconFormParses) {
  Result<Document> d = ParseDocument(doc(R"(viewBox="0 0 256 256")", R"(<path fill="#4c7cff" d="M0 0h1v1z"/>)"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->x, 0);
  EXPECT_EQ(d->width, 256);
  EXPECT_EQ(d->height, 256);
  ASSERT_EQ(d->shapes.size(), 1u);
  // Six hex digits carry no alpha, so the fill comes out opaque.
  EXPECT_EQ(d->shapes[0].fill, (Color{0x4c, 0x7c, 0xff, 255}));
  EXPECT_EQ(text(d->shapes[0].outline), "M0,0 L1,0 L1,1 Z0,0");

  // The same form written differently: a byte order mark, surrounding white space, single quotes,
  // a comma in the viewBox and a path with a separate end tag. kNS is wrapped in std::string
  // because two character pointers cannot be added.
  d = ParseDocument("\xEF\xBB\xBF\n  <svg viewBox='-1,2 3.5 4' " + std::string(kNS) +
                    "  >\n <path d='M0 0' fill='#AbC' />\n<path d=\"M1 1\"></path> <path d='M2 2'/>\n</svg>\n");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->x, -1);
  EXPECT_EQ(d->y, 2);
  EXPECT_EQ(d->width, 3.5);
  ASSERT_EQ(d->shapes.size(), 3u);
  // Each digit of the short form is doubled, in either case: A, b, C become aa, bb, cc.
  EXPECT_EQ(d->shapes[0].fill, (Color{0xaa, 0xbb, 0xcc, 255}));
  EXPECT_EQ(d->shapes[1].fill, (Color{0, 0, 0, 255}));  // SVG's default fill
}

TEST(Document, AnythingOutsideTheIconFormIsAnError) {
  // A std::string, so that a row can append a further attribute to it.
  const std::string vb = R"(viewBox="0 0 24 24")";
  struct Case {
    std::string text;
    // Where a text breaks two rules, the row also fixes which is reported: "<svg/>" lacks both
    // viewBox and namespace, and the viewBox is named. Paths are numbered from 1 in messages.
    const char* want;
  } cases[] = {
      {"", "expected <svg>"},
      {"<svg/>", "no viewBox"},
      {R"(<svg viewBox="0 0 24 24"/>)", "not in the SVG namespace"},
      {R"(<svg xmlns="http://www.w3.org/1999/xhtml" viewBox="0 0 24 24"/>)", "not in the SVG namespace"},
      {R"(<?xml version="1.0"?><svg/>)", "expected <svg>"},
      {R"(<html/>)", "expected <svg>"},
      {doc(vb, R"(<rect width="24" height="24"/>)"), "unsupported element <rect>"},
      {doc(vb, R"(<path d="M0 0" stroke="#000"/>)"), "unsupported attribute stroke"},
      {doc(vb + R"( width="24")", ""), "unsupported attribute width"},
      {doc(R"(viewBox="0 0 0 24")", ""), "malformed viewBox"},
      {doc(R"(viewBox="0 0 24")", ""), "malformed viewBox"},
      {doc(R"(viewBox="0 0 24 24 1")", ""), "malformed viewBox"},
      {doc(R"(viewBox="0 0 24 x")", ""), "malformed viewBox"},
      {doc(vb, R"(<path fill="red" d="M0 0"/>)"), "unsupported fill"},
      {doc(vb, R"(<path fill="#12345" d="M0 0"/>)"), "unsupported fill"},
      {doc(vb, R"(<path fill="#000"/>)"), "path without d"},
      {doc(vb, R"(<path d="M0 0" d="M1 1"/>)"), "attribute d twice"},
      {doc(vb, R"(<path d="M0 0L"/>)"), "path 1: path data at offset 5: expected a number"},
      {doc(vb, R"(<path d="M0 0"/><path d="Q"/>)"), "path 2: path data at offset 0"},
      {doc(vb, R"(<path d="M0 0 &amp;"/>)"), "character references are not supported"},
      {doc(vb, "text"), "unexpected text"},
      {doc(vb, "<!-- a note -->"), "unsupported element"},
      {doc(vb, "") + "<svg/>", "content after </svg>"},
      {doc(vb, R"(<path d="M0 0">)"), "expected </path>"},
      {std::string(R"(<svg )") + kNS + R"( viewBox="0 0 24 24"><path fill="#000" d="M0 0)", "unterminated"},
      {std::string(R"(<svg )") + kNS + R"( viewBox="0 0 24 24"><path fill="#000" d="M0 0"/>)", "unterminated"},
      {std::string(R"(<svg )") + kNS + R"( viewBox="0 0 24 24)", "unterminated"},
      {std::string(R"(<svg )") + kNS + R"( viewBox)", "expected ="},
      {std::string(R"(<svg )") + kNS + R"( viewBox=0)", "expected a quoted value"},
  };
  for (const Case& c : cases) {
    Result<Document> d = ParseDocument(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_NE(d.error().Message().find(c.want), std::string::npos) << c.text << ": " << d.error().Message();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(d.error().Message().rfind("svg: ", 0), 0u) << d.error().Message();
    // A document error can wrap a path-data message, as in "path 1: path data at offset 5:
    // expected a number"; the limit is 160 here against 120 there.
    EXPECT_LT(d.error().Message().size(), 160u) << c.text;
  }
}

}  // namespace
}  // namespace ql::gui::svg
