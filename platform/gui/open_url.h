// Opens an address in the system's browser: xdg-open on Linux (run with an argv vector, never a
// shell), ShellExecuteW on Windows. Only addresses with a scheme ("https:", "mailto:", ...) are
// passed on. On Linux the call waits up to a few seconds for xdg-open's verdict, so call it from a
// background task.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace ql::gui {

Status OpenURL(std::string_view url);

// True when url starts with a scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
bool HasURLScheme(std::string_view url);

}  // namespace ql::gui
