// The runner on Linux, with python3 and the kernel's own view (/proc) as the child.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace ql::process {
namespace {

using namespace std::chrono_literals;
// Runs real child processes and checks what reaches them, what comes back and when a run ends.
// Most children are short Python scripts passed with -c, which report their own arguments,
// descriptors or process ids on standard output. The helpers build the argument vector and the
// options, and the tests compare the collected output, lines, exit status and error text exactly.
// Where a test is about processes left behind, the script prints a process id and the test looks
// it up in /proc.
const std::string kPython = "/usr/bin/python3";

std::string Hex(std::string_view s) {
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: 0xff must give "ff", not a negative number.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Python puts "-c" in sys.argv[0], so args begin at sys.argv[1] in the script.
std::vector<std::string> Python(std::string code, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {kPython, "-c", std::move(code)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Options that keep the output and/or the lines.
Options Into(std::string* out, size_t max = 16 << 20, std::vector<std::string>* lines = nullptr) {
  Options o;
  // The options keep only the address of the caller's string, which must outlive the run; the same
  // holds for lines below. A null out is allowed for tests that want only the lines.
  o.output = out;
  o.maxOutput = max;
  if (lines) o.onLine = [lines](std::string_view l) { lines->emplace_back(l); };
  return o;
}

// The argument of a process that is gone or a zombie nobody reaps yet: it runs no more.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Once a process is gone and reaped its stat file cannot be opened, and the text stays empty.
  if (text.empty()) return false;
  // The program name stands in parentheses and may itself contain a parenthesis or a space, so the
  // search is for the last one. In "123 (sleep) S 1" it is at index 10 and the state letter at 12.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(RunTest, ArgumentsArriveByteForByteAndNoShellSeesThem) {
  auto marker = std::filesystem::temp_directory_path() / fmt::format("ql-run-marker-{}", getpid());
  // A file left by an earlier process with the same id would look as if a shell had run the touch
  // command.
  std::filesystem::remove(marker);
  std::vector<std::string> args = {
      "two words", "\"double\" and 'single'", fmt::format("$(touch {})", marker.string()), "`touch x`;|&>*",
      "签名 文件.ipa", "", "back\\slash\\", "tab\tnew\nline", "-p", std::string("\xff\xfe", 2)};
  std::string out;
  // The script prints each argument as hex, so spaces, line breaks and bytes that are not UTF-8
  // cannot blur the borders between arguments; "-p" arrives as 2d70 and an empty argument as "-".
  // os.fsencode gives back the original bytes, even the invalid \xff\xfe.
  auto exit = process::Run(Context::Background(),
                  Python("import os, sys; print(' '.join(os.fsencode(a).hex() or '-' for a in sys.argv[1:]))", args),
                  Into(&out));
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());
  std::string want;
  for (const auto& a : args) want += (want.empty() ? "" : " ") + (a.empty() ? std::string("-") : Hex(a));
  EXPECT_EQ(out, want + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunTest, OutputAndErrorMergeInWriteOrderAndTheStatusComesBack) {
  std::vector<std::string> lines;
  std::string out;
  // The script flushes after each write, because Python buffers standard output on a pipe and the
  // order would otherwise be lost before the runner sees it.
  auto exit = process::Run(Context::Background(),
                  Python("import sys\n"
                         "for i in range(50):\n"
                         "  s = sys.stdout if i % 2 == 0 else sys.stderr\n"
                         "  s.write(f'{s.name} {i}\\n'); s.flush()\n"
                         "sys.stdout.write('no break at the end'); sys.exit(3)"),
                  Into(&out, 1 << 20, &lines));
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->Err().error().Message(), "exit status 3");
  // Fifty lines with a break, and the last text without one, which must still be delivered as a
  // line.
  ASSERT_EQ(lines.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], fmt::format("{} {}", i % 2 ? "<stderr>" : "<stdout>", i));
  EXPECT_EQ(lines.back(), "no break at the end");
  // Each of these first two lines is 11 bytes long with its line break, hence 22.
  EXPECT_EQ(out.substr(0, 22), "<stdout> 0\n<stderr> 1\n");
}

TEST(RunTest, DiscardedErrorOutputLeavesOnlyStandardOutput) {
  std::string out;
  process::Options options = Into(&out);
  options.discardErrorOutput = true;
  // The megabyte on standard error is far more than a pipe normally holds, so a child whose error
  // output went to a pipe nobody reads would hang here.
  auto exit = process::Run(Context::Background(),
                           Python("import sys\n"
                                  "for i in range(20):\n"
                                  "  s = sys.stdout if i % 2 == 0 else sys.stderr\n"
                                  "  s.write(f'{s.name} {i}\\n'); s.flush()\n"
                                  "sys.stderr.write('x' * (1 << 20)); sys.exit(1)"),
                           options);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->code, 1);
  std::string want;
  for (int i = 0; i < 20; i += 2) want += fmt::format("<stdout> {}\n", i);
  EXPECT_EQ(out, want);
}

