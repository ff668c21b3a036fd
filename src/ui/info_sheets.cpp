/*
 * Builds the documentation and welcome dialogs with their contact entries, and opens links with
 * the clipboard as fallback. Tapping a link starts a task that ends in openLink; on failure the
 * address is copied and the tapped entry shows a message for a moment, then returns to its resting
 * text. Hint changes are posted to the UI thread, so those tasks may request them. Contact entries
 * whose data is absent are left out. Closures hold their sheet weakly, so that its content does
 * not keep it alive.
 */
#include "src/ui/info_sheets.h"

#include <mutex>

#include "platform/base/log.h"
#include "platform/gui/open_url.h"
#include "src/ui/lang.h"
#include "src/ui/layouts.h"
#include "src/ui/tasks.h"

// Set by src/ui/CMakeLists.txt from its cache variables; the empty fallbacks only serve a compile
// outside CMake (the Windows syntax check).
#ifndef QL_CONTACT_WEBSITE
#define QL_CONTACT_WEBSITE ""
// Only QL_CONTACT_WEBSITE is tested above, so a build that defines it has to define the other six
// too, or contactSettings does not compile.
#define QL_CONTACT_WEBSITE_HOST ""
#define QL_CONTACT_TELEGRAM_LINK ""
#define QL_CONTACT_TELEGRAM_HANDLE ""
#define QL_CONTACT_QQ ""
#define QL_CONTACT_FOOTER_ZH ""
#define QL_CONTACT_FOOTER_EN ""
#endif

