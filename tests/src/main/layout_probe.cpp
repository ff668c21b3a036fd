// Prints where the window's buttons are, as the program lays them out with the same font, so the
// end-to-end test can click them with xdotool:  layout_probe LANG ROWS  ->  one JSON list of
// {"text", "x", "y"} (centres in window units), content first, then the top sheet's buttons. The
// test reads colours too: "@status-dot" is the status dot's centre, one "@install-badge" per row
// the install badge's centre with its "h"eight (its text decides its width, so the test reads its
// background just inside the top edge), and "@tone-N" entries hold tone N's "accent" and "bg".
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/gui/app.h"
#include "platform/gui/headless.h"
#include "platform/gui/text.h"
#include "platform/locale/locale.h"
#include "src/ui/app.h"
#include "src/ui/lang.h"

int main(int argc, char** argv) {
  namespace gui = ql::gui;
  const int lang = argc > 1 ? std::atoi(argv[1]) : 0;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 0;
  setenv("LC_ALL", lang == 0 ? "zh_CN.UTF-8" : "en_US.UTF-8", 1);
  // The font the program picks.
  ql::locale::ApplyChineseFont(gui::kFontOverrideEnv);
  gui::AppOptions opts;
  opts.theme = std::make_shared<ui::ManagerTheme>();
  auto app = gui::App::NewHeadless(opts);
  gui::headless::UseFakeClock(*app);
  auto cfg = std::make_shared<config::Config>();
  cfg->AppDir = "/nonexistent-probe";
  ui::Backend b;
  b.ListAllDevices = [rows](const ql::Context&) -> ql::Result<std::vector<device::DeviceInfo>> {
    std::vector<device::DeviceInfo> list;
    for (int i = 0; i < rows; i++) {
      device::DeviceInfo d;
      d.UDID = "00008110-00000000000000" + std::to_string(10 + i);
      d.Entry.Properties.SerialNumber = d.UDID;
      d.Name = "Quay iPhone";
      d.Model = "iPhone 13";
      d.Version = "17.4.1";
      d.HasWDA = true;
      list.push_back(d);
    }
    return list;
  };
  auto a = ui::NewApp(*app, cfg, b);
  a->Window->Show();
  for (int i = 0; i < 5000 && (a->jobsRunning() > 0 || app->RunPending() > 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gui::headless::Advance(*app, std::chrono::milliseconds(300));
  nlohmann::json out = nlohmann::json::array();
  gui::Canvas& c = a->Window->GetCanvas();
  std::function<void(const gui::ObjectPtr&)> walk = [&](const gui::ObjectPtr& o) {
    if (!o || !o->Visible()) return;
    if (auto btn = std::dynamic_pointer_cast<ui::Button>(o)) {
      auto p = c.AbsolutePosition(o);
      if (p) {
        gui::Size s = o->GetSize();
        out.push_back({{"text", btn->text}, {"x", p->x + s.width / 2}, {"y", p->y + s.height / 2}});
      }
    }
    for (auto& ch : o->Children()) walk(ch);
  };
  walk(c.Content());
  auto centre = [&](const char* name, const gui::ObjectPtr& o) {
    auto p = o ? c.AbsolutePosition(o) : std::nullopt;
    if (!p) return;
    gui::Size s = o->GetSize();
    out.push_back({{"text", name}, {"x", p->x + s.width / 2}, {"y", p->y + s.height / 2}, {"h", s.height}});
  };
  centre("@status-dot", a->statusDot);
  for (auto& card : a->cards()) centre("@install-badge", card->installBadge);
  for (ui::Tone t : {ui::ToneNeutral, ui::ToneInfo, ui::ToneSuccess, ui::ToneWarning, ui::ToneDanger}) {
    const ui::TonePalette k = ui::palette(t);
    out.push_back({{"text", "@tone-" + std::to_string(t)},
                   {"accent", {k.accent.r, k.accent.g, k.accent.b}},
                   {"bg", {k.bg.r, k.bg.g, k.bg.b}}});
  }
  std::puts(out.dump().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
