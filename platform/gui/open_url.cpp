/*
 * Tells an address with a scheme from a bare path or host name by scanning as far as the first
 * ':'.
 */
#include "platform/gui/open_url.h"

namespace ql::gui {

bool HasURLScheme(std::string_view url) {
  if (url.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (size_t i = 1; i < url.size(); i++) {
    char c = url[i];
    if (c == ':') return true;
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

}  // namespace ql::gui