// Error output kept apart: standard output alone in the output, the end of standard error in
// errorOutput, also when much more than it keeps was written, and also from a program that
// leaves its output open behind it.
TEST(RunTest, ErrorOutputApart) {
  std::string out, err;
  process::Options options = Into(&out);
  options.errorOutput = &err;
  options.maxErrorOutput = 100;
  auto exit = process::Run(Context::Background(),
                           Python("import sys\n"
                                  "for i in range(20):\n"
                                  "  s = sys.stdout if i % 2 == 0 else sys.stderr\n"
                                  "  s.write(f'{s.name} {i}\\n'); s.flush()\n"
                                  "sys.stderr.write('x' * (1 << 20) + 'why it failed'); sys.exit(255)"),
                           options);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->code, 255);
  std::string want;
  for (int i = 0; i < 20; i += 2) want += fmt::format("<stdout> {}\n", i);
  EXPECT_EQ(out, want);
  // The bound of 100 keeps the end of the text: "why it failed" takes 13 bytes, which leaves 87 of
  // the x's before it.
  EXPECT_EQ(err, std::string(87, 'x') + "why it failed");

  // The same options are used again and still point to these strings, so they are emptied to show
  // the second run alone.
  out.clear();
  err.clear();
  // The forked process inherits both outputs and sleeps for 30 seconds, so end of file comes long
  // after the program itself has exited with 2.
  exit = process::Run(Context::Background(),
                      Python("import os, sys, time\n"
                             "sys.stderr.write('short\\n'); sys.stderr.flush()\n"
                             "if os.fork() == 0:\n"
                             "  time.sleep(30)\n"
                             "sys.exit(2)"),
                      options);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(err, "short\n");
  EXPECT_TRUE(out.empty());
}

TEST(RunTest, LargeOutputIsReadWholeOrCutAtTheBound) {
  auto code = "import sys; sys.stdout.write('y' * (3 << 20)); sys.stderr.write('tail')";
  std::string whole;
  auto exit = process::Run(Context::Background(), Python(code), Into(&whole));
  ASSERT_TRUE(exit) << exit.error().Message();
  // 3 MiB of y and the 4 bytes of "tail", 3145732 in all, which is below the 16 MiB that Into
  // allows by default.
  EXPECT_EQ(whole.size(), (3u << 20) + 4);
  EXPECT_EQ(whole.substr(whole.size() - 5), "ytail");
  EXPECT_FALSE(exit->truncated);

  std::string cut;
  exit = process::Run(Context::Background(), Python(code), Into(&cut, 1000));
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_TRUE(exit->Success());  // read to the end, so the child never blocks on a full pipe
  EXPECT_EQ(cut, std::string(1000, 'y'));
  EXPECT_TRUE(exit->truncated);
}

