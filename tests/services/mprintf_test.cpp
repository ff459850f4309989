// Console output with paging: prompts after nScreenLines - 1 lines, one
// character read from standard input per prompt.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "mprintf.h"

namespace {

// Checks the pager by capturing standard error and comparing it byte for byte with the expected
// text. The tests set the globals bScreenControl, nScreenLines and row before printing, since row
// carries over from call to call.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Paging, PromptsCountRowsAcrossCallsAndReadStdin) {
  int in[2];
  ASSERT_EQ(0, pipe(in));
  // Five bytes are more than the two prompts use, and closing the write end lets the final getchar
  // loop reach EOF.
  ASSERT_EQ(5, write(in[1], "abcde", 5));
  close(in[1]);
  ASSERT_NE(-1, dup2(in[0], 0));
  close(in[0]);

  const std::string prompt = "Hit ENTER to continue";
  const std::string erase23 = "\r" + std::string(23, ' ') + "\r";
  bScreenControl = 1;
  nScreenLines = 25;
  row = 0;
  testing::internal::CaptureStderr();
  vesp_printf(lines(1, 30).c_str());
  vesp_printf(lines(31, 47).c_str());
  vesp_printf("tail without newline");
  std::string out = testing::internal::GetCapturedStderr();
  // The first prompt after line 24, the next 23 lines later (after line 47).
  EXPECT_EQ(2u, count(out, prompt));
  // After a prompt row restarts at 1, not 0, so 23 more lines bring it back to 24. The tail has no
  // newline and leaves row at 1.
  EXPECT_EQ(lines(1, 24) + prompt + erase23 + lines(25, 47) + prompt + erase23 +
                "tail without newline",
            out);
  EXPECT_EQ(1, row);
  // One character was read per prompt.
  std::string rest;
  for (int c; (c = getchar()) != EOF;) rest += static_cast<char>(c);
  EXPECT_EQ("cde", rest);
}

TEST(Paging, OffWritesUnchangedAndLongLinesKeepEveryCharacter) {
  bScreenControl = 0;
  testing::internal::CaptureStderr();
  // With no argument passed, the %s must come out literally.
  vesp_printf("plain %s text\n");
  EXPECT_EQ("plain %s text\n", testing::internal::GetCapturedStderr());

  bScreenControl = 1;
  nScreenLines = 25;
  row = 0;
  std::string longLine(1000, 'x');
  longLine += "\n";
  testing::internal::CaptureStderr();
  vesp_printf(longLine.c_str());
  EXPECT_EQ(longLine, testing::internal::GetCapturedStderr());
  // Rows are counted by newline, so 1000 characters without a break still make one row.
  EXPECT_EQ(1, row);
}

} // namespace
