/*
 * Checks the custom widgets by laying them out on a headless canvas and reading back what they
 * would draw. A typical test builds a widget, places it and searches its node list by kind and
 * text for frames, fills and resource names, asking again after each change. Pointer moves and
 * taps are sent to the canvas at coordinates, so hit testing and the cursor are covered as well.
 * Expected text widths come from measuring, not from fixed numbers, so they do not depend on one
 * font's metrics.
 */
#include "src/ui/widgets.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/src/ui/headless_fixture.h"

namespace ui {
namespace {

using testing::hex;
using testing::json;
namespace g = ql::gui;
namespace hl = ql::gui::headless;

class WidgetTest : public testing::HeadlessTest {};

TEST_F(WidgetTest, ButtonSizes) {
  struct Case {
    bool small;
    const Glyph* glyph;
    float extra;   // beyond the text width
    float height;
    float textSize;
  } cases[] = {
      {false, nullptr, 28, 34, 13},
      {false, &glyphDownload, 16 + 6 + 28, 34, 13},
      {true, nullptr, 22, 30, 12},
      {true, &glyphPlay, 14 + 6 + 22, 30, 12},
  };
  // The width beyond the text is glyph, gap and padding: 16 + 6 + 28 for a normal button, 14 + 6 +
  // 22 for a small one. Without a glyph the gap goes too, leaving just the padding. The height is
  // the same with and without a glyph.
  for (const Case& c : cases) {
    auto b = c.small ? NewSmallButton("安装IPA", ButtonSecondary, c.glyph, nullptr)
                     : NewButton("安装IPA", ButtonSecondary, c.glyph, nullptr);
    const g::Size m = b->MinSize();
    EXPECT_FLOAT_EQ(m.width, textWidth("安装IPA", c.textSize) + c.extra) << c.small << " " << (c.glyph != nullptr);
    EXPECT_FLOAT_EQ(m.height, c.height);
  }
}

TEST_F(WidgetTest, ButtonContentIsCentredOnWholeUnits) {
  auto b = NewButton("OK", ButtonPrimary, &glyphCheck, nullptr);
  place(b);
  // MinSize already holds 28 of padding, so 11 more leaves 39 to share between the two sides. Half
  // of that is not whole, which forces the rounding under test.
  b->Resize({b->MinSize().width + 11, 45});  // odd spare in both directions
  const auto all = nodes(*b);
  const json icon = find(all, "image");
  const json label = find(all, "text", "OK");
  ASSERT_FALSE(icon.is_null());
  ASSERT_FALSE(label.is_null());
  // (28 + 11) / 2 = 19.5 rounds away from zero to 20.
  EXPECT_FLOAT_EQ(icon["frame"][0].get<float>(), 10 + 14 + 6);
  EXPECT_FLOAT_EQ(icon["frame"][2].get<float>(), 16);
  // Frames are in canvas coordinates: 10 for the button's own position, 14 + 6 for the rounded
  // spare of 20, then 16 for the glyph and 6 for the gap, so the label starts at 52.
  EXPECT_FLOAT_EQ(label["frame"][0].get<float>(), 10 + 14 + 6 + 16 + 6);
  const json box = find(all, "container");
  const float boxH = box["frame"][3].get<float>();
  EXPECT_FLOAT_EQ(box["frame"][0].get<float>(), 10 + 20);
  // The box height depends on the font, so the expected offset is worked out with roundUnit
  // instead of being written as a number.
  EXPECT_FLOAT_EQ(box["frame"][1].get<float>(), 10 + roundUnit((45.0 - boxH) / 2));
}

// fill, stroke (empty: none), text colour, glyph tint of each style in each state.
TEST_F(WidgetTest, ButtonColoursByStyleAndState) {
  // Rows with both flags set show that disabled wins over hovered. The disabled rows share one
  // fill and one ink, and a border stays only for the styles that have one at rest. The unknown
  // style differs from the secondary one in its glyph, which takes the full ink and not the softer
  // one.
  struct Case {
    ButtonStyle style;
    bool hovered, disabled;
    Color fill;
    std::optional<Color> stroke;
    Color text, glyph;
  } cases[] = {
      {ButtonPrimary, false, false, ColorBrand, {}, ColorWhite, ColorWhite},
      {ButtonPrimary, true, false, ColorBrandHover, {}, ColorWhite, ColorWhite},
      {ButtonPrimary, true, true, ColorSurfaceHover, {}, ColorInkFaint, ColorInkFaint},
      {ButtonSecondary, false, false, ColorSurface, ColorBorder, ColorInk, ColorInkSoft},
      {ButtonSecondary, true, false, ColorSurfaceAlt, ColorBorderStrong, ColorInk, ColorInkSoft},
      {ButtonSecondary, false, true, ColorSurfaceHover, ColorBorder, ColorInkFaint, ColorInkFaint},
      {ButtonDanger, false, false, ColorDanger, {}, ColorWhite, ColorWhite},
      {ButtonDanger, true, false, ColorDangerHover, {}, ColorWhite, ColorWhite},
      {ButtonDanger, false, true, ColorSurfaceHover, {}, ColorInkFaint, ColorInkFaint},
      {ButtonDangerSoft, false, false, ColorDangerSoft, ColorDangerBorder, ColorDanger, ColorDanger},
      {ButtonDangerSoft, true, false, ColorDangerSoftHover, ColorDangerBorderHover, ColorDanger, ColorDanger},
      {ButtonDangerSoft, true, true, ColorSurfaceHover, ColorBorder, ColorInkFaint, ColorInkFaint},
      {ButtonGhost, false, false, g::kTransparent, {}, ColorInkSoft, ColorInkSoft},
      {ButtonGhost, true, false, ColorSurfaceHover, {}, ColorInkSoft, ColorInkSoft},
      {ButtonGhost, false, true, ColorSurfaceHover, {}, ColorInkFaint, ColorInkFaint},
      {9, false, false, ColorSurface, ColorBorder, ColorInk, ColorInk},  // unknown: secondary look
  };
  for (const Case& c : cases) {
    auto b = NewButton("Go", c.style, &glyphPlay, nullptr);
    b->hovered = c.hovered;
    b->disabled = c.disabled;
    place(b);
    // The flags were written straight to the fields, bypassing SetEnabled and the pointer events,
    // so the drawn colours are brought in line with them here.
    b->Refresh();
    const auto all = nodes(*b);
    const json bg = find(all, "rect");
    const std::string what = "style " + std::to_string(c.style) + (c.hovered ? " hovered" : "") +
                             (c.disabled ? " disabled" : "");
    EXPECT_EQ(bg["fill"], hex(c.fill)) << what;
    EXPECT_EQ(bg["strokeWidth"].get<float>(), c.stroke ? 1 : 0) << what;
    // An empty stroke is checked through its zero width alone; there is no colour to compare.
    if (c.stroke) {
      EXPECT_EQ(bg["stroke"], hex(*c.stroke)) << what;
    }
    EXPECT_EQ(bg["radius"].get<float>(), 8) << what;
    EXPECT_EQ(find(all, "text", "Go")["color"], hex(c.text)) << what;
    // An image node shows no tint of its own, so the tint is read from the resource name, as in
    // "play-" followed by six hex digits.
    EXPECT_EQ(find(all, "image")["resource"], "play-" + hexRGB(c.glyph) + ".svg") << what;
  }
}

TEST_F(WidgetTest, ButtonGlyphTintAndGlyphlessRow) {
  auto b = NewButton("Cert", ButtonSecondary, &glyphCheckCircle, nullptr);
  place(b);
  EXPECT_EQ(find(nodes(*b), "image")["resource"], "check-circle-64748b.svg");
  // A tint given here replaces the style's glyph colour and leaves the label alone, as the ink
  // check below shows.
  b->SetGlyph(&glyphCheckCircle, ColorSuccess);
  auto all = nodes(*b);
  EXPECT_EQ(find(all, "image")["resource"], "check-circle-16a34a.svg");
  EXPECT_EQ(find(all, "text", "Cert")["color"], hex(ColorInk));
  b->SetEnabled(false);  // disabled wins over the fixed tint
  EXPECT_EQ(find(nodes(*b), "image")["resource"], "check-circle-94a3b8.svg");
  b->SetEnabled(true);
  // Taking the glyph away hides the image node but keeps it in the tree. The width must fall back
  // to text plus 28, so neither the icon nor its gap may still be counted.
  b->SetGlyph(nullptr, std::nullopt);
  all = nodes(*b);
  EXPECT_FALSE(find(all, "image")["visible"].get<bool>());
  EXPECT_FLOAT_EQ(b->MinSize().width, textWidth("Cert", 13) + 28);
}

TEST_F(WidgetTest, ButtonPointerTapsAndDisabling) {
  int taps = 0;
  auto b = NewButton("Run", ButtonPrimary, nullptr, [&] { ++taps; });
  place(b, {20, 20});
  // The button's corner is at (20, 20), so this point lies 5 across and 10 down inside it.
  const g::Position inside{25, 30};
  hl::MouseMove(canvas(), inside);
  EXPECT_TRUE(b->hovered);
  EXPECT_EQ(canvas().CurrentCursor(), g::Cursor::Pointer);
  EXPECT_EQ(find(nodes(*b), "rect")["fill"], hex(ColorBrandHover));
  hl::Tap(canvas(), inside);
  EXPECT_EQ(taps, 1);

  b->SetEnabled(false);  // forgets the hover although the pointer stays
  EXPECT_FALSE(b->hovered);
  // A real move to a new point inside the button: while disabled it must neither bring the hover
  // back nor show the hand cursor.
  hl::MouseMove(canvas(), {26, 31});
  EXPECT_FALSE(b->hovered);
  EXPECT_EQ(canvas().CurrentCursor(), g::Cursor::Default);
  hl::Tap(canvas(), inside);
  EXPECT_EQ(taps, 1);
  const auto all = nodes(*b);
  EXPECT_EQ(find(all, "rect")["fill"], hex(ColorSurfaceHover));
  EXPECT_EQ(find(all, "rect")["strokeWidth"].get<float>(), 0);
  EXPECT_EQ(find(all, "text", "Run")["color"], hex(ColorInkFaint));

  b->SetEnabled(true);
  // Tapping works again at once, with no pointer move needed after enabling.
  hl::Tap(canvas(), inside);
  EXPECT_EQ(taps, 2);
  hl::MouseMove(canvas(), {500, 500});
  EXPECT_FALSE(b->hovered);

  // A ghost button is only text until hovered.
  auto ghost = NewButton("中", ButtonGhost, &glyphGlobe, nullptr);
  // The pointer was last sent to (500, 500), so the ghost starts out unhovered although it sits
  // where the first button was.
  place(ghost, {20, 20});
  EXPECT_EQ(find(nodes(*ghost), "rect")["fill"], hex(g::kTransparent));
  hl::MouseMove(canvas(), inside);
  EXPECT_EQ(find(nodes(*ghost), "rect")["fill"], hex(ColorSurfaceHover));
}

TEST_F(WidgetTest, BadgeSizesAndRecolouring) {
  auto plain = NewBadge("12", ToneNeutral, false);
  auto dotted = NewBadge("12", ToneNeutral, true);
  EXPECT_FLOAT_EQ(plain->MinSize().width, textWidth("12", 12) + 18);
  EXPECT_FLOAT_EQ(plain->MinSize().height, 22);
  // The dot adds 6 for itself and 6 for the gap, on top of the text and 18 of padding.
  EXPECT_FLOAT_EQ(dotted->MinSize().width, 6 + 6 + textWidth("12", 12) + 18);

  place(dotted);
  dotted->Set("已激活", ToneSuccess);
  const TonePalette p = palette(ToneSuccess);
  auto all = nodes(*dotted);
  EXPECT_EQ(find(all, "rect")["fill"], hex(p.bg));
  // Half the badge height of 22, which makes the ends fully round.
  EXPECT_EQ(find(all, "rect")["radius"].get<float>(), 11);
  EXPECT_EQ(find(all, "circle")["fill"], hex(p.accent));
  EXPECT_FLOAT_EQ(find(all, "circle")["frame"][2].get<float>(), 6);
  EXPECT_EQ(find(all, "text", "已激活")["color"], hex(p.text));
  // Set changes the text as well as the tone, so the minimum width has to follow the new label.
  EXPECT_FLOAT_EQ(dotted->MinSize().width, 6 + 6 + textWidth("已激活", 12) + 18);

  place(plain);
  plain->Set("3", ToneInfo);
  all = nodes(*plain);
  // A badge made without a dot still has the dot's cell as the first child, only hidden. Set must
  // not reveal it, and the width below shows that a hidden cell takes no room.
  EXPECT_FALSE(plain->box->GetObjects()[0]->Visible());  // the dot cell
  EXPECT_EQ(find(all, "text", "3")["color"], hex(palette(ToneInfo).text));
  EXPECT_FLOAT_EQ(plain->MinSize().width, textWidth("3", 12) + 18);
}

TEST_F(WidgetTest, HoverTileStrokeHoverAndTap) {
  int taps = 0;
  auto content = vgap(30);
  // vgap asks for no width, so the content gets one here, giving the tile an area that the pointer
  // can hit.
  content->SetMinSize({60, 30});
  auto tile = NewHoverTile(content, ColorSurface, ColorSurfaceAlt, std::nullopt, 12, [&] { ++taps; });
  place(tile, {0, 0});
  // The tile adds no padding: its minimum size is that of its content.
  EXPECT_EQ(tile->MinSize(), (g::Size{60, 30}));
  auto bg = find(nodes(*tile), "rect");
  EXPECT_EQ(bg["strokeWidth"].get<float>(), 0);
  EXPECT_EQ(bg["fill"], hex(ColorSurface));
  EXPECT_EQ(bg["radius"].get<float>(), 12);

  hl::MouseMove(canvas(), {5, 5});
  EXPECT_EQ(find(nodes(*tile), "rect")["fill"], hex(ColorSurfaceAlt));
  EXPECT_EQ(canvas().CurrentCursor(), g::Cursor::Pointer);
  hl::Tap(canvas(), {5, 5});
  EXPECT_EQ(taps, 1);

  // The pointer is still over the tile, so the rest and hover fills are given alike and the check
  // holds for either. Passing a stroke where there was none turns the line width from 0 to 1.
  tile->SetColors(ColorBrandSoft, ColorBrandSoft, ColorBrand);
  bg = find(nodes(*tile), "rect");
  EXPECT_EQ(bg["strokeWidth"].get<float>(), 1);
  EXPECT_EQ(bg["stroke"], hex(ColorBrand));
  EXPECT_EQ(bg["fill"], hex(ColorBrandSoft));
  hl::MouseMove(canvas(), {300, 300});
  EXPECT_FALSE(tile->hovered);
}

TEST_F(WidgetTest, TappableContainerSwallowsTapsAboveAnotherTarget) {
  int below = 0, above = 0;
  auto underTile = NewHoverTile(vgap(0), ColorSurface, ColorSurface, std::nullopt, 0, [&] { ++below; });
  auto card = vgap(0);
  auto quiet = NewTappableContainer(card, nullptr);
  // With no layout the children keep the frames set below. The quiet container comes later in the
  // list and so lies on top, covering 50 to 150 of the tile's 0 to 200 in both directions.
  auto holder = std::make_shared<g::Container>(nullptr, g::Objects{underTile, quiet});
  underTile->Move({0, 0});
  underTile->Resize({200, 200});
  quiet->Move({50, 50});
  quiet->Resize({100, 100});
  win->SetContent(holder);

  // This point is inside both. Even without a handler the upper container takes the tap, so the
  // tile below must not count it.
  hl::Tap(canvas(), {100, 100});
  hl::TapSecondary(canvas(), {100, 100});
  EXPECT_EQ(below, 0);
  quiet->OnTapped = [&] { ++above; };
  hl::Tap(canvas(), {100, 100});
  EXPECT_EQ(above, 1);
  // Outside the upper container, so the tap reaches the tile. This shows that the earlier zero
  // came from the covering and not from a tile that never reacts.
  hl::Tap(canvas(), {10, 10});
  EXPECT_EQ(below, 1);
}

TEST_F(WidgetTest, EllipsisAndExpandableText) {
  // The line break matters: the widget shows the text on one line but has to hand back the
  // original.
  const std::string full = "签名失败: 找不到 zsign: C:\\tools\\lib\\zsign.exe\nsecond line";
  auto t = NewExpandableText(full, 12, ColorInkSoft);
  std::string tapped;
  int taps = 0;
  t->OnTapped = [&](const std::string& s) {
    tapped = s;
    ++taps;
  };
  // The minimum width is 40 however long the text is, so a long message cannot force its
  // surroundings wider. The height is that of a single line.
  EXPECT_FLOAT_EQ(t->MinSize().width, 40);
  EXPECT_FLOAT_EQ(t->MinSize().height, g::MeasureText("Ag", 12).height);

  auto holder = std::make_shared<g::Container>(nullptr, g::Objects{t});
  win->SetContent(holder);
  t->Move({0, 0});
  t->Resize({2000, 20});
  // At 2000 units everything fits, so nothing is cut. Text that is fully visible has nothing to
  // expand, hence the default cursor and the ignored tap.
  EXPECT_FALSE(t->cut);
  EXPECT_EQ(t->text->text, collapseWhiteSpace(full));
  EXPECT_EQ(t->text->text.find('\n'), std::string::npos);
  hl::MouseMove(canvas(), {5, 5});
  EXPECT_EQ(canvas().CurrentCursor(), g::Cursor::Default);
  hl::Tap(canvas(), {5, 5});
  EXPECT_EQ(taps, 0);

  t->Resize({120, 20});  // the window narrowed
  EXPECT_TRUE(t->cut);
  // A reference to the widget's live string, so it must be read before SetText below replaces the
  // contents.
  const std::string& shown = t->text->text;
  ASSERT_GE(shown.size(), std::string("…").size());
  // The ellipsis takes several bytes in UTF-8, so the ending is compared by byte length and not as
  // one character.
  EXPECT_EQ(shown.substr(shown.size() - std::string("…").size()), "…");
  EXPECT_LE(textWidth(shown, 12), 120);
  hl::MouseMove(canvas(), {6, 6});
  EXPECT_EQ(canvas().CurrentCursor(), g::Cursor::Pointer);
  hl::Tap(canvas(), {6, 6});
  EXPECT_EQ(taps, 1);
  // The callback gets the text as it was given, line break included, not the collapsed or
  // shortened form on screen.
  EXPECT_EQ(tapped, full);

  // New text is measured against the current width of 120; the short one fits, so the cut flag has
  // to clear without another resize.
  t->SetText("短");
  EXPECT_FALSE(t->cut);
  EXPECT_EQ(t->text->text, "短");
}

TEST(Mix, Cases) {
  // The third argument is the share of the second colour. Halfway from 0 to 255 is 127.5, and the
  // expected 128 shows that channels are rounded, not truncated.
  EXPECT_EQ(mix({0, 0, 0, 255}, ColorWhite, 0.5), (Color{128, 128, 128, 255}));
  EXPECT_EQ(mix(colorTelegram, ColorWhite, 0.88), (Color{229, 244, 252, 255}));
  EXPECT_EQ(mix(ColorBrand.WithAlpha(10), ColorWhite, 0), ColorBrand);  // alpha always 255
  EXPECT_EQ(mix(ColorBrand, ColorWhite, 1), ColorWhite);
}

TEST_F(WidgetTest, CanvasHelpers) {
  auto tile = iconTile(glyphPhone, ColorBrand, ColorBrandSoft, 36, 20, 10);
  EXPECT_EQ(tile->MinSize(), (g::Size{36, 36}));
  place(tile, {0, 0});
  tile->Resize({100, 100});  // a fixed cell whatever it is given
  const auto all = nodes(*tile);
  const json bg = find(all, "rect");
  const json img = find(all, "image");
  EXPECT_EQ(bg["fill"], hex(ColorBrandSoft));
  EXPECT_EQ(bg["radius"].get<float>(), 10);
  EXPECT_EQ(bg["frame"], json::array({0, 0, 36, 36}));
  // The 20-unit image is centred in the 36-unit tile: (36 - 20) / 2 = 8 on each side.
  EXPECT_EQ(img["frame"], json::array({8, 8, 20, 20}));
  EXPECT_EQ(img["resource"], "phone-4c7cff.svg");

  // A horizontal line asks for no width and a gap for none either; how far they stretch is left to
  // the layout around them.
  EXPECT_EQ(hline(ColorDivider)->MinSize(), (g::Size{0, 1}));
  EXPECT_EQ(vline(ColorBorder, 20)->MinSize(), (g::Size{1, 20}));
  EXPECT_EQ(vgap(6)->MinSize(), (g::Size{0, 6}));
  EXPECT_TRUE(vgap(6)->fillColor.Transparent());
  EXPECT_EQ(sizedImage(nullptr, 14, 12)->MinSize(), (g::Size{14, 12}));

  const std::string text = "Re-signs the IPA with each device's own .p12 certificate and provisioning profile.";
  auto wrapped = wrappedText(text, 13, ColorInkSoft, 200);
  const std::vector<std::string> lines = wrapText(text, 13, 200);
  // With a single line the spacing term at the end would be zero and prove nothing, so the text
  // has to wrap.
  ASSERT_GT(lines.size(), 1u);
  // Fatal on purpose: the loop below uses one index for both lists.
  ASSERT_EQ(wrapped->GetObjects().size(), lines.size());
  float h = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto* line = dynamic_cast<g::Text*>(wrapped->GetObjects()[i].get());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text, lines[i]);
    EXPECT_EQ(line->color, ColorInkSoft);
    EXPECT_LE(textWidth(lines[i], 13), 200);
    h += line->MinSize().height;
  }
  // Lines are stacked 3 units apart, and n lines have n - 1 gaps between them.
  EXPECT_FLOAT_EQ(wrapped->MinSize().height, h + 3 * (lines.size() - 1));
}

}  // namespace
}  // namespace ui
