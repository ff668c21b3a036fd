/*
 * Checks how locale names are reduced to a plain language-REGION form, which variable decides the
 * locale, and how a font file and a fontconfig file are chosen and passed on through environment
 * variables. The string tests need nothing but their inputs. The file tests build small folders
 * under the temporary directory, with the process id in the name so that parallel runs stay apart,
 * and remove them on their last line. Environment variables belong to the whole process, so the
 * tests that set them depend on running one after another.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/log.h"
#include "platform/locale/locale.h"

namespace ql::locale {
namespace {

namespace fs = std::filesystem;

// The encoding after the dot and the modifier after the at sign are dropped and the underscore
// becomes a hyphen: "zh_TW.Big5@euro" gives "zh-TW". C and POSIX name no language, so they give an
// empty string, with an encoding or without.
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
  // Normalising twice must change nothing. An empty name passes too.
  EXPECT_EQ(NormalizeLocaleName(name), name);
  const char* lang = std::getenv("LANG");
  // A LANG that is unset, or one like "C", names no language, so there is nothing to compare with.
  if (lang && !NormalizeLocaleName(lang).empty()) {
    EXPECT_EQ(name, NormalizeLocaleName(lang)) << lang;
  }
}
#else
// A variable that is set but empty counts as not set: the empty LC_ALL is passed over for
// LC_MESSAGES, and LANG decides only once that is gone.
TEST(Locale, UserLocaleNameFromTheEnvironment) {
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "zh_HK.UTF-8", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(UserLocaleName(), "zh-HK");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(UserLocaleName(), "en-US");
}
#endif

// The good font stands last, so the first check passes only if each of the other three is skipped.
// The folder also ends in .ttf: its name alone must not qualify it.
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
  // Stops the test here, because front() on an empty list below would be undefined.
  ASSERT_FALSE(list.empty());
  for (auto& p : list) EXPECT_TRUE(fs::path(p).is_absolute()) << p;
#ifdef _WIN32
  // The order is part of the check: FirstUsableFont takes the first entry that qualifies.
  const std::vector<std::string> want = {
      "C:\\Windows\\Fonts\\simhei.ttf",   "C:\\Windows\\Fonts\\simkai.ttf",  "C:\\Windows\\Fonts\\simfang.ttf",
      "C:\\Windows\\Fonts\\STKAITI.TTF", "C:\\Windows\\Fonts\\STXIHEI.TTF", "C:\\Windows\\Fonts\\STSONG.TTF"};
  EXPECT_EQ(list, want);
#else
  // What fontconfig knows for Chinese: the font the packages install, installed files only, each
  // once, and no font without Chinese (DejaVu is installed too).
  EXPECT_NE(std::find(list.begin(), list.end(), "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"), list.end());
  for (auto& p : list) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(p.find("DejaVu"), std::string::npos) << p;
    EXPECT_EQ(std::count(list.begin(), list.end(), p), 1) << p;
  }
  EXPECT_EQ(FirstUsableFont(list), list.front());
#endif
}

// Of the six names the first is an empty file, the next four do not exist and only the last has
// content, so the choice must fall through to names.back().
TEST(Locale, ApplyChineseFontSetsTheOverrideAndLogsTheChoice) {
  fs::path dir = fs::temp_directory_path() / ("ql-fonts-apply-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "simhei.ttf");  // empty: skipped
  std::ofstream(dir / "STSONG.TTF") << "font bytes";
  std::vector<std::string> names;
  for (const char* f : {"simhei.ttf", "simkai.ttf", "simfang.ttf", "STKAITI.TTF", "STXIHEI.TTF", "STSONG.TTF"})
    names.push_back((dir / f).string());
  const char* env = "QL_TEST_FONT_OVERRIDE";
  {
    // Each block has a Capture of its own, so the one write it expects comes from the call in that
    // block.
    log::Capture cap(log::Sink::kLine);
    EXPECT_EQ(ApplyChineseFont(names, env), names.back());
    ASSERT_NE(std::getenv(env), nullptr);
    EXPECT_EQ(std::string(std::getenv(env)), names.back());
    auto w = cap.Writes();
    ASSERT_EQ(w.size(), 1u);
    // The line logger escapes backslashes, as in every Windows path it writes.
    EXPECT_EQ(w[0].substr(20), "使用中文字体: " + log::EscapeControl(names.back()) + "\n");
  }
  {
    // None qualifies: a warning, and the variable keeps what it had.
    log::Capture cap(log::Sink::kLine);
    EXPECT_EQ(ApplyChineseFont({names[0], (dir / "missing.ttf").string()}, env), "");
    EXPECT_EQ(std::string(std::getenv(env)), names.back());
    auto w = cap.Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].substr(20), "警告: 未找到中文字体，界面可能显示乱码\n");
  }
  fs::remove_all(dir);
}

TEST(Locale, FontConfigBesideTheProgramIsUsedUnlessOneIsNamed) {
  fs::path dir = fs::temp_directory_path() / ("ql-fontconf-" + std::to_string(::getpid()));
  fs::create_directories(dir / "none");
  fs::create_directories(dir / "fonts");
  std::ofstream(dir / "fonts" / "fonts.conf") << "<fontconfig/>";
  std::ofstream(dir / "none" / "fonts.conf") << "<fontconfig/>";  // beside, not in fonts/: not read
  const std::string beside = (dir / "fonts" / "fonts.conf").string();
  // Unset and empty read the same here, and std::string is not built from a null pointer.
  auto value = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  struct Case {
    std::string folder, file, path;  // the folder given, FONTCONFIG_FILE and FONTCONFIG_PATH before
    std::string want;                // FONTCONFIG_FILE after
  } cases[] = {
      {dir.string(), "", "", beside},
      {dir.string(), "C:\\own\\fonts.conf", "", "C:\\own\\fonts.conf"},  // the operator's choice stays
      {dir.string(), "", "C:\\own", ""},                                 // a folder of configurations too
      {(dir / "none").string(), "", "", ""},                             // nothing beside the program
  };
  for (const Case& c : cases) {
    // Both variables are set for each case, as the case before may have left a value: the first
    // row ends with FONTCONFIG_FILE naming the file beside the program.
    ASSERT_TRUE(SetEnv("FONTCONFIG_FILE", c.file));
    ASSERT_TRUE(SetEnv("FONTCONFIG_PATH", c.path));
    const std::string set = UseFontConfigIn(c.folder);
    EXPECT_EQ(value("FONTCONFIG_FILE"), c.want) << c.folder << " " << c.file << " " << c.path;
    // The path is returned only when the call set the variable. In the second row the value before
    // equals the value after, so the result is empty although the variable is not.
    EXPECT_EQ(set, c.want == c.file ? "" : c.want);
    EXPECT_EQ(value("FONTCONFIG_PATH"), c.path);
  }
  // The variable must not go on naming a file in the folder removed next.
  ASSERT_TRUE(SetEnv("FONTCONFIG_FILE", ""));
  ASSERT_TRUE(SetEnv("FONTCONFIG_PATH", ""));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ql::locale
