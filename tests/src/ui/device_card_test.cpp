/*
 * Exercises a device row from its status tables up to a whole painted list. The first test checks
 * the table functions alone; the others build rows with NewDeviceCard or showCard, drive them
 * through their update methods or with simulated pointer and clock, then read back the texts,
 * tones, colours and frames of the widgets. The global language is shared state throughout: 0
 * gives Chinese, 1 gives English, and a row follows a change only once RefreshLang runs. Badges
 * and buttons exist only after a row has been shown, so tests that read them show the row first.
 */
#include "src/ui/device_card.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/gui/text.h"
#include "src/ui/lang.h"
#include "tests/src/ui/device_card_fixture.h"

namespace ui {
namespace {

namespace g = ql::gui;
namespace hl = ql::gui::headless;
using std::chrono::milliseconds;
using testing::DeviceCardTest;
using testing::deviceInfo;

// Each case runs one text through statusTone, lookupStatus and retranslate. A text is matched
// against both language columns of the chosen table, so the answer does not depend on which
// language is current. For example, "Failed" with language 0 becomes "激活失败" from the activation
// table but "卸载失败" from the install table.
TEST(StatusTables, LookupToneAndRetranslationPerTable) {
  // This test does not use the fixture, so it has to put the global language back itself. The
  // checks below are EXPECTs, which carry on after a failure, so the restoring line at the end is
  // still reached.
  const int32_t saved = globalLang.load();
  struct Case {
    const char* text;
    bool activation;  // which table
    int32_t lang;     // language of the retranslation
    Tone tone;
    const char* retranslated;
  } cases[] = {
      {"Activated", true, 0, ToneSuccess, "已激活"},  // English text in a Chinese window
      {"已激活", true, 1, ToneSuccess, "Activated"},
      {"Failed", true, 0, ToneDanger, "激活失败"},  // the same English word, each in its own table
      {"Failed", false, 0, ToneDanger, "卸载失败"},
      {"卸载失败", false, 1, ToneDanger, "Failed"},
      {"激活中...", true, 1, ToneInfo, "Activating..."},
      {"No Cert", false, 0, ToneDanger, "无证书"},
      {"Not installed", false, 0, ToneWarning, "未安装"},  // an uninstall that found no app
      {"未安装", true, 1, ToneNeutral, "未安装"},
      {"Pending", false, 0, ToneNeutral, "待处理"},
      {"完成", true, 1, ToneNeutral, "完成"},  // an install text is not an activation status
      {"设备已断开", false, 1, ToneNeutral, "设备已断开"},  // in neither column: kept as it is
      {"activated", true, 0, ToneNeutral, "activated"},  // exact bytes only
      {"", false, 0, ToneNeutral, ""},
  };
  for (const Case& c : cases) {
    globalLang.store(c.lang);
    // Both arms are turned into spans so that the conditional has one type whatever the lengths of
    // the two tables.
    std::span<const rowStatus> table = c.activation ? std::span<const rowStatus>(activationStatuses)
                                                    : std::span<const rowStatus>(installStatuses);
    EXPECT_EQ(statusTone(c.text, table), c.tone) << c.text;
    // A neutral tone usually means that the text was not found. "Pending" is the exception among
    // these cases: it is in the install table and is neutral there, so it has to be named
    // separately.
    EXPECT_EQ(lookupStatus(c.text, table).has_value(), c.tone != ToneNeutral || std::string(c.text) == "Pending")
        << c.text;
    // A text without a match comes back unchanged, which is why the unknown cases list the same
    // string twice.
    EXPECT_EQ(retranslate(c.text, table), c.retranslated) << c.text;
  }
  globalLang.store(saved);
}

// The initial statuses are chosen when the row is constructed, so the language has to be stored
// before NewDeviceCard is called.
TEST_F(DeviceCardTest, NewRowStartsAtTheFirstStatusesInTheCurrentLanguage) {
  for (int32_t lang : {0, 1}) {
    globalLang.store(lang);
    auto c = NewDeviceCard(deviceInfo("iPhone", "iPhone 13", "00008110-000A1B2C3D4E5F60", "17.2", false), nullptr,
                           nullptr, nullptr);
    EXPECT_EQ(c->StatusText, lang ? "Inactive" : "未激活");
    EXPECT_EQ(c->InstallStatus, lang ? "Pending" : "待处理");
    EXPECT_FALSE(c->HasRenderer()) << "nothing is built before the row is shown";
    EXPECT_EQ(c->statusBadge, nullptr);
  }
}

TEST_F(DeviceCardTest, ColumnsAndTheirLooks) {
  auto c = showCard(deviceInfo("Lab 07", "iPhone 15 Pro", "00008130-001C2D3E4F506172", "17.4.1", true));
  // A flat snapshot of what the row draws, taken once; the divider check at the end of the test
  // searches the same list.
  const auto all = nodes(*c);
  EXPECT_EQ(find(all, "text", "Lab 07")["color"], testing::hex(ColorInk));
  EXPECT_EQ(find(all, "text", "Lab 07")["textSize"].get<float>(), 14);
  EXPECT_EQ(find(all, "text", "iPhone 15 Pro")["color"], testing::hex(ColorInkFaint));
  const auto udid = find(all, "text", "00008130-001C2D3E4F506172");
  EXPECT_TRUE(udid["monospace"].get<bool>());
  EXPECT_EQ(udid["textSize"].get<float>(), 11);
  EXPECT_EQ(find(all, "text", "17.4.1")["align"], "center");
  EXPECT_EQ(find(all, "image", "")["resource"], "phone-4c7cff.svg");
  EXPECT_EQ(c->copyIcon->resource->name, "copy-94a3b8.svg");
  EXPECT_EQ(c->installBtn->text, "安装IPA");
  EXPECT_EQ(c->installBtn->style, ButtonSecondary);
  EXPECT_EQ(c->installBtn->glyph, &glyphDownload);
  EXPECT_TRUE(c->installBtn->small);
  EXPECT_EQ(c->activateBtn->text, "立即激活");
  EXPECT_EQ(c->activateBtn->style, ButtonPrimary);
  EXPECT_EQ(c->activateBtn->glyph, &glyphPlay);
  for (auto* b : {c->wdaBadge.get(), c->installBadge.get(), c->statusBadge.get()}) EXPECT_TRUE(b->dot);

  // The six columns follow the shared column layout inside the 20-unit insets.
  const g::Position rowAt = absolute(c->row);
  EXPECT_FLOAT_EQ(rowAt.x, 20);
  EXPECT_FLOAT_EQ(rowAt.y, 14);
  EXPECT_FLOAT_EQ(c->row->GetSize().width, 1168 - 40);
  const auto& cols = c->row->GetObjects();
  ASSERT_EQ(cols.size(), 6u);
  // Six columns leave five gaps of 12, so the 1128 units of the row have 1068 left to share out by
  // weight.
  const float avail = 1128 - 5 * 12;
  // The weights add up to 9.7 and the first column has 3.2 of them: 3.2 * 1068 / 9.7 is about
  // 352.3.
  EXPECT_NEAR(cols[0]->GetSize().width, 3.2f * avail / 9.7f, 0.01);
  // The last column starts after weights 3.2 + 1 + 3 * 1.1 = 7.5 and all five gaps: 7.5 * 1068 /
  // 9.7 + 60 is about 885.8.
  EXPECT_NEAR(cols[5]->GetPosition().x, (3.2f + 1 + 1.1f * 3) * avail / 9.7f + 5 * 12, 0.01);
  // Badges and the button pair sit in the middle of their columns.
  for (int i : {2, 3, 4, 5}) {
    const auto& kid = std::static_pointer_cast<g::Container>(cols[i])->GetObjects()[0];
    const float mid = kid->GetPosition().x + kid->GetSize().width / 2;
    // The tolerance accepts a child that sits up to about half a unit off the exact middle.
    EXPECT_NEAR(mid, cols[i]->GetSize().width / 2, 0.51) << "column " << i;
  }
  // The divider under the row, inset 20 on both sides.
  const auto rule = std::find_if(all.begin(), all.end(), [](const testing::json& n) {
    // The fill is read only after the kind has matched, so nodes of other kinds are not asked for
    // a key they may lack.
    return n.value("kind", "") == "rect" && n["fill"] == testing::hex(ColorDivider);
  });
  // This has to be an ASSERT, because the lines below dereference the iterator.
  ASSERT_NE(rule, all.end());
  EXPECT_FLOAT_EQ((*rule)["frame"][0].get<float>(), 20);
  EXPECT_FLOAT_EQ((*rule)["frame"][2].get<float>(), 1168 - 40);
  EXPECT_FLOAT_EQ((*rule)["frame"][3].get<float>(), 1);
}

// Walks both tables in both languages and checks that the text, the stored status and the three
// badge colours all agree with the table entry.
TEST_F(DeviceCardTest, EveryStatusInBothLanguagesWithItsTone) {
  for (int32_t lang : {0, 1}) {
    globalLang.store(lang);
    for (bool activation : {true, false}) {
      const std::span<const rowStatus> table = activation ? std::span<const rowStatus>(activationStatuses)
                                                          : std::span<const rowStatus>(installStatuses);
      for (const rowStatus& s : table) {
        // A new row for each status, so that a badge cannot pass on what an earlier status left
        // behind.
        auto c = showCard(deviceInfo("iPad", "iPad 9", "0123456789abcdef0123456789abcdef01234567", "15.8", false));
        const std::string text = T(s.zh, s.en);
        activation ? c->UpdateStatus(text) : c->UpdateInstallStatus(text);
        const Badge& b = activation ? *c->statusBadge : *c->installBadge;
        EXPECT_EQ(b.label->text, text);
        // Background, dot and label take three different colours from the palette of one tone, so
        // all three have to change together when the status does.
        EXPECT_EQ(b.bg->fillColor, palette(s.tone).bg) << text;
        EXPECT_EQ(b.mark->fillColor, palette(s.tone).accent) << text;
        EXPECT_EQ(b.label->color, palette(s.tone).text) << text;
        EXPECT_EQ((activation ? c->StatusText : c->InstallStatus), text);
      }
    }
    // The WDA badge has no update call here; its text and tone come from the HasWDA flag given at
    // construction.
    auto none = showCard(deviceInfo("a", "b", "c", "d", false));
    EXPECT_EQ(none->wdaBadge->text, lang ? "Not Installed" : "未安装");
    EXPECT_EQ(none->wdaBadge->tone, ToneNeutral);
    auto with = showCard(deviceInfo("a", "b", "c", "d", true));
    EXPECT_EQ(with->wdaBadge->text, lang ? "Installed" : "已安装");
    EXPECT_EQ(with->wdaBadge->tone, ToneSuccess);
  }
}

// Updates made before there is anything to draw must be stored in the row and applied when it is
// first built. SetButtonsEnabled is part of this: the buttons do not exist yet when it is called.
TEST_F(DeviceCardTest, StatusesSetBeforeTheFirstShowAppearWithTheirTones) {
  auto c = NewDeviceCard(deviceInfo("x", "y", "z", "16.0", true), nullptr, nullptr, nullptr);
  c->UpdateStatus("Activated");  // English while the window is Chinese
  c->UpdateInstallStatus("签名失败");
  c->SetButtonsEnabled(false);
  EXPECT_EQ(c->StatusText, "Activated");
  EXPECT_FALSE(c->HasRenderer());
  showCard(c);
  // Building the row does not translate the stored text. The tone is still right, because the
  // lookup matches the English column even in a Chinese window.
  EXPECT_EQ(c->statusBadge->text, "Activated");
  EXPECT_EQ(c->statusBadge->tone, ToneSuccess);
  EXPECT_EQ(c->installBadge->tone, ToneDanger);
  EXPECT_TRUE(c->installBtn->disabled) << "a row disabled before it was shown stays disabled";
  EXPECT_TRUE(c->activateBtn->disabled);
}

// Changes the language back and forth on a row that is already shown. Statuses are translated
// through their own tables, while the WDA badge and the buttons get their labels again in the new
// language.
TEST_F(DeviceCardTest, LanguageSwitchRetranslatesStatusesAndLabels) {
  auto c = showCard(deviceInfo("Lab", "iPhone 12", "00008101-000E1F2A3B4C5D6E", "16.7", true));
  c->UpdateStatus("Activated");
  c->UpdateInstallStatus("设备已断开");  // not in the table
  c->RefreshLang();  // still Chinese
  EXPECT_EQ(c->StatusText, "已激活");
  EXPECT_EQ(c->statusBadge->label->text, "已激活");

  globalLang.store(1);
  // The Chinese text is set after the switch to English, so RefreshLang has a text in the other
  // language to translate.
  c->UpdateInstallStatus("卸载失败");
  c->RefreshLang();
  settle();
  EXPECT_EQ(c->StatusText, "Activated");
  EXPECT_EQ(c->InstallStatus, "Failed");
  EXPECT_EQ(c->installBadge->label->text, "Failed");
  EXPECT_EQ(c->installBadge->tone, ToneDanger);
  EXPECT_EQ(c->wdaBadge->text, "Installed");
  EXPECT_EQ(c->installBtn->label->text, "Install IPA");
  EXPECT_EQ(c->activateBtn->label->text, "Activate");

  globalLang.store(0);
  c->RefreshLang();
  // "Failed" of the install table comes back as the uninstall failure, never the activation one.
  EXPECT_EQ(c->InstallStatus, "卸载失败");
  EXPECT_EQ(c->activateBtn->label->text, "立即激活");
  // Centred again for the new widths.
  const auto& badgeCol = std::static_pointer_cast<g::Container>(c->row->GetObjects()[3]);
  const auto& badge = badgeCol->GetObjects()[0];
  EXPECT_FLOAT_EQ(badge->GetSize().width, badge->MinSize().width);
  EXPECT_NEAR(badge->GetPosition().x + badge->GetSize().width / 2, badgeCol->GetSize().width / 2, 0.51);

  // A text found in neither column survives the switch unchanged and keeps the neutral tone, so a
  // message from outside the tables is not lost.
  c->UpdateInstallStatus("设备已断开");
  globalLang.store(1);
  c->RefreshLang();
  EXPECT_EQ(c->InstallStatus, "设备已断开");
  EXPECT_EQ(c->installBadge->tone, ToneNeutral);
}

TEST_F(DeviceCardTest, ButtonsCallBackWithTheUDIDAndDisablingForgetsTheHover) {
  std::vector<std::string> installs, activations;
  // The activate callback comes first and the install callback second, the reverse of the order in
  // which the buttons are tapped below.
  auto c = showCard(deviceInfo("Lab", "iPhone 11", "00008030-001A2B3C4D5E6F70", "15.1", true),
                    [&](const std::string& u) { activations.push_back(u); },
                    [&](const std::string& u) { installs.push_back(u); });
  // The centres are measured once and used again after disabling and enabling, which relies on the
  // buttons keeping their places.
  const g::Position inst = centre(c->installBtn);
  const g::Position act = centre(c->activateBtn);
  hl::Tap(canvas(), inst);
  hl::Tap(canvas(), act);
  // Both lists hold the same single entry here and would do so even with the callbacks swapped.
  // The lone tap on the activate button at the end, which takes activations to 2, tells them
  // apart.
  EXPECT_EQ(installs, std::vector<std::string>{"00008030-001A2B3C4D5E6F70"});
  EXPECT_EQ(activations, std::vector<std::string>{"00008030-001A2B3C4D5E6F70"});

  hl::MouseMove(canvas(), act);
  EXPECT_TRUE(c->activateBtn->hovered);
  // Disabling clears the hover although the pointer has not moved. Otherwise the button could
  // still look hovered when it is enabled again.
  c->SetButtonsEnabled(false);
  EXPECT_FALSE(c->activateBtn->hovered);
  EXPECT_TRUE(c->activateBtn->disabled);
  EXPECT_EQ(c->activateBtn->bg->fillColor, ColorSurfaceHover);
  // Taps on disabled buttons must reach neither callback, so both counts stay at 1.
  hl::Tap(canvas(), inst);
  hl::Tap(canvas(), act);
  EXPECT_EQ(installs.size(), 1u);
  EXPECT_EQ(activations.size(), 1u);

  c->SetButtonsEnabled(true);
  hl::Tap(canvas(), act);
  EXPECT_EQ(activations.size(), 2u);
  EXPECT_EQ(c->activateBtn->bg->fillColor, ColorBrandHover) << "the pointer is over it again";
}

// Each tap copies again and restarts the 1.2 s wait. With taps at 0 and 1000 ms, the first wait
// would end at 1200 ms and the second ends at 2200 ms, so the tick is still there at 2000 ms and
// gone at 2250 ms.
TEST_F(DeviceCardTest, CopyTickLastsUntilOnePointTwoSecondsAfterTheLastTap) {
  std::vector<std::string> copied;
  auto c = showCard(deviceInfo("Lab", "iPhone 11", "00008030-001A2B3C4D5E6F70", "15.1", false), nullptr, nullptr,
                    [&](const std::string& u) { copied.push_back(u); });
  const g::Position chip = absolute(c->udidChip);
  // A point just inside the chip's corner, away from text and icon, shows that the whole chip
  // reacts to the pointer and not just its contents.
  const g::Position at{chip.x + 4, chip.y + 4};
  hl::MouseMove(canvas(), at);
  EXPECT_EQ(canvas().CurrentCursor(), g::Cursor::Pointer);
  hl::Tap(canvas(), at);
  EXPECT_EQ(copied, std::vector<std::string>{"00008030-001A2B3C4D5E6F70"});
  EXPECT_EQ(c->copyIcon->resource->name, "check-16a34a.svg");
  EXPECT_EQ(c->udidChip->bg->fillColor, ColorSurfaceHover);
  hl::Advance(*app, milliseconds(1000));
  hl::Tap(canvas(), at);
  EXPECT_EQ(copied.size(), 2u);
  hl::Advance(*app, milliseconds(1000));  // 2.0 s after the first tap, 1.0 s after the second
  EXPECT_EQ(c->copyIcon->resource->name, "check-16a34a.svg");
  hl::Advance(*app, milliseconds(250));
  EXPECT_EQ(c->copyIcon->resource->name, "copy-94a3b8.svg");
}

TEST_F(DeviceCardTest, DroppedRowLeavesItsTimerHarmless) {
  auto c = showCard(deviceInfo("Lab", "iPhone 11", "00008030-001A2B3C4D5E6F70", "15.1", false));
  // Starts the tick's timer directly, without a tap. The row has no copy callback, so this also
  // covers copying with a null one.
  c->copyUDID();
  std::weak_ptr<DeviceCard> weak = c;
  // The window's content holds a reference to the row too, so it must be replaced before the test
  // drops its own; otherwise the weak pointer could not expire.
  win->SetContent(roundRect(ColorAppBg, 0));
  c.reset();
  EXPECT_TRUE(weak.expired()) << "the pending timer does not keep the row alive";
  // Runs past the 1.2 s at which the timer is due, with the row already gone. There is nothing
  // left to compare; the callback just has to cope with the missing row.
  hl::Advance(*app, milliseconds(1500));
}

// Long names, models and UDIDs are cut with "…" to what the first column leaves them; short
// ones are shown whole, and nothing reaches into the next column.
TEST_F(DeviceCardTest, LongTextsAreCutToTheFirstColumn) {
  const std::string longName = "Operator bench 14 · shelf B · the long-named test phone of the night shift";
  const std::string longModel = "iPhone99,9-unreleased-prototype-board";
  const std::string udid40 = "0123456789abcdef0123456789abcdef01234567";
  // Window width and the expected cuts go together: the 40-character UDID and the long model fit
  // at 1168 but are both cut at 860. The last case has a line break and a tab in the name, which
  // must be shown as collapsed white space, not as a cut.
  struct Case {
    std::string name, model, udid;
    float width;
    bool nameCut, modelCut, udidCut;
  } cases[] = {
      {"Lab 07", "iPhone 15", udid40, 1168, false, false, false},
      {longName, "iPhone 15", udid40, 1168, true, false, false},
      {"Lab 07", longModel, "00008130-001C2D3E4F506172", 1168, false, false, false},
      {longName, longModel, udid40, 860, true, true, true},
      {"设备名称很长很长很长很长很长很长很长很长很长很长很长很长很长", "iPhone SE 3", udid40, 600, true, true, true},
      {"a\nb\tc", "x", "u", 1168, false, false, false},
  };
  for (const Case& k : cases) {
    auto c = showCard(deviceInfo(k.name, k.model, k.udid, "17.0", false), nullptr, nullptr, nullptr, k.width);
    const std::string& shownName = c->nameText->text;
    const std::string what = k.name + " at " + std::to_string(k.width);
    EXPECT_EQ(shownName.ends_with("…"), k.nameCut) << what << ": " << shownName;
    EXPECT_EQ(c->modelText->text.ends_with("…"), k.modelCut) << what << ": " << c->modelText->text;
    EXPECT_EQ(c->udidText->text.ends_with("…"), k.udidCut) << what << ": " << c->udidText->text;
    if (!k.nameCut) {
      EXPECT_EQ(shownName, collapseWhiteSpace(k.name));
    }
    if (!k.udidCut) {
      EXPECT_EQ(c->udidText->text, k.udid);
    }
    const auto& col1 = c->row->GetObjects()[0];
    const float colRight = absolute(col1).x + col1->GetSize().width;
    // Compares the width the shown text needs, not the frame it was given, so a text drawn beyond
    // its frame would be caught.
    EXPECT_LE(absolute(c->modelText).x + c->modelText->MinSize().width, colRight + 0.01) << what;
    // The icon is counted as 12 units wide, and the 0.01 allows for float rounding.
    EXPECT_LE(absolute(c->copyIcon).x + 12, colRight + 0.01) << what;
    // Every text shows at the width it is given.
    EXPECT_LE(c->nameText->MinSize().width, c->nameText->GetSize().width + 0.01) << what;
  }
  // A status set later is fitted at the size the row already has.
  {
    globalLang.store(1);
    auto row = showCard(deviceInfo("Lab", "iPhone 15", "00008110-001A2B3C4D5E6F70", "17.0", false), nullptr, nullptr,
                        nullptr, 940);
    EXPECT_EQ(row->installBadge->text, "Pending");
    row->UpdateInstallStatus("Uninstalling...");
    settle();
    // The full text ends in three separate dots, while a cut ends in the single character "…", so
    // this holds only if the badge really shortened it.
    EXPECT_TRUE(row->installBadge->text.ends_with("…")) << row->installBadge->text;
    // A shorter status must appear whole again, so the fitting has to start from the new text and
    // not from the last cut one.
    row->UpdateInstallStatus("Done");
    settle();
    EXPECT_EQ(row->installBadge->text, "Done");
    globalLang.store(0);
  }
  // Growing the window shows the whole name again.
  auto c = showCard(deviceInfo(longName, "iPhone 15", udid40, "17.0", false), nullptr, nullptr, nullptr, 860);
  EXPECT_TRUE(c->nameText->text.ends_with("…"));
  // The same row is widened, not rebuilt, so it must have kept the full name beside the shortened
  // one it displays.
  win->Resize({2400, 200});
  settle();
  EXPECT_EQ(c->nameText->text, longName);
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A device list as the main window shows it (header over rows), with every status of both tables,
// long texts and a disabled row, painted in both languages to screenshots/ui-rows-<lang>.png.
TEST_F(DeviceCardTest, ScreenshotOfRowsInBothLanguages) {
  const std::filesystem::path dir = std::filesystem::path(QL_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const struct {
    int32_t lang;
    float width;
    const char* name;
  } shots[] = {{0, 1248, "ui-rows-zh"}, {1, 1248, "ui-rows-en"}, {1, 940, "ui-rows-en-narrow"}};
  for (const auto& shot : shots) {
    const int32_t lang = shot.lang;
    globalLang.store(lang);
    // Header labels are centred except the first, to match the rows, where the device column
    // starts at the left and the others are centred.
    auto headerText = [](const char* zh, const char* en, bool centre) {
      auto t = newText(T(zh, en), 12, ColorInkSoft);
      if (centre) t->alignment = g::TextAlign::Center;
      return t;
    };
    // The header uses the same column layout as the rows, and is inset by 20 like them; the
    // alignment check further down depends on both.
    auto header = g::NewContainer(CardColumnLayout, {headerText("设备信息", "Device", false),
                                                     headerText("系统版本", "iOS", true),
                                                     headerText("WDA 状态", "WDA", true),
                                                     headerText("安装状态", "Install", true),
                                                     headerText("激活状态", "Activation", true),
                                                     headerText("操作", "Actions", true)});
    g::Objects rows{g::NewStack({roundRect(ColorSurfaceAlt, 0), inset(10, 20, 10, 20, {header})}),
                    hline(ColorDivider)};
    std::vector<std::shared_ptr<DeviceCard>> cards;
    // One row per install status, so a new table entry gets its own row in the picture.
    const std::size_t n = installStatuses.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = "Lab " + std::to_string(i + 1);
      // Fourteen hex digits after "00" make the 16-digit second half; row 0 ends in 6F70 and row 1
      // in 6F71, so no two generated UDIDs are alike.
      std::string udid = fmt::format("00008110-00{:014X}", 0x1A2B3C4D5E6F70ULL + i);
      if (i == 2) name = "Night shift bench 14 · shelf B · the long-named phone of the evening";
      if (i == 3) udid = "0123456789abcdef0123456789abcdef01234567";
      if (i == 4) name = "测试机 · 三号柜 · 第二排 · 夜班专用的名字特别长的那台手机";
      auto c = NewDeviceCard(deviceInfo(name, i % 3 == 0 ? "iPhone 15 Pro Max" : "iPhone SE 3", udid,
                                        i % 2 ? "17.4.1" : "16.7.2", i % 3 != 1),
                             nullptr, nullptr, nullptr);
      const rowStatus& inst = installStatuses[i];
      // The modulo keeps the index in range when there are more install statuses than activation
      // statuses.
      const rowStatus& act = activationStatuses[i % activationStatuses.size()];
      c->UpdateInstallStatus(T(inst.zh, inst.en));
      c->UpdateStatus(T(act.zh, act.en));
      if (i == 1 || i == 3) c->SetButtonsEnabled(false);
      // The rows are kept twice: in rows as plain objects for the layout, and in cards with their
      // own type, so that their badges and columns can be read after painting.
      cards.push_back(c);
      rows.push_back(c);
    }
    auto list = g::NewStack({roundRect(ColorSurface, 0), vstack(0, rows)});
    win->SetContent(g::NewStack({roundRect(ColorAppBg, 0), inset(16, 20, 16, 20, {list})}));
    // The width is set first with a height of 1. Once the layout has settled, the content's
    // minimum height is known; it is rounded up so that the picture ends below the last row
    // without cutting it.
    win->Resize({shot.width, 1});
    settle();
    win->Resize({shot.width, std::ceil(win->GetCanvas().Content()->MinSize().height)});
    // Index 5 needs at least six install statuses in the table.
    cards[5]->copyUDID();  // one row shows the tick
    settle();
    const auto path = dir / (std::string(shot.name) + ".png");
    // A failed write ends the test here and skips the remaining pictures; the fixture still
    // restores the language in TearDown.
    ASSERT_TRUE(hl::WritePNG(canvas(), path.string()).has_value()) << path;

    // The header's columns line up with every row's.
    const auto& hcols = header->GetObjects();
    for (const auto& c : cards) {
      const auto& cols = c->row->GetObjects();
      for (std::size_t k = 0; k < 6; ++k) {
        // Absolute positions are compared, because header and rows sit in different containers and
        // their own coordinates have different origins.
        EXPECT_NEAR(absolute(cols[k]).x, absolute(hcols[k]).x, 0.01) << k;
        EXPECT_NEAR(cols[k]->GetSize().width, hcols[k]->GetSize().width, 0.01) << k;
      }
    }
    // Badges reach at most into the gaps beside their columns, never into a neighbour's badge;
    // only the narrow window cuts their texts.
    for (const auto& c : cards) {
      for (std::size_t k : {2u, 3u, 4u}) {
        const auto& col = c->row->GetObjects()[k];
        const auto badge = std::static_pointer_cast<Badge>(std::static_pointer_cast<g::Container>(col)->GetObjects()[0]);
        // A badge may stick out 5 units on either side of its column. Two neighbours then take at
        // most 10 of the 12-unit gap, so at least 2 units stay free between them.
        EXPECT_GE(badge->GetPosition().x, -5) << badge->text;
        EXPECT_LE(badge->GetPosition().x + badge->GetSize().width, col->GetSize().width + 5) << badge->text;
        if (shot.width > 1000) {
          EXPECT_FALSE(badge->text.ends_with("…")) << badge->text;
        }
      }
      // InstallStatus keeps the full text while the badge's text is the one cut to fit, so the row
      // can be picked by its status and the cut checked on the badge.
      if (shot.width < 1000 && c->InstallStatus == "Uninstalling...") {
        EXPECT_TRUE(c->installBadge->text.ends_with("…")) << c->installBadge->text;
      }
    }
  }
}

}  // namespace
}  // namespace ui
