// The device jobs: refresh, single and batch install and activation, batch uninstall. Each body runs
// on a thread of its own (App::spawn); rows, buttons, status lines and sheets are changed through
// posts to the UI thread, in the order the job makes them.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/utf8_path.h"

#include "platform/base/console.h"
#include "platform/base/log.h"
#include "src/ui/app.h"
#include "src/ui/lang.h"
#include "src/ui/sheet.h"
#include "src/ui/tasks.h"

namespace ui {

namespace {

// Both texts are run-time format strings, so fmt checks them only when the line is built: each
// must fit the same arguments in the same order, or fmt throws.
template <typename... Args>
std::string tf(std::string_view zh, std::string_view en, Args&&... args) {
  return fmt::format(fmt::runtime(T(zh, en)), std::forward<Args>(args)...);
}

// A row a job works on: the row held weakly (a refresh may drop it; the job then goes on without
// showing), and the device as the row was made with.
struct Target {
  // Weak, so a running job does not keep a row alive that a refresh has replaced.
  std::weak_ptr<DeviceCard> card;
  device::DeviceInfo info;
};

// Copies each row's device data, so a batch works on the devices listed at its start, whatever a
// later refresh does to the list.
std::vector<Target> targets(const std::vector<std::shared_ptr<DeviceCard>>& rows) {
  std::vector<Target> out;
  out.reserve(rows.size());
  for (auto& c : rows) out.push_back({c, c->Info});
  return out;
}

// Text without a line break comes back whole, because find then returns npos and substr takes
// everything. "timeout\ndetails" gives "timeout".
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// What a batch found, for its closing line.
struct Tally {
  size_t ok = 0;
  size_t failed = 0;
  size_t absent = 0;  // uninstall: the device had no such app
  std::string firstUDID, firstCause;

