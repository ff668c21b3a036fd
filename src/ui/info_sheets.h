// The welcome sheet (shown at every start) and the documentation sheet (the app bar's help button):
// the program, its maker and two ways to get in touch. A link the system cannot open is copied to
// the clipboard instead, and the entry that was tapped says so for a moment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/gui/animation.h"
#include "platform/gui/app.h"
#include "src/ui/glyphs.h"
#include "src/ui/sheet.h"
#include "src/ui/widgets.h"

namespace ui {

// The maker's contact data, fixed at build time (src/ui/CMakeLists.txt). A build that sets none
// shows no contact entries; each entry appears only when its data is set.
struct ContactSettings {
  std::string website;         // a secure web address
  std::string websiteHost;     // its host name, as the banner shows it
  std::string telegramLink;    // a secure web address
  std::string telegramHandle;  // shown beside "Telegram"
  std::string qq;              // the QQ number, copied by the QQ entry
  std::string footerZH;        // the documentation sheet's footer notice
  std::string footerEN;

  bool hasWebsite() const { return !website.empty() && !websiteHost.empty(); }
  bool hasTelegram() const { return !telegramLink.empty() && !telegramHandle.empty(); }
  bool hasQQ() const { return !qq.empty(); }
};
// This build's.
const ContactSettings& contactSettings();

// How long a hint shows its feedback before the resting text returns.
inline constexpr std::chrono::milliseconds hintFlashDuration{1600};

// A text and an icon that can show another text for a moment. Its widget changes run on the UI
// thread (posted when called from another).
class hint : public std::enable_shared_from_this<hint> {
 public:
  std::shared_ptr<gui::Text> label;
  std::shared_ptr<gui::Image> icon;
  std::shared_ptr<gui::Container> box;    // [label, icon]
  std::weak_ptr<gui::CanvasObject> host;  // redrawn when the hint changes; set by its entry
  std::string text;                       // the resting text, icon and colour
  gui::ResourcePtr res;
  Color col;
  gui::TimerPtr timer;  // the pending restore

  // Shows text, res and col now and the resting ones 1.6 s after the last flash.
  void flash(std::string t, gui::ResourcePtr r, Color c);
  void show(std::string t, gui::ResourcePtr r, Color c);
};

std::shared_ptr<hint> newHint(std::string text, gui::ResourcePtr res, Color col, float size);

using HintAction = std::function<void(const std::shared_ptr<hint>&)>;

// The documentation sheet's contact entry: a wide row with an action word and icon.
std::shared_ptr<HoverTile> contactRow(const Glyph& glyph, Color brand, std::string name, std::string value,
                                      std::string action, gui::ResourcePtr actionIcon, HintAction onTap);
// The welcome sheet's contact entry: a compact chip with only an action icon.
std::shared_ptr<HoverTile> contactChip(const Glyph& glyph, Color brand, std::string name, std::string value,
                                       gui::ResourcePtr actionIcon, HintAction onTap);

// Opens raw in the system's browser; when it does not parse as an address or the browser cannot
// be started, logs it, puts raw on the window's clipboard and returns false. May block: call it
// from a background task.
bool openLink(gui::Window* win, std::string_view raw);
// openLink, and on failure the hint says "链接已复制" / "Link copied" for a moment.
void openLinkWithHint(gui::Window* win, std::string_view raw, const std::shared_ptr<hint>& h);

// What opens an address (tests put a fake browser here); null restores the toolkit's.
void SetURLOpener(std::function<ql::Status(std::string_view)> opener);

// The documentation sheet's content; dismiss closes the sheet.
gui::ObjectPtr newDocsBody(gui::Window* win, std::function<void()> dismiss,
                           const ContactSettings& cs = contactSettings());
std::shared_ptr<Sheet> showDocsDialog(gui::Window* win, const ContactSettings& cs = contactSettings());
std::shared_ptr<Sheet> showWelcomeDialog(gui::Window* win, const ContactSettings& cs = contactSettings());

}  // namespace ui
