/*
 * Drives the documentation and welcome sheets in a headless window and checks what they show,
 * copy, open and log. Each test on a sheet sets up its language and contact data, shows the sheet,
 * calls open(), then dumps the node tree, finds nodes by kind and text, and taps them by their
 * frames. Links go to a fake browser whose record builds up over a test, while feedback that
 * expires is timed by advancing a clock by hand. The global language must be set before a sheet or
 * an expected text is built, because both take their wording from it. Dumped nodes are snapshots,
 * so a node has to be looked up again after any step that changes the sheet.
 */
#include "src/ui/info_sheets.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "tests/src/ui/sheet_fixture.h"

namespace ui {
namespace {

namespace g = ql::gui;
namespace hl = ql::gui::headless;
using std::chrono::milliseconds;
using testing::json;

// Contact data as a build may set it, and none, as the default build has.
const ContactSettings kContacts{"https://www.example.com/", "www.example.com", "https://example.org/telegram",
                                "@example.org", "05550100", "© Corvane · 本软件免费提供，请勿倒卖",
                                "© Corvane · Free software, never for sale"};
// Every contact field is empty, but the footers are borrowed from kContacts, so this must stay
// defined after it. The footer therefore still appears in a sheet that has no contact entries.
const ContactSettings kNoContacts{"", "", "", "", "", kContacts.footerZH, kContacts.footerEN};

// A browser that records what it was asked to open and works or not.
struct FakeBrowser {
  // Held while a call is recorded, because links are opened from background tasks rather than from
  // the tap handler itself.
  std::mutex mu;
  std::vector<std::string> opened;
  bool works = true;
  // Records the address before deciding the outcome, so a failed attempt still counts as handed to
  // the browser. The failure text is matched word for word in the log by
  // OpenLinkOpensOrCopiesAndLogs.
  ql::Status open(std::string_view url) {
    std::lock_guard<std::mutex> lock(mu);
    opened.emplace_back(url);
    if (!works) return ql::Fail(ql::Errorf("open {}: xdg-open exited with status 3", url));
    return {};
  }
};

class InfoSheetTest : public testing::SheetFixture {
 protected:
  // The base set-up runs first because it creates the app that receives the icon. The opener
  // captures this, which ties it to the fixture's lifetime; TearDown has to remove it before the
  // browser member goes away.
  void SetUp() override {
    SheetFixture::SetUp();
    SetURLOpener([this](std::string_view u) { return browser.open(u); });
    // An application icon, as start-up sets one.
    app->SetIcon(g::NewStaticResource(
        "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"#4c7cff\" "
                    "d=\"M6 0h12a6 6 0 0 1 6 6v12a6 6 0 0 1-6 6H6a6 6 0 0 1-6-6V6a6 6 0 0 1 6-6z\"/>"
                    "<path fill=\"#ffffff\" d=\"M8 4h8v16H8z\"/></svg>"));
  }
  void TearDown() override {
    // Drops the opener that points into this fixture before the base class takes the window and
    // app down.
    SetURLOpener(nullptr);
    SheetFixture::TearDown();
  }

