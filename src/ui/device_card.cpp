#include "src/ui/device_card.h"

#include <algorithm>

#include "platform/gui/app.h"
#include "platform/gui/text.h"
#include "src/ui/glyphs.h"
#include "src/ui/lang.h"
#include "src/ui/layouts.h"
#include "src/ui/tasks.h"

namespace ui {

const std::array<rowStatus, 4> activationStatuses = {{
    {"未激活", "Inactive", ToneNeutral},
    {"激活中...", "Activating...", ToneInfo},
    {"已激活", "Activated", ToneSuccess},
    {"激活失败", "Failed", ToneDanger},
}};

const std::array<rowStatus, 12> installStatuses = {{
    {"待处理", "Pending", ToneNeutral},
    {"连接中...", "Connecting...", ToneInfo},
    {"签名中...", "Signing...", ToneInfo},
    {"安装中...", "Installing...", ToneInfo},
    {"卸载中...", "Uninstalling...", ToneInfo},
    {"完成", "Done", ToneSuccess},
    {"卸载成功", "Uninstalled", ToneSuccess},
    {"未安装", "Not installed", ToneWarning},  // an uninstall found no such app
    {"签名失败", "Sign Failed", ToneDanger},
    {"安装失败", "Install Failed", ToneDanger},
    {"卸载失败", "Failed", ToneDanger},
    {"无证书", "No Cert", ToneDanger},
}};

std::optional<rowStatus> lookupStatus(std::string_view s, std::span<const rowStatus> table) {
  for (const rowStatus& r : table) {
    if (r.zh == s || r.en == s) return r;
  }
  return std::nullopt;
}

Tone statusTone(std::string_view s, std::span<const rowStatus> table) {
  const std::optional<rowStatus> r = lookupStatus(s, table);
  return r ? r->tone : ToneNeutral;
}

std::string retranslate(std::string_view s, std::span<const rowStatus> table) {
  const std::optional<rowStatus> r = lookupStatus(s, table);
  return r ? T(r->zh, r->en) : std::string(s);
}

// ---- renderer ----

namespace {

// Sizes of the first column that the text fitting works with.
constexpr float kTileSize = 36;
constexpr float kTileGap = 8;
constexpr float kNameInset = 6;
constexpr float kNameGap = 6;
constexpr float kChipPadX = 6;
constexpr float kChipGap = 6;
constexpr float kCopyIconSize = 12;
constexpr float kNameSize = 14;
constexpr float kModelSize = 12;
constexpr float kUDIDSize = 11;
constexpr float kVersionSize = 13;
const gui::TextStyle kUDIDStyle{.monospace = true};
// The badge's own sizes (widgets.cpp) and the columns' gap.
constexpr float kColumnGap = 12;
constexpr float kBadgeClearance = 2;
constexpr float kBadgePadX = 18;
constexpr float kBadgeDot = 6 + 6;
constexpr float kBadgeTextSize = 12;

float widthOf(std::string_view s, float size, gui::TextStyle style = {}) {
  return gui::MeasureText(s, size, style).width;
}

// ellipsize treats a width of 0 or less as "no limit"; a column with no room shows "…".
std::string cutTo(std::string_view s, float size, gui::TextStyle style, float room) {
  return ellipsize(s, size, style, std::max(room, 1.0f));
}

}  // namespace

class DeviceCardRenderer : public gui::WidgetRenderer {
 public:
  explicit DeviceCardRenderer(DeviceCard* c) : c_(c) {
    // Names and UDIDs come from the device and the daemon: shown on one line whatever they hold.
    name_ = collapseWhiteSpace(c->Info.Name);
    model_ = collapseWhiteSpace(c->Info.Model);
    udid_ = collapseWhiteSpace(c->Info.UDID);
    std::weak_ptr<DeviceCard> weak = c->self();

    c->nameText = newText(name_, kNameSize, ColorInk);
    c->modelText = newText(model_, kModelSize, ColorInkFaint);
    auto nameLine = inset(0, 0, 0, kNameInset, {hrow(kNameGap, -1, false, {c->nameText, c->modelText})});

    c->udidText = std::make_shared<gui::Text>(udid_, ColorInkSoft, kUDIDSize, kUDIDStyle);
    c->copyIcon = sizedImage(glyphCopy.In(ColorInkFaint), kCopyIconSize, kCopyIconSize);
    c->udidChip = NewHoverTile(inset(3, kChipPadX, 3, kChipPadX, {hrow(kChipGap, -1, false, {c->udidText, c->copyIcon})}),
                               gui::kTransparent, ColorSurfaceHover, std::nullopt, 6, [weak] {
                                 if (auto card = weak.lock()) card->copyUDID();
                               });
    // A row of its own, so the chip keeps its minimum width instead of stretching.
    auto chipRow = hrow(0, -1, false, {c->udidChip});
    col1_ = hrow(kTileGap, 1, false,
                 {iconTile(glyphPhone, ColorBrand, ColorBrandSoft, kTileSize, 20, 10), vstack(2, {nameLine, chipRow})});

    auto version = newText(c->Info.Version, kVersionSize, ColorInkSoft);
    version->alignment = gui::TextAlign::Center;

    c->wdaBadge = NewBadge("", ToneNeutral, true);
    c->applyWDA();
    c->installBadge = NewBadge(c->InstallStatus, statusTone(c->InstallStatus, installStatuses), true);
    c->statusBadge = NewBadge(c->StatusText, statusTone(c->StatusText, activationStatuses), true);

    c->installBtn = NewSmallButton(T("安装IPA", "Install IPA"), ButtonSecondary, &glyphDownload, [weak] {
      auto card = weak.lock();
      if (card && card->OnInstall) card->OnInstall(card->Info.UDID);
    });
    c->activateBtn = NewSmallButton(T("立即激活", "Activate"), ButtonPrimary, &glyphPlay, [weak] {
      auto card = weak.lock();
      if (card && card->OnActivate) card->OnActivate(card->Info.UDID);
    });
    // A job may have disabled the row before it was first shown.
    c->installBtn->disabled = !c->buttonsEnabled_;
    c->activateBtn->disabled = !c->buttonsEnabled_;

    c->row = gui::NewContainer(CardColumnLayout,
                               {col1_, version, centered(c->wdaBadge), centered(c->installBadge),
                                centered(c->statusBadge), centered(hrow(8, -1, false, {c->installBtn, c->activateBtn}))});
    whole_ = vstack(0, {inset(14, 20, 14, 20, {c->row}), inset(0, 20, 0, 20, {hline(ColorDivider)})});
  }

