// The signing settings sheet: how an IPA is prepared before it is installed (re-signed per device
// from a certificate folder, or installed unchanged on jailbroken devices), the folder picker and
// how many devices have certificates there. The sheet keeps no state: it reads the window's
// through hooks, and the window's own operations switch the mode and pick the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gui/app.h"
#include "src/ui/glyphs.h"
#include "src/ui/lang.h"
#include "src/ui/sheet.h"
#include "src/ui/widgets.h"

namespace ui {

// What the sheet shows, as the main window holds it.
struct SigningState {
  bool skipSigning = false;
  std::string certDirectory;  // empty: none chosen
  int certCount = 0;          // complete device folders found at the last scan
};

// The certificate state line: its glyph, tint and message.
struct CertState {
  const Glyph* glyph;
  Color tint;
  std::string message;
};

// In the language `lang` (0 Chinese, else English).
CertState certState(const SigningState& s, int32_t lang = globalLang.load());

// One selectable mode: the tile that takes the tap and its radio mark.
struct optionCard {
  std::shared_ptr<HoverTile> tile;
  std::shared_ptr<gui::Image> radio;
  void setSelected(bool selected) const;
};

// A card with a radio mark, a title, a description and, when extra is given, a panel below it;
// a tap that no inner button takes calls onSelect.
optionCard newOptionCard(std::string title, gui::ObjectPtr desc, gui::ObjectPtr extra, std::function<void()> onSelect);

struct SigningSheetHooks {
  std::function<SigningState()> state;            // read on the UI thread
  std::function<void(bool skip)> setSkipSigning;  // on the UI thread; saves when the mode changes
  // On a background task (the native picker blocks); true when a folder was chosen, scanned,
  // stored with signing switched on and saved.
  std::function<bool()> pickCertDirectory;
};

// The widgets a refresh sets, for tests.
struct SigningSheetView {
  int32_t lang = 0;  // the sheet's texts keep the language it was opened in
  optionCard certCard, jailbreakCard;
  std::shared_ptr<EllipsisText> folder;
  std::shared_ptr<gui::Image> stateIcon;
  // The state message, wrapped beside its icon (the English hint is longer than the card is wide).
  std::string stateMessage;
  Color stateColor;
  std::shared_ptr<gui::Container> stateText;
  std::shared_ptr<gui::Container> stateRow;
  std::shared_ptr<Button> chooseBtn, doneBtn;
  SigningSheetHooks hooks;
  void refresh();
};

struct SigningSheet {
  std::shared_ptr<Sheet> sheet;
  std::shared_ptr<SigningSheetView> view;  // lives as long as the sheet
};

SigningSheet showSigningSheet(gui::Window* win, SigningSheetHooks hooks);

}  // namespace ui