  std::vector<json> sheetNodes() { return hl::Flatten(hl::DumpObject(*top())); }
  // The innermost node of the kind whose subtree shows the text (with its children).
  json nodeWith(const std::string& kind, const std::string& text) {
    // Stays null until something matches. The walk visits parents before children and overwrites
    // on each match, so a deeper node replaces its ancestor; among separate matches, the last one
    // in tree order wins.
    json found;
    std::function<void(const json&)> walk = [&](const json& n) {
      if (n.value("kind", "") == kind) {
        // The flattened list includes the node itself, which is why a search for the kind "text"
        // can find a text node directly.
        for (const json& k : hl::Flatten(n)) {
          if (k.value("kind", "") == "text" && k.value("text", "") == text) found = n;
        }
      }
      if (n.contains("children")) {
        for (const json& ch : n["children"]) walk(ch);
      }
    };
    walk(hl::DumpObject(*top()));
    // A miss is recorded as a failure, but the test carries on with a null node.
    EXPECT_FALSE(found.is_null()) << kind << " with " << text;
    return found;
  }
  // A frame is x, y, width, height, and the tap lands in its centre: a frame of 10, 20, 30, 30 is
  // tapped at 25, 35. The frame comes from an earlier dump, so the layout must not have moved
  // since.
  void tapNode(const json& n) {
    const auto& f = n["frame"];
    hl::Tap(canvas(), {f[0].get<float>() + f[2].get<float>() / 2, f[1].get<float>() + f[3].get<float>() / 2});
    settle();
  }
  std::vector<std::string> textsOf(const json& n) {
    std::vector<std::string> out;
    for (const json& k : hl::Flatten(n)) {
      if (k.value("kind", "") == "text") out.push_back(k.value("text", ""));
    }
    return out;
  }
  // The text and icon of the hint at the end of an entry.
  std::pair<std::string, std::string> hintOf(const json& entry) {
    // Later nodes overwrite earlier ones, so the last text and the last image of the entry remain,
    // which is where the hint sits. For the Telegram row of the documentation sheet that leaves
    // "打开" and its open icon, not the name or the handle. Images without a resource are skipped.
    std::string text, icon;
    for (const json& k : hl::Flatten(entry)) {
      if (k.value("kind", "") == "text") text = k.value("text", "");
      if (k.value("kind", "") == "image" && !k["resource"].is_null()) icon = k["resource"].get<std::string>();
    }
    return {text, icon};
  }
  // Matches the whole text of one node, so a row can be found by its name only while it shows that
  // name.
  json entry(const std::string& text) { return nodeWith("ui::HoverTile", text); }
  std::string clipboard() { return win->GetClipboard().Content(); }