  void Layout(gui::Size size) override {
    // The list lays every row out again whenever it is laid out; a row whose size and content
    // are what they were at its last layout would only repeat the text fitting.
    if (!stale_ && size == laidOut_) return;
    stale_ = false;
    laidOut_ = size;
    // A renderer is made before its row has a place: there is nothing to fit to yet.
    if (size.width <= 0 || size.height <= 0) return;
    whole_->Move({0, 0});
    whole_->Resize(size);
    if (fit()) whole_->Resize(size);
  }

  gui::Size MinSize() override { return whole_->MinSize(); }

  void Refresh() override {
    stale_ = true;
    Layout(c_->GetSize());
    whole_->Refresh();
  }

  gui::Objects GetObjects() override { return {whole_}; }

 private:
  // Cuts the name, the model and the UDID with "…" to the room the first column leaves them.
  // True when a shown text changed.
  bool fit() {
    const float stackW = col1_->GetSize().width - kTileSize - kTileGap;
    const float lineRoom = stackW - kNameInset - kNameGap;
    const float nameW = widthOf(name_, kNameSize);
    const float modelW = widthOf(model_, kModelSize);
    std::string name = name_;
    std::string model = model_;
    if (nameW + modelW > lineRoom) {
      // The name gets the room first; the model keeps at least 40 % of the line.
      const float modelRoom = std::max(std::min(modelW, lineRoom * 0.4f), lineRoom - nameW);
      model = cutTo(model_, kModelSize, {}, modelRoom);
      name = cutTo(name_, kNameSize, {}, lineRoom - widthOf(model, kModelSize));
    }
    const std::string udid =
        cutTo(udid_, kUDIDSize, kUDIDStyle, stackW - 2 * kChipPadX - kChipGap - kCopyIconSize);
    bool changed = false;
    auto set = [&changed](gui::Text& t, std::string s) {
      if (t.text == s) return;
      t.text = std::move(s);
      changed = true;
    };
    set(*c_->nameText, std::move(name));
    set(*c_->modelText, std::move(model));
    set(*c_->udidText, udid);
    const auto& cols = c_->row->GetObjects();
    changed |= fitBadge(*c_->wdaBadge, c_->wdaText_, cols[2]->GetSize().width);
    changed |= fitBadge(*c_->installBadge, c_->InstallStatus, cols[3]->GetSize().width);
    changed |= fitBadge(*c_->statusBadge, c_->StatusText, cols[4]->GetSize().width);
    return changed;
  }

  // A badge may reach into the gaps beside its column but never touch its neighbour's: in a
  // narrow window its text is cut with "…" (the status itself is kept whole).
  static bool fitBadge(Badge& b, const std::string& full, float colW) {
    const float room = colW + kColumnGap - kBadgeClearance - kBadgePadX - (b.dot ? kBadgeDot : 0);
    std::string shown = cutTo(full, kBadgeTextSize, {}, room);
    if (b.text == shown) return false;
    b.text = std::move(shown);
    b.Refresh();
    return true;
  }

