/*
 * Builds the main window and connects its buttons to the work behind them. NewApp loads the
 * settings and calls buildUI, which creates the bars and the device list and then starts a
 * refresh. Widgets are changed on the UI thread; code that may run on other threads hands its
 * widget changes over through runOnUI. The state both sides share sits behind mu: methods copy
 * what they need under the lock and release it before they touch widgets, the disk or a method
 * that locks again. Labels made by text and button leave a refresher in i18n, which refreshLang
 * runs.
 */
#include "src/ui/app.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/base/console.h"
#include "platform/base/log.h"
#include "platform/base/utf8_path.h"
#include "src/cert/cert.h"
#include "src/ui/info_sheets.h"
#include "src/ui/lang.h"
#include "src/ui/sheet.h"
#include "src/ui/signing_sheet.h"
#include "src/ui/tasks.h"
#include "src/ui/text_fit.h"

namespace fs = std::filesystem;

namespace ui {

std::string windowTitle() { return fmt::format("{} {}", productName, versionText); }

// Guesses the tone from words in the message, and the order of the tests decides. Failure comes
// first, so "Installing failed" is danger although it also holds "ing ". "Signing with
// certificates" is info through "ing ", and "Copied UDID: 1" matches nothing and ends as success.
// New status texts should be worded with these matches in mind.
Tone messageTone(std::string_view msg) {
  std::string lower(msg);
  // The cast to unsigned char is needed because bytes of Chinese text can be negative as char,
  // which tolower does not accept.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("失败") || has("fail") || has("error")) return ToneDanger;
  if (has("未找到") || has("no cert")) return ToneWarning;
  if (has("正在") || has("中...") || has("连接设备") || has("ing ") || has("ing:")) return ToneInfo;
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "...") == 0) return ToneInfo;
  return ToneSuccess;
}

bool isDir(const std::string& path) {
  if (path.empty()) return false;
  // The error_code form reports a failure as false instead of throwing, so an unreadable or
  // vanished folder just counts as not a folder.
  std::error_code ec;
  return fs::is_directory(ql::PathFromUtf8(path), ec);
}

namespace {

gui::ObjectPtr spacer() { return std::make_shared<gui::Rectangle>(); }

std::shared_ptr<gui::Text> centred(std::shared_ptr<gui::Text> t) {
  t->alignment = gui::TextAlign::Center;
  return t;
}

gui::ObjectPtr separator() { return inset(0, 6, 0, 6, {vline(ColorBorder, 20)}); }

std::string fileName(const std::string& path) { return ql::PathToUtf8(ql::PathFromUtf8(path).filename()); }

}  // namespace

// ---- building ----

std::shared_ptr<App> NewApp(gui::App& app, std::shared_ptr<config::Config> cfg, Backend backend,
                            JobTimeouts timeouts) {
  // Must come before buildUI, whose labels pick their language through T as they are created.
  InitLang();
  auto a = std::make_shared<App>();
  a->Window = app.NewWindow(windowTitle());
  a->Window->Resize({1250, 750});
  a->Window->SetPadded(false);
  a->Config = std::move(cfg);
  a->backend = std::move(backend);
  a->timeouts = timeouts;
  a->settings = a->Config->LoadSettings();
  // A folder given in the configuration wins; the one remembered in the settings is used only when
  // that is empty.
  a->certDirectory = !a->Config->CertDirectory.empty() ? a->Config->CertDirectory : a->settings.CertDirectory;
  a->skipSigning = a->settings.SkipSigning;
  a->buildUI();
  showWelcomeDialog(a->Window.get());
  // The handler is stored in the window, which the App holds; a strong pointer in it would let the
  // two keep each other alive.
  std::weak_ptr<App> weak = a;
  a->Window->SetOnClosed([weak] {
    if (auto self = weak.lock(); self && self->backend.StopTunnel) self->backend.StopTunnel();
  });
  return a;
}