  // Each call counts, but only the first one stores the device and cause. The cause is cut to its
  // first line so that the closing message stays on one line.
  void fail(const std::string& udid, std::string_view cause) {
    if (failed++ == 0) {
      firstUDID = udid;
      firstCause = firstLine(cause);
    }
  }
  // "批量安装完成：4 成功，1 失败" and, after a failure, its device and cause.
  std::string line(std::string_view zhHead, std::string_view enHead) const {
    // With ok 4, failed 1 and absent 2 the English line reads "<head>: 4 succeeded, 1 failed, 2
    // not installed; first failure on <udid>: <cause>". Parts whose count is zero are left out.
    std::string out = tf("{}：{} 成功，{} 失败", "{}: {} succeeded, {} failed", T(zhHead, enHead), ok, failed);
    if (absent > 0) out += tf("，{} 未安装", ", {} not installed", absent);
    if (failed > 0) out += tf("；首个失败设备 {}：{}", "; first failure on {}: {}", firstUDID, firstCause);
    return out;
  }
  // A failure anywhere is an error; a batch that changed nothing because no device had the app
  // is a warning.
  Tone tone() const {
    // The order of the tests matters: one failure outweighs any number of successes, and absent
    // devices give a warning only when nothing succeeded. With ok 1 and absent 3 the tone is still
    // success.
    if (failed > 0) return ToneDanger;
    if (ok == 0 && absent > 0) return ToneWarning;
    return ToneSuccess;
  }
};

// Returns a reference so callers can clear or assign the stored text in place. Callers reach it
// through results and must hold mu meanwhile. Uninstall results share the install slot.
std::string& resultOf(App::DeviceResult& r, RowBadge badge) {
  return badge == RowBadge::Install ? r.install : r.activation;
}

}  // namespace

// The row is looked up when the post runs, not when it is made, so a row dropped in between is
// skipped.
void App::setRowInstall(const std::weak_ptr<DeviceCard>& weak, std::string status) {
  runOnUI([weak, status = std::move(status)] {
    if (auto r = weak.lock()) r->UpdateInstallStatus(status);
  });
}

void App::setRowActivation(const std::weak_ptr<DeviceCard>& weak, std::string status) {
  runOnUI([weak, status = std::move(status)] {
    if (auto r = weak.lock()) r->UpdateStatus(status);
  });
}

void App::setRowButtons(const std::weak_ptr<DeviceCard>& weak, bool enabled) {
  runOnUI([weak, enabled] {
    if (auto r = weak.lock()) r->SetButtonsEnabled(enabled);
  });
}

// Removes one stored result so that a refresh during the next job does not put the old outcome on
// the new row.
void App::forgetResult(const std::string& udid, RowBadge badge) {
  std::lock_guard lock(mu);
  // Uses find rather than operator[], so a device without results gains no empty entry.
  auto it = results.find(udid);
  if (it == results.end()) return;
  resultOf(it->second, badge).clear();
  // The entry goes only when both slots are empty; clearing an install result must not lose the
  // activation result.
  if (it->second.install.empty() && it->second.activation.empty()) results.erase(it);
}

// Forgets the result and shows the first text of the badge's status table, in the language chosen
// at this moment.
void App::resetRow(const std::weak_ptr<DeviceCard>& c, const std::string& udid, RowBadge badge) {
  forgetResult(udid, badge);
  if (badge == RowBadge::Install) setRowInstall(c, T(installStatuses[0].zh, installStatuses[0].en));
  else setRowActivation(c, T(activationStatuses[0].zh, activationStatuses[0].en));
}

// Records and shows a job's final status. It looks for the device's current row by UDID, because a
// refresh may have replaced the row the job started with. Intermediate statuses go only to the
// job's own row; the final one also reaches the new row.
void App::endRow(const std::weak_ptr<DeviceCard>& c, const std::string& udid, RowBadge badge, std::string status) {
  std::shared_ptr<DeviceCard> listed;
  {
    // The search and the store happen under one hold of mu, and refreshDevices swaps rows and
    // results under the same mutex. A result is therefore either stored before the swap and copied
    // to the new row, or written to the new row here.
    std::lock_guard lock(mu);
    for (auto& card : deviceCards)
      if (card->Info.UDID == udid) {
        listed = card;
        break;
      }
    // A device that has left the list keeps nothing.
    if (listed) resultOf(results[udid], badge) = status;
  }
  auto set = [badge](const std::shared_ptr<DeviceCard>& r, const std::string& s) {
    if (badge == RowBadge::Install) r->UpdateInstallStatus(s);
    else r->UpdateStatus(s);
  };
  // A refresh during the job made a new row for the device: it shows the result too.
  if (auto own = c.lock(); own && own != listed) set(own, status);
  // The own row was skipped above when it is also the listed one, so one row is not updated twice.
  if (listed) set(listed, status);
}

void App::startRefresh(RefreshBy by) {
  spawn([by](const std::shared_ptr<App>& self) { self->refreshDevices(by); });
}

// Returns the mutex that serialises work on one device across jobs. The map holds weak pointers
// only, so the caller must keep the returned shared_ptr for as long as it holds the lock.
std::shared_ptr<std::mutex> App::deviceLock(const std::string& udid) {
  std::lock_guard lock(locksMu_);
  for (auto it = deviceLocks_.begin(); it != deviceLocks_.end();) {
    // Drops mutexes that no job holds any more, so the map does not grow with every device ever
    // seen. erase returns the next iterator, which keeps the loop valid.
    it = it->second.expired() ? deviceLocks_.erase(it) : std::next(it);
  }
  // For an unknown device operator[] makes an empty weak_ptr, whose lock() yields null, and a new
  // mutex is made below. All this runs under locksMu_, so two jobs asking at once get the same
  // mutex.
  if (auto m = deviceLocks_[udid].lock()) return m;
  auto m = std::make_shared<std::mutex>();
  deviceLocks_[udid] = m;
  return m;
}

// Tries to reach the device through the tunnel. Any failure, or a backend without this function,
// gives back the entry as it came, so the caller's job goes on with it and needs no error path.
ios::DeviceEntry App::enrichWithFallback(const ios::DeviceEntry& entry, const std::string& udid) {
  if (!backend.EnrichDeviceWithTunnel) return entry;
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.enrich);
  const std::string host = backend.TunnelHost ? backend.TunnelHost() : std::string();
  const int port = backend.TunnelPort ? backend.TunnelPort() : 0;
  auto r = backend.EnrichDeviceWithTunnel(ctx, entry, host, port);
  cancel();
  if (!r) {
    // A device without a tunnel goes over USB as a matter of course: only the log says so.
    if (ql::Is(r.error(), device::ErrNoTunnel()))
      ql::log::structured::Debug("no tunnel for this device", {{"udid", udid}});
    else
      ql::Printf("设备 {} tunnel enrichment 失败: {} (使用原始连接)\n", udid, r.error().Message());
    return entry;
  }
  return *r;
}

