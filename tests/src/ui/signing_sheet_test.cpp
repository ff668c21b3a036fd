/*
 * Drives the signing sheet with taps and keys on a headless canvas and compares its widgets with
 * the state of a scripted window. Three hooks join the two: one reads the state, one switches the
 * mode, one runs the folder picker. A tap reaches a hook, the hook changes the state, and the
 * sheet reads it again to redraw its cards. The state must be set before show(), because the sheet
 * takes its first look from it. After a pick the tests call settle() before they look, and loops
 * close and settle one sheet before opening the next.
 */
#include "src/ui/signing_sheet.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/ui/sheet_fixture.h"

namespace ui {
namespace {

namespace g = ql::gui;
namespace hl = ql::gui::headless;
using testing::hex;

// The main window's side: its state, the mode switch and a scripted folder picker.
struct FakeWindow {
  SigningState s;
  std::vector<bool> switches;  // every setSkipSigning call
  int saves = 0;
  int picks = 0;
  // What the picker does: the folder and count it finds, or nothing (cancel).
  std::optional<std::pair<std::string, int>> pickResult;

  // The closures hold this, not a copy, so the object must stay where it is while a sheet can call
  // them. Reading the state hands out a copy, so a later change reaches the sheet only when it
  // asks again.
  SigningSheetHooks hooks() {
    return {[this] { return s; },
            [this](bool skip) {
              // Recorded before the early return, so a repeated choice still shows up in switches
              // while saves stays the same. That is how a test tells being asked from having
              // changed something.
              switches.push_back(skip);
              if (skip == s.skipSigning) return;
              s.skipSigning = skip;
              ++saves;
            },
            [this] {
              // Counted before the cancel check, so a cancelled pick is still seen as a pick.
              // Returning false leaves the state and saves untouched.
              ++picks;
              if (!pickResult) return false;
              s.certDirectory = pickResult->first;
              s.certCount = pickResult->second;
              s.skipSigning = false;  // choosing a folder always switches to certificate signing
              ++saves;
              return true;
            }};
  }
};

// The fixture owns the window that the hooks point into. Each test gets a new fixture, so the
// counters start at zero; only loops within one test carry them over.
class SigningSheetTest : public testing::SheetFixture {
 protected:
  SigningSheet show() {
    SigningSheet sh = showSigningSheet(win.get(), fake.hooks());
    open();
    return sh;
  }
  // Checks all the marks of a card's selection together, so a card that is only half redrawn
  // fails. A selected tile has the same colour with and without hover; an unselected one changes.
  // The text in what names the step in the failure output.
  void expectSelected(const optionCard& c, bool selected, const std::string& what) {
    EXPECT_EQ(c.tile->normal, selected ? ColorBrandSoft : ColorSurface) << what;
    EXPECT_EQ(c.tile->hover, selected ? ColorBrandSoft : ColorSurfaceAlt) << what;
    EXPECT_EQ(c.tile->stroke, selected ? ColorBrand : ColorBorder) << what;
    EXPECT_EQ(c.radio->resource->name, selected ? "radio-on-4c7cff.svg" : "ring-94a3b8.svg") << what;
  }
  FakeWindow fake;
};

TEST_F(SigningSheetTest, TextsInBothLanguages) {
  struct Case {
    int32_t lang;
    std::vector<std::string> texts;
  } cases[] = {
      {0,
       {"签名设置", "选择安装 IPA 前如何处理签名", "证书签名",
        "用每台设备自己的 .p12 证书和描述文件重新签名后安装，适用于未越狱的设备。", "还没有选择证书目录", "选择目录",
        "选好目录后会自动检查每台设备的证书",
        "目录结构：每台设备一个以 UDID 命名的文件夹，里面放 .p12、.mobileprovision 和密码 .txt 文件。",
        "越狱设备免签名", "设备已越狱并装有 AppSync Unified 时，直接安装原始 IPA，不需要证书。", "完成"}},
      {1,
       {"Signing", "Choose how IPAs are signed before installing", "Sign with certificates",
        "Re-signs the IPA with each device's own .p12 certificate and provisioning profile. For devices that aren't "
        "jailbroken.",
        "No folder chosen yet", "Choose", "Each device's certificate is checked once you choose a folder",
        "Layout: one folder per device, named by its UDID, holding the .p12, the .mobileprovision and a .txt file "
        "with the password.",
        "Jailbroken devices: skip signing",
        "Installs the original IPA as-is, no certificate needed. The device must be jailbroken with AppSync Unified "
        "installed.",
        "Done"}},
  };
  for (const Case& c : cases) {
    // The language has to be stored before show(), because an open sheet keeps the one it was
    // opened in.
    globalLang.store(c.lang);
    SigningSheet sh = show();
    // Wrapped descriptions reach the canvas as several text objects, so the expected strings are
    // run together and compared as one, wherever the lines break.
    std::string want;
    for (const std::string& t : c.texts) want += t;
    EXPECT_EQ(joinedTexts(), squeeze(want)) << c.lang;
    // Descriptions are wrapped to the 368 units a card leaves them.
    for (const testing::json& n : hl::Flatten(hl::DumpObject(*top()))) {
      if (n.value("kind", "") != "text") continue;
      EXPECT_LE(textWidth(n["text"], n["textSize"]), 368 + 0.01) << n["text"];
    }
    EXPECT_FLOAT_EQ(top()->card->GetSize().width, 480);
    sh.sheet->Close();
    settle();
  }
  // The Chinese descriptions break where their line feeds are.
  globalLang.store(0);
  SigningSheet sh = show();
  const std::vector<std::string> texts = sheetTexts();
  // This is only the tail of the description, after its comma. Finding it as a whole entry proves
  // that a new line starts there; a description kept in one piece would not match.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "适用于未越狱的设备。"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "直接安装原始 IPA，不需要证书。"), texts.end());
}

TEST_F(SigningSheetTest, OpeningWithNoFolderShowsTheGreyHintAndTheSavedMode) {
  for (bool skip : {false, true}) {
    fake.s = {skip, "", 0};
    SigningSheet sh = show();
    const auto& v = *sh.view;
    EXPECT_EQ(v.folder->full, "还没有选择证书目录");
    EXPECT_EQ(v.stateIcon->resource->name, "ring-94a3b8.svg");
    EXPECT_EQ(v.stateMessage, "选好目录后会自动检查每台设备的证书");
    EXPECT_EQ(v.stateColor, ColorInkSoft);
    expectSelected(v.certCard, !skip, "certificates");
    expectSelected(v.jailbreakCard, skip, "jailbreak");
    sh.sheet->Close();
    settle();
  }
}

TEST_F(SigningSheetTest, PickingAFolderShowsWhatTheScanFound) {
  struct Case {
    int count;
    const char* resource;
    Color tint;
    const char* zh;
  } cases[] = {
      {3, "check-circle-16a34a.svg", ColorSuccess, "找到 3 台设备的证书"},
      {0, "error-dc2626.svg", ColorDanger, "这个目录里没有找到证书"},
  };
  for (const Case& c : cases) {
    // Starting with signing skipped makes the switch visible: the pick itself must move the
    // selection back to the certificate card.
    fake.s = {true, "", 0};  // the jailbreak mode was selected
    fake.pickResult = {{"/srv/certs", c.count}};
    SigningSheet sh = show();
    tap(sh.view->chooseBtn);
    settle();
    EXPECT_EQ(fake.picks, 1);
    EXPECT_TRUE(fake.switches.empty()) << "the Choose button is not a tap on its card";
    EXPECT_EQ(sh.view->folder->full, "/srv/certs");
    EXPECT_EQ(sh.view->stateIcon->resource->name, c.resource);
    EXPECT_EQ(sh.view->stateMessage, c.zh);
    EXPECT_EQ(sh.view->stateColor, c.tint);
    expectSelected(sh.view->certCard, true, "after a pick");
    expectSelected(sh.view->jailbreakCard, false, "after a pick");
    sh.sheet->Close();
    settle();
    // Assigned in place, so the address used by the hooks stays valid. Without the reset, picks
    // would be 2 in the second round and the check for 1 would fail.
    fake = FakeWindow{};
  }
  globalLang.store(1);
  fake.s = {false, "/srv/certs", 12};
  SigningSheet sh = show();
  EXPECT_EQ(sh.view->stateMessage, "Certificates found for 12 device(s)");
}

TEST_F(SigningSheetTest, CancelledPickerChangesNothingAndDoesNotRefresh) {
  fake.s = {false, "/old/certs", 2};
  SigningSheet sh = show();
  fake.pickResult.reset();
  // Something changes the window's state behind the sheet; a cancelled pick must not show it.
  fake.s.certDirectory = "/elsewhere";
  tap(sh.view->chooseBtn);
  settle();
  EXPECT_EQ(fake.picks, 1);
  EXPECT_EQ(tasksStarted, 1) << "the picker runs on a background task";
  // The window now says /elsewhere, so still seeing /old/certs proves that the sheet did not read
  // the state again after the cancel.
  EXPECT_EQ(sh.view->folder->full, "/old/certs");
}

TEST_F(SigningSheetTest, TappingTheCardsSwitchesTheModeAndRefreshes) {
  fake.s = {false, "/srv/certs", 3};
  SigningSheet sh = show();
  tap(sh.view->jailbreakCard.tile);
  EXPECT_EQ(fake.switches, std::vector<bool>{true});
  EXPECT_EQ(fake.saves, 1);
  expectSelected(sh.view->jailbreakCard, true, "jailbreak tapped");
  expectSelected(sh.view->certCard, false, "jailbreak tapped");
  // The selected card again: the window is asked (and saves nothing), the sheet only refreshes.
  tap(sh.view->jailbreakCard.tile);
  // The extra parentheses keep the preprocessor from splitting the braced list into macro
  // arguments at its commas.
  EXPECT_EQ(fake.switches, (std::vector<bool>{true, true}));
  EXPECT_EQ(fake.saves, 1);
  expectSelected(sh.view->jailbreakCard, true, "tapped twice");
  // A tap on the certificate card's description (not its button) selects it.
  const g::Position card = absolute(sh.view->certCard.tile);
  // The point is counted from the tile's top left corner and stays near it, clear of the Choose
  // button at the right. Hitting the button would start a pick and leave switches unchanged.
  hl::Tap(canvas(), {card.x + 60, card.y + 20});
  EXPECT_EQ(fake.switches, (std::vector<bool>{true, true, false}));
  expectSelected(sh.view->certCard, true, "certificates tapped");
  EXPECT_EQ(overlays(), 1u) << "choosing a mode does not close the sheet";
}

TEST_F(SigningSheetTest, LongFolderIsCutAndTheButtonStaysVisible) {
  const std::string longPath =
      "/home/operator/devices/certificates/2026-december/night-shift/bench-14/shelf-b/complete-folders";
  fake.s = {false, longPath, 5};
  SigningSheet sh = show();
  const auto& v = *sh.view;
  EXPECT_EQ(v.folder->full, longPath);
  EXPECT_TRUE(v.folder->cut);
  EXPECT_TRUE(v.folder->text->text.ends_with("…"));
  // The ellipsis takes three bytes in UTF-8, so dropping three bytes leaves the bare prefix, which
  // must match the start of the path.
  EXPECT_TRUE(longPath.starts_with(v.folder->text->text.substr(0, v.folder->text->text.size() - 3)));
  const g::Position folderAt = absolute(v.folder);
  const g::Position btnAt = absolute(v.chooseBtn);
  EXPECT_LE(folderAt.x + textWidth(v.folder->text->text, 12), btnAt.x);
  // The button ends inside the card's inner edge (24 + 16 from the sheet's right edge).
  const g::Position cardAt = absolute(top()->card);
  // With a sheet 480 wide, the limit is 480 - 24 - 16 = 440 from its left edge; the 0.01 allows
  // for float rounding.
  EXPECT_LE(btnAt.x + v.chooseBtn->GetSize().width, cardAt.x + 480 - 24 - 16 + 0.01);
  // At exactly its minimum width the button was neither squeezed by the long path nor stretched.
  EXPECT_FLOAT_EQ(v.chooseBtn->GetSize().width, v.chooseBtn->MinSize().width);
}

TEST_F(SigningSheetTest, DoneKeysAndScrimCloseIt) {
  const char* ways[] = {"done", "Return", "KP_Enter", "Escape", "scrim"};
  // Turning each entry into a std::string makes == compare the characters; two const char pointers
  // would compare addresses.
  for (const std::string way : ways) {
    SigningSheet sh = show();
    ASSERT_EQ(overlays(), 1u) << way;
    if (way == "done") {
      tap(sh.view->doneBtn);
    } else if (way == "scrim") {
      hl::Tap(canvas(), {5, 5});
    } else {
      hl::Key(canvas(), way);
    }
    settle();
    EXPECT_EQ(overlays(), 0u) << way;
    EXPECT_TRUE(fake.switches.empty()) << way << ": closing changes no mode";
  }
}

TEST_F(SigningSheetTest, TextsKeepTheLanguageTheSheetWasOpenedIn) {
  fake.s = {false, "", 0};
  fake.pickResult = {{"/srv/certs", 4}};
  SigningSheet sh = show();
  // Changed while the sheet is open: the texts written by later refreshes must still be Chinese.
  globalLang.store(1);
  tap(sh.view->chooseBtn);
  settle();
  EXPECT_EQ(sh.view->stateMessage, "找到 4 台设备的证书");
  // The pick already left certificate mode on, so the next tap changes nothing in the window. It
  // still refreshes the sheet, which has to write the empty-folder text anew, again in the opening
  // language.
  fake.s.certDirectory.clear();
  tap(sh.view->certCard.tile);
  EXPECT_EQ(sh.view->folder->full, "还没有选择证书目录");
}

TEST_F(SigningSheetTest, ClosedSheetLetsGoOfItsView) {
  SigningSheet sh = show();
  std::weak_ptr<SigningSheetView> view = sh.view;
  std::weak_ptr<Sheet> sheet = sh.sheet;
  // Drops the test's own references, so what keeps the view alive from here on is the shown sheet.
  // With sh still set, the weak pointers could not expire after Escape.
  sh = {};
  EXPECT_FALSE(view.expired()) << "kept while shown";
  hl::Key(canvas(), "Escape");
  settle();
  EXPECT_TRUE(view.expired());
  EXPECT_TRUE(sheet.expired());
}

TEST_F(SigningSheetTest, Screenshots) {
  const std::filesystem::path dir = std::filesystem::path(QL_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  const struct {
    int32_t lang;
    SigningState s;
    const char* name;
  } shots[] = {
      {0, {false, "", 0}, "ui-signing-zh-empty"},
      {1, {false, "/home/operator/devices/certificates/2026-december/night-shift/bench-14", 3}, "ui-signing-en-found"},
      {0, {false, "/srv/certs", 0}, "ui-signing-zh-none"},
      {1, {true, "", 0}, "ui-signing-en-jailbreak"},
  };
  for (const auto& shot : shots) {
    // Language and state are both set before show(), so each picture has its own pair and needs no
    // tap.
    globalLang.store(shot.lang);
    fake.s = shot.s;
    SigningSheet sh = show();
    const auto path = dir / (std::string(shot.name) + ".png");
    ASSERT_TRUE(hl::WritePNG(canvas(), path.string()).has_value()) << path;
    // The card fits the window, with room to spare, and nothing reaches past the cards' inner edge.
    EXPECT_LT(top()->card->GetSize().height, 750 - 40) << shot.name;
    // The same inner edge as for the long folder, 440 from the card's left, here applied to the
    // button and the state text in both languages.
    const float inner = absolute(top()->card).x + 480 - 24 - 16 + 0.01f;
    EXPECT_LE(absolute(sh.view->chooseBtn).x + sh.view->chooseBtn->GetSize().width, inner) << shot.name;
    EXPECT_LE(absolute(sh.view->stateText).x + sh.view->stateText->MinSize().width, inner) << shot.name;
    sh.sheet->Close();
    settle();
  }
}

}  // namespace
}  // namespace ui
