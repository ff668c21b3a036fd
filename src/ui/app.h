// The main window: app bar, toolbar, device list and status bar, the bilingual text registry, the
// toolbar's small actions and the device jobs (jobs.cpp).
//
// Threads: the window's widgets are touched on the UI thread only. Jobs run on threads of their own;
// every widget change they make is posted to the UI thread, in the order they make it. The fields
// below `mu` are read and written under it, never while calling a row or the toolkit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios/device_entry.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/gui/app.h"
#include "platform/dialogs/dialogs.h"
#include "platform/gui/scroll.h"
#include "src/cert/cert.h"
#include "src/config/config.h"
#include "src/device/device.h"
#include "src/installer/installer.h"
#include "src/ui/device_card.h"
#include "src/ui/theme.h"
#include "src/ui/widgets.h"

namespace ui {

inline constexpr const char* productName = "Quayline";
inline constexpr const char* versionText = "v0.1";
// "Quayline v0.1".
std::string windowTitle();

// One native file or folder dialog. The calls block until the dialog closes.
struct FileDialog {
  std::string title;
  std::string filterName;    // "IPA", "Text"; empty: no filter
  std::string pattern;       // "*.ipa"
  std::string startDir;      // empty: the dialog's own choice
  std::string proposedName;  // save dialogs only
};

// What a dialog gave: a path, nullopt when the operator cancelled, an error when the dialog could
// not be shown.
using DialogChoice = ql::Result<std::optional<std::string>>;

// What the window calls to reach devices, the signing tool, native dialogs and the tunnel
// service. Start-up passes the real operations (NewBackend in backend.cpp); tests pass fakes.
struct Backend {
  std::function<ql::Result<std::vector<device::DeviceInfo>>(const ql::Context&)> ListAllDevices;
  std::function<ql::Result<ios::DeviceEntry>(const ql::Context&, const ios::DeviceEntry&, const std::string& host,
                                             int port)>
      EnrichDeviceWithTunnel;
  std::function<ql::Status(const ql::Context&, const ios::DeviceEntry&, const std::string& imagesDir,
                           const std::string& host, int port, int maxRetries)>
      ActivateDeviceWithRetry;
  std::function<ql::Status(const ql::Context&, const std::string& ipaPath, const ios::DeviceEntry&)> InstallIPA;
  std::function<ql::Result<installer::UninstallOutcome>(const ql::Context&, const std::string& bundleID,
                                                        const ios::DeviceEntry&)>
      UninstallApp;
  // zsignPlaces: where the signing tool is looked for, in order (Config's ZsignPlaces).
  std::function<installer::SignResult(const ql::Context&, const std::vector<std::string>& zsignPlaces,
                                      const std::string& cert,
                                      const std::string& profile, const std::string& password,
                                      const std::string& udid, const std::string& ipa, const std::string& outDir)>
      ResignIPA;
  std::function<DialogChoice(const FileDialog&)> OpenFile;
  std::function<DialogChoice(const FileDialog&)> SaveFile;
  std::function<DialogChoice(const FileDialog&)> PickFolder;
  // The tunnel-information interface the jobs hand to enrichment and activation.
  std::function<std::string()> TunnelHost;
  std::function<int()> TunnelPort;
  // Ends the tunnel manager's update loop (the window's closed hook).
  std::function<void()> StopTunnel;
};

// Points the backend's three dialogs at the given native dialogs.
void UseDialogs(Backend& backend, std::shared_ptr<ql::dialogs::Dialogs> dialogs);

// How long a job waits on one call. Every call a job makes has a deadline, so a silent peer
// ends the job with an error instead of holding its thread.
struct JobTimeouts {
  // The whole listing: the lister bounds each of its calls itself (the daemon's list, then each
  // device's values and apps), so this only catches a lister that never returns. It must outlast a
  // large farm: at 60 s, 512 devices on a busy machine ran into it and the last hundred rows came
  // back without their names, versions and WebDriverAgent state.
  std::chrono::milliseconds refresh{std::chrono::minutes(10)};
  std::chrono::milliseconds enrich{10000};
  std::chrono::milliseconds sign{std::chrono::minutes(5)};
  std::chrono::milliseconds install{std::chrono::minutes(10)};
  std::chrono::milliseconds uninstall{std::chrono::minutes(2)};
  std::chrono::milliseconds activate{std::chrono::minutes(15)};  // two attempts, a first image download included
};

// The colour family of a status line.
Tone messageTone(std::string_view msg);

// The refresh button's labels, idle and while a refresh runs; the button is as wide as the longer.
struct Label {
  const char* zh;
  const char* en;
};
inline constexpr Label refreshIdle{"刷新设备", "Refresh"};
inline constexpr Label refreshBusy{"刷新中...", "Refreshing..."};

// Who started a refresh: the operator (and start-up) see its lines in the status bar; the refresh
// that follows a job prints them only, so the job's closing line stays in the bar.
enum class RefreshBy { Operator, Job };
// The two status badges of a row.
enum class RowBadge { Install, Activation };

// True when path is not empty and names an existing folder.
bool isDir(const std::string& path);

class App : public std::enable_shared_from_this<App> {
 public:
  // Fields in the window's own order.
  gui::WindowPtr Window;
  std::shared_ptr<config::Config> Config;
  Backend backend;
  JobTimeouts timeouts;

  // ---- building ----
  // A canvas text in the current language, re-translated by refreshLang.
  std::shared_ptr<gui::Text> text(std::string zh, std::string en, Color col, float size);
  // A button labelled in the current language, re-translated by refreshLang.
  std::shared_ptr<Button> button(std::string zh, std::string en, ButtonStyle style, const Glyph* g,
                                 std::function<void()> onTapped);
  void buildUI();

