/*
 * Keeps the clipboard text in memory, with one mutex guarding each read and write.
 */
#include "platform/gui/clipboard.h"

namespace ql::gui {

std::string MemoryClipboard::Content() {
  std::lock_guard lock(mu_);
  return text_;
}

void MemoryClipboard::SetContent(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = std::string(text);
}

}  // namespace ql::gui
