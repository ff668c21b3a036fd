#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/locale/locale.h"
#include "probe.h"

namespace ql::gui {
namespace {

TEST(Text, MeasuresFractionalWidthsThatScaleWithSize) {
  EXPECT_EQ(MeasureText("", 14).width, 0);
  EXPECT_GT(MeasureText("", 14).height, 0);  // an empty line still has a height
  Size a = MeasureText("Refresh devices", 14);
  Size b = MeasureText("Refresh devices", 28);
  EXPECT_NEAR(b.width, 2 * a.width, 0.02 * a.width);  // unhinted: metrics scale linearly
  EXPECT_NE(a.width, std::floor(a.width));            // not rounded to whole units
  EXPECT_GT(MeasureText("Refresh devices", 14, {.bold = true}).width, a.width);
  EXPECT_LT(MeasureText("Refresh", 14).width, a.width);
  // Monospace: every character has the same advance.
  TextStyle mono{.monospace = true};
  EXPECT_NEAR(MeasureText("iiii", 12, mono).width, MeasureText("MMMM", 12, mono).width, 0.01);
  // Chinese falls back to a font that has it (not the empty boxes of a missing glyph).
  EXPECT_GT(MeasureText("设备", 14).width, 20);
}

TEST(Text, MeasuringIsConsistentAcrossThreads) {
  std::vector<std::string> words = {"未激活", "Inactive", "安装失败", "Install Failed", "com.example.app", "UDID"};
  std::vector<float> serial;
  for (auto& w : words) serial.push_back(MeasureText(w, 13).width);
  std::vector<std::thread> ts;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        size_t k = (i + t) % words.size();
        // Vary the size so the cache sees new keys while other threads read.
        float extra = MeasureText(words[k], 10 + (i % 7)).width;
        if (extra <= 0 || MeasureText(words[k], 13).width != serial[k]) mismatches++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A text object keeps its last measure: every change of what it measures is seen.
TEST(Text, ObjectMeasureFollowsTextSizeAndStyle) {
  Text t("Refresh", testing::kBlack, 14);
  EXPECT_EQ(t.MinSize(), MeasureText("Refresh", 14));
  t.text = "Refresh devices";
  EXPECT_EQ(t.MinSize(), MeasureText("Refresh devices", 14));
  t.textSize = 20;
  EXPECT_EQ(t.MinSize(), MeasureText("Refresh devices", 20));
  t.style.bold = true;
  EXPECT_EQ(t.MinSize(), MeasureText("Refresh devices", 20, {.bold = true}));
  t.style = {.monospace = true};
  EXPECT_EQ(t.MinSize(), MeasureText("Refresh devices", 20, {.monospace = true}));
  t.text = "";
  EXPECT_EQ(t.MinSize(), MeasureText("", 20, {.monospace = true}));
}

TEST(Text, FontOverrideComesFirstAndBadPathsAreRefused) {
  std::string wqy = locale::FirstUsableFont({"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
  if (wqy.empty()) GTEST_SKIP() << "WenQuanYi Micro Hei is not installed";
  float before = MeasureText("Hello", 20).width;
  testing::Scene scene({120, 40});
  auto label = testing::Place(std::make_shared<Text>("Hello", testing::kBlack, 20), 0, 0, 120, 40);
  scene.Set(std::make_shared<Container>(nullptr, Objects{label}));
  auto inkColumns = [&] {
    auto f = headless::Render(scene.canvas);
    std::vector<bool> cols;
    for (int x = 0; x < f.Width(); x++) {
      bool ink = false;
      for (int y = 0; y < f.Height(); y++) ink = ink || f.Pixel(x, y).r < 128;
      cols.push_back(ink);
    }
    return cols;
  };
  auto painted = inkColumns();
  ASSERT_TRUE(SetFontOverride(wqy));
  EXPECT_NE(inkColumns(), painted);  // what is painted follows the new font, not a stale copy
  EXPECT_EQ(FontOverrideFamily(), "WenQuanYi Micro Hei");
  EXPECT_TRUE(FontFamilies({}).starts_with("WenQuanYi Micro Hei,"));
  EXPECT_TRUE(FontFamilies({.monospace = true}).starts_with("DejaVu Sans Mono,"));
  float after = MeasureText("Hello", 20).width;
  EXPECT_NE(before, after);  // the Latin letters now come from the override font
  EXPECT_EQ(label->MinSize().width, after);  // a text measured before is measured again

  auto bad = SetFontOverride("/nonexistent/font.ttf");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("/nonexistent/font.ttf"), std::string::npos);
  EXPECT_FALSE(SetFontOverride("/etc/hostname"));  // a file, but not a font
  EXPECT_EQ(FontOverrideFamily(), "WenQuanYi Micro Hei");  // unchanged by failures

  ASSERT_TRUE(SetFontOverride(""));
  EXPECT_EQ(FontOverrideFamily(), "");
  EXPECT_EQ(MeasureText("Hello", 20).width, before);
  EXPECT_EQ(label->MinSize().width, before);

  // The application reads the setting when it is created.
  ::setenv(kFontOverrideEnv, wqy.c_str(), 1);
  auto app = App::NewHeadless();
  ::unsetenv(kFontOverrideEnv);
  EXPECT_EQ(FontOverrideFamily(), "WenQuanYi Micro Hei");
  ASSERT_TRUE(SetFontOverride(""));
}

// Chinese fonts draw "…" as a mid-line "⋯", which runs into a hyphen beside it; the program puts
// such a font first, and its cut texts must still show three dots on the baseline.
TEST(Text, EllipsisIsDrawnOnTheBaselineWhenAChineseFontComesFirst) {
  std::string wqy = locale::FirstUsableFont({"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
  if (wqy.empty()) GTEST_SKIP() << "WenQuanYi Micro Hei is not installed";
  ASSERT_TRUE(SetFontOverride(wqy));
  constexpr float kSize = 24;
  struct Case {
    std::string before, after;  // around the mark
    TextStyle style;
  } cases[] = {
      {"", "", {}},
      {"刷新设备失败: 获取设备列表", "", {}},
      {"QuayDemo-e2e-bui", "-12.ipa", {}},
      {"00008110-0000", "", {.monospace = true}},
  };
  for (const Case& c : cases) {
    const std::string s = c.before + "…" + c.after;
    const Size whole = MeasureText(s, kSize, c.style);
    testing::Scene scene({whole.width + 20, whole.height + 20});
    auto t = std::make_shared<Text>(s, testing::kBlack, kSize);
    t->style = c.style;
    scene.Set(std::make_shared<Container>(nullptr, Objects{testing::Place(t, 10, 10, whole.width, whole.height)}));
    const headless::Frame f = headless::Render(scene.canvas);
    const float baseline = 10 + TextAscent(kSize, c.style);
    const int x0 = static_cast<int>(std::ceil(10 + MeasureText(c.before, kSize, c.style).width));
    const int x1 = static_cast<int>(std::floor(10 + MeasureText(c.before + "…", kSize, c.style).width));
    auto inkAt = [&](int x, int y) { return f.Pixel(x, y).r < 160; };
    int top = f.Height(), bottom = -1;
    for (int x = x0; x < x1; x++) {
      for (int y = 0; y < f.Height(); y++) {
        if (!inkAt(x, y)) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    ASSERT_GE(bottom, 0) << s << ": no ink where the mark is";
    // Dots are about a sixth of the size high and rest on the baseline.
    EXPECT_GE(top, baseline - kSize * 0.25) << s;
    EXPECT_LE(bottom, baseline + 1) << s;
    EXPECT_GE(bottom, baseline - 2) << s;
  }
  ASSERT_TRUE(SetFontOverride(""));
}

}  // namespace
}  // namespace ql::gui