  // ---- UI thread ----
  void refreshLang();
  void showDeviceList();
  void updateCertBtn();
  void updateIPABtn();
  void uninstallAll();
  void activateSingleDevice(const std::string& udid);
  void installSingleDevice(const std::string& udid);
  void copyUDID(const std::string& udid);
  void setSkipSigning(bool skip);
  void showSigningDialog();

  // ---- any thread ----
  void setStatus(const std::string& msg);
  // A line whose tone its text does not tell (a batch's counts).
  void setStatus(const std::string& msg, Tone tone);
  void showErr(const std::string& title, const std::string& err);
  void showWarn(const std::string& title, const std::string& message);
  void showInfo(const std::string& title, const std::string& message);
  void showSuccess(const std::string& title, const std::string& message);
  void saveSettings();
  // A dialog that could not be shown: an error sheet and a log line with the reason; true then.
  // False for a cancel or a path.
  bool dialogFailed(const DialogChoice& choice);
  std::shared_ptr<DeviceCard> findCard(const std::string& udid);
  std::vector<std::shared_ptr<DeviceCard>> cards();

  // ---- background jobs (each runs on its own thread; start them with spawn) ----
  void refreshDevices(RefreshBy by = RefreshBy::Operator);
  void selectIPAFile();
  void exportUDIDs();
  bool pickCertDirectory();
  void activateAll();
  void installAll();
  void doUninstallAll(const std::string& bundleID);

  // Runs fn on a thread of its own; the thread holds the window weakly between jobs' steps only
  // through fn's own capture.
  void spawn(std::function<void(const std::shared_ptr<App>&)> fn);
  // Jobs started and not yet ended.
  int jobsRunning() const { return jobs_.load(); }

  // State readers for the sheets and tests (under mu).
  std::string certDirectoryValue();
  int certCountValue();
  bool skipSigningValue();
  std::string selectedIPAValue();
  bool refreshingValue();
  config::Settings settingsValue();

  // ---- widgets (UI thread) ----
  std::shared_ptr<gui::Container> deviceList;
  std::shared_ptr<gui::Container> listTitle;
  std::shared_ptr<Badge> deviceCount;
  std::shared_ptr<gui::Container> toolbar;
  std::shared_ptr<gui::Circle> statusDot;
  std::shared_ptr<ExpandableText> statusText;
  Tone statusTone = ToneSuccess;  // of the line shown, for its sheet
  std::shared_ptr<Button> refreshBtn, certBtn, ipaBtn, langBtn;
  std::shared_ptr<gui::VScroll> scroll;
  std::vector<std::function<void()>> i18n;

  // ---- state guarded by mu ----
  std::mutex mu;
  std::vector<std::shared_ptr<DeviceCard>> deviceCards;
  config::Settings settings;
  std::string certDirectory;
  int certCount = 0;
  bool skipSigning = false;
  std::string selectedIPA;
  bool certBtnChecked = false;
  bool ipaBtnChecked = false;
  bool refreshing = false;
  // The last result each listed device's jobs left on its row, by UDID: a refresh puts it on the
  // device's new row. Empty texts: none.
  struct DeviceResult {
    std::string install, activation;
  };
  std::map<std::string, DeviceResult> results;

 private:
  friend std::shared_ptr<App> NewApp(gui::App& app, std::shared_ptr<config::Config> cfg, Backend backend,
                                     JobTimeouts timeouts);

  gui::ObjectPtr createAppBar();
  gui::ObjectPtr createToolbar();
  gui::ObjectPtr createDeviceList();
  gui::ObjectPtr createStatusBar();
  gui::ObjectPtr emptyState(bool searching);

  // Row changes from a job, posted in order; the closure holds the row weakly.
  void setRowInstall(const std::weak_ptr<DeviceCard>& c, std::string status);
  void setRowActivation(const std::weak_ptr<DeviceCard>& c, std::string status);
  void setRowButtons(const std::weak_ptr<DeviceCard>& c, bool enabled);
  // A job starts on the device: its last result of that badge goes.
  void forgetResult(const std::string& udid, RowBadge badge);
  // A batch starts on the row: the badge goes back to its first status and the result goes.
  void resetRow(const std::weak_ptr<DeviceCard>& c, const std::string& udid, RowBadge badge);
  // A job's result for the device: on its row and on the row now listed for it, and kept for the
  // rows later refreshes make.
  void endRow(const std::weak_ptr<DeviceCard>& c, const std::string& udid, RowBadge badge, std::string status);
  void startRefresh(RefreshBy by = RefreshBy::Operator);

  // The certificate folder installs use (the preset when none is chosen), or a warning and none.
  std::optional<std::string> certFolderForInstall();
  // Per-device work (jobs.cpp).
  ios::DeviceEntry enrichWithFallback(const ios::DeviceEntry& entry, const std::string& udid);
  ql::Status activateOne(const ios::DeviceEntry& entry);
  void installTask(std::weak_ptr<DeviceCard> card, const device::DeviceInfo& dev, bool skip, cert::CertInfo info);
  // Serialises signing and installing on one device across jobs.
  std::shared_ptr<std::mutex> deviceLock(const std::string& udid);

  std::atomic<int> jobs_{0};
  std::mutex locksMu_;
  std::map<std::string, std::weak_ptr<std::mutex>> deviceLocks_;
};

// Builds the window for the application: language from the system, title, size, settings,
// content, the first refresh, the welcome sheet and the closed hook.
std::shared_ptr<App> NewApp(gui::App& app, std::shared_ptr<config::Config> cfg, Backend backend,
                            JobTimeouts timeouts = {});

}  // namespace ui