ql::Status App::activateOne(const ios::DeviceEntry& entry) {
  // A missing backend function is reported as an ordinary failure, so callers handle it like a
  // device error.
  if (!backend.ActivateDeviceWithRetry) return ql::Fail("activation unavailable");
  // The time limit is made anew for each call, so in a batch a slow device does not use up the
  // time of the next.
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.activate);
  const std::string host = backend.TunnelHost ? backend.TunnelHost() : std::string();
  const int port = backend.TunnelPort ? backend.TunnelPort() : 0;
  auto st = backend.ActivateDeviceWithRetry(ctx, entry, Config->ImagesDir, host, port, 2);
  cancel();
  return st;
}

// Takes the folder chosen in the window, else the configured one if it exists on disk. An empty
// optional means the operator has already been told, so callers just return.
std::optional<std::string> App::certFolderForInstall() {
  std::string dir = certDirectoryValue();
  if (!dir.empty()) return dir;
  std::error_code ec;
  // The error_code form of exists does not throw on a file system error; such a folder counts as
  // missing and the warning below is shown.
  if (!Config->CertDirectory.empty() && std::filesystem::exists(ql::PathFromUtf8(Config->CertDirectory), ec)) {
    // The configured folder becomes the current choice. The returned copy is made before the lock
    // is released.
    std::lock_guard lock(mu);
    certDirectory = Config->CertDirectory;
    return certDirectory;
  }
  showWarn(T("提示", "Notice"), T("请先在「签名设置」里选择证书目录", "Please choose a cert directory under Cert first"));
  return std::nullopt;
}

// ---- refresh ----