  FakeBrowser browser;
};

// An address that fails to parse never reaches the browser, while a well-formed one does even if
// the browser then fails. Either failure returns false, copies the raw address and writes one log
// line; success does none of these.
TEST_F(InfoSheetTest, OpenLinkOpensOrCopiesAndLogs) {
  struct Case {
    std::string raw;
    bool browserWorks;
    bool opened;  // handed to the browser
    bool ok;
    std::string logged;  // after "打开链接失败 <raw>: "
  } cases[] = {
      {"https://www.example.com/", true, true, true, ""},
      {"https://example.org/telegram", false, true, false,
       "open https://example.org/telegram: xdg-open exited with status 3"},
      {"not a link", true, false, false, "parse \"not a link\": invalid character in address"},
      {"www.example.com", true, false, false, "parse \"www.example.com\": missing protocol scheme"},
      {"https://", true, false, false, "parse \"https://\": missing host"},
      {"https:/example.com", true, false, false, "parse \"https:/example.com\": missing host"},
      {"https://a.example\n--help", true, false, false,
       "parse \"https://a.example\\n--help\": invalid character in address"},
      {"", true, false, false, "parse \"\": empty address"},
  };
  for (const Case& c : cases) {
    browser.opened.clear();
    browser.works = c.browserWorks;
    // A known value shows whether the clipboard was written: success must leave it alone, and a
    // failure must replace it. Without the reset, the previous case's address would still be
    // there.
    win->GetClipboard().SetContent("before");
    ql::log::Capture lines(ql::log::Sink::kLine);
    EXPECT_EQ(openLink(win.get(), c.raw), c.ok) << c.raw;
    EXPECT_EQ(browser.opened.size(), c.opened ? 1u : 0u) << c.raw;
    if (c.opened) {
      EXPECT_EQ(browser.opened[0], c.raw);
    }
    const std::vector<std::string> w = lines.Writes();
    if (c.ok) {
      EXPECT_TRUE(w.empty()) << c.raw;
      EXPECT_EQ(clipboard(), "before");
      continue;
    }
    EXPECT_EQ(clipboard(), c.raw);
    // Fatal, unlike the checks around it, because w[0] is read below.
    ASSERT_EQ(w.size(), 1u) << c.raw;
    // The line logger escapes what it writes; the address is outside text.
    std::string raw = c.raw;
    // Only the address needs escaping here, since the table's error texts already contain the
    // escaped form. Replacing the first newline is enough, as no address in the table has more
    // than one.
    if (auto nl = raw.find('\n'); nl != std::string::npos) raw.replace(nl, 1, "\\n");
    EXPECT_TRUE(w[0].find("打开链接失败 " + raw + ": " + c.logged) != std::string::npos) << w[0];
  }
}

TEST_F(InfoSheetTest, DocumentationSheetTextsAndClosing) {
  const ContactSettings& cs = kContacts;
  for (int32_t lang : {0, 1}) {
    globalLang.store(lang);
    auto sheet = showDocsDialog(win.get(), kContacts);
    open();
    EXPECT_FLOAT_EQ(top()->card->GetSize().width, 440);
    // Built after the language is stored, so T gives the wording the sheet should have. The order
    // counts too: header, website banner, contact heading, the two contact rows, footer.
    const std::vector<std::string> want = {
        T("使用文档", "Documentation"),
        "Quayline v0.1 · Corvane",
        T("Corvane 官网", "Corvane Website"),
        T("官方定制 · iOS 群控 / 云控系统", "Official Scripts · Automation"),
        T("访问 ", "Visit ") + std::string(cs.websiteHost),
        T("联系我们", "Contact us"),
        "Telegram",
        std::string(cs.telegramHandle),
        T("打开", "Open"),
        "QQ",
        std::string(cs.qq),
        T("复制", "Copy"),
        T(cs.footerZH, cs.footerEN)};
    EXPECT_EQ(sheetTexts(), want);
    hl::Key(canvas(), "Return");
    hl::Key(canvas(), "KP_Enter");
    settle();
    EXPECT_EQ(overlays(), 1u) << "the documentation sheet has no Return action";
    hl::Key(canvas(), "Escape");
    settle();
    EXPECT_EQ(overlays(), 0u);
  }
  // The close tile and the scrim close it too.
  showDocsDialog(win.get(), kContacts);
  open();
  // The close tile has no text to search for, so it is picked out by its width of 30 units. The
  // icon check after the walk confirms that the right tile was found.
  json closeTile;
  std::function<void(const json&)> walk = [&](const json& n) {
    if (n.value("kind", "") == "ui::HoverTile" && n["frame"][2].get<float>() == 30) closeTile = n;
    if (n.contains("children")) {
      for (const json& ch : n["children"]) walk(ch);
    }
  };
  walk(hl::DumpObject(*top()));
  ASSERT_FALSE(closeTile.is_null());
  EXPECT_EQ(hintOf(closeTile).second, "close-64748b.svg");
  tapNode(closeTile);
  EXPECT_EQ(overlays(), 0u);
  showDocsDialog(win.get(), kContacts);
  open();
  // This point in the window's corner lies outside the card, so the tap hits the scrim.
  hl::Tap(canvas(), {5, 5});
  settle();
  EXPECT_EQ(overlays(), 0u);
}

TEST_F(InfoSheetTest, WelcomeSheetTextsAndClosing) {
  const ContactSettings& cs = kContacts;
  for (int32_t lang : {0, 1}) {
    globalLang.store(lang);
    showWelcomeDialog(win.get(), kContacts);
    open();
    EXPECT_FLOAT_EQ(top()->card->GetSize().width, 480);
    // Compared as one joined string because the long text is wrapped into several nodes. The two
    // empty entries stand for the chips' blank hints and add nothing to the string.
    std::string want;
    for (const std::string& t : std::vector<std::string>{
             T("欢迎使用 Quayline", "Welcome to Quayline"), T("免费软件", "Free"),
             T("Valdry iOS · Corvane 出品", "Made by Corvane"),
             T("本软件完全免费，无需注册即可使用全部功能。", "Free to use: no sign-up, every feature included."),
             T("需要定制开发？", "Need something custom?"),
             T("我们承接 iOS 群控 / 云控系统、自动化脚本等各类定制开发，欢迎随时联系。",
               "We build custom iOS automation: device farms, cloud control, automation scripts and more. Get in "
               "touch."),
             "Telegram", std::string(cs.telegramHandle), "", "QQ", std::string(cs.qq), "",
             T("访问官网", "Visit website"), T("开始使用", "Get started")}) {
      want += t;
    }
    EXPECT_EQ(joinedTexts(), squeeze(want));
    // The custom-development text wraps to the 344 units beside its tile.
    for (const std::string& t : sheetTexts()) {
      if (t.starts_with("我们") || t.starts_with("各类") || t.starts_with("We") || t.starts_with("automation")) {
        EXPECT_LE(textWidth(t, 12), 344 + 0.01) << t;
      }
    }
    hl::Key(canvas(), "Return");
    settle();
    EXPECT_EQ(overlays(), 0u) << "Return closes the welcome sheet";
  }
  // The loop above left the language at English, so T finds the start button as "Get started".
  // Unlike the documentation sheet, this one also closes on the keypad's Enter.
  for (const std::string way : {"KP_Enter", "Escape", "start", "scrim"}) {
    showWelcomeDialog(win.get(), kContacts);
    open();
    if (way == "start") {
      tapNode(nodeWith("ui::Button", T("开始使用", "Get started")));
    } else if (way == "scrim") {
      hl::Tap(canvas(), {5, 5});
    } else {
      hl::Key(canvas(), way);
    }
    settle();
    EXPECT_EQ(overlays(), 0u) << way;
  }
  EXPECT_TRUE(browser.opened.empty());
}

// A build shows only the contact entries whose data it sets, with no heading or frame left over
// for the others: none at all in a build that sets none.
TEST_F(InfoSheetTest, ContactEntriesFollowTheDataTheBuildSets) {
  // Each variant starts with no contacts and gains one kind. The website needs both fields, the
  // address to open and the host name shown in the banner.
  ContactSettings qqOnly = kNoContacts, siteOnly = kNoContacts;
  qqOnly.qq = kContacts.qq;
  siteOnly.website = kContacts.website;
  siteOnly.websiteHost = kContacts.websiteHost;
  struct Case {
    const char* name;
    const ContactSettings& cs;
    std::vector<std::string> docsZH, docsEN;  // between the header and the footer
    std::vector<std::string> welcomeZH;        // after the custom-development text
    // Also serves as the number of contact rows in the documentation sheet, as QQ gives one chip
    // here and one row there. The website adds none, since the welcome sheet offers it as a
    // button.
    int welcomeTiles;
  } cases[] = {
      {"none", kNoContacts, {}, {}, {"开始使用"}, 0},
      {"QQ only", qqOnly, {"联系我们", "QQ", "05550100", "复制"}, {"Contact us", "QQ", "05550100", "Copy"},
       {"QQ", "05550100", "", "开始使用"}, 1},
      {"website only", siteOnly,
       {"Corvane 官网", "官方定制 · iOS 群控 / 云控系统", "访问 www.example.com"},
       {"Corvane Website", "Official Scripts · Automation", "Visit www.example.com"},
       {"访问官网", "开始使用"}, 0},
  };
  auto tiles = [&] {
    int n = 0;
    for (const json& node : sheetNodes()) n += node.value("kind", "") == "ui::HoverTile" ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    for (int32_t lang : {0, 1}) {
      globalLang.store(lang);
      showDocsDialog(win.get(), c.cs);
      open();
      std::vector<std::string> want = {T("使用文档", "Documentation"), "Quayline v0.1 · Corvane"};
      for (const std::string& t : lang ? c.docsEN : c.docsZH) want.push_back(t);
      want.push_back(T(kContacts.footerZH, kContacts.footerEN));
      EXPECT_EQ(sheetTexts(), want) << c.name;
      // The close tile, the banner, one tile per contact row.
      EXPECT_EQ(tiles(), 1 + (c.cs.hasWebsite() ? 1 : 0) + c.welcomeTiles) << c.name;
      hl::Key(canvas(), "Escape");
      settle();
    }
    // The loop above ends in English, but the welcome texts in the table are Chinese.
    globalLang.store(0);
    showWelcomeDialog(win.get(), c.cs);
    open();
    std::vector<std::string> texts = sheetTexts();
    // Finds the wrapped line of the custom-development text that begins with "各类". Whatever
    // follows it must be exactly the chips and buttons, so a leftover heading would show up as an
    // extra text.
    const auto pitchEnd =
        std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("各类"); });
    ASSERT_NE(pitchEnd, texts.end()) << c.name;
    EXPECT_EQ(std::vector<std::string>(pitchEnd + 1, texts.end()), c.welcomeZH) << c.name;
    EXPECT_EQ(tiles(), c.welcomeTiles) << c.name;
    if (c.welcomeTiles == 1) {
      // A lone chip takes the card's whole width: 480 - 2 x 28 - 2 x 16.
      EXPECT_FLOAT_EQ(entry("QQ")["frame"][2].get<float>(), 392) << c.name;
    }
    hl::Key(canvas(), "Escape");
    settle();
  }
}