// Creates a label in the current language and registers a refresher that knows both wordings. The
// refresher holds the label weakly, so a label that is gone is skipped and not kept alive by i18n.
std::shared_ptr<gui::Text> App::text(std::string zh, std::string en, Color col, float size) {
  // Has to run before zh and en are moved into the refresher below.
  auto t = newText(T(zh, en), size, col);
  std::weak_ptr<gui::Text> weak = t;
  i18n.push_back([weak, zh = std::move(zh), en = std::move(en)] {
    if (auto p = weak.lock()) {
      p->text = T(zh, en);
      p->Refresh();
    }
  });
  return t;
}

// The counterpart of text for buttons: the caller gives both wordings once, and a language change
// sets the right one through SetText.
std::shared_ptr<Button> App::button(std::string zh, std::string en, ButtonStyle style, const Glyph* g,
                                    std::function<void()> onTapped) {
  auto b = NewButton(T(zh, en), style, g, std::move(onTapped));
  std::weak_ptr<Button> weak = b;
  i18n.push_back([weak, zh = std::move(zh), en = std::move(en)] {
    if (auto p = weak.lock()) p->SetText(T(zh, en));
  });
  return b;
}

void App::buildUI() {
  auto top = vstack(0, {createAppBar(), createToolbar()});
  auto list = inset(0, 20, 16, 20, {createDeviceList()});
  Window->SetContent(vfill(1, {top, list, createStatusBar()}));
  {
    std::lock_guard lock(mu);
    // Set before the list is first shown, so that the empty list says it is searching rather than
    // that no device was found. The block ends the lock here because showDeviceList takes mu
    // itself.
    refreshing = true;
  }
  showDeviceList();
  startRefresh();
}

gui::ObjectPtr App::createAppBar() {
  std::weak_ptr<App> weak = weak_from_this();
  auto titles = vstack(1, {text("Quayline", "Quayline", ColorInk, 15),
                           text("Valdry iOS · Corvane · v0.1", "Corvane · v0.1", ColorInkFaint, 11)});
  auto docs = button("使用文档", "Documentation", ButtonGhost, &glyphHelp, [weak] {
    if (auto a = weak.lock()) showDocsDialog(a->Window.get());
  });
  // Made with NewButton rather than button, as its label comes from LangToggleLabel and not from a
  // pair of wordings; refreshLang sets it separately.
  langBtn = NewButton(LangToggleLabel(), ButtonGhost, &glyphGlobe, [weak] {
    if (auto a = weak.lock()) {
      ToggleLang();
      a->refreshLang();
    }
  });
  auto row = hrow(10, 2, false, {sizedImage(appIcon(), 34, 34), titles, spacer(), docs, langBtn});
  auto bar = gui::NewStack({roundRect(ColorSurface, 0), inset(12, 16, 12, 20, {row})});
  return vstack(0, {bar, hline(ColorBorder)});
}