void App::refreshDevices(RefreshBy by) {
  // The posts and the row callbacks hold the App weakly. The App owns the rows, so a strong
  // pointer in their callbacks would keep both alive forever.
  std::weak_ptr<App> weak = weak_from_this();
  // Only a refresh started by the operator writes to the status line. One started by a job goes to
  // the console, so the job's closing message stays readable.
  auto say = [this, by](const std::string& line) {
    if (by == RefreshBy::Operator) setStatus(line);
    else ql::Printf("{}\n", line);
  };
  {
    std::lock_guard lock(mu);
    refreshing = true;
  }
  const std::string busy = T(refreshBusy.zh, refreshBusy.en);
  runOnUI([weak, busy] {
    auto a = weak.lock();
    if (!a) return;
    a->refreshBtn->SetEnabled(false);
    a->refreshBtn->SetText(busy);
    a->toolbar->Refresh();
  });
  say(T("正在刷新设备列表...", "Refreshing device list..."));
  // With no rows yet, the list view is redrawn now, after refreshing was set. Existing rows stay
  // on screen until the new list arrives.
  if (cards().empty()) runOnUI([weak] {
      if (auto a = weak.lock()) a->showDeviceList();
    });

  // Starts as a failure, so a backend without a lister takes the error path below.
  ql::Result<std::vector<device::DeviceInfo>> list = ql::Fail("no device lister");
  if (backend.ListAllDevices) {
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.refresh);
    list = backend.ListAllDevices(ctx);
    cancel();
  }
  if (!list) {
    {
      // The flag is cleared before the redraw is posted, so the view does not see a refresh still
      // running. The old rows and results are left untouched on failure.
      std::lock_guard lock(mu);
      refreshing = false;
    }
    runOnUI([weak] {
      if (auto a = weak.lock()) a->showDeviceList();
    });
    const std::string line = tf("刷新设备失败: {}", "Refresh failed: {}", list.error().Message());
    say(line);
    // The dialog appears for a refresh started by a job too, although its text line then goes only
    // to the console.
    showErr(T("刷新失败", "Refresh Failed"), line);
  } else {
    std::vector<std::shared_ptr<DeviceCard>> fresh;
    fresh.reserve(list->size());
    for (const device::DeviceInfo& info : *list) {
      fresh.push_back(NewDeviceCard(
          info,
          [weak](const std::string& udid) {
            if (auto a = weak.lock()) a->activateSingleDevice(udid);
          },
          [weak](const std::string& udid) {
            if (auto a = weak.lock()) a->installSingleDevice(udid);
          },
          [weak](const std::string& udid) {
            if (auto a = weak.lock()) a->copyUDID(udid);
          }));
    }
    {
      // Results, rows and the flag change under one hold of mu, so endRow cannot find new rows
      // next to old results.
      std::lock_guard lock(mu);
      // Each listed device keeps its last results; those of devices that left go. The new rows
      // are not shown yet, so their texts are set here.
      std::map<std::string, DeviceResult> kept;
      // With results for A and B and a new list of B and C, B's result is copied to its new row,
      // A's is dropped and C starts without one.
      for (auto& c : fresh) {
        auto it = results.find(c->Info.UDID);
        if (it == results.end()) continue;
        if (!it->second.install.empty()) c->InstallStatus = retranslate(it->second.install, installStatuses);
        if (!it->second.activation.empty()) c->StatusText = retranslate(it->second.activation, activationStatuses);
        kept.insert(*it);
      }
      results = std::move(kept);
      deviceCards = std::move(fresh);
      refreshing = false;
    }
    runOnUI([weak] {
      if (auto a = weak.lock()) a->showDeviceList();
    });
    say(tf("刷新完成，找到 {} 个设备", "Found {} device(s)", list->size()));
  }
  {
    std::lock_guard lock(mu);
    refreshing = false;
  }
  const std::string idle = T(refreshIdle.zh, refreshIdle.en);
  // Both outcomes reach this post, so a failed refresh also gives the button back.
  runOnUI([weak, idle] {
    auto a = weak.lock();
    if (!a) return;
    a->refreshBtn->SetEnabled(true);
    a->refreshBtn->SetText(idle);
    a->toolbar->Refresh();
  });
}

// ---- activation ----

void App::activateSingleDevice(const std::string& udid) {
  auto card = findCard(udid);
  if (!card) return;
  if (!card->Info.HasWDA) {
    showWarn(T("提示", "Notice"), T("该设备未安装WDA，无法激活", "WDA not installed on this device"));
    return;
  }
  // Disabled before the thread starts, so the row cannot start a second job in the meantime. Both
  // endings of the job enable the buttons again.
  card->SetButtonsEnabled(false);
  forgetResult(udid, RowBadge::Activation);
  card->UpdateStatus(T("激活中...", "Activating..."));
  std::weak_ptr<DeviceCard> weakCard = card;
  // The job takes its own copies of the connection entry and UDID, because the row may be gone
  // before it ends.
  spawn([card = weakCard, entry = card->Info.Entry, udid](const std::shared_ptr<App>& self) {
    ql::Status st = self->activateOne(entry);
    if (!st) {
      self->endRow(card, udid, RowBadge::Activation, T("激活失败", "Failed"));
      self->setRowButtons(card, true);
      self->setStatus(tf("设备 {} 激活失败: {}", "Device {} activation failed: {}", udid, st.error().Message()));
    } else {
      self->endRow(card, udid, RowBadge::Activation, T("已激活", "Activated"));
      self->setRowButtons(card, true);
      self->setStatus(tf("设备 {} 激活成功", "Device {} activated", udid));
    }
  });
}

