// The runner on Windows (run under Wine in CI): the quoting checked by the child's own
// CommandLineToArgvW, the merged output, the status and the kill when the context ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/process/process.h"

namespace ql::process {
namespace {

using namespace std::chrono_literals;

// The printer is built beside the test program.
std::string Printer() {
  wchar_t path[MAX_PATH];
  // The returned length does not count the terminator, so path and n give exactly the file name.
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string self = Narrow(std::wstring_view(path, n));
  // Adding 1 keeps the separator: "C:\t\tests.exe" leaves "C:\t\". With no separator at all, npos
  // + 1 wraps to 0 and the printer's bare name remains.
  return self.substr(0, self.find_last_of("\\/") + 1) + QL_ARGV_PRINTER;
}

std::string Hex(std::string_view s) {
  // The printer writes "-" for an empty argument too; both sides must encode alike for the
  // comparison to hold.
  if (s.empty()) return "-";
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

Options Into(std::string* out, std::vector<std::string>* lines = nullptr) {
  Options o;
  // Only the address is kept, so the string, and lines if given, must outlive the run.
  o.output = out;
  if (lines) o.onLine = [lines](std::string_view l) { lines->emplace_back(l); };
  return o;
}

TEST(RunWindowsTest, TheChildSplitsItsCommandLineBackIntoExactlyOurArguments) {
  // The list mixes the hard cases for quoting: backslashes at the end, before a quote and before a
  // space, a lone quote and an empty argument. The last entry would change if a command
  // interpreter expanded it.
  std::vector<std::string> args = {
      "two words",  "say \"hi\"",      "back\\\"quote", "trailing\\",     "C:\\my dir\\", "",
      "签名 文件.ipa", "tab\there",      "\\\\server\\share\\", "a\\\\\"b\\\\", "\"",          "-p",
      "$(whoami) %PATH% ^&|<>"};
  // The printer takes its mode from argv[1] and prints from argv[2] on, so its output covers
  // exactly args.
  std::vector<std::string> argv = {Printer(), "argv"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  auto exit = process::Run(Context::Background(), argv, Into(&out));
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());
  std::string want;
  for (const auto& a : args) want += (want.empty() ? "" : " ") + Hex(a);
  EXPECT_EQ(out, want + "\n");
}

TEST(RunWindowsTest, OutputAndErrorMergeInOrderAndTheStatusComesBack) {
  std::string out;
  std::vector<std::string> lines;
  auto exit = process::Run(Context::Background(), {Printer(), "mix", "40"}, Into(&out, &lines));
  ASSERT_TRUE(exit) << exit.error().Message();
  ASSERT_EQ(lines.size(), 40u) << out;
  // The printer writes even numbers to standard output and odd ones to standard error; finding
  // them in strict turn shows that the order of writing survives the merge.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(lines[i], fmt::format("{} {}", i % 2 ? "err" : "out", i));

  out.clear();
  exit = process::Run(Context::Background(), {Printer(), "exit", "7"}, Into(&out));
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->code, 7);
  EXPECT_EQ(exit->Err().error().Message(), "exit status 7");
  EXPECT_EQ(out, "exiting\n");
}

TEST(RunWindowsTest, DiscardedErrorOutputLeavesOnlyStandardOutput) {
  std::string out;
  Options options = Into(&out);
  options.discardErrorOutput = true;
  auto exit = process::Run(Context::Background(), {Printer(), "mix", "6"}, options);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());
  // Numbers 1, 3 and 5 went to standard error and are gone, while the order of the rest is kept.
  EXPECT_EQ(out, "out 0\nout 2\nout 4\n");
}

TEST(RunWindowsTest, ErrorOutputApart) {
  std::string out, err;
  Options options = Into(&out);
  options.errorOutput = &err;
  // Less than the 18 bytes the child writes to standard error, and not a whole number of its
  // 6-byte lines, so the cut falls inside a line.
  options.maxErrorOutput = 8;
  auto exit = process::Run(Context::Background(), {Printer(), "mix", "6"}, options);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());
  EXPECT_EQ(out, "out 0\nout 2\nout 4\n");
  EXPECT_EQ(err, "3\nerr 5\n");  // the last 8 bytes of "err 1\nerr 3\nerr 5\n"
}

TEST(RunWindowsTest, AHangingProgramIsKilledWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> lines;
  Options options;
  // The child prints "ready" before it sleeps, so canceling on that line tests the kill of a
  // program that is surely running.
  options.onLine = [&, cancel = cancel](std::string_view l) {
    lines.emplace_back(l);
    cancel();
  };
  auto exit = process::Run(ctx, {Printer(), "hang"}, options);
  ASSERT_FALSE(exit);
  EXPECT_TRUE(Is(exit.error(), ErrCanceled()));
  EXPECT_EQ(lines, std::vector<std::string>{"ready"});

  // Here nothing waits for the child's first line, so the deadline may pass before or after it has
  // started; the error must be the same.
  auto [timed, stop] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  exit = process::Run(timed, {Printer(), "hang"});
  ASSERT_FALSE(exit);
  EXPECT_TRUE(Is(exit.error(), ErrDeadlineExceeded()));
  // The child sleeps without end, so returning at all depends on the deadline; 30 seconds leaves
  // room for a slow start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RunWindowsTest, AProgramThatCannotStartNamesItself) {
  auto exit = process::Run(Context::Background(), {"C:\\nonexistent\\zsign.exe", "-p", "secret"});
  ASSERT_FALSE(exit);
  // rfind with position 0 tests for a prefix. The system's own text after the colon is left open,
  // as it can differ between systems.
  EXPECT_EQ(exit.error().Message().rfind("start C:\\nonexistent\\zsign.exe: ", 0), 0u) << exit.error().Message();
  // The arguments may hold passwords, so the message must not repeat them.
  EXPECT_EQ(exit.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ql::process