gui::ObjectPtr App::createToolbar() {
  std::weak_ptr<App> weak = weak_from_this();
  // Turns a member function into a click handler that runs it through spawn, off the click itself.
  // Buttons whose action opens a sheet or starts with window work call their method directly
  // instead.
  auto bg = [weak](void (App::*job)()) {
    return [weak, job] {
      if (auto a = weak.lock()) a->spawn([job](const std::shared_ptr<App>& self) { ((*self).*job)(); });
    };
  };
  refreshBtn = button(refreshIdle.zh, refreshIdle.en, ButtonPrimary, &glyphRefresh, [weak] {
    if (auto a = weak.lock()) a->startRefresh();
  });
  // Room for the label it shows while a refresh runs, so that the buttons beside it stay where the
  // operator aims; in the language of the moment.
  auto refreshWidth = [weak] {
    if (auto a = weak.lock()) {
      a->refreshBtn->SetWidthLabels({T(refreshIdle.zh, refreshIdle.en), T(refreshBusy.zh, refreshBusy.en)});
    }
  };
  // Registered after the refresh button's own refresher, so on a language change the label is set
  // first and the widths follow.
  i18n.push_back(refreshWidth);
  // The label stays empty until updateCertBtn at the end of this method picks it from the current
  // state; ipaBtn is treated the same way.
  certBtn = NewButton("", ButtonSecondary, &glyphRing, [weak] {
    if (auto a = weak.lock()) a->showSigningDialog();
  });
  ipaBtn = NewButton("", ButtonSecondary, &glyphRing, bg(&App::selectIPAFile));
  auto installAllBtn = button("全部安装", "Install All", ButtonSecondary, &glyphDownload, bg(&App::installAll));
  auto activateAllBtn = button("全部激活", "Activate All", ButtonSecondary, &glyphPlay, bg(&App::activateAll));
  auto uninstallAllBtn = button("全部卸载", "Uninstall All", ButtonDangerSoft, &glyphDelete, [weak] {
    if (auto a = weak.lock()) a->uninstallAll();
  });
  auto exportBtn = button("导出UDID", "Export UDIDs", ButtonSecondary, &glyphUpload, bg(&App::exportUDIDs));

  std::string dir;
  {
    std::lock_guard lock(mu);
    dir = certDirectory;
    ipaBtnChecked = !selectedIPA.empty();
  }
  if (!dir.empty()) {
    // The folder is scanned without the lock, since reading the disk may take time; mu is taken
    // again only to store the result. A folder with no usable entry gives 0 and leaves the button
    // unchecked, which updateCertBtn shows as an error because a folder is set.
    const int n = static_cast<int>(cert::ScanCertDirectory(dir).infos.size());
    std::lock_guard lock(mu);
    certCount = n;
    certBtnChecked = n > 0;
  }
  toolbar = hrow(8, -1, false,
                 {refreshBtn, separator(), certBtn, ipaBtn, separator(), installAllBtn, activateAllBtn,
                  uninstallAllBtn, separator(), exportBtn});
  // These three calls come after toolbar is assigned, so that the two updates can also lay the row
  // out again for their new labels.
  refreshWidth();
  updateCertBtn();
  updateIPABtn();
  return inset(16, 20, 14, 20, {toolbar});
}

gui::ObjectPtr App::createDeviceList() {
  deviceCount = NewBadge("0", ToneNeutral, false);
  listTitle = hrow(8, 2, false,
                   {text("设备列表", "Devices", ColorInk, 15), deviceCount, spacer(),
                    text("点击 UDID 可复制", "Click a UDID to copy it", ColorInkFaint, 12)});
  // Capturing this is fine here because head is used only while this method runs; the headings go
  // through text and so follow the language.
  auto head = [this](const char* zh, const char* en, bool centre) {
    auto t = text(zh, en, ColorInkSoft, 12);
    return centre ? centred(t) : t;
  };
  auto columns = std::make_shared<gui::Container>(
      CardColumnLayout, gui::Objects{head("设备信息", "Device", false), head("系统版本", "iOS", true),
                                     head("WDA 状态", "WDA", true), head("安装状态", "Install", true),
                                     head("激活状态", "Activation", true), head("操作", "Actions", true)});
  auto header = gui::NewStack({roundRect(ColorSurfaceAlt, 0), inset(10, 20, 10, 20, {columns})});
  deviceList = vstack(0, {});
  scroll = std::make_shared<gui::VScroll>(deviceList);
  scroll->SetMinSize({900, 260});
  auto body = vfill(4, {inset(14, 20, 12, 20, {listTitle}), hline(ColorDivider), header, hline(ColorDivider),
                        scroll, vgap(6)});
  auto frame = roundRect(ColorSurface, 14);
  frame->strokeColor = ColorBorder;
  frame->strokeWidth = 1;
  return gui::NewStack({frame, inset(1, 1, 1, 1, {body})});
}

gui::ObjectPtr App::createStatusBar() {
  statusDot = std::make_shared<gui::Circle>(ColorSuccess);
  statusText = NewExpandableText(T("就绪", "Ready"), 12, ColorInkSoft);
  std::weak_ptr<App> weak = weak_from_this();
  // The bar may show a shortened message, so a tap opens the full one, in the tone that the latest
  // status set.
  statusText->OnTapped = [weak](const std::string& full) {
    if (auto a = weak.lock()) showMessage(a->Window.get(), a->statusTone, T("状态", "Status"), full);
  };
  auto row = hrow(8, 1, false, {fixedSize(7, 7, {statusDot}), statusText});
  auto band = gui::NewStack({roundRect(ColorSurface, 0), inset(9, 20, 9, 20, {row})});
  return vstack(0, {hline(ColorBorder), band});
}