void App::activateAll() {
  // Unlike the single job, this runs the devices one after another on the calling thread, with the
  // list fixed here.
  const std::vector<Target> rows = targets(cards());
  std::vector<Target> taken;
  for (auto& t : rows)
    if (t.info.HasWDA) taken.push_back(t);
  if (taken.empty()) {
    showWarn(T("提示", "Notice"), T("没有找到已安装WDA的设备", "No devices with WDA installed"));
    return;
  }
  // Buttons are locked on every listed row, also on those without WDA, while only the rows to be
  // activated lose their old status. The loop at the end unlocks the same full set.
  for (auto& t : rows) setRowButtons(t.card, false);
  for (auto& t : taken) resetRow(t.card, t.info.UDID, RowBadge::Activation);
  const size_t n = taken.size();
  setStatus(tf("开始批量激活 {} 个设备...", "Activating {} device(s)...", n));
  Tally tally;
  for (size_t i = 0; i < n; i++) {
    const Target& t = taken[i];
    setRowActivation(t.card, T("激活中...", "Activating..."));
    setStatus(tf("正在激活 ({}/{}): {}", "Activating ({}/{}): {}", i + 1, n, t.info.UDID));
    ql::Status st = activateOne(t.info.Entry);
    // A failed device is counted and the loop goes on to the next one.
    if (st) tally.ok++;
    else tally.fail(t.info.UDID, st.error().Message());
    endRow(t.card, t.info.UDID, RowBadge::Activation, st ? T("已激活", "Activated") : T("激活失败", "Failed"));
  }
  for (auto& t : rows) setRowButtons(t.card, true);
  setStatus(tally.line("批量激活完成", "Batch activation complete"), tally.tone());
}

// ---- install ----

void App::installSingleDevice(const std::string& udid) {
  auto card = findCard(udid);
  if (!card) return;
  if (selectedIPAValue().empty()) {
    showWarn(T("提示", "Notice"), T("请先选择IPA文件", "Please select an IPA file first"));
    return;
  }
  // Read once and handed to the job, so changing the setting while the job runs does not affect
  // it.
  const bool skip = skipSigningValue();
  cert::CertInfo info;
  if (!skip) {
    // The folder and certificate are checked before the buttons are disabled, so each early return
    // leaves the row as it was.
    std::optional<std::string> dir = certFolderForInstall();
    if (!dir) return;
    auto found = cert::GetDeviceCertInfo(*dir, udid);
    if (!found) {
      showErr(T("证书错误", "Cert Error"), tf("未找到设备 {} 的证书", "No cert found for device {}", udid));
      return;
    }
    info = *found;
  }
  card->SetButtonsEnabled(false);
  // The closure owns the Target, so the device reference that installTask receives stays valid for
  // the whole job.
  spawn([t = Target{card, card->Info}, skip, info](const std::shared_ptr<App>& self) {
    self->installTask(t.card, t.info, skip, info);
  });
}