  DeviceCard* c_;
  gui::Size laidOut_;
  bool stale_ = true;
  std::string name_, model_, udid_;
  std::shared_ptr<gui::Container> col1_;
  std::shared_ptr<gui::Container> whole_;
};

// ---- DeviceCard ----

std::shared_ptr<DeviceCard> DeviceCard::self() {
  return std::static_pointer_cast<DeviceCard>(shared_from_this());
}

std::unique_ptr<gui::WidgetRenderer> DeviceCard::CreateRenderer() {
  return std::make_unique<DeviceCardRenderer>(this);
}

void DeviceCard::applyWDA() {
  if (!wdaBadge) return;
  wdaText_ = Info.HasWDA ? T("已安装", "Installed") : T("未安装", "Not Installed");
  wdaBadge->Set(wdaText_, Info.HasWDA ? ToneSuccess : ToneNeutral);
}

void DeviceCard::UpdateStatus(std::string status) {
  runOnUI([c = self(), status = std::move(status)]() mutable {
    c->StatusText = std::move(status);
    if (!c->statusBadge) return;
    c->statusBadge->Set(c->StatusText, statusTone(c->StatusText, activationStatuses));
    c->Refresh();
  });
}

void DeviceCard::UpdateInstallStatus(std::string status) {
  runOnUI([c = self(), status = std::move(status)]() mutable {
    c->InstallStatus = std::move(status);
    if (!c->installBadge) return;
    c->installBadge->Set(c->InstallStatus, statusTone(c->InstallStatus, installStatuses));
    c->Refresh();
  });
}

void DeviceCard::RefreshLang() {
  runOnUI([c = self()] {
    c->StatusText = retranslate(c->StatusText, activationStatuses);
    c->InstallStatus = retranslate(c->InstallStatus, installStatuses);
    if (!c->HasRenderer()) return;
    c->applyWDA();
    c->statusBadge->Set(c->StatusText, statusTone(c->StatusText, activationStatuses));
    c->installBadge->Set(c->InstallStatus, statusTone(c->InstallStatus, installStatuses));
    c->installBtn->SetText(T("安装IPA", "Install IPA"));
    c->activateBtn->SetText(T("立即激活", "Activate"));
    c->Refresh();
  });
}

void DeviceCard::SetButtonsEnabled(bool enabled) {
  runOnUI([c = self(), enabled] {
    c->buttonsEnabled_ = enabled;
    if (c->activateBtn) c->activateBtn->SetEnabled(enabled);
    if (c->installBtn) c->installBtn->SetEnabled(enabled);
  });
}

void DeviceCard::copyUDID() {
  runOnUI([c = self()] {
    if (c->OnCopyUDID) c->OnCopyUDID(c->Info.UDID);
    if (!c->copyIcon) return;
    c->copyIcon->resource = glyphCheck.In(ColorSuccess);
    c->copyIcon->Refresh();
    if (c->copyTimer) c->copyTimer->Stop();
    std::weak_ptr<DeviceCard> weak = c;
    c->copyTimer = gui::AfterFunc(copyTickDuration, [weak] {
      if (auto card = weak.lock()) card->restoreCopyGlyph();
    });
  });
}

void DeviceCard::restoreCopyGlyph() {
  if (!copyIcon) return;
  copyIcon->resource = glyphCopy.In(ColorInkFaint);
  copyIcon->Refresh();
}

std::shared_ptr<DeviceCard> NewDeviceCard(device::DeviceInfo info, UDIDCallback onActivate, UDIDCallback onInstall,
                                          UDIDCallback onCopyUDID) {
  // The texts that differ from row to row are shaped here, on the thread that makes the row (the
  // refresh job makes hundreds at once); measuring is safe on any thread and its results are kept,
  // so showing the rows costs the UI thread only look-ups.
  (void)widthOf(collapseWhiteSpace(info.Name), kNameSize);
  (void)widthOf(collapseWhiteSpace(info.Model), kModelSize);
  (void)widthOf(collapseWhiteSpace(info.UDID), kUDIDSize, kUDIDStyle);
  (void)widthOf(info.Version, kVersionSize);
  auto c = std::make_shared<DeviceCard>();
  c->Info = std::move(info);
  c->StatusText = T(activationStatuses[0].zh, activationStatuses[0].en);
  c->InstallStatus = T(installStatuses[0].zh, installStatuses[0].en);
  c->OnActivate = std::move(onActivate);
  c->OnInstall = std::move(onInstall);
  c->OnCopyUDID = std::move(onCopyUDID);
  return c;
}

}  // namespace ui