// These texts are made with newText and are not in i18n, because the whole block is replaced as
// soon as a device appears. refreshLang builds it anew through showDeviceList when there are no
// cards.
gui::ObjectPtr App::emptyState(bool searching) {
  auto tile = centered(iconTile(glyphPhone, ColorInkFaint, ColorSurfaceHover, 56, 28, 16));
  std::string title = searching ? T("正在查找设备...", "Looking for devices...") : T("未检测到设备", "No devices found");
  std::string hint = searching ? T("正在读取通过 USB 连接的 iOS 设备", "Reading the iOS devices connected over USB")
                               : T("用 USB 连接 iOS 设备，在手机上点「信任」，然后点击「刷新设备」",
                                   "Connect an iOS device over USB, tap Trust on the phone, then click Refresh");
  return inset(64, 20, 64, 20,
               {vstack(0, {tile, vgap(16), centred(newText(std::move(title), 15, ColorInk)), vgap(6),
                           centred(newText(std::move(hint), 12, ColorInkSoft))})});
}

// ---- UI thread ----

void App::refreshLang() {
  // Refreshers run first, then the parts whose wording depends on state and so cannot be a fixed
  // pair: the toggle, the two toolbar buttons and the cards.
  for (auto& fn : i18n) fn();
  langBtn->SetText(LangToggleLabel());
  updateCertBtn();
  updateIPABtn();
  auto rows = cards();
  for (auto& c : rows) c->RefreshLang();
  if (rows.empty()) showDeviceList();
  Window->SetTitle(windowTitle());
  if (auto c = Window->GetCanvas().Content()) c->Refresh();
}

// Rebuilds the list from a copy of the cards, so mu is not held while the widgets are laid out.
// The count badge is always set from that same copy and agrees with the rows shown.
void App::showDeviceList() {
  auto rows = cards();
  bool searching;
  {
    std::lock_guard lock(mu);
    searching = refreshing;
  }
  // All rows at once: adding them one by one would lay the whole list out again for each.
  gui::Objects content;
  if (rows.empty()) {
    content.push_back(emptyState(searching));
  } else {
    content.assign(rows.begin(), rows.end());
  }
  deviceList->SetObjects(std::move(content));
  scroll->Refresh();
  deviceCount->Set(fmt::format("{}", rows.size()), rows.empty() ? ToneNeutral : ToneInfo);
  listTitle->Refresh();
}

void App::updateCertBtn() {
  bool skip, checked, hasDir;
  {
    // One lock for the three values, so that the label and the icon describe the same moment.
    std::lock_guard lock(mu);
    skip = skipSigning;
    checked = certBtnChecked;
    hasDir = !certDirectory.empty();
  }
  if (skip) {
    certBtn->text = T("越狱免签", "Jailbroken");
    certBtn->SetGlyph(&glyphLockOpen, ColorBrand);
  } else {
    certBtn->text = T("签名设置", "Cert");
    // Three states when signing is on: checked is green; a folder that is set but gave no
    // certificates is red; no folder at all is a faint ring.
    if (checked) certBtn->SetGlyph(&glyphCheckCircle, ColorSuccess);
    else if (hasDir) certBtn->SetGlyph(&glyphError, ColorDanger);
    else certBtn->SetGlyph(&glyphRing, ColorInkFaint);
  }
  certBtn->Refresh();
  if (toolbar) toolbar->Refresh();
}

