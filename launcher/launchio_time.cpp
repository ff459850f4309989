// The time schedule of a watch's time trigger. Every move of the time is a
// fixed number of seconds; local time is only read (second, minute, hour,
// weekday), so a daylight-saving change shifts the wall-clock result.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "launchsvc.h"
#include "triggers.h"

namespace {

constexpr const char* kSource = "launchio";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
constexpr int kHourMoves = 25;
constexpr int kDayMoves = 8;

enum : uint16_t { kUnitMinutes = 1, kUnitHours = 2, kUnitDays = 3, kUnitSeconds = 4 };

struct tm LocalTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm parts;
  if (localtime_r(&tt, &parts) == nullptr) memset(&parts, 0, sizeof(parts));
  return parts;
}

// "Only once and nothing else": such a trigger is neither aligned nor
// checked against its exclusions.
bool ExactlyOnce(const TIME_TRIGGER& tt) { return tt.dwOptions == TIME_ONLY_ONCE; }

// The excluded-hours pass: false when 25 moves found no allowed hour.
bool SkipExcludedHours(const TIME_TRIGGER& tt, int64_t& t, bool first) {
  if (tt.wIntervalUnit == kUnitDays) return true;
  for (int i = 0; i < kHourMoves; ++i) {
    struct tm lt = LocalTime(t);
    if ((tt.dwExcludedHours & (1u << lt.tm_hour)) == 0) return true;
    t = first ? t - lt.tm_min * 60 - lt.tm_sec + 3600 : t + 3600;
  }
  return false;
}

// The excluded-weekdays pass: false when 8 moves found no allowed day.
bool SkipExcludedDays(const TIME_TRIGGER& tt, int64_t& t, bool first) {
  for (int i = 0; i < kDayMoves; ++i) {
    struct tm lt = LocalTime(t);
    int bit = (lt.tm_wday + 6) % 7;  // bit 0 is Monday, tm_wday 0 Sunday
    if ((tt.wExcludedDays & (1u << bit)) == 0) return true;
    t = first ? t - lt.tm_hour * 3600 - lt.tm_min * 60 - lt.tm_sec + 86400 : t + 86400;
  }
  return false;
}

}  // namespace

extern "C" {

void GetOnThe(int64_t* pTime, const TIME_TRIGGER* pTrigger) {
  const TIME_TRIGGER& tt = *pTrigger;
  uint16_t unit = tt.wIntervalUnit;
  if (unit != kUnitMinutes && unit != kUnitHours && unit != kUnitDays) return;
  int64_t t = *pTime;
  struct tm lt = LocalTime(t);
  if (lt.tm_sec != tt.wOnTheSecond) {
    int64_t d = static_cast<int64_t>(tt.wOnTheSecond) - lt.tm_sec;
    t += d < 0 ? d + 60 : d;
  }
  if (unit != kUnitMinutes) {
    lt = LocalTime(t);
    if (lt.tm_min != tt.wOnTheMinute) {
      int64_t d = (static_cast<int64_t>(tt.wOnTheMinute) - lt.tm_min) * 60;
      t += d < 0 ? d + 3600 : d;
    }
  }
  if (unit == kUnitDays) {
    lt = LocalTime(t);
    if (lt.tm_hour != tt.wOnTheHour) {
      int64_t d = (static_cast<int64_t>(tt.wOnTheHour) - lt.tm_hour) * 3600;
      t += d < 0 ? d + 86400 : d;
    }
  }
  *pTime = t;
}

int64_t FindNextRunTimeAt(const TIME_TRIGGER* pTrigger, int64_t tBase, int first, int64_t tNow) {
  const TIME_TRIGGER& tt = *pTrigger;
  if (tt.wIntervalCount == 0 && (tt.dwOptions & TIME_ONLY_ONCE) == 0) return 0;

  int64_t t;
  if (first) {
    t = tNow + tt.wStartHours * 3600 + tt.wStartMinutes * 60 + tt.wStartSeconds;
    if (!ExactlyOnce(tt)) GetOnThe(&t, pTrigger);
  } else {
    int64_t unitSeconds;
    switch (tt.wIntervalUnit) {
      case kUnitSeconds: unitSeconds = 1; break;
      case kUnitMinutes: unitSeconds = 60; break;
      case kUnitHours: unitSeconds = 3600; break;
      case kUnitDays: unitSeconds = 86400; break;
      default: return 0;
    }
    t = tBase + tt.wIntervalCount * unitSeconds;
  }

  if (!ExactlyOnce(tt)) {
    if (!SkipExcludedHours(tt, t, first) || !SkipExcludedDays(tt, t, first) || !SkipExcludedHours(tt, t, first))
      return RUN_TIME_NEVER;
    GetOnThe(&t, pTrigger);
  }

  char text[96];
  char when[32];
  time_t tt64 = static_cast<time_t>(t);
  if (ctime_r(&tt64, when) == nullptr) when[0] = '\0';
  when[strcspn(when, "\n")] = '\0';
  snprintf(text, sizeof(text), "time to run is %s", when);
  QZLogMsg(2113, text, kNoInstance, kSource, __LINE__);
  snprintf(text, sizeof(text), "interval is %d at %d:%d:%d", tt.wIntervalCount, tt.wOnTheHour, tt.wOnTheMinute,
           tt.wOnTheSecond);
  QZLogMsg(2113, text, kNoInstance, kSource, __LINE__);
  return t;
}

int64_t FindNextRunTime(const TIME_TRIGGER* pTrigger, int64_t tBase, int first) {
  return FindNextRunTimeAt(pTrigger, tBase, first, static_cast<int64_t>(time(nullptr)));
}

}  // extern "C"