namespace ui {

// Built once, on the first call, and deliberately not deleted: the reference stays valid even for
// code that runs while statics are being destroyed at exit.
const ContactSettings& contactSettings() {
  static const ContactSettings* s =
      new ContactSettings{QL_CONTACT_WEBSITE, QL_CONTACT_WEBSITE_HOST, QL_CONTACT_TELEGRAM_LINK,
                          QL_CONTACT_TELEGRAM_HANDLE, QL_CONTACT_QQ, QL_CONTACT_FOOTER_ZH, QL_CONTACT_FOOTER_EN};
  return *s;
}

// ---- hint ----

std::shared_ptr<hint> newHint(std::string text, gui::ResourcePtr res, Color col, float size) {
  auto h = std::make_shared<hint>();
  h->label = newText(text, size, col);
  h->icon = sizedImage(res, size + 2, size + 2);
  h->box = hrow(5, -1, false, {h->label, h->icon});
  // Moved only now, because the label and the icon above were made from them. These three fields
  // are the resting state that flash goes back to; show leaves them alone.
  h->text = std::move(text);
  h->res = std::move(res);
  h->col = col;
  return h;
}

// The closure owns the hint, so it is still there when the posted work runs, even if its sheet has
// closed meanwhile.
void hint::show(std::string t, gui::ResourcePtr r, Color c) {
  runOnUI([self = shared_from_this(), t = std::move(t), r = std::move(r), c]() mutable {
    self->label->text = std::move(t);
    self->label->color = c;
    self->icon->resource = std::move(r);
    self->label->Refresh();
    self->icon->Refresh();
    // The row around the hint is refreshed as well, since the new text may need a different width.
    if (auto host = self->host.lock()) host->Refresh();
  });
}

// The timer is only handled inside the posted closure, so calls from several threads do not race
// on it.
void hint::flash(std::string t, gui::ResourcePtr r, Color c) {
  runOnUI([self = shared_from_this(), t = std::move(t), r = std::move(r), c]() mutable {
    self->show(std::move(t), std::move(r), c);
    // Without this, a second tap shortly after the first would have its message cut short by the
    // first tap's timer.
    if (self->timer) self->timer->Stop();
    // The hint owns the timer, so a strong pointer in the timer's closure would make a cycle. If
    // the hint is gone when the timer fires, nothing happens.
    std::weak_ptr<hint> weak = self;
    self->timer = gui::AfterFunc(hintFlashDuration, [weak] {
      if (auto h = weak.lock()) h->show(h->text, h->res, h->col);
    });
  });
}

// ---- contact entries ----

std::shared_ptr<HoverTile> contactRow(const Glyph& glyph, Color brand, std::string name, std::string value,
                                      std::string action, gui::ResourcePtr actionIcon, HintAction onTap) {
  auto h = newHint(std::move(action), std::move(actionIcon), ColorBrand, 12);
  auto row = hrow(12, 1, false,
                  {iconTile(glyph, brand, mix(brand, ColorWhite, 0.88), 36, 20, 10),
                   vstack(3, {newText(std::move(name), 14, ColorInk), NewEllipsisText(std::move(value), 12, ColorInkSoft)}),
                   h->box});
  // Can only be set once the row exists, because the row contains the hint's box. Without it show
  // would refresh the label and icon but not their row.
  h->host = row;
  // The row holds just the hint's box, so this closure is what keeps the hint itself alive between
  // taps; capturing it weakly would lose the feedback.
  return NewHoverTile(inset(12, 14, 12, 12, {row}), ColorSurfaceAlt, ColorSurfaceHover, ColorBorder, 12,
                      [h, onTap = std::move(onTap)] {
                        if (onTap) onTap(h);
                      });
}

std::shared_ptr<HoverTile> contactChip(const Glyph& glyph, Color brand, std::string name, std::string value,
                                       gui::ResourcePtr actionIcon, HintAction onTap) {
  // The resting text is empty, so a chip shows only its icon until flash puts a word there, and
  // goes back to the bare icon afterwards.
  auto h = newHint("", std::move(actionIcon), ColorBrand, 12);
  auto row = hrow(10, 1, false,
                  {iconTile(glyph, brand, mix(brand, ColorWhite, 0.88), 30, 17, 8),
                   // Cut rather than pushed under the hint while it shows its feedback word.
                   vstack(1, {NewEllipsisText(std::move(name), 11, ColorInkSoft), NewEllipsisText(std::move(value), 13, ColorInk)}),
                   h->box});
  h->host = row;
  return NewHoverTile(inset(9, 12, 9, 10, {row}), ColorSurface, ColorSurfaceAlt, ColorBorder, 10,
                      [h, onTap = std::move(onTap)] {
                        if (onTap) onTap(h);
                      });
}

// ---- links ----

namespace {

// Guards the function in openerSlot, which SetURLOpener may replace while a link task reads it.
std::mutex openerMu;
std::function<ql::Status(std::string_view)>& openerSlot() {
  static std::function<ql::Status(std::string_view)> fn;
  return fn;
}

// Folds A to Z only and ignores the locale, which is enough for URL schemes: "HTTPS" matches
// "https", while other bytes must be identical.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An absolute address without white space or control characters; web addresses need a host.
ql::Status checkLinkAddress(std::string_view raw) {
  if (raw.empty()) return ql::Fail("empty address");
  for (char c : raw) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and be refused as a
    // control character; the cast lets such bytes pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return ql::Fail("invalid character in address");
  }
  if (!gui::HasURLScheme(raw)) return ql::Fail("missing protocol scheme");
  const std::string_view scheme = raw.substr(0, raw.find(':'));
  if (equalsFold(scheme, "http") || equalsFold(scheme, "https")) {
    const std::string_view rest = raw.substr(scheme.size() + 1);
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
      return ql::Fail("missing host");
    }
  }
  return {};
}

// A malformed address returns early and reaches no opener. After that an installed opener comes
// first, then the window's application, and without a window the toolkit's own function.
ql::Status openAddress(gui::Window* win, std::string_view raw) {
  TRY_PREFIXF(checkLinkAddress(raw), "parse \"{}\": ", raw);
  std::function<ql::Status(std::string_view)> opener;
  {
    // The opener is copied under the lock and called after it is released, so a slow one does not
    // hold up SetURLOpener, and one that calls SetURLOpener itself does not deadlock.
    std::lock_guard<std::mutex> lock(openerMu);
    opener = openerSlot();
  }
  if (opener) return opener(raw);
  if (win != nullptr) return win->GetApp().OpenURL(raw);
  return gui::OpenURL(raw);
}

}  // namespace