TEST(RunTest, OnlyTheNullDeviceTheOnePipeAndDefaultSignalsAreInherited) {
  int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a careless library would
  ASSERT_GE(leaky, 0);
  std::string out;
  // The script probes each descriptor number, since listing the directory would open one of its
  // own and report it. Equal inode numbers for 1 and 2 show that both outputs are the same pipe.
  auto exit = process::Run(Context::Background(),
                  Python("import os\n"
                         "print('open', [fd for fd in range(3, 4096) if os.path.lexists(f'/proc/self/fd/{fd}')])\n"
                         "print('stdin', os.readlink('/proc/self/fd/0'))\n"
                         "print('shared', os.fstat(1).st_ino == os.fstat(2).st_ino)"),
                  Into(&out));
  ::close(leaky);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(out, "open []\nstdin /dev/null\nshared True\n");

  // Our process ignores SIGPIPE (as every socket of ours makes it); the child starts with none of
  // the standard signals ignored or blocked (the real-time ones glibc keeps for itself aside).
  ::signal(SIGPIPE, SIG_IGN);
  out.clear();
  // grep reports the state it was started with; Python would not do here, as it ignores SIGPIPE
  // itself at startup.
  exit = process::Run(Context::Background(), {"/usr/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, Into(&out));
  ASSERT_TRUE(exit) << exit.error().Message();
  // Two lines of 25 bytes: a name with its colon (7), a tab, 16 hex digits and a line break.
  ASSERT_EQ(out.size(), 50u) << out;
  // The digits start at 8 in the first line and at 25 + 8 = 33 in the second. Signal n is bit n -
  // 1, so the mask 0x7fffffff covers signals 1 to 31; an ignored SIGPIPE (13) would show as
  // 0x1000.
  for (size_t at : {8u, 33u})
    EXPECT_EQ(std::stoull(out.substr(at, 16), nullptr, 16) & 0x7fffffffull, 0ull) << out;
}

TEST(RunTest, AHangingProgramIsKilledWithWhatItStartedWhenTheContextEnds) {
  // Canceled once the program has started its own child (so however slow the start, there is one).
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> lines;
  Options options;
  // The callback cancels from inside the run, on the first line. The init-capture gives the lambda
  // a cancel of its own, since a structured binding cannot be captured by its plain name before
  // C++20.
  options.onLine = [&, cancel = cancel](std::string_view l) {
    lines.emplace_back(l);
    cancel();
  };
  auto exit = process::Run(ctx,
                           Python("import subprocess, time\n"
                                  "p = subprocess.Popen(['/usr/bin/sleep', '1000'])\n"
                                  "print('child', p.pid, flush=True); time.sleep(1000)"),
                           options);
  ASSERT_FALSE(exit);
  EXPECT_TRUE(Is(exit.error(), ErrCanceled()));
  EXPECT_EQ(exit.error().Message(), fmt::format("run {}: context canceled", kPython));
  ASSERT_EQ(lines.size(), 1u);
  // The number follows "child ", which is 6 characters long.
  pid_t grandchild = std::stoi(lines[0].substr(6));
  // The grandchild may take a moment to disappear after the run has returned, so it is polled for
  // up to 400 * 50 ms = 20 seconds.
  for (int i = 0; i < 400 && Running(grandchild); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Running(grandchild));

  // A deadline, whether it comes before or after the program got going.
  auto [timed, stop] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  exit = process::Run(timed, Python("import time; time.sleep(1000)"));
  ASSERT_FALSE(exit);
  EXPECT_TRUE(Is(exit.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(exit.error().Message(), fmt::format("run {}: context deadline exceeded", kPython));
  // The bound is generous for a slow machine, yet far below the 1000 seconds the script would
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RunTest, ADescendantHoldingTheOutputOpenDoesNotHoldTheRun) {
  std::vector<std::string> lines;
  // The time limit is only a backstop: a runner that waited for end of file would fail after 60
  // seconds and not hang for 1000.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  // start_new_session puts the sleeper in a session and process group of its own, while it still
  // holds the inherited output open.
  auto exit = process::Run(ctx,
                  Python("import subprocess\n"
                         "p = subprocess.Popen(['/usr/bin/sleep', '1000'], start_new_session=True)\n"
                         "print('left', p.pid)"),
                  Into(nullptr, 0, &lines));
  ASSERT_TRUE(exit) << exit.error().Message();  // not the deadline: the exit ended the run
  EXPECT_TRUE(exit->Success());
  ASSERT_EQ(lines.size(), 1u);
  pid_t left = std::stoi(lines[0].substr(5));
  // The sleeper outlives the run, which shows that the run ended although the output was still
  // open.
  EXPECT_TRUE(Running(left));
  ::kill(left, SIGKILL);
}

TEST(RunTest, StartFailuresNameTheProgramButNoArgument) {
  auto exit = process::Run(Context::Background(), {"/nonexistent/zsign", "-p", "secret-password"});
  ASSERT_FALSE(exit);
  // The whole text is compared, so an argument such as the password after -p cannot slip into it.
  EXPECT_EQ(exit.error().Message(), "start /nonexistent/zsign: No such file or directory");

  EXPECT_FALSE(process::Run(Context::Background(), std::vector<std::string>{}));
  // Arguments reach a program as C strings, so one with a zero byte would arrive cut to "a"; it
  // must be refused. The explicit length 3 keeps that byte in the std::string.
  EXPECT_FALSE(process::Run(Context::Background(), {kPython, std::string("a\0b", 3)}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceled before the run begins: the result must be the context's error, although this script
  // would finish at once by itself.
  cancel();
  exit = process::Run(ctx, {kPython, "-c", "open('/dev/null')"});
  ASSERT_FALSE(exit);
  EXPECT_TRUE(Is(exit.error(), ErrCanceled()));
}

}  // namespace
}  // namespace ql::process
