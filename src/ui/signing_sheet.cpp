/*
 * Builds the sheet for choosing between signing with certificates and installing the IPA
 * unchanged, and keeps it in step with the window's state. A tap on a card or a finished folder
 * pick doesn't set the marks directly: it goes through a hook, then refresh reads the state back
 * and updates the marks, the folder text and the certificate line. The callbacks hold the view
 * weakly, while the sheet's Enter handler holds it strongly.
 */
#include "src/ui/signing_sheet.h"

#include <fmt/format.h>

#include "src/ui/layouts.h"
#include "src/ui/tasks.h"

namespace ui {

// The folder is tested first, so a count left over without a folder is ignored. A count of zero or
// less reads as no certificates. The glyph is returned as the address of a shared object, which
// refresh relies on to tell the states apart.
CertState certState(const SigningState& s, int32_t lang) {
  if (s.certDirectory.empty()) {
    return {&glyphRing, ColorInkFaint,
            TIn(lang, "选好目录后会自动检查每台设备的证书", "Each device's certificate is checked once you choose a folder")};
  }
  if (s.certCount <= 0) {
    return {&glyphError, ColorDanger, TIn(lang, "这个目录里没有找到证书", "No certificates in this folder")};
  }
  return {&glyphCheckCircle, ColorSuccess,
          lang != 0 ? fmt::format("Certificates found for {} device(s)", s.certCount)
                    : fmt::format("找到 {} 台设备的证书", s.certCount)};
}

// ---- option card ----

void optionCard::setSelected(bool selected) const {
  if (selected) {
    tile->SetColors(ColorBrandSoft, ColorBrandSoft, ColorBrand);
    radio->resource = glyphRadioOn.In(ColorBrand);
  } else {
    tile->SetColors(ColorSurface, ColorSurfaceAlt, ColorBorder);
    radio->resource = glyphRing.In(ColorInkFaint);
  }
  // Assigning the resource only stores the new mark; the refresh gets it drawn.
  radio->Refresh();
}

// The card starts with the empty ring, so the caller has to call setSelected before showing it.
// The returned radio is the same image that sits inside the tile, which is how a later setSelected
// reaches it.
optionCard newOptionCard(std::string title, gui::ObjectPtr desc, gui::ObjectPtr extra, std::function<void()> onSelect) {
  optionCard c;
  c.radio = sizedImage(glyphRing.In(ColorInkFaint), 20, 20);
  gui::Objects body{newText(std::move(title), 14, ColorInk), std::move(desc)};
  if (extra) body.push_back(inset(6, 0, 0, 0, {std::move(extra)}));
  auto row = inset(14, 16, 14, 16, {hrow(12, 1, true, {c.radio, vstack(6, std::move(body))})});
  c.tile = NewHoverTile(row, ColorSurface, ColorSurfaceAlt, ColorBorder, 12, std::move(onSelect));
  return c;
}

// ---- the sheet ----

namespace {

// What is left for a description inside a card: 480 - 2 * 24 - 2 * 16 - 20 - 12.
constexpr float kDescWidth = 368;
// Beside the 14-unit state icon and its gap.
constexpr float kStateWidth = kDescWidth - 14 - 6;

}  // namespace

// Needs the folder text, the state icon and row and both cards to exist already. Without a state
// hook it shows the defaults: certificate mode, no folder.
void SigningSheetView::refresh() {
  const SigningState s = hooks.state ? hooks.state() : SigningState{};
  certCard.setSelected(!s.skipSigning);
  jailbreakCard.setSelected(s.skipSigning);
  folder->SetText(s.certDirectory.empty() ? TIn(lang, "还没有选择证书目录", "No folder chosen yet") : s.certDirectory);
  const CertState cs = certState(s, lang);
  stateIcon->resource = cs.glyph->In(cs.tint);
  stateMessage = cs.message;
  // The hint for a missing folder keeps its faint ring but gets a darker text colour; the other
  // states colour the text like the glyph.
  stateColor = cs.glyph == &glyphRing ? ColorInkSoft : cs.tint;
  // The text is wrapped for one message and colour, so a new one is built each time and swapped
  // into the row beside the same icon.
  stateText = wrappedText(stateMessage, 12, stateColor, kStateWidth);
  stateRow->SetObjects({stateIcon, stateText});
  stateRow->Refresh();
}

SigningSheet showSigningSheet(gui::Window* win, SigningSheetHooks hooks) {
  auto sheet = NewSheet(win, signingSheetWidth);
  auto v = std::make_shared<SigningSheetView>();
  // The language is read once, so refreshes after a language switch don't mix two languages in one
  // open sheet.
  v->lang = globalLang.load();
  v->hooks = std::move(hooks);
  const int32_t lang = v->lang;
  std::weak_ptr<SigningSheetView> weak = v;

  // The folder row, the state line and the layout hint.
  v->folder = NewEllipsisText("", 12, ColorInk);
  // Starts without a picture; the first refresh sets it.
  v->stateIcon = sizedImage(nullptr, 14, 14);
  v->stateRow = hrow(6, -1, false, {v->stateIcon});
  v->chooseBtn = NewSmallButton(TIn(lang, "选择目录", "Choose"), ButtonSecondary, &glyphFolder, [weak] {
    auto view = weak.lock();
    if (!view || !view->hooks.pickCertDirectory) return;
    // The native picker blocks until it closes.
    Go([pick = view->hooks.pickCertDirectory, weak] {
      if (!pick()) return;
      // Widgets are touched on the UI thread only, and the view is looked up again because it may
      // have gone while the picker was open.
      runOnUI([weak] {
        if (auto view = weak.lock()) view->refresh();
      });
    });
  });
  auto folderRow = hrow(8, 1, false, {sizedImage(glyphFolder.In(ColorInkFaint), 16, 16), v->folder, v->chooseBtn});
  auto layoutHint = wrappedText(TIn(lang,
                                    "目录结构：每台设备一个以 UDID 命名的文件夹，\n"
                                    "里面放 .p12、.mobileprovision 和密码 .txt 文件。",
                                    "Layout: one folder per device, named by its UDID, holding the .p12, the "
                                    ".mobileprovision and a .txt file with the password."),
                                11, ColorInkFaint, kDescWidth);
  auto certPanel = vstack(8, {folderRow, v->stateRow, layoutHint});

  // Makes the tap handler for one mode: select(false) is for certificates, select(true) for
  // skipping the signing. The refresh follows the hook so that both cards show the mode the window
  // now holds.
  auto select = [weak](bool skip) {
    return [weak, skip] {
      auto view = weak.lock();
      if (!view) return;
      if (view->hooks.setSkipSigning) view->hooks.setSkipSigning(skip);
      view->refresh();
    };
  };
  v->certCard = newOptionCard(TIn(lang, "证书签名", "Sign with certificates"),
                              wrappedText(TIn(lang,
                                              "用每台设备自己的 .p12 证书和描述文件重新签名后安装，\n"
                                              "适用于未越狱的设备。",
                                              "Re-signs the IPA with each device's own .p12 certificate and "
                                              "provisioning profile. For devices that aren't jailbroken."),
                                          13, ColorInkSoft, kDescWidth),
                              certPanel, select(false));
  v->jailbreakCard = newOptionCard(TIn(lang, "越狱设备免签名", "Jailbroken devices: skip signing"),
                                   wrappedText(TIn(lang,
                                                   "设备已越狱并装有 AppSync Unified 时，\n"
                                                   "直接安装原始 IPA，不需要证书。",
                                                   "Installs the original IPA as-is, no certificate needed. The "
                                                   "device must be jailbroken with AppSync Unified installed."),
                                               13, ColorInkSoft, kDescWidth),
                                   nullptr, select(true));
  // Has to come after both cards and the folder row are made and before the sheet is shown, so it
  // opens with the right marks.
  v->refresh();

  auto header = hrow(14, 1, false,
                     {iconTile(glyphShield, ColorBrand, ColorBrandSoft, 40, 22, 12),
                      vstack(4, {newText(TIn(lang, "签名设置", "Signing"), 16, ColorInk),
                                 newText(TIn(lang, "选择安装 IPA 前如何处理签名", "Choose how IPAs are signed before installing"),
                                         12, ColorInkSoft)})});
  std::weak_ptr<Sheet> weakSheet = sheet;
  auto close = [weakSheet] {
    if (auto s = weakSheet.lock()) s->Close();
  };
  v->doneBtn = NewButton(TIn(lang, "完成", "Done"), ButtonPrimary, nullptr, close);
  auto footer = hrow(0, 0, false, {std::make_shared<gui::Rectangle>(), v->doneBtn});
  // The stack's own gap is 0 because the distances differ: 18 below the header, 10 between the
  // cards, 22 above the footer.
  auto whole = inset(24, 24, 20, 24,
                     {vstack(0, {header, vgap(18), v->certCard.tile, vgap(10), v->jailbreakCard.tile, vgap(22), footer})});
  // The view lives as long as the sheet: its widgets hold it only weakly.
  sheet->OnEnter = [close, v] {
    (void)v;
    close();
  };
  sheet->Show(whole);
  return {sheet, v};
}

}  // namespace ui