// Runs one device through connecting, signing (unless skipped) and installing. Each way out stores
// a final status first and then enables the buttons.
void App::installTask(std::weak_ptr<DeviceCard> card, const device::DeviceInfo& dev, bool skip, cert::CertInfo info) {
  const std::string& udid = dev.UDID;
  forgetResult(udid, RowBadge::Install);
  setRowInstall(card, T("连接中...", "Connecting..."));
  // Done before the device lock is taken, so waiting for the tunnel does not hold up another job
  // on the same device.
  const ios::DeviceEntry entry = enrichWithFallback(dev.Entry, udid);
  std::string ipa = selectedIPAValue();
  auto lock = deviceLock(udid);
  // Signing and installing run as one locked step per device. The shared_ptr is declared before
  // the lock and is destroyed after it, so the mutex outlives its unlocking.
  std::unique_lock held(*lock);
  if (!skip) {
    setRowInstall(card, T("签名中...", "Signing..."));
    setStatus(tf("正在为设备 {} 签名IPA...", "Signing IPA for device {}...", udid));
    installer::SignResult r;
    if (backend.ResignIPA) {
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.sign);
      r = backend.ResignIPA(ctx, Config->ZsignPlaces, info.CertFile, info.ProvisionFile, info.Password, udid, ipa,
                            Config->IPAsDir);
      cancel();
    }
    if (!r.Success) {
      // The device is released before the result is reported, so another waiting job can go on.
      held.unlock();
      endRow(card, udid, RowBadge::Install, T("签名失败", "Sign Failed"));
      setRowButtons(card, true);
      setStatus(tf("设备 {} 签名失败: {}", "Device {} sign failed: {}", udid, r.Message));
      return;
    }
    // From here the signed copy is installed; when signing is skipped, ipa is still the file the
    // operator selected.
    ipa = r.OutputIPA;
  }
  setRowInstall(card, T("安装中...", "Installing..."));
  setStatus(tf("正在为设备 {} 安装IPA...", "Installing IPA for device {}...", udid));
  ql::Status st = ql::Fail("installer unavailable");
  if (backend.InstallIPA) {
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.install);
    st = backend.InstallIPA(ctx, ipa, entry);
    cancel();
  }
  held.unlock();
  if (!st) {
    endRow(card, udid, RowBadge::Install, T("安装失败", "Install Failed"));
    setRowButtons(card, true);
    setStatus(tf("设备 {} 安装失败: {}", "Device {} install failed: {}", udid, st.error().Message()));
    return;
  }
  endRow(card, udid, RowBadge::Install, T("完成", "Done"));
  setRowButtons(card, true);
  setStatus(tf("设备 {} 安装成功", "Device {} installed successfully", udid));
  // Only a successful install refreshes the list. Started as a job's refresh, it leaves the
  // success message in the status line.
  startRefresh(RefreshBy::Job);
}

