#include <cstdlib>

#include "platform/locale/locale.h"

namespace ql::locale {

std::string UserLocaleName() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  return LocaleFromValues(env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

std::vector<std::string> ChineseFontCandidates() {
  return {
      "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/arphic/uming.ttc",
      "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
  };
}

}  // namespace ql::locale