// An empty function removes the installed opener and brings back the toolkit's way of opening
// links.
void SetURLOpener(std::function<ql::Status(std::string_view)> opener) {
  std::lock_guard<std::mutex> lock(openerMu);
  openerSlot() = std::move(opener);
}

// Returns true if the address was opened. On failure it logs the reason and puts the address on
// the clipboard, which needs a window; with a null win it only logs and returns false.
bool openLink(gui::Window* win, std::string_view raw) {
  const ql::Status st = openAddress(win, raw);
  if (st) return true;
  ql::log::line::Printf("打开链接失败 {}: {}", raw, st.error().Message());
  if (win != nullptr) win->GetClipboard().SetContent(raw);
  return false;
}

// Success changes nothing on screen, so the hint speaks up only when the link could not be opened.
void openLinkWithHint(gui::Window* win, std::string_view raw, const std::shared_ptr<hint>& h) {
  if (openLink(win, raw)) return;
  h->flash(T("链接已复制", "Link copied"), glyphCheck.In(ColorSuccess), ColorSuccess);
}

// ---- the two sheets ----

namespace {

// Telegram: the browser call may block, so it never runs on the event task.
HintAction telegramAction(gui::Window* win, std::string link) {
  return [win, link = std::move(link)](const std::shared_ptr<hint>& h) {
    // The task gets its own copy of the link and a share of the hint, so closing the sheet during
    // a slow call does no harm to them. The window is a bare pointer and has to outlive the task.
    Go([win, link, h] { openLinkWithHint(win, link, h); });
  };
}

// QQ: the number goes to the clipboard at once.
HintAction qqAction(gui::Window* win, std::string number) {
  return [win, number = std::move(number)](const std::shared_ptr<hint>& h) {
    win->GetClipboard().SetContent(number);
    h->flash(T("已复制", "Copied"), glyphCheck.In(ColorSuccess), ColorSuccess);
  };
}

std::shared_ptr<gui::Text> centredText(std::string s, float size, Color col) {
  auto t = newText(std::move(s), size, col);
  t->alignment = gui::TextAlign::Center;
  return t;
}

// The sheet stores these closures, in its content and in OnEnter, so a strong pointer would keep
// it alive for good. Once the sheet is gone the call does nothing.
std::function<void()> closerOf(const std::shared_ptr<Sheet>& sheet) {
  std::weak_ptr<Sheet> weak = sheet;
  return [weak] {
    if (auto s = weak.lock()) s->Close();
  };
}

gui::ObjectPtr websiteBanner(gui::Window* win, const ContactSettings& cs) {
  auto siteHint = newHint(T("访问 ", "Visit ") + cs.websiteHost, glyphOpen.In(ColorBrand), ColorBrand, 13);
  auto pill = hrow(0, -1, false, {gui::NewStack({roundRect(ColorWhite, 15), inset(7, 14, 7, 14, {siteHint->box})})});
  // Here the host is the white pill rather than the whole banner, as only the pill contains the
  // hint.
  siteHint->host = pill;
  auto bannerText = vstack(0, {newText(T("Corvane 官网", "Corvane Website"), 18, ColorWhite), vgap(6),
                               newText(T("官方定制 · iOS 群控 / 云控系统", "Official Scripts · Automation"), 12,
                                       ColorWhite.WithAlpha(215)),
                               vgap(16), pill});
  // The entire banner is the tap target, not just the pill. The address is copied into the
  // closure, because cs is a reference and the tap comes after this function has returned.
  return NewHoverTile(
      inset(20, 22, 20, 22,
            {hrow(12, 0, false, {bannerText, sizedImage(glyphGlobe.In(mix(ColorBrand, ColorWhite, 0.3)), 64, 64)})}),
      ColorBrand, ColorBrandHover, std::nullopt, 14,
      [win, siteHint, site = cs.website] { Go([win, siteHint, site] { openLinkWithHint(win, site, siteHint); }); });
}

}  // namespace