void App::installAll() {
  if (selectedIPAValue().empty()) {
    showWarn(T("提示", "Notice"), T("请先选择IPA文件", "Please select an IPA file first"));
    return;
  }
  const bool skip = skipSigningValue();
  // Stays empty when signing is skipped; it is read only in the signing branch.
  std::string dir;
  if (!skip) {
    std::optional<std::string> chosen = certFolderForInstall();
    if (!chosen) return;
    dir = *chosen;
  }
  const std::vector<Target> rows = targets(cards());
  if (rows.empty()) {
    showInfo(T("提示", "Notice"), T("没有连接的设备", "No connected devices"));
    return;
  }
  // All rows are locked and reset before the first device starts, so a row still waiting does not
  // show the result of an earlier run.
  for (auto& t : rows) {
    setRowButtons(t.card, false);
    resetRow(t.card, t.info.UDID, RowBadge::Install);
  }
  const size_t n = rows.size();
  setStatus(tf("开始批量安装 {} 个设备...", "Installing on {} device(s)...", n));
  Tally tally;
  for (size_t i = 0; i < n; i++) {
    const std::weak_ptr<DeviceCard>& c = rows[i].card;
    const std::string& udid = rows[i].info.UDID;
    setRowInstall(c, T("连接中...", "Connecting..."));
    setStatus(tf("({}/{}) 连接设备: {}", "({}/{}) Connecting: {}", i + 1, n, udid));
    const ios::DeviceEntry entry = enrichWithFallback(rows[i].info.Entry, udid);
    // Declared inside the loop, so the signed file of one device cannot be carried over to the
    // next. The selection is read again for each device.
    std::string ipa = selectedIPAValue();
    auto lock = deviceLock(udid);
    // Held to the end of this pass; the continue statements below release it through the
    // destructor.
    std::unique_lock held(*lock);
    if (!skip) {
      // The certificate is looked up per device, so one device without it is counted as failed and
      // the others still go ahead.
      auto found = cert::GetDeviceCertInfo(dir, udid);
      if (!found) {
        tally.fail(udid, found.error().Message());
        endRow(c, udid, RowBadge::Install, T("无证书", "No Cert"));
        setStatus(tf("({}/{}) 设备 {} 未找到证书", "({}/{}) No cert for {}", i + 1, n, udid));
        continue;
      }
      setRowInstall(c, T("签名中...", "Signing..."));
      setStatus(tf("({}/{}) 正在签名: {}", "({}/{}) Signing: {}", i + 1, n, udid));
      installer::SignResult r;
      if (backend.ResignIPA) {
        auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.sign);
        r = backend.ResignIPA(ctx, Config->ZsignPlaces, found->CertFile, found->ProvisionFile, found->Password, udid,
                              ipa, Config->IPAsDir);
        cancel();
      }
      if (!r.Success) {
        tally.fail(udid, r.Message);
        endRow(c, udid, RowBadge::Install, T("签名失败", "Sign Failed"));
        continue;
      }
      ipa = r.OutputIPA;
    }
    setRowInstall(c, T("安装中...", "Installing..."));
    setStatus(tf("({}/{}) 正在安装: {}", "({}/{}) Installing: {}", i + 1, n, udid));
    ql::Status st = ql::Fail("installer unavailable");
    if (backend.InstallIPA) {
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.install);
      st = backend.InstallIPA(ctx, ipa, entry);
      cancel();
    }
    if (st) tally.ok++;
    else tally.fail(udid, st.error().Message());
    endRow(c, udid, RowBadge::Install, st ? T("完成", "Done") : T("安装失败", "Install Failed"));
  }
  for (auto& t : rows) setRowButtons(t.card, true);
  setStatus(tally.line("批量安装完成", "Batch install complete"), tally.tone());
  // The batch refreshes the list even when some devices failed, unlike the single install.
  startRefresh(RefreshBy::Job);
}

// ---- uninstall ----

void App::uninstallAll() {
  auto sheet = NewSheet(Window.get(), uninstallSheetWidth);
  // The callbacks below are stored in the sheet's own widgets. Weak pointers keep them from
  // holding the sheet alive after it closes.
  std::weak_ptr<Sheet> weakSheet = sheet;
  std::weak_ptr<App> weak = weak_from_this();
  auto close = [weakSheet] {
    if (auto s = weakSheet.lock()) s->Close();
  };
  const TonePalette p = palette(ToneDanger);
  auto heading = hrow(14, 1, true,
                      {iconTile(glyphDelete, p.accent, p.bg, 40, 20, 20),
                       vstack(6, {newText(T("全部卸载", "Uninstall All"), 16, ColorInk),
                                  newText(T("从所有已连接的设备上卸载同一个应用。",
                                            "Removes one app from every connected device."),
                                          13, ColorInkSoft)})});
  auto entry = newSheetEntry(close);
  entry->SetPlaceholder("com.example.app");
  auto confirm = NewButton(T("卸载", "Uninstall"), ButtonDanger, &glyphDelete, nullptr);
  confirm->SetEnabled(false);
  std::weak_ptr<sheetEntry> weakEntry = entry;
  // Shared by the button, the entry's submit and the sheet's Enter key. Enter does not pass
  // through the disabled button, so the empty check is repeated here.
  auto submit = [weakSheet, weakEntry, weak] {
    auto e = weakEntry.lock();
    if (!e) return;
    // The identifier is copied out before the sheet closes, and the job owns that copy.
    const std::string id(cert::TrimSpace(e->GetText()));
    if (id.empty()) return;
    if (auto s = weakSheet.lock()) s->Close();
    if (auto a = weak.lock()) a->spawn([id](const std::shared_ptr<App>& self) { self->doUninstallAll(id); });
  };
  confirm->OnTapped = submit;
  std::weak_ptr<Button> weakConfirm = confirm;
  entry->OnChanged = [weakConfirm](const std::string& t) {
    // Uses the same trimming as submit, so an entry of spaces alone leaves the button disabled.
    if (auto b = weakConfirm.lock()) b->SetEnabled(!cert::TrimSpace(t).empty());
  };
  entry->OnSubmitted = [submit](const std::string&) { submit(); };
  auto buttons = hrow(8, 0, false, {std::make_shared<gui::Rectangle>(),
                                    NewButton(T("取消", "Cancel"), ButtonSecondary, nullptr, close), confirm});
  auto whole = inset(24, 24, 20, 24,
                     {vstack(0, {heading, vgap(20), newText(T("应用 Bundle ID", "App bundle ID"), 12, ColorInkSoft),
                                 vgap(6), entry, vgap(22), buttons})});
  sheet->OnEnter = submit;
  sheet->Show(whole);
  Window->GetCanvas().Focus(entry);
}

