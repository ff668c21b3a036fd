/*
 * Checks the arithmetic of the layout cores on plain numbers. Each test builds a list of child
 * boxes, asks a core for its minimum with Measure and for the rectangles with Place, and compares
 * both with values worked out by hand. The placements are read by child index, and hidden children
 * keep their index there. The tests share no state, so their order does not matter.
 */
#include "src/ui/layout_core.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

using Boxes = std::vector<ChildBox>;

// The checks are non-fatal, so one call reports each wrong coordinate of a child; what tells which
// child it was.
void expectPlaced(const Placement& p, float x, float y, float w, float h, const char* what) {
  EXPECT_TRUE(p.placed) << what;
  EXPECT_FLOAT_EQ(p.x, x) << what;
  EXPECT_FLOAT_EQ(p.y, y) << what;
  EXPECT_FLOAT_EQ(p.w, w) << what;
  EXPECT_FLOAT_EQ(p.h, h) << what;
}

TEST(RoundUnit, HalvesAwayFromZero) {
  // Rounding to even would give 4 here, and floor(v + 0.5) would give -5 for the next value, so
  // the two lines together pin the rule.
  EXPECT_EQ(roundUnit(4.5), 5);
  EXPECT_EQ(roundUnit(-5.5), -6);
  EXPECT_EQ(roundUnit(2.4999), 2);
  EXPECT_EQ(roundUnit(-0.4), 0);
}

TEST(HRow, GapFillAndCentring) {
  const Boxes kids = {{20, 10}, {30, 20}};
  // The fields are the gap, the index of the filling child (-1 for none) and top alignment. The
  // minimum is 20 + 6 + 30 = 56 wide and as high as the tallest child.
  const HRowCore row{6, -1, false};
  EXPECT_EQ(row.Measure(kids), (Extent{56, 20}));
  auto p = row.Place(kids, {100, 40});
  expectPlaced(p[0], 0, 15, 20, 10, "first");
  expectPlaced(p[1], 26, 10, 30, 20, "second");

  // The spare 100 - 56 = 44 goes to child 0: 20 + 44 = 64, and the next one starts at 64 + 6 = 70.
  p = HRowCore{6, 0, false}.Place(kids, {100, 40});
  expectPlaced(p[0], 0, 15, 64, 10, "filling first");
  expectPlaced(p[1], 70, 10, 30, 20, "second after fill");

  p = HRowCore{6, 1, true}.Place(kids, {100, 40});
  expectPlaced(p[0], 0, 0, 20, 10, "top-aligned");
  expectPlaced(p[1], 26, 0, 74, 20, "top-aligned filling");
}

TEST(HRow, RoundsAndOverflows) {
  // (20 - 11) / 2 = 4.5 rounds to 5; a container lower than the child gives a negative y.
  auto p = HRowCore{0, -1, false}.Place(Boxes{{5, 11}}, {50, 20});
  EXPECT_FLOAT_EQ(p[0].y, 5);
  // (10 - 21) / 2 = -5.5, which rounds to -6.
  p = HRowCore{0, -1, false}.Place(Boxes{{5, 21}}, {50, 10});
  EXPECT_FLOAT_EQ(p[0].y, -6);
  EXPECT_FLOAT_EQ(p[0].h, 21);  // never stretched or squeezed vertically
  // Narrower than the minimum: no spare, nothing shrinks.
  p = HRowCore{4, 0, false}.Place(Boxes{{30, 5}, {30, 5}}, {40, 5});
  EXPECT_FLOAT_EQ(p[0].w, 30);
  EXPECT_FLOAT_EQ(p[1].x, 34);
}

TEST(HRowAndVStack, HiddenChildTakesNoRoomNorGap) {
  const Boxes kids = {{20, 10}, {50, 50, false}, {30, 20}};
  const HRowCore row{6, -1, false};
  // Only one gap is counted, between the two visible children: 20 + 6 + 30 = 56.
  EXPECT_EQ(row.Measure(kids), (Extent{56, 20}));
  auto p = row.Place(kids, {100, 40});
  EXPECT_FALSE(p[1].placed);
  expectPlaced(p[2], 26, 10, 30, 20, "after hidden");

  const VStackCore stack{4};
  EXPECT_EQ(stack.Measure(kids), (Extent{30, 34}));
  p = stack.Place(kids, {80, 100});
  expectPlaced(p[0], 0, 0, 80, 10, "stack first");
  EXPECT_FALSE(p[1].placed);
  expectPlaced(p[2], 0, 14, 80, 20, "stack after hidden");
  // The fill index counts hidden children too.
  p = HRowCore{6, 2, false}.Place(kids, {100, 40});
  // Index 2 is the third box although only two are visible; it gets 30 + 44 = 74.
  EXPECT_FLOAT_EQ(p[2].w, 74);
}

TEST(VStack, GapOnlyBetweenVisibleChildren) {
  const VStackCore stack{9};
  EXPECT_EQ(stack.Measure(Boxes{{12, 7}}), (Extent{12, 7}));
  EXPECT_EQ(stack.Measure(Boxes{}), (Extent{0, 0}));
  EXPECT_EQ(stack.Measure(Boxes{{3, 3, false}}), (Extent{0, 0}));
  // Heights 7 + 1 + 2 plus two gaps of 9 make 28.
  EXPECT_EQ(stack.Measure(Boxes{{12, 7}, {40, 1}, {5, 2}}), (Extent{40, 28}));
}

