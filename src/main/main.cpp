// Start-up: log file, font, configuration and folders, a check that fontconfig has any font at all, the
// GUI application, the main window, the tunnel service, the event loop; at the end the logs are flushed
// and the process leaves at once, so no destructor races a job, a tunnel or a server still running on
// its thread.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/console.h"
#include "platform/base/log.h"
#include "platform/dialogs/dialogs.h"
#include "platform/gui/app.h"
#include "platform/gui/resource.h"
#include "platform/gui/text.h"
#include "platform/locale/locale.h"
#include "src/config/config.h"
#include "src/device/device.h"
#include "src/installer/installer.h"
#include "src/main/icon.h"
#include "src/tunnelmgr/tunnelmgr.h"
#include "src/ui/app.h"
#include "src/ui/theme.h"

namespace {

namespace gui = ql::gui;

// The window's reach into devices, the signing tool, the native dialogs and the tunnel service.
ui::Backend realBackend(const std::shared_ptr<tunnelmgr::TunnelService>& tunnels) {
  ui::Backend b;
  b.ListAllDevices = [](const ql::Context& ctx) { return device::ListAllDevices(ctx); };
  b.EnrichDeviceWithTunnel = [](const ql::Context& ctx, const ios::DeviceEntry& e, const std::string& host, int port) {
    return device::EnrichDeviceWithTunnel(ctx, e, host, port);
  };
  b.ActivateDeviceWithRetry = [](const ql::Context& ctx, const ios::DeviceEntry& e, const std::string& images,
                                 const std::string& host, int port, int retries) {
    return device::ActivateDeviceWithRetry(ctx, e, images, host, port, retries);
  };
  b.InstallIPA = [](const ql::Context& ctx, const std::string& ipa, const ios::DeviceEntry& e) {
    return installer::InstallIPA(ctx, ipa, e);
  };
  b.UninstallApp = [](const ql::Context& ctx, const std::string& id, const ios::DeviceEntry& e) {
    return installer::UninstallApp(ctx, id, e);
  };
  b.ResignIPA = [](const ql::Context& ctx, const std::vector<std::string>& zsignPlaces, const std::string& cert,
                   const std::string& profile, const std::string& password, const std::string& udid,
                   const std::string& ipa, const std::string& outDir) {
    return installer::ResignIPA(ctx, zsignPlaces, cert, profile, password, udid, ipa, outDir);
  };
  ui::UseDialogs(b, ql::dialogs::NewNativeDialogs());
  b.TunnelHost = [tunnels] { return tunnels->Host(); };
  b.TunnelPort = [tunnels] { return tunnels->Port(); };
  b.StopTunnel = [tunnels] { tunnels->Stop(); };
  return b;
}

[[noreturn]] void leave(int status) {
  ql::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// fontconfig knows no font: every text of the window would be boxes at random places. Nothing has
// started yet (no window, job or tunnel), so the program says where fonts are looked for and stops;
// the text is in both languages, as the language is not chosen yet.
[[noreturn]] void noFont(std::vector<std::string> folders) {
#ifdef _WIN32
  // fontconfig writes Windows paths with forward slashes; Explorer shows them with backslashes.
  for (auto& f : folders) std::replace(f.begin(), f.end(), '/', '\\');
#endif
  const std::string list = folders.empty() ? std::string("-") : fmt::format("{}", fmt::join(folders, "; "));
  const std::string line = fmt::format(
      "未找到任何字体，窗口无法显示文字；字体查找位置: {0} (no font found: the window cannot show any text; "
      "fonts are looked for in: {0})",
      list);
  ql::log::line::Print(line);
  std::fprintf(stderr, "quayline: %s\n", line.c_str());
#ifdef _WIN32
  std::string where;
  for (const auto& f : folders) where += "    " + f + "\n";
  if (where.empty()) where = "    -\n";
  ql::dialogs::ShowErrorBox("Quayline v0.1",
                            "未找到任何字体，窗口无法显示文字。请把字体放进以下文件夹之一，然后重新启动：\n" + where +
                                "\nNo font found: the window cannot show any text. Put a font into one of these "
                                "folders, then start Quayline again:\n" +
                                where);
#endif
  leave(1);
}

}  // namespace

int main() {
  // Log lines go to ios.log in the working folder; when it cannot be opened they stay on stderr.
  (void)ql::log::line::SetOutputFile("ios.log");
  ql::log::line::Print("Quayline v0.1 启动中...");

  ql::locale::ApplyChineseFont(gui::kFontOverrideEnv);

  std::shared_ptr<config::Config> cfg = config::NewDefaultConfig();
  config::MakeDataFolders(*cfg);
#ifdef _WIN32
  // Windows' fontconfig has no configuration of the system's: the package's is in fonts/ beside the program.
  ql::locale::UseFontConfigIn(cfg->AppDir);
#endif
  if (auto fonts = gui::SearchFonts(); fonts.fonts == 0) noFont(fonts.folders);

  gui::AppOptions options;
  options.icon = gui::NewStaticResource("icon.png", quayline::IconPNG());
  options.theme = std::make_shared<ui::ManagerTheme>();
  auto app = gui::App::New(options);
  if (!app) {
    ql::log::line::Printf("无法创建窗口: {}", app.error().Message());
    std::fprintf(stderr, "quayline: %s\n", app.error().Message().c_str());
    leave(1);
  }

  auto tunnels = tunnelmgr::NewTunnelService();
  std::shared_ptr<ui::App> window = ui::NewApp(**app, cfg, realBackend(tunnels));

  if (auto st = tunnels->Start("", 0, true); !st) {
    ql::log::line::Printf("Tunnel 服务启动失败: {} (非关键错误，部分功能可能不可用)", st.error().Message());
  } else {
    std::thread([tunnels] { (void)tunnels->WaitForReady(std::chrono::seconds(10)); }).detach();
  }

  ql::log::line::Print("✓ 程序已启动");
  window->Window->Show();
  (*app)->Run();
  leave(0);
}