void App::updateIPABtn() {
  bool checked;
  std::string ipa;
  {
    std::lock_guard lock(mu);
    checked = ipaBtnChecked;
    ipa = selectedIPA;
  }
  // Both conditions are needed, as the label is made from the path; otherwise the button returns
  // to its prompt.
  if (checked && !ipa.empty()) {
    ipaBtn->text = shortenMiddle(fileName(ipa), 24);
    ipaBtn->SetGlyph(&glyphCheckCircle, ColorSuccess);
  } else {
    ipaBtn->text = T("选择IPA", "Select IPA");
    ipaBtn->SetGlyph(&glyphRing, ColorInkFaint);
  }
  ipaBtn->Refresh();
  if (toolbar) toolbar->Refresh();
}

void App::copyUDID(const std::string& udid) {
  Window->GetClipboard().SetContent(udid);
  setStatus(T("已复制UDID: ", "Copied UDID: ") + udid);
}

void App::setSkipSigning(bool skip) {
  {
    std::lock_guard lock(mu);
    // Setting the value it already has returns early, without a write to disk or a status message.
    if (skip == skipSigning) return;
    skipSigning = skip;
    // The value is kept twice, in the live field and in settings, and both change under one lock;
    // otherwise saveSettings could store the old choice.
    settings.SkipSigning = skip;
  }
  saveSettings();
  updateCertBtn();
  setStatus(skip ? T("已切换为越狱设备免签名安装", "Installing without signing (jailbroken devices)")
                 : T("已切换为证书签名", "Signing with certificates"));
}

void App::showSigningDialog() {
  std::weak_ptr<App> weak = weak_from_this();
  SigningSheetHooks hooks;
  hooks.state = [weak] {
    auto a = weak.lock();
    // When the App is gone the sheet gets a neutral state: signing on, no folder, zero
    // certificates.
    if (!a) return SigningState{false, "", 0};
    std::lock_guard lock(a->mu);
    // Read under a single lock, so the sheet does not pair a new folder with the count of the old
    // one.
    return SigningState{a->skipSigning, a->certDirectory, a->certCount};
  };
  hooks.setSkipSigning = [weak](bool skip) {
    if (auto a = weak.lock()) a->setSkipSigning(skip);
  };
  hooks.pickCertDirectory = [weak] {
    auto a = weak.lock();
    return a ? a->pickCertDirectory() : false;
  };
  showSigningSheet(Window.get(), std::move(hooks));
}

// ---- any thread ----

void App::setStatus(const std::string& msg) { setStatus(msg, messageTone(msg)); }

// Prints at once on the calling thread and hands the widget changes to the UI thread. The weak
// pointer drops an update that arrives after the App is gone.
void App::setStatus(const std::string& msg, Tone tone) {
  ql::Printf("{}\n", msg);
  std::weak_ptr<App> weak = weak_from_this();
  runOnUI([weak, msg, tone] {
    auto a = weak.lock();
    if (!a) return;
    // statusTone is written only here, on the UI thread, together with the dot and the text, so a
    // tap on the bar finds the three in step.
    a->statusTone = tone;
    a->statusDot->fillColor = palette(tone).accent;
    a->statusDot->Refresh();
    a->statusText->SetText(msg);
  });
}

void App::showErr(const std::string& title, const std::string& err) {
  runOnUI([w = Window.get(), title, err] { showMessage(w, ToneDanger, title, err); });
}
void App::showWarn(const std::string& title, const std::string& message) {
  runOnUI([w = Window.get(), title, message] { showMessage(w, ToneWarning, title, message); });
}
void App::showInfo(const std::string& title, const std::string& message) {
  runOnUI([w = Window.get(), title, message] { showMessage(w, ToneInfo, title, message); });
}
void App::showSuccess(const std::string& title, const std::string& message) {
  runOnUI([w = Window.get(), title, message] { showMessage(w, ToneSuccess, title, message); });
}

void App::saveSettings() {
  // Takes its own copy under mu and writes without the lock, so callers must have released mu
  // first. A failed save is only logged, and the new settings stay in force for this run.
  config::Settings s = settingsValue();
  if (auto st = Config->SaveSettings(s); !st) ql::log::line::Printf("保存设置失败: {}", st.error().Message());
}

