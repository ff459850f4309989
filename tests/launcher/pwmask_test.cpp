// The one password masker of every text the system writes or sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pwmask.h"

namespace {

TEST(PasswordMask, MasksTheValueOfEveryPasswordOptionAndNothingElse) {
  struct Case {
    const char* text;
    const char* masked;
    bool holds;  // hasPasswordOption
  } cases[] = {
      {"-Q orders -PW secret -US scott", "-Q orders -PW ******** -US scott", true},
      {"-pw secret", "-pw ********", true},                             // any case
      {"-PW   'two words' -Q x", "-PW   ******** -Q x", true},           // a quoted value, blanks kept
      {"-PW \"open quote", "-PW ********", true},                        // unterminated quote: the rest
      {"-PWsecret -PW@/etc/pwfile", "-PW******** -PW********", true},    // attached values, every one
      {"a -PW", "a -PW", true},                                          // no value
      {"/data/x-pw/file -PWX", "/data/x-pw/file -PW********", true},     // only where it starts a word
      {"x '-PW s3cr3t'", "x '-PW ********", true},                       // after a quote
      {"/data/x-pw/file", "/data/x-pw/file", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesp::maskPasswords(c.text), c.masked) << c.text;
    EXPECT_EQ(vesp::hasPasswordOption(c.text), c.holds) << c.text;
  }
}

TEST(PasswordMask, FixedBuffersAreCutAndTerminated) {
  char buffer[16];
  std::strcpy(buffer, "-PW secret -Q q");
  EXPECT_EQ(vesp::maskPasswordsInto(buffer, buffer, sizeof buffer), 17u);  // in place
  EXPECT_STREQ(buffer, "-PW ******** -Q");
  EXPECT_EQ(vesp::maskPasswordsInto(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