gui::ObjectPtr newDocsBody(gui::Window* win, std::function<void()> dismiss, const ContactSettings& cs) {
  auto closeTile = NewHoverTile(fixedSize(30, 30, {centered(sizedImage(glyphClose.In(ColorInkSoft), 16, 16))}),
                                gui::kTransparent, ColorSurfaceHover, std::nullopt, 8, std::move(dismiss));
  auto header = hrow(12, 1, false,
                     {sizedImage(appIcon(), 44, 44),
                      vstack(3, {newText(T("使用文档", "Documentation"), 17, ColorInk),
                                 newText("Quayline v0.1 · Corvane", 12, ColorInkSoft)}),
                      closeTile});

  // The website and the contact entries only where this build has their data, and a heading only
  // over entries.
  gui::Objects parts{header};
  // When only the header is in parts, the gap is 20; later sections get 22. With a website and
  // contacts the banner therefore sits 20 below the header and the contacts 22 below the banner.
  auto section = [&](gui::Objects objs) {
    parts.push_back(vgap(parts.size() == 1 ? 20 : 22));
    parts.insert(parts.end(), objs.begin(), objs.end());
  };
  if (cs.hasWebsite()) section({websiteBanner(win, cs)});
  gui::Objects contacts;
  if (cs.hasTelegram()) {
    contacts.push_back(contactRow(glyphTelegram, colorTelegram, "Telegram", cs.telegramHandle, T("打开", "Open"),
                                  glyphOpen.In(ColorBrand), telegramAction(win, cs.telegramLink)));
  }
  if (cs.hasQQ()) {
    // The gap belongs between two entries, so QQ on its own gets none above it.
    if (!contacts.empty()) contacts.push_back(vgap(8));
    contacts.push_back(contactRow(glyphQQ, colorQQ, "QQ", cs.qq, T("复制", "Copy"), glyphCopy.In(ColorBrand),
                                  qqAction(win, cs.qq)));
  }
  if (!contacts.empty()) {
    // The heading goes in front once it is known that there are entries. With both services the
    // list becomes heading, gap 10, Telegram, gap 8, QQ.
    contacts.insert(contacts.begin(), {newText(T("联系我们", "Contact us"), 12, ColorInkSoft), vgap(10)});
    section(std::move(contacts));
  }
  // The footer is chosen by the current language, so a build with text in one language only shows
  // neither footer nor gap in the other.
  if (std::string footer = T(cs.footerZH, cs.footerEN); !footer.empty()) {
    parts.push_back(vgap(22));
    parts.push_back(centredText(std::move(footer), 11, ColorInkFaint));
  }
  return inset(22, 24, 18, 24, {vstack(0, std::move(parts))});
}

// The sheet is made before its body, because the close tile needs a closure that refers to it.
std::shared_ptr<Sheet> showDocsDialog(gui::Window* win, const ContactSettings& cs) {
  auto sheet = NewSheet(win, docsSheetWidth);
  // No Return action: Escape, the close tile and the scrim close it.
  sheet->Show(newDocsBody(win, closerOf(sheet), cs));
  return sheet;
}

