#include <cstdlib>

#include "src/ui/lang.h"

namespace ui {

// The locale the C library would use for messages: LC_ALL, then LC_MESSAGES, then LANG.
int32_t detectSystemLang() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return langFromLocaleName(v);
  }
  return langFromLocaleName("");
}

}  // namespace ui