TEST_F(InfoSheetTest, WithABrowserEveryLinkOpensWithoutFeedback) {
  const ContactSettings& cs = kContacts;
  showDocsDialog(win.get(), kContacts);
  open();
  tapNode(entry(T("访问 ", "Visit ") + std::string(cs.websiteHost)));  // the banner
  tapNode(entry("Telegram"));
  EXPECT_EQ(browser.opened, (std::vector<std::string>{std::string(cs.website), std::string(cs.telegramLink)}));
  EXPECT_EQ(tasksStarted, 2) << "each on a background task";
  // Well inside the 1.6 seconds that feedback lasts, so a wrongly shown "copied" word would still
  // be visible to the checks below.
  hl::Advance(*app, milliseconds(100));
  EXPECT_EQ(hintOf(entry("Telegram")), (std::pair<std::string, std::string>{"打开", "open-4c7cff.svg"}));
  EXPECT_EQ(hintOf(nodeWith("container", "访问 " + std::string(cs.websiteHost))).second, "open-4c7cff.svg");
  hl::Key(canvas(), "Escape");

  showWelcomeDialog(win.get(), kContacts);
  open();
  tapNode(entry("Telegram"));
  tapNode(nodeWith("ui::Button", "访问官网"));
  // The record still holds the two links opened from the documentation sheet, so the welcome
  // sheet's links are at positions 2 and 3.
  EXPECT_EQ(browser.opened.size(), 4u);
  EXPECT_EQ(browser.opened[2], cs.telegramLink);
  EXPECT_EQ(browser.opened[3], cs.website);
  EXPECT_EQ(hintOf(entry("Telegram")).first, "");
  EXPECT_EQ(textsOf(nodeWith("ui::Button", "访问官网")), std::vector<std::string>{"访问官网"});
  EXPECT_EQ(overlays(), 1u);
}

