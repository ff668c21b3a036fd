/*
 * Checks which strings count as addresses with a scheme, and how an address is handed to xdg-open.
 * FakeOpener puts a script in place of the real program; the file it writes shows which arguments
 * arrived, and the file's absence shows that nothing was started.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gui/open_url.h"

namespace ql::gui {
namespace {

namespace fs = std::filesystem;

TEST(OpenURL, SchemeCheck) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com", true}, {"mailto:a@b", true}, {"tg://resolve?domain=x", true}, {"a+b-c.d:x", true},
      {"", false},  {"-h", false},  {"example.com", false}, {"1http://x", false}, {"://x", false}, {"ht tp://x", false},
  };
  for (auto& c : cases) EXPECT_EQ(HasURLScheme(c.url), c.ok) << c.url;
}

// Puts a stand-in xdg-open first on PATH that records its arguments and exits with `code`.
struct FakeOpener {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("ql-open-" + std::to_string(::getpid()));
  fs::path record = dir / "args";
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeOpener(int code) {
    fs::create_directories(dir);
    // The temporary stream closes the script at the end of this statement. Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                    << record.string() << "'\nexit " << code << "\n";
    ::chmod((dir / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(dir);
  }
  std::string args() {
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(OpenURL, PassesTheAddressAsOneArgumentWithoutAShell) {
  FakeOpener fake(0);
  // A shell would split this at ; and & and expand ${IFS} and $(id). Arriving unchanged on one
  // line, it was passed directly.
  std::string url = "https://example.com/?q=1;touch${IFS}/tmp/x&b=$(id)";
  ASSERT_TRUE(OpenURL(url));
  EXPECT_EQ(fake.args(), url + "\n");
}

TEST(OpenURL, ReportsTheOpenersFailureAndRefusesNonAddresses) {
  FakeOpener fake(3);
  auto st = OpenURL("https://example.com");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("status 3"), std::string::npos);
  // Clears the first call's record, so that a file found later could come only from the refused
  // calls.
  fs::remove(fake.record);
  EXPECT_FALSE(OpenURL("--help"));
  EXPECT_FALSE(OpenURL("https://example.com/\nsecond"));
  EXPECT_FALSE(fs::exists(fake.record));  // refused before anything was started
}

}  // namespace
}  // namespace ql::gui
