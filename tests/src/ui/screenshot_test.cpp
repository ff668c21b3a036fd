// Paints a gallery of every widget state and a few sheets to PNG files in the build folder
// (screenshots/ui-*.png) and checks sizes and sample pixels of what was painted.
#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/ui/lang.h"
#include "src/ui/sheet.h"
#include "src/ui/widgets.h"
#include "tests/src/ui/headless_fixture.h"

namespace ui {
namespace {

namespace g = ql::gui;
namespace hl = ql::gui::headless;
using std::chrono::milliseconds;

// Creating the folder on each call is harmless when it already exists, so no test depends on
// another having run first.
std::filesystem::path shotDir() {
  const std::filesystem::path dir = std::filesystem::path(QL_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// Within 2 of every channel (anti-aliasing and blending round differently).
::testing::AssertionResult near(Color got, Color want) {
  // The parameters are int, so a difference below zero stays negative until abs.
  auto d = [](int a, int b) { return std::abs(a - b); };
  if (d(got.r, want.r) <= 2 && d(got.g, want.g) <= 2 && d(got.b, want.b) <= 2 && d(got.a, want.a) <= 2) {
    return ::testing::AssertionSuccess();
  }
  // Both colours go into the message, since a bare false would not tell what was painted.
  return ::testing::AssertionFailure() << "got " << g::ColorHex(got) << ", want " << g::ColorHex(want);
}

// The scrim colour over an opaque background.
Color over(Color bg, Color top) {
  // Example for one channel: a top alpha of 51 gives a = 0.2, so 100 over 200 becomes 200 * 0.8 +
  // 100 * 0.2 = 180. The result is opaque because the background is.
  const double a = top.a / 255.0;
  auto ch = [a](int b, int t) { return static_cast<uint8_t>(std::lround(b * (1 - a) + t * a)); };
  return {ch(bg.r, top.r), ch(bg.g, top.g), ch(bg.b, top.b), 255};
}

// Pins the language flag for the labels in the pictures and offers the steps the tests share:
// write a PNG, find an object on the canvas, read a pixel of a rendered frame.
class ScreenshotTest : public testing::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    // The flag is global to the process, so the old value is kept before it is overwritten and put
    // back in TearDown; otherwise later tests would see this one's language.
    savedLang_ = globalLang.load();
    globalLang.store(0);
  }
  void TearDown() override {
    globalLang.store(savedLang_);
    HeadlessTest::TearDown();
  }

  // Writes the canvas to screenshots/<name>.png and reads the file back.
  void shoot(const std::string& name) {
    const auto path = shotDir() / (name + ".png");
    // A failed ASSERT leaves only shoot; the calling test carries on with its own checks.
    ASSERT_TRUE(hl::WritePNG(canvas(), path.string()).has_value()) << path;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
    // One canvas unit is expected to be one pixel in the file, with fractions of the canvas size
    // cut off.
    EXPECT_EQ(cairo_image_surface_get_width(s), static_cast<int>(canvas().GetSize().width)) << path;
    EXPECT_EQ(cairo_image_surface_get_height(s), static_cast<int>(canvas().GetSize().height)) << path;
    cairo_surface_destroy(s);
  }

  // The casts drop the fraction, so (12.7, 5.2) reads pixel (12, 5).
  Color pixelAt(const hl::Frame& f, g::Position p) {
    return f.Pixel(static_cast<int>(p.x), static_cast<int>(p.y));
  }

  // An object that is not on the canvas is recorded as a failure, and the origin is returned so
  // that the test can go on without reading an empty optional.
  g::Position absolute(const g::ObjectPtr& o) {
    auto p = canvas().AbsolutePosition(o);
    EXPECT_TRUE(p.has_value());
    return p.value_or(g::Position{});
  }

  int32_t savedLang_ = 0;
};

// The six states of one style, kept so that their positions can be looked up and their pixels
// sampled once the page is laid out.
struct ButtonRow {
  std::shared_ptr<Button> normal, hovered, disabled, smallNormal, smallHovered, smallDisabled;
};

// Builds one tall page from all the pieces, sizes the window to it, saves the picture and then
// samples pixels of a fresh render. The states are set by hand rather than with pointer events, so
// many hovered widgets can be shown at once.
TEST_F(ScreenshotTest, WidgetGallery) {
  const std::pair<ButtonStyle, const char*> styles[] = {
      {ButtonPrimary, "刷新设备"}, {ButtonSecondary, "签名设置"}, {ButtonDanger, "卸载"},
      {ButtonDangerSoft, "全部卸载"}, {ButtonGhost, "使用文档"}};
  // Parallel to styles: entry i is the icon of style i, so both lists must keep the same length
  // and order.
  const Glyph* glyphs[] = {&glyphRefresh, &glyphCheckCircle, &glyphDelete, &glyphDelete, &glyphHelp};
  std::vector<ButtonRow> rows;
  g::Objects sections;
  sections.push_back(newText("Buttons: normal, hovered, disabled; small normal, hovered, disabled", 14, ColorInk));
  for (int i = 0; i < 5; ++i) {
    ButtonRow r;
    // Reads i by reference, which is fine because it is called only within the same turn of the
    // loop. The flags are set after construction, so the buttons need the Refresh further down
    // before they are painted.
    auto make = [&](bool small, bool hovered, bool disabled) {
      auto b = small ? NewSmallButton(styles[i].second, styles[i].first, glyphs[i], nullptr)
                     : NewButton(styles[i].second, styles[i].first, glyphs[i], nullptr);
      b->hovered = hovered;
      b->disabled = disabled;
      return b;
    };
    r = {make(false, false, false), make(false, true, false), make(false, false, true),
         make(true, false, false),  make(true, true, false),  make(true, false, true)};
    // Gives one small button an icon in a colour of its own, so the picture also covers a tinted
    // glyph on the secondary style.
    if (i == 1) r.smallNormal->SetGlyph(&glyphCheckCircle, ColorSuccess);
    rows.push_back(r);
    sections.push_back(hrow(10, -1, false,
                            {r.normal, r.hovered, r.disabled, vline(ColorBorder, 20), r.smallNormal,
                             r.smallHovered, r.smallDisabled,
                             NewButton("OK", styles[i].first, nullptr, nullptr)}));
  }

  sections.push_back(vgap(6));
  sections.push_back(newText("Badges", 14, ColorInk));
  g::Objects badges;
  const std::pair<Tone, const char*> tones[] = {{ToneNeutral, "未激活"}, {ToneInfo, "激活中..."},
                                                {ToneSuccess, "已激活"}, {ToneWarning, "未找到"},
                                                {ToneDanger, "激活失败"}};
  for (const auto& [tone, label] : tones) badges.push_back(NewBadge(label, tone, true));
  badges.push_back(NewBadge("12", ToneInfo, false));
  badges.push_back(NewBadge("0", ToneNeutral, false));
  sections.push_back(hrow(10, -1, false, badges));

  sections.push_back(vgap(6));
  sections.push_back(newText("Hover tiles, ellipsis text, icon tiles", 14, ColorInk));
  auto tileText = [](const char* s) { return inset(8, 12, 8, 12, {newText(s, 13, ColorInk)}); };
  auto plainTile = NewHoverTile(tileText("normal"), ColorSurface, ColorSurfaceAlt, ColorBorder, 12, nullptr);
  auto hoverTile = NewHoverTile(tileText("hovered"), ColorSurface, ColorSurfaceHover, ColorBorder, 12, nullptr);
  // Only the flag changes here; the tile takes its hover colour in the applyColors call before the
  // picture.
  hoverTile->hovered = true;
  auto selectedTile = NewHoverTile(tileText("selected"), ColorBrandSoft, ColorBrandSoft, ColorBrand, 12, nullptr);
  auto bareTile = NewHoverTile(tileText("no stroke"), ColorBrand, ColorBrandHover, std::nullopt, 14, nullptr);
  // A short text in a box 60 wide and a long one in a box 220 wide: the first must fit and the
  // second must be cut, which is checked after the layout.
  auto fits = NewEllipsisText("就绪", 12, ColorInkSoft);
  auto cut = NewExpandableText("安装失败: 设备 00008030-001A2B3C4D5E6F70 已断开连接，请重新插入 USB 线后再试", 12,
                               ColorInkSoft);
  sections.push_back(hrow(10, -1, false,
                          {plainTile, hoverTile, selectedTile, bareTile, fixedSize(60, 20, {fits}),
                           fixedSize(220, 20, {cut})}));
  g::Objects tiles;
  // Two glyphs have a colour of their own, and their tile background is mixed from that colour and
  // white; the others use the brand pair.
  for (const Glyph* gl : allGlyphs) {
    const bool brand = gl == &glyphTelegram || gl == &glyphQQ;
    const Color fg = gl == &glyphTelegram ? colorTelegram : gl == &glyphQQ ? colorQQ : ColorBrand;
    tiles.push_back(iconTile(*gl, fg, brand ? mix(fg, ColorWhite, 0.88) : ColorBrandSoft, 36, 20, 10));
  }
  sections.push_back(hrow(6, -1, false, tiles));
  // Chinese without spaces runs straight into English words, so one paragraph exercises both kinds
  // of line break.
  sections.push_back(wrappedText("用每台设备自己的 .p12 证书和描述文件重新签名后安装，适用于未越狱的设备。"
                                 "Re-signs the IPA with each device's own certificate.",
                                 13, ColorInkSoft, 368));

  auto page = inset(20, 20, 20, 20, {vstack(12, sections)});
  // The background comes first in the stack, so the page is painted over it.
  auto content = gui::NewStack({roundRect(ColorAppBg, 0), page});
  win->SetContent(content);
  // The window takes the height the content needs and at least 1000 units of width. Rounding up
  // keeps the last fraction of a unit visible: a height of 1432.3 becomes 1433.
  const g::Size min = content->MinSize();
  win->Resize({std::max(1000.0f, std::ceil(min.width)), std::ceil(min.height)});
  // Brings the painted look in line with the flags set by hand above.
  for (auto& r : rows) {
    for (auto& b : {r.normal, r.hovered, r.disabled, r.smallNormal, r.smallHovered, r.smallDisabled}) b->Refresh();
  }
  hoverTile->applyColors();
  settle();
  shoot("ui-widgets");

  EXPECT_FALSE(fits->cut);
  EXPECT_TRUE(cut->cut);
  // The pixels come from a new render of the canvas, not from the PNG, so these checks do not
  // depend on the file.
  const hl::Frame f = hl::Render(canvas());
  EXPECT_EQ(f.Width(), static_cast<int>(canvas().GetSize().width));
  // Inside each button's background, left of its icon and away from the rounded corners.
  auto fillOf = [&](const std::shared_ptr<Button>& b) {
    // The position is looked up on the canvas because a button's own position is relative to its
    // parent.
    const g::Position p = absolute(b);
    return pixelAt(f, {p.x + 6, p.y + b->GetSize().height / 2});
  };
  EXPECT_TRUE(near(fillOf(rows[0].normal), ColorBrand));
  EXPECT_TRUE(near(fillOf(rows[0].hovered), ColorBrandHover));
  EXPECT_TRUE(near(fillOf(rows[0].disabled), ColorSurfaceHover));
  EXPECT_TRUE(near(fillOf(rows[1].normal), ColorSurface));
  EXPECT_TRUE(near(fillOf(rows[2].smallNormal), ColorDanger));
  EXPECT_TRUE(near(fillOf(rows[3].hovered), ColorDangerSoftHover));
  EXPECT_TRUE(near(fillOf(rows[4].normal), ColorAppBg));  // ghost: the page shows through
  EXPECT_TRUE(near(fillOf(rows[4].hovered), ColorSurfaceHover));
  // The secondary button's 1-unit border on its left edge, mid-height.
  {
    const g::Position p = absolute(rows[1].normal);
    // A fractional x leaves the first pixel column only partly covered; rounding up picks the
    // first full one, so 152.4 gives 153.
    const int x = static_cast<int>(std::ceil(p.x));
    const Color edge = f.Pixel(x, static_cast<int>(p.y + 17));
    EXPECT_LT(edge.r, 250) << "the border is painted";
  }
  // A glyph pixel carries its tint: the middle of the primary button's refresh icon is on the
  // arc's right side; search its box for a white pixel.
  {
    const g::Position p = absolute(rows[0].normal->icon);
    bool white = false;
    // Both loop conditions test the flag, so the search stops at the first white pixel in the 16
    // by 16 box.
    for (int dy = 0; dy < 16 && !white; ++dy)
      for (int dx = 0; dx < 16 && !white; ++dx)
        white = near(f.Pixel(static_cast<int>(p.x) + dx, static_cast<int>(p.y) + dy), ColorWhite);
    EXPECT_TRUE(white);
  }
}

// Shows one long danger message on a normal window, then two stacked messages on a narrow one, and
// checks the scrim, the card and its parts at points computed from the card's position.
TEST_F(ScreenshotTest, MessageSheets) {
  auto content = gui::NewStack({roundRect(ColorAppBg, 0),
                                inset(20, 20, 20, 20, {vstack(10, {newText("设备列表", 15, ColorInk),
                                                                   NewButton("刷新设备", ButtonPrimary, &glyphRefresh, nullptr)})})});
  win->SetContent(content);
  win->Resize({800, 520});
  // Mixes a short paragraph, a blank line, a sentence that has to wrap and a word of 122
  // characters without a space, which must be broken to stay inside the card.
  const std::string message =
      "安装失败: 签名失败: 找不到 zsign: C:\\Quayline\\lib\\zsign.exe\n\n"
      "The signing tool must sit in the lib folder beside the program. "
      "0x" + std::string(120, 'f');
  auto sheet = showMessage(win.get(), ToneDanger, "安装失败", message);
  settle();
  // Carries the clock past the scrim's fade-in; before that the sampled scrim would be lighter
  // than the final colour.
  hl::Advance(*app, milliseconds(200));
  shoot("ui-message-danger");

  auto m = std::dynamic_pointer_cast<ModalSheet>(canvas().Overlays().Top());
  ASSERT_TRUE(m);
  const hl::Frame f = hl::Render(canvas());
  // The corner lies outside the card, so it shows the page colour under one scrim.
  EXPECT_TRUE(near(f.Pixel(3, 3), over(ColorAppBg, ColorScrim)));
  const g::Position card = m->card->GetPosition();
  const g::Size cs = m->card->GetSize();
  EXPECT_FLOAT_EQ(cs.width, 400);
  // (800 - 400) / 2 = 200.
  EXPECT_FLOAT_EQ(card.x, 200);
  // 8 units from the left edge is still within the card's inset, so no text or icon can cover the
  // point.
  EXPECT_TRUE(near(f.Pixel(static_cast<int>(card.x + 8), static_cast<int>(card.y + cs.height / 2)), ColorWhite));
  // The disc of the icon at (24, 24) inside the card, sampled near its rim.
  EXPECT_TRUE(near(f.Pixel(static_cast<int>(card.x + 24 + 20), static_cast<int>(card.y + 24 + 3)), ColorDangerSoft));
  // The OK button, bottom right: red.
  EXPECT_TRUE(near(f.Pixel(static_cast<int>(card.x + cs.width - 24 - 5), static_cast<int>(card.y + cs.height - 20 - 17)),
                   ColorDanger));
  // Closed before the next part, so that the two sheets below are the only layers there.
  sheet->Close();

  // A narrow window and a success message over an info message.
  win->Resize({300, 420});
  showMessage(win.get(), ToneInfo, "提示", "没有连接的设备");
  showMessage(win.get(), ToneSuccess, "导出成功", "已导出 3 个设备的UDID到:\n/home/op/udids.txt");
  settle();
  hl::Advance(*app, milliseconds(200));
  shoot("ui-message-stacked-narrow");
  auto topSheet = std::dynamic_pointer_cast<ModalSheet>(canvas().Overlays().Top());
  ASSERT_TRUE(topSheet);
  // 300 less 16 on each side is 268.
  EXPECT_FLOAT_EQ(topSheet->card->GetSize().width, 268);
  EXPECT_FLOAT_EQ(topSheet->card->GetPosition().x, 16);
  // The first frame was taken before the resize, so a new one is needed.
  const hl::Frame f2 = hl::Render(canvas());
  // Two scrims over the page.
  EXPECT_TRUE(near(f2.Pixel(3, 3), over(over(ColorAppBg, ColorScrim), ColorScrim)));
}

}  // namespace
}  // namespace ui