TEST_F(InfoSheetTest, WithoutABrowserLinksAreCopiedAndSaySoForOnePointSixSeconds) {
  const ContactSettings& cs = kContacts;
  browser.works = false;
  ql::log::Capture lines(ql::log::Sink::kLine);
  showDocsDialog(win.get(), kContacts);
  open();
  const std::string visit = "访问 " + std::string(cs.websiteHost);
  tapNode(entry(visit));
  EXPECT_EQ(clipboard(), cs.website);
  // The banner's own text is replaced by the feedback, so it has to be looked up by the new word
  // instead of by the visit text.
  EXPECT_EQ(hintOf(nodeWith("container", "链接已复制")),
            (std::pair<std::string, std::string>{"链接已复制", "check-16a34a.svg"}));
  EXPECT_EQ(nodeWith("text", "链接已复制")["color"], testing::hex(ColorSuccess));
  tapNode(entry("Telegram"));
  EXPECT_EQ(clipboard(), cs.telegramLink);
  EXPECT_EQ(hintOf(entry("Telegram")).first, "链接已复制");
  // The feedback must still show at 1500 ms and be gone after another 150, at 1650, which brackets
  // the 1.6 second limit.
  hl::Advance(*app, milliseconds(1500));
  EXPECT_EQ(hintOf(nodeWith("container", "链接已复制")).second, "check-16a34a.svg");
  hl::Advance(*app, milliseconds(150));
  EXPECT_EQ(hintOf(nodeWith("container", visit)), (std::pair<std::string, std::string>{visit, "open-4c7cff.svg"}));
  EXPECT_EQ(nodeWith("text", visit)["color"], testing::hex(ColorBrand));
  EXPECT_EQ(hintOf(entry("Telegram")), (std::pair<std::string, std::string>{"打开", "open-4c7cff.svg"}));
  EXPECT_EQ(lines.Writes().size(), 2u);
  hl::Key(canvas(), "Escape");
  settle();

  // The welcome sheet: the chip shows the word beside its icon, the site button its own text.
  showWelcomeDialog(win.get(), kContacts);
  open();
  tapNode(entry("Telegram"));
  // The chip's name and handle give way to the word while it shows.
  EXPECT_EQ(hintOf(nodeWith("ui::HoverTile", "链接已复制")),
            (std::pair<std::string, std::string>{"链接已复制", "check-16a34a.svg"}));
  // The chip and the button now carry the same word, and the node kind tells them apart.
  tapNode(nodeWith("ui::Button", "访问官网"));
  EXPECT_EQ(clipboard(), cs.website);
  const json siteBtn = nodeWith("ui::Button", "链接已复制");
  EXPECT_EQ(textsOf(siteBtn), std::vector<std::string>{"链接已复制"});
  // The button's width follows its text; the footer is laid out again.
  EXPECT_NEAR(siteBtn["frame"][2].get<float>(), textWidth("链接已复制", 13) + 16 + 6 + 28, 0.01);
  hl::Advance(*app, milliseconds(800));
  globalLang.store(1);  // the restore asks for the language of its moment
  // The two steps add up to 800 + 850 = 1650 ms, just past the limit. Both entries were changed
  // while the language was Chinese, yet the button must come back as "Visit website".
  hl::Advance(*app, milliseconds(850));
  EXPECT_EQ(hintOf(entry("Telegram")), (std::pair<std::string, std::string>{"", "open-4c7cff.svg"}));
  EXPECT_EQ(textsOf(nodeWith("ui::Button", "Visit website")), std::vector<std::string>{"Visit website"});
  // The capture spans both sheets: two failed links in each give four lines.
  EXPECT_EQ(lines.Writes().size(), 4u);
}