TEST(VFill, SpareGoesToTheFillChildOnly) {
  const Boxes kids = {{10, 10}, {20, 20}, {5, 30}};
  const VFillCore fill{1};
  EXPECT_EQ(fill.Measure(kids), (Extent{20, 60}));
  // The spare is 100 - 60 = 40, so the middle child grows from 20 to 60 and pushes the last one to
  // 70.
  auto p = fill.Place(kids, {50, 100});
  expectPlaced(p[0], 0, 0, 50, 10, "above");
  expectPlaced(p[1], 0, 10, 50, 60, "filling");
  expectPlaced(p[2], 0, 70, 50, 30, "below");
  // Shorter than the minimum: nobody grows and the children overflow at the bottom.
  p = fill.Place(kids, {50, 40});
  expectPlaced(p[1], 0, 10, 50, 20, "no spare");
  expectPlaced(p[2], 0, 30, 50, 30, "overflowing");
  // A hidden filling child leaves the spare unused.
  p = VFillCore{1}.Place(Boxes{{10, 10}, {20, 20, false}, {5, 30}}, {50, 100});
  EXPECT_FALSE(p[1].placed);
  // The visible heights add up to 40, yet the remaining 60 units go to nobody and the last child
  // follows the first directly.
  expectPlaced(p[2], 0, 10, 50, 30, "after hidden fill");
}

TEST(Inset, EveryChildIncludingHiddenOnes) {
  const Boxes kids = {{10, 40}, {30, 5, false}};
  // The order is top, right, bottom, left: x = 4, y = 1, width 100 - 4 - 2 = 94, height 50 - 1 - 3
  // = 46.
  const InsetCore in{1, 2, 3, 4};
  // The width comes from the hidden child: 30 + 2 + 4 = 36.
  EXPECT_EQ(in.Measure(kids), (Extent{36, 44}));
  const auto p = in.Place(kids, {100, 50});
  expectPlaced(p[0], 4, 1, 94, 46, "visible");
  expectPlaced(p[1], 4, 1, 94, 46, "hidden");
}

TEST(FixedSize, IgnoresChildrenAndContainer) {
  const FixedSizeCore fixed{6, 6};
  EXPECT_EQ(fixed.Measure(Boxes{{50, 50}}), (Extent{6, 6}));
  const auto p = fixed.Place(Boxes{{50, 50}, {1, 1, false}}, {300, 300});
  expectPlaced(p[0], 0, 0, 6, 6, "first");
  expectPlaced(p[1], 0, 0, 6, 6, "hidden");
}

TEST(Center, MinimumSizeInTheMiddleOnWholeUnits) {
  const Boxes kids = {{20, 10}, {31, 21}};
  const CenterCore c;
  EXPECT_EQ(c.Measure(kids), (Extent{31, 21}));
  EXPECT_EQ(c.Measure(Boxes{}), (Extent{0, 0}));
  auto p = c.Place(kids, {100, 40});
  expectPlaced(p[0], 40, 15, 20, 10, "even");
  expectPlaced(p[1], 35, 10, 31, 21, "34.5 and 9.5 round away from zero");
  // Larger than the container: overflows on both sides, never stretched or squeezed.
  p = c.Place(Boxes{{60, 30}}, {40, 10});
  // (40 - 60) / 2 and (10 - 30) / 2 both give -10.
  expectPlaced(p[0], -10, -10, 60, 30, "overflow");
}

TEST(Columns, CardColumnsInAThousandWideRow) {
  const ColumnsCore cols{{3.2f, 1, 1.1f, 1.1f, 1.1f, 2.2f}, 12};
  const Boxes kids(6, ChildBox{10, 8});
  EXPECT_EQ(cols.Measure(kids), (Extent{120, 8}));
  const auto p = cols.Place(kids, {1000, 70});
  // Five gaps leave 1000 - 60 = 940 for a weight sum of 9.7, about 96.9 per unit; 3.2 units make
  // 310.1.
  const float want[] = {310.1f, 96.9f, 106.6f, 106.6f, 106.6f, 213.2f};
  float x = 0;
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(p[i].w, want[i], 0.05) << i;
    EXPECT_NEAR(p[i].x, x, 0.01) << i;
    EXPECT_FLOAT_EQ(p[i].h, 70);
    x += p[i].w + 12;
  }
  EXPECT_NEAR(p[5].x + p[5].w, 1000, 0.01);
}

TEST(Columns, ZeroWeightsAndExtraChildren) {
  // With a weight sum of zero there is no share to compute, and the children stay unplaced.
  EXPECT_FALSE(ColumnsCore({0, 0}, 5).Place(Boxes(2, ChildBox{1, 1}), {100, 10})[0].placed);
  // Hidden children count in the minimum and in the placement.
  const ColumnsCore cols{{1, 1}, 10};
  const Boxes kids = {{5, 5}, {5, 5, false}, {7, 9}, {1, 1}};
  // 5 + 5 + 7 + 1 plus three gaps of 10 make 48.
  EXPECT_EQ(cols.Measure(kids), (Extent{48, 9}));
  const auto p = cols.Place(kids, {130, 20});
  // avail = 130 - 3 * 10 = 100 over the first two weights.
  expectPlaced(p[0], 0, 0, 50, 20, "weighted");
  expectPlaced(p[1], 60, 0, 50, 20, "hidden weighted");
  expectPlaced(p[2], 120, 0, 0, 20, "no weight");
  expectPlaced(p[3], 130, 0, 0, 20, "no weight, gap still advances");
}

}  // namespace
}  // namespace ui