// Returns a copy of the list, so a caller can walk it while another thread replaces deviceCards;
// the shared pointers keep the copied cards alive meanwhile.
std::vector<std::shared_ptr<DeviceCard>> App::cards() {
  std::lock_guard lock(mu);
  return deviceCards;
}

// Compares the whole UDID and gives the first match, or null when no card has it, so callers must
// test the result.
std::shared_ptr<DeviceCard> App::findCard(const std::string& udid) {
  for (auto& c : cards())
    if (c->Info.UDID == udid) return c;
  return nullptr;
}

// This and the getters below lock for one read each, so two calls in a row may see different
// moments. Where values must agree, take mu once and read them together, as showSigningDialog
// does.
std::string App::certDirectoryValue() {
  std::lock_guard lock(mu);
  return certDirectory;
}
int App::certCountValue() {
  std::lock_guard lock(mu);
  return certCount;
}
bool App::skipSigningValue() {
  std::lock_guard lock(mu);
  return skipSigning;
}
std::string App::selectedIPAValue() {
  std::lock_guard lock(mu);
  return selectedIPA;
}
bool App::refreshingValue() {
  std::lock_guard lock(mu);
  return refreshing;
}
config::Settings App::settingsValue() {
  std::lock_guard lock(mu);
  return settings;
}

void App::spawn(std::function<void(const std::shared_ptr<App>&)> fn) {
  // Counted before the job is handed to Go, so one that is waiting to run is included in jobs_ as
  // well.
  jobs_.fetch_add(1);
  std::weak_ptr<App> weak = weak_from_this();
  Go([weak, fn = std::move(fn)] {
    // The strong pointer keeps the App alive while fn runs; a job that starts after the App is
    // gone does nothing.
    if (auto self = weak.lock()) {
      fn(self);
      self->jobs_.fetch_sub(1);
    }
  });
}

// ---- toolbar actions ----

namespace {
std::vector<ql::dialogs::Filter> filterOf(const FileDialog& d) {
  // Without a filter name the dialog gets no filter at all; "IPA" with "*.ipa" gives one filter
  // holding one pattern.
  if (d.filterName.empty()) return {};
  return {{d.filterName, {d.pattern}}};
}

// The path of a dialog that gave one (not empty); nullopt for anything else.
std::optional<std::string> chosenPath(const DialogChoice& c) {
  if (!c || !*c || (*c)->empty()) return std::nullopt;
  return **c;
}
}  // namespace

// Fills the three dialog hooks of the backend. Each holds a share of dialogs, so the object lives
// as long as one of the hooks does.
void UseDialogs(Backend& b, std::shared_ptr<ql::dialogs::Dialogs> dialogs) {
  b.OpenFile = [dialogs](const FileDialog& d) {
    return dialogs->OpenFile(ql::Background(), {d.title, filterOf(d), d.startDir});
  };
  b.SaveFile = [dialogs](const FileDialog& d) {
    return dialogs->SaveFile(ql::Background(), {d.title, d.proposedName, filterOf(d), d.startDir});
  };
  b.PickFolder = [dialogs](const FileDialog& d) {
    return dialogs->PickFolder(ql::Background(), {d.title, d.startDir});
  };
}

// Separates a dialog that broke from one that was closed without a choice: only the first is
// logged, shown and answered with true. Callers then use chosenPath to tell whether there is a
// path.
bool App::dialogFailed(const DialogChoice& choice) {
  if (choice) return false;
  const std::string why = choice.error().Message();
  ql::log::line::Printf("文件对话框无法打开: {}", why);
  showErr(T("无法打开文件对话框", "File Dialog Failed"),
          fmt::format(fmt::runtime(T("文件对话框无法打开：\n{}", "The file dialog could not be opened:\n{}")), why));
  return true;
}