TEST_F(InfoSheetTest, QQCopiesTheNumberAndTheTickLastsFromTheLastTap) {
  const ContactSettings& cs = kContacts;
  showDocsDialog(win.get(), kContacts);
  open();
  tapNode(entry("QQ"));
  EXPECT_EQ(clipboard(), cs.qq);
  EXPECT_EQ(tasksStarted, 0) << "the clipboard is written on the event task";
  EXPECT_EQ(hintOf(entry("QQ")), (std::pair<std::string, std::string>{"已复制", "check-16a34a.svg"}));
  // The second tap comes at 900 ms and must restart the wait. Had the first tap's timer kept
  // running, the tick would vanish at 1600 ms; the check at 2400 ms is only 1500 ms after the
  // second tap, so it must still show. Another 150 ms ends it.
  hl::Advance(*app, milliseconds(900));
  tapNode(entry("QQ"));
  hl::Advance(*app, milliseconds(1500));  // 2.4 s after the first tap
  EXPECT_EQ(hintOf(entry("QQ")).first, "已复制");
  hl::Advance(*app, milliseconds(150));
  EXPECT_EQ(hintOf(entry("QQ")), (std::pair<std::string, std::string>{"复制", "copy-4c7cff.svg"}));
  hl::Key(canvas(), "Escape");
  settle();

  globalLang.store(1);
  showWelcomeDialog(win.get(), kContacts);
  open();
  tapNode(entry("QQ"));
  EXPECT_EQ(hintOf(entry("QQ")), (std::pair<std::string, std::string>{"Copied", "check-16a34a.svg"}));
  hl::Advance(*app, milliseconds(1650));
  EXPECT_EQ(hintOf(entry("QQ")), (std::pair<std::string, std::string>{"", "copy-4c7cff.svg"}));
  EXPECT_TRUE(browser.opened.empty());
}

