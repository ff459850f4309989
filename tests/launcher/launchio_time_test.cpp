// The time schedule of a watch's time trigger, in a fixed time zone with
// daylight-saving time (central European rules) and an injected current time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "triggers.h"

namespace {

// Each test runs in the same fixed zone, whatever zone the machine uses. TZ belongs to the whole
// process, so TearDown must put it back or later tests in this binary would compute their local
// times with the test's rules.
class TimeSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    // The text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes. The flag keeps an unset TZ apart from an empty one, and
    // TearDown restores the two differently.
    if (hadTz_) oldTz_ = tz;
    // One hour ahead of UTC in winter and two in summer, changing on the last Sundays of March and
    // October. The rules are spelled out, so no installed zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

// Turns local wall-clock time into seconds since the epoch, with month and day counted from 1. The
// -1 in tm_isdst makes mktime work out daylight-saving time from the date; a fixed 0 would shift
// summer times by an hour.
int64_t At(int year, int month, int day, int hour, int minute, int second) {
  struct tm parts;
  memset(&parts, 0, sizeof(parts));
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&parts));
}

// Makes a failed comparison readable. 0 and RUN_TIME_NEVER are results of their own and stay plain
// numbers; formatted, 0 would look like a date in 1970.
std::string Show(int64_t t) {
  if (t == 0 || t == RUN_TIME_NEVER) return std::to_string(t);
  time_t tt = static_cast<time_t>(t);
  struct tm parts;
  localtime_r(&tt, &parts);
  char text[40];
  strftime(text, sizeof(text), "%a %Y-%m-%d %H:%M:%S %Z", &parts);
  return text;
}

struct Trigger {
  uint16_t count = 0, unit = 1;
  uint32_t options = 0;
  uint16_t startH = 0, startM = 0, startS = 0;
  uint16_t onH = 0, onM = 0, onS = 0;
  uint32_t hours = 0;  // excluded hours
  uint16_t days = 0;   // excluded weekdays, bit 0 Monday

  // Everything is zeroed first, so a field the case leaves out reaches the schedule code as 0 and
  // not as stack garbage.
  TIME_TRIGGER make() const {
    TIME_TRIGGER t;
    memset(&t, 0, sizeof(t));
    t.bOn = 1;
    t.wIntervalCount = count;
    t.wIntervalUnit = unit;
    t.dwOptions = options;
    t.wStartHours = startH;
    t.wStartMinutes = startM;
    t.wStartSeconds = startS;
    t.wOnTheHour = onH;
    t.wOnTheMinute = onM;
    t.wOnTheSecond = onS;
    t.dwExcludedHours = hours;
    t.wExcludedDays = days;
    return t;
  }
};

struct Case {
  const char* what;
  Trigger trigger;
  int first;
  int64_t from;  // now with first 1, the base with first 0
  int64_t expected;
};