void App::selectIPAFile() {
  std::string start = settingsValue().IPADirectory;
  FileDialog d{T("选择IPA文件", "Select IPA File"), "IPA", "*.ipa", isDir(start) ? start : "", ""};
  const DialogChoice answer = backend.OpenFile ? backend.OpenFile(d) : DialogChoice();
  // The answer is not used: a failed dialog also gives no path, and the branch below handles both
  // cases alike.
  dialogFailed(answer);
  const std::optional<std::string> path = chosenPath(answer);
  std::weak_ptr<App> weak = weak_from_this();
  if (!path) {
    bool had;
    {
      std::lock_guard lock(mu);
      // Closing the dialog without a choice keeps an IPA chosen earlier. Only when there was none
      // is the button reset and redrawn.
      had = !selectedIPA.empty();
      if (!had) ipaBtnChecked = false;
    }
    if (!had) runOnUI([weak] {
        if (auto a = weak.lock()) a->updateIPABtn();
      });
    return;
  }
  {
    std::lock_guard lock(mu);
    selectedIPA = *path;
    ipaBtnChecked = true;
    // For /a/b/x.ipa this stores /a/b, where the next dialog opens if the folder still exists.
    settings.IPADirectory = ql::PathToUtf8(ql::PathFromUtf8(*path).parent_path());
  }
  saveSettings();
  runOnUI([weak] {
    if (auto a = weak.lock()) a->updateIPABtn();
  });
  const std::string name = fileName(*path);
  showSuccess(T("IPA已选择", "IPA Selected"), fmt::format(fmt::runtime(T("已选择IPA文件：\n{}", "Selected IPA:\n{}")), name));
  setStatus(fmt::format("IPA: {}", name));
}

void App::exportUDIDs() {
  // Taken before the dialog opens, so the file lists the devices shown at that moment, even if
  // some come or go while a name is being chosen.
  auto rows = cards();
  if (rows.empty()) {
    showInfo(T("提示", "Info"), T("没有连接的设备", "No connected devices"));
    return;
  }
  FileDialog d{T("保存UDID列表", "Save UDID List"), "Text", "*.txt", "", "udids.txt"};
  const DialogChoice answer = backend.SaveFile ? backend.SaveFile(d) : DialogChoice();
  if (dialogFailed(answer)) return;
  const std::optional<std::string> path = chosenPath(answer);
  if (!path) return;
  std::string bytes;
  // One UDID a line, the last one ended too: devices A and B give "A\nB\n".
  for (auto& c : rows) bytes += c->Info.UDID + "\n";
  if (auto st = config::WriteFileReplacing(*path, bytes); !st) {
    showErr(T("导出失败", "Export Failed"), st.error().Message());
    return;
  }
  showSuccess(T("导出成功", "Exported"),
              fmt::format(fmt::runtime(T("已导出 {} 个设备的UDID到:\n{}", "Exported {} UDID(s) to:\n{}")), rows.size(), *path));
}

// Returns true only when a new folder was adopted; on a failed or dismissed dialog the old folder,
// count and signing mode stay as they were.
bool App::pickCertDirectory() {
  std::string cur = certDirectoryValue();
  FileDialog d{T("选择证书目录", "Select Cert Directory"), "", "", isDir(cur) ? cur : "", ""};
  const DialogChoice answer = backend.PickFolder ? backend.PickFolder(d) : DialogChoice();
  if (dialogFailed(answer)) return false;
  const std::optional<std::string> dir = chosenPath(answer);
  if (!dir) return false;
  // Scanned before mu is taken, so other threads are not held up by the disk. A folder with
  // nothing usable is still adopted, with a count of 0.
  const int n = static_cast<int>(cert::ScanCertDirectory(*dir).infos.size());
  {
    std::lock_guard lock(mu);
    certDirectory = *dir;
    certCount = n;
    certBtnChecked = n > 0;
    // Choosing a certificate folder also turns signing back on, in the live state and in the saved
    // settings alike.
    skipSigning = false;
    settings.CertDirectory = *dir;
    settings.SkipSigning = false;
  }
  saveSettings();
  std::weak_ptr<App> weak = weak_from_this();
  runOnUI([weak] {
    if (auto a = weak.lock()) a->updateCertBtn();
  });
  setStatus(fmt::format(fmt::runtime(T("证书目录: {} ({} 个设备)", "Cert dir: {} ({} devices)")), *dir, n));
  return true;
}

}  // namespace ui