TEST_F(InfoSheetTest, Screenshots) {
  const std::filesystem::path dir = std::filesystem::path(QL_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  auto shoot = [&](const std::string& name) {
    const auto path = dir / (name + ".png");
    // A failed assertion leaves only this lambda, so the remaining pictures are still attempted.
    ASSERT_TRUE(hl::WritePNG(canvas(), path.string()).has_value()) << path;
    // The card has to stay under 750 - 40 = 710 units in height.
    EXPECT_LT(top()->card->GetSize().height, 750 - 40) << name;
    // Nothing reaches past the card's inner edge.
    const float right = top()->card->GetPosition().x + top()->card->GetSize().width;
    for (const json& n : sheetNodes()) {
      if (n.value("kind", "") != "text") continue;
      // The text's end is its frame's left edge plus its measured width at its own size, so text
      // that overruns its frame is caught as well.
      EXPECT_LE(n["frame"][0].get<float>() + textWidth(n["text"], n["textSize"]), right - 20) << n["text"];
    }
  };
  for (int32_t lang : {0, 1}) {
    // Looping over pointers lets the suffix be chosen by identity, giving names such as ui-docs-zh
    // and ui-docs-en-no-contacts.
    for (const ContactSettings* cs : {&kContacts, &kNoContacts}) {
      globalLang.store(lang);
      const std::string suffix = std::string(lang ? "en" : "zh") + (cs == &kNoContacts ? "-no-contacts" : "");
      auto docs = showDocsDialog(win.get(), *cs);
      open();
      shoot("ui-docs-" + suffix);
      docs->Close();
      settle();
      auto welcome = showWelcomeDialog(win.get(), *cs);
      open();
      shoot("ui-welcome-" + suffix);
      welcome->Close();
      settle();
    }
  }
  // Feedback after a failed link and a copy.
  ql::log::Capture lines(ql::log::Sink::kLine);
  globalLang.store(0);
  browser.works = false;
  showWelcomeDialog(win.get(), kContacts);
  open();
  // The clock is not advanced between these taps, so all three kinds of feedback are on screen
  // together for the picture.
  tapNode(entry("Telegram"));
  tapNode(entry("QQ"));
  tapNode(nodeWith("ui::Button", "访问官网"));
  shoot("ui-welcome-zh-feedback");
  // The feedback word fits beside the chip's icon: nothing reaches past the chip's inner edge.
  for (const std::string word : {"链接已复制", "已复制"}) {
    // Whole texts are compared, so "已复制" finds the QQ chip and not the Telegram one, although that
    // chip's word ends in the same characters.
    const json chip = nodeWith("ui::HoverTile", word);
    const float chipRight = chip["frame"][0].get<float>() + chip["frame"][2].get<float>() - 12;
    for (const json& n : hl::Flatten(chip)) {
      if (n.value("kind", "") == "text" || n.value("kind", "") == "image") {
        const float right = n["frame"][0].get<float>() + (n.value("kind", "") == "text"
                                                              ? textWidth(n["text"], n["textSize"])
                                                              : n["frame"][2].get<float>());
        EXPECT_LE(right, chipRight + 0.01) << word << ": " << n.dump();
      }
    }
  }
}

}  // namespace
}  // namespace ui