std::shared_ptr<Sheet> showWelcomeDialog(gui::Window* win, const ContactSettings& cs) {
  auto sheet = NewSheet(win, welcomeSheetWidth);
  auto close = closerOf(sheet);

  auto byline = centered(hrow(8, -1, false,
                              {NewBadge(T("免费软件", "Free"), ToneSuccess, true),
                               newText(T("Valdry iOS · Corvane 出品", "Made by Corvane"), 12, ColorInkSoft)}));
  // 344 = 480 - 2 * 28 - 2 * 16 - 36 - 12: the room beside the code tile.
  auto pitch = hrow(12, 1, true,
                    {iconTile(glyphCode, ColorBrand, ColorWhite, 36, 20, 10),
                     vstack(5, {newText(T("需要定制开发？", "Need something custom?"), 15, ColorInk),
                                wrappedText(T("我们承接 iOS 群控 / 云控系统、自动化脚本等\n各类定制开发，欢迎随时联系。",
                                              "We build custom iOS automation: device farms, cloud control, "
                                              "automation scripts and more. Get in touch."),
                                            12, ColorInkSoft, 344)})});
  gui::Objects card{pitch};
  // Collected apart from the card, so that with no contact data the card holds just the pitch and
  // no empty row of columns.
  gui::Objects chips;
  if (cs.hasTelegram()) {
    chips.push_back(contactChip(glyphTelegram, colorTelegram, "Telegram", cs.telegramHandle,
                                glyphOpen.In(ColorBrand), telegramAction(win, cs.telegramLink)));
  }
  if (cs.hasQQ()) {
    chips.push_back(contactChip(glyphQQ, colorQQ, "QQ", cs.qq, glyphCopy.In(ColorBrand), qqAction(win, cs.qq)));
  }
  // Side by side; a lone chip takes the whole width.
  if (!chips.empty()) card.push_back(gui::NewContainer(newProportionalColumns(10, {1, 1}), std::move(chips)));
  auto custom = gui::NewStack({roundRect(ColorBrandSoft, 14), inset(16, 16, 16, 16, {vstack(14, std::move(card))})});

  auto startBtn = NewButton(T("开始使用", "Get started"), ButtonPrimary, nullptr, close);
  std::shared_ptr<gui::Container> footer;
  if (cs.hasWebsite()) {
    // Made without an action, since the handler below needs pointers to this button and to the
    // footer that contains it.
    auto siteBtn = NewButton(T("访问官网", "Visit website"), ButtonSecondary, &glyphGlobe, nullptr);
    footer = hrow(8, 1, false, {siteBtn, std::make_shared<gui::Rectangle>(), startBtn});
    // The handler is stored in the button itself, and the footer contains that button, so strong
    // captures would make cycles. It also means a restore that fires after the sheet has closed
    // finds nothing to change.
    std::weak_ptr<Button> weakBtn = siteBtn;
    std::weak_ptr<gui::Container> weakFooter = footer;
    siteBtn->OnTapped = [win, weakBtn, weakFooter, site = cs.website] {
      // Opening may block, so it leaves the event task; the label is then changed back on the UI
      // thread.
      Go([win, weakBtn, weakFooter, site] {
        if (openLink(win, site)) return;
        // The address is on the clipboard now: say so on the button for a moment.
        runOnUI([weakBtn, weakFooter] {
          // The footer is refreshed after the button, since "Link copied" and "Visit website" may
          // need different widths.
          auto relabel = [weakBtn, weakFooter](std::string text) {
            if (auto b = weakBtn.lock()) b->SetText(std::move(text));
            if (auto f = weakFooter.lock()) f->Refresh();
          };
          relabel(T("链接已复制", "Link copied"));
          // Each failed tap has its own restore; the label follows the language of that moment.
          gui::AfterFunc(hintFlashDuration, [relabel] { relabel(T("访问官网", "Visit website")); });
        });
      });
    };
  } else {
    footer = hrow(8, 0, false, {std::make_shared<gui::Rectangle>(), startBtn});
  }

  auto whole = inset(
      28, 28, 22, 28,
      {vstack(0, {sizedImage(appIcon(), 64, 64), vgap(14),
                  centredText(T("欢迎使用 Quayline", "Welcome to Quayline"), 20, ColorInk), vgap(8), byline, vgap(12),
                  centredText(T("本软件完全免费，无需注册即可使用全部功能。",
                                "Free to use: no sign-up, every feature included."),
                              13, ColorInkSoft),
                  vgap(20), custom, vgap(22), footer})});
  // Return does the same as the start button, through a copy of the same closure.
  sheet->OnEnter = close;
  sheet->Show(whole);
  return sheet;
}

}  // namespace ui
