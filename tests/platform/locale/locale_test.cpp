#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/locale/locale.h"

namespace ql::locale {
namespace {

namespace fs = std::filesystem;

TEST(Locale, NamesAreNormalised) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN"}, {"zh_TW.Big5@euro", "zh-TW"}, {"en_US", "en-US"}, {"de_DE@euro", "de-DE"},
      {"C", ""},                {"POSIX", ""},                {"C.UTF-8", ""},    {"", ""},
      {"ja", "ja"},             {"sr_RS@latin", "sr-RS"},
  };
  for (auto& c : cases) EXPECT_EQ(NormalizeLocaleName(c.raw), c.want) << c.raw;
}

TEST(Locale, FirstNonEmptyVariableWins) {
  EXPECT_EQ(LocaleFromValues("fr_FR.UTF-8", "de_DE", "en_US"), "fr-FR");
  EXPECT_EQ(LocaleFromValues("", "zh_CN.UTF-8", "en_US"), "zh-CN");
  EXPECT_EQ(LocaleFromValues("", "", "en_GB.UTF-8"), "en-GB");
  EXPECT_EQ(LocaleFromValues("", "", ""), "");
  // A set "C" is still the first non-empty value: it means no locale, not "look further".
  EXPECT_EQ(LocaleFromValues("C", "", "zh_CN"), "");
}

#ifdef _WIN32
TEST(Locale, UserLocaleNameOfWindows) {
  // Wine takes the user's locale from LANG, which it also passes on: then the two must agree.
  std::string name = UserLocaleName();
  EXPECT_EQ(NormalizeLocaleName(name), name);
  const char* lang = std::getenv("LANG");
  if (lang && !NormalizeLocaleName(lang).empty()) {
    EXPECT_EQ(name, NormalizeLocaleName(lang)) << lang;
  }
}
#else
TEST(Locale, UserLocaleNameFromTheEnvironment) {
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "zh_HK.UTF-8", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(UserLocaleName(), "zh-HK");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(UserLocaleName(), "en-US");
}
#endif

TEST(Locale, FirstUsableFontSkipsMissingEmptyAndFolders) {
  fs::path dir = fs::temp_directory_path() / ("ql-fonts-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder.ttf");
  std::ofstream(dir / "empty.ttf");
  std::ofstream(dir / "good.ttf") << "font bytes";
  EXPECT_EQ(FirstUsableFont({(dir / "missing.ttf").string(), (dir / "empty.ttf").string(),
                             (dir / "folder.ttf").string(), (dir / "good.ttf").string()}),
            (dir / "good.ttf").string());
  EXPECT_EQ(FirstUsableFont({(dir / "empty.ttf").string()}), "");
  EXPECT_EQ(FirstUsableFont({}), "");
  fs::remove_all(dir);
}

TEST(Locale, ChineseFontListOfThisPlatform) {
  auto list = ChineseFontCandidates();
  ASSERT_FALSE(list.empty());
#ifdef _WIN32
  EXPECT_EQ(list.front(), "C:\\Windows\\Fonts\\simhei.ttf");
#else
  EXPECT_EQ(list.front(), "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
#endif
  for (auto& p : list) EXPECT_TRUE(fs::path(p).is_absolute()) << p;
  if (fs::exists(list.front())) {
    EXPECT_EQ(FirstUsableFont(list), list.front());
  }
}

}  // namespace
}  // namespace ql::locale