// Worked rows: a first run of "10 minutes" at 09:00:25 gives 09:01:00, the next whole minute, and
// only later runs add the interval. Hours 0x3F sets bits 0 to 5, so 03:10 moves to 06:00. Days
// 0x60 sets bits 5 and 6, Saturday and Sunday. The start offset takes 10:00:00 to 11:02:03, which
// is aligned up to 11:03:00. On 29 March the clock skips from 02:00 to 03:00, so two elapsed hours
// after 01:00 end at 04:00.
TEST_F(TimeSchedule, NextRunTimes) {
  const uint32_t kAllHours = 0xFFFFFF;
  // 2026-12-19 is a Saturday.
  const Case cases[] = {
      {"10 minutes, first", {10, 1}, 1, At(2026, 12, 16, 9, 0, 25), At(2026, 12, 16, 9, 1, 0)},
      {"10 minutes, next", {10, 1}, 0, At(2026, 12, 16, 9, 1, 0), At(2026, 12, 16, 9, 11, 0)},
      {"2 hours on :30, first", {.count = 2, .unit = 2, .onM = 30}, 1, At(2026, 12, 16, 9, 40, 10),
       At(2026, 12, 16, 10, 30, 0)},
      {"2 hours on :30, next", {.count = 2, .unit = 2, .onM = 30}, 0, At(2026, 12, 16, 10, 30, 0),
       At(2026, 12, 16, 12, 30, 0)},
      {"daily at 02:15, hours not consulted", {.count = 1, .unit = 3, .onH = 2, .onM = 15, .hours = kAllHours}, 1,
       At(2026, 12, 16, 23, 0, 0), At(2026, 12, 17, 2, 15, 0)},
      {"night excluded, first", {.count = 30, .unit = 1, .hours = 0x3F}, 1, At(2026, 12, 16, 3, 10, 0),
       At(2026, 12, 16, 6, 0, 0)},
      {"night excluded, next", {.count = 30, .unit = 1, .hours = 0x3F}, 0, At(2026, 12, 16, 23, 30, 0),
       At(2026, 12, 17, 6, 0, 0)},
      {"all hours excluded", {.count = 5, .unit = 1, .hours = kAllHours}, 1, At(2026, 12, 16, 3, 10, 0),
       RUN_TIME_NEVER},
      {"all weekdays excluded", {.count = 5, .unit = 1, .days = 0x7F}, 1, At(2026, 12, 16, 3, 10, 0),
       RUN_TIME_NEVER},
      {"weekend excluded, first", {.count = 1, .unit = 2, .days = 0x60}, 1, At(2026, 12, 19, 10, 20, 0),
       At(2026, 12, 21, 0, 0, 0)},
      {"weekend excluded, next", {.count = 1, .unit = 2, .days = 0x60}, 0, At(2026, 12, 18, 23, 30, 0),
       At(2026, 12, 21, 1, 0, 0)},
      {"Monday is bit 0", {.count = 1, .unit = 3, .onH = 9, .days = 0x01}, 1, At(2026, 12, 21, 9, 0, 0),
       At(2026, 12, 22, 9, 0, 0)},
      {"exactly only once",
       {.options = 0x1, .startM = 5, .onS = 30, .hours = kAllHours, .days = 0x7F},
       1,
       At(2026, 12, 16, 12, 0, 0),
       At(2026, 12, 16, 12, 5, 0)},
      {"only once and all or none is aligned and checked",
       {.unit = 1, .options = 0x11, .startM = 5, .onS = 30, .hours = 1u << 12},
       1,
       At(2026, 12, 16, 12, 0, 0),
       At(2026, 12, 16, 13, 0, 30)},
      {"no interval, not only once", {.count = 0, .unit = 1}, 1, At(2026, 12, 16, 12, 0, 0), 0},
      {"unit 0 on a later call", {.count = 5, .unit = 0}, 0, At(2026, 12, 16, 12, 0, 0), 0},
      {"unit 5 on a later call", {.count = 5, .unit = 5}, 0, At(2026, 12, 16, 12, 0, 0), 0},
      {"seconds are not aligned", {.count = 30, .unit = 4, .onS = 17}, 0, At(2026, 12, 16, 10, 0, 0),
       At(2026, 12, 16, 10, 0, 30)},
      {"start offset", {.count = 1, .unit = 1, .startH = 1, .startM = 2, .startS = 3}, 1,
       At(2026, 12, 16, 10, 0, 0), At(2026, 12, 16, 11, 3, 0)},
      {"two hours across the spring change", {.count = 2, .unit = 2}, 0, At(2026, 3, 29, 1, 0, 0),
       At(2026, 3, 29, 4, 0, 0)},
  };
  for (const Case& c : cases) {
    TIME_TRIGGER t = c.trigger.make();
    // A first call passes the time as now with base 0; a later call passes it as the base with now
    // 0.
    int64_t got = FindNextRunTimeAt(&t, c.first ? 0 : c.from, c.first, c.first ? c.from : 0);
    EXPECT_EQ(Show(c.expected), Show(got)) << c.what;
  }
}

// Setting the second to 5 at 10:00:50 would give 10:00:05, already past, so the result is
// 10:01:05. A time that already fits, such as 08:00:00 for hour 8, is kept, and unit 4 is not
// aligned at all.
TEST_F(TimeSchedule, OnTheAlignmentNeverMovesBackwards) {
  struct Align {
    Trigger trigger;
    int64_t from, expected;
  };
  const Align cases[] = {
      {{.unit = 1, .onS = 5}, At(2026, 12, 16, 10, 0, 50), At(2026, 12, 16, 10, 1, 5)},
      {{.unit = 1, .onS = 75}, At(2026, 12, 16, 10, 0, 10), At(2026, 12, 16, 10, 1, 15)},  // beyond its range
      {{.unit = 2, .onM = 10, .onS = 0}, At(2026, 12, 16, 10, 59, 30), At(2026, 12, 16, 11, 10, 0)},
      {{.unit = 3, .onH = 8, .onM = 0, .onS = 0}, At(2026, 12, 16, 8, 0, 0), At(2026, 12, 16, 8, 0, 0)},
      {{.unit = 4, .onS = 5}, At(2026, 12, 16, 10, 0, 50), At(2026, 12, 16, 10, 0, 50)},
  };
  for (const Align& c : cases) {
    TIME_TRIGGER t = c.trigger.make();
    int64_t time = c.from;
    // The time is changed in place, so a copy is passed and c.from stays available for the failure
    // message.
    GetOnThe(&time, &t);
    EXPECT_EQ(Show(c.expected), Show(time)) << Show(c.from);
  }
}

}  // namespace
