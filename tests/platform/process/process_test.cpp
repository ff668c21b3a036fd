// The runner's platform-independent parts: the output splitting and the Windows quoting.
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::process {
namespace {

// Tests the parts of the runner that need no child process, by feeding them fixed input and
// comparing the result. The sink tests pass text in pieces to an OutputSink whose options store
// the lines and the raw copy in this struct, and then call Finish for an unended last line. The
// other tests compare Windows command lines and the error texts of an Exit.
struct Collected {
  std::vector<std::string> lines;
  std::string output;
  Options options;
  Collected(size_t maxOutput = 1 << 20) {
    // The callback holds this, and output is stored by address, so the object must stay where it
    // was built.
    options.onLine = [this](std::string_view l) { lines.emplace_back(l); };
    options.output = &output;
    options.maxOutput = maxOutput;
  }
};

TEST(OutputSinkTest, SplitsLinesAcrossPiecesAndKeepsTheBytes) {
  Collected c;
  detail::OutputSink sink(c.options);
  // The breaks fall inside a "\r\n" and inside "two", so the sink has to carry state from one
  // piece to the next.
  for (std::string_view piece : {"one\r", "\ntw", "o\n\nthree\r\nlast"}) sink.Feed(piece);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two", "", "three"}));
  // Until now "last" was held back, since more of that line could still have come.
  sink.Finish();
  EXPECT_EQ(c.lines.back(), "last");
  EXPECT_EQ(c.output, "one\r\ntwo\n\nthree\r\nlast");
  EXPECT_FALSE(sink.Truncated());
}

TEST(OutputSinkTest, LongLinesComeInPiecesAndTheCopyIsBounded) {
  Collected c(100);
  detail::OutputSink sink(c.options);
  std::string longLine(2 * kMaxLine + 10, 'x');
  sink.Feed(longLine.substr(0, kMaxLine));
  sink.Feed(longLine.substr(kMaxLine) + "\nend\n");
  sink.Finish();
  // The line of 2 * kMaxLine + 10 bytes comes as two full pieces and a rest of 10, followed by
  // "end". The bound of 100 applies to the copy alone, not to the lines.
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0].size(), kMaxLine);
  EXPECT_EQ(c.lines[1].size(), kMaxLine);
  EXPECT_EQ(c.lines[2], std::string(10, 'x'));
  EXPECT_EQ(c.lines[3], "end");
  EXPECT_EQ(c.output, std::string(100, 'x'));
  EXPECT_TRUE(sink.Truncated());
}

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\file", "C:\\dir\\file"},              // backslashes alone mean themselves
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},         // doubled before the closing quote
      {"back\\\"quote", "\"back\\\\\\\"quote\""},      // 1 backslash + quote -> 3 + quote
      {"签名 文件.ipa", "\"签名 文件.ipa\""},
  };
  for (const auto& c : cases) {
    // The program path has a space, so it is quoted in every case, while its backslashes stay
    // single.
    std::vector<std::string> argv = {"C:\\Program Files\\zsign.exe", c.arg};
    auto line = WindowsCommandLine(argv);
    ASSERT_TRUE(line) << c.arg;
    EXPECT_EQ(*line, "\"C:\\Program Files\\zsign.exe\" " + c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLineTest, RefusesWhatCannotBeExpressed) {
  // In order: no program at all, an empty program name, a quote in the program name, where Windows
  // parsing knows no backslash escape, and a zero byte, which would end the command line early.
  std::vector<std::vector<std::string>> bad = {{}, {""}, {"a\"b.exe"}, {"tool", std::string("a\0b", 3)}};
  for (const auto& argv : bad) EXPECT_FALSE(WindowsCommandLine(argv)) << argv.size();
}

TEST(ExitTest, ErrorTexts) {
  EXPECT_TRUE(Exit{}.Err());
  Exit failed;
  failed.code = 3;
  EXPECT_EQ(failed.Err().error().Message(), "exit status 3");
  Exit killed;
  // With a signal set, the text names the signal and not the code -1.
  killed.code = -1;
  killed.signal = 9;
  EXPECT_EQ(killed.Err().error().Message(), "signal: killed");
}

}  // namespace
}  // namespace ql::process