void App::doUninstallAll(const std::string& bundleID) {
  // The rows are taken when the operator confirms, not when the sheet opened.
  const std::vector<Target> rows = targets(cards());
  if (rows.empty()) {
    showInfo(T("提示", "Notice"), T("没有连接的设备", "No connected devices"));
    return;
  }
  for (auto& t : rows) {
    setRowButtons(t.card, false);
    // Uninstalling shows its progress in the install badge, so it replaces the device's last
    // install result.
    resetRow(t.card, t.info.UDID, RowBadge::Install);
  }
  const size_t n = rows.size();
  // The English text names the bundle identifier first.
  setStatus(IsZH() ? fmt::format("开始批量卸载 {} 个设备的应用: {}", n, bundleID)
                   : fmt::format("Uninstalling {} from {} device(s)...", bundleID, n));
  Tally tally;
  for (size_t i = 0; i < n; i++) {
    const std::weak_ptr<DeviceCard>& c = rows[i].card;
    const std::string& udid = rows[i].info.UDID;
    setRowInstall(c, T("连接中...", "Connecting..."));
    setStatus(tf("({}/{}) 连接设备: {}", "({}/{}) Connecting: {}", i + 1, n, udid));
    const ios::DeviceEntry entry = enrichWithFallback(rows[i].info.Entry, udid);
    setRowInstall(c, T("卸载中...", "Uninstalling..."));
    setStatus(tf("({}/{}) 正在卸载: {}", "({}/{}) Uninstalling: {}", i + 1, n, udid));
    ql::Result<installer::UninstallOutcome> st = ql::Fail("uninstaller unavailable");
    if (backend.UninstallApp) {
      auto lock = deviceLock(udid);
      // Uses the same per-device mutex as the install jobs, so an app is not removed while one of
      // them signs or installs for that device. The guard ends with this block, before the result
      // is reported.
      std::lock_guard held(*lock);
      auto [ctx, cancel] = ql::WithTimeout(ql::Background(), timeouts.uninstall);
      st = backend.UninstallApp(ctx, bundleID, entry);
      cancel();
    }
    std::string result;
    if (!st) {
      tally.fail(udid, st.error().Message());
      result = T("卸载失败", "Failed");
    } else if (*st == installer::UninstallOutcome::NotInstalled) {
      // An absent app is neither a success nor a failure; it has its own count and status text.
      tally.absent++;
      result = T("未安装", "Not installed");
    } else {
      tally.ok++;
      result = T("卸载成功", "Uninstalled");
    }
    endRow(c, udid, RowBadge::Install, std::move(result));
  }
  for (auto& t : rows) setRowButtons(t.card, true);
  setStatus(tally.line("批量卸载完成", "Batch uninstall complete"), tally.tone());
  startRefresh(RefreshBy::Job);
}

}  // namespace ui
