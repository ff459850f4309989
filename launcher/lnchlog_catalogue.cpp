// The numbered message catalogue: built once from the localised texts, in
// 18 runs of consecutive message numbers, and looked up in constant time.
#include <cstdio>
#include <cstring>

#include "lnchlog.h"
#include "vesputil.h"

namespace {

// The base number of each run, in catalogue order.
constexpr uint32_t kRunBase[LOG_RUNS] = {100,  300,  500,  1100, 1300, 1500, 2100, 2300, 2500,
                                         3100, 3300, 3500, 4100, 4300, 4500, 5100, 5300, 5500};
constexpr uint32_t kLastMessage = 9999;

const char* subsystemLetters(char digit) {
  switch (digit) {
    case '1': return "LN";
    case '3': return "RM";
    case '5': return "CM";
    default: return "";
  }
}

const char* severityLetter(char digit) {
  static const char* const kLetters[] = {"T", "D", "I", "W", "E", "F"};
  return digit >= '0' && digit <= '5' ? kLetters[digit - '0'] : "";
}

// The run a message number falls in by its range (-1 below 101).
int runOf(uint32_t id) {
  if (id < 101) return -1;
  int r = 0;
  while (r + 1 < static_cast<int>(LOG_RUNS) && id >= kRunBase[r + 1]) ++r;
  return r;
}

void buildCatalogue(LogTextLookupFn lookup) {
  std::memset(esLog, 0, sizeof esLog);
  uint32_t entry = 0;
  for (uint32_t r = 0; r < LOG_RUNS; ++r) {
    // A run's start is recorded even when it has no message, so that the
    // numbers of later runs are still found.
    nlogOffset[r] = entry;
    // A run ends at its first number without a text, and at the latest where
    // the next run's range begins.
    const uint32_t bound = r + 1 < LOG_RUNS ? kRunBase[r + 1] : kLastMessage + 1;
    for (uint32_t id = kRunBase[r] + 1; id < bound && entry < LOG_CATALOGUE_SIZE - 1; ++id) {
      char key[12];
      std::snprintf(key, sizeof key, "%04u", id);
      LogMessageEntry& e = esLog[entry];
      e.szText[0] = '\0';
      lookup(0, key, e.szText, sizeof e.szText);
      if (e.szText[0] == '\0') break;
      e.dwId = id;
      std::snprintf(e.szTag, sizeof e.szTag, "VRN%s%s%s", subsystemLetters(key[1]), key, severityLetter(key[0]));
      ++entry;
    }
  }
  std::memset(&esLog[entry], 0, sizeof esLog[entry]);
  nlogOffset[LOG_RUNS] = entry;
  nhighestLogOffset = entry;
}

}  // namespace

extern "C" {

LogMessageEntry esLog[LOG_CATALOGUE_SIZE];
uint32_t nlogOffset[LOG_RUNS + 1];
uint32_t nhighestLogOffset = 0;

void InitLogArray(void) { buildCatalogue(GetStringFromResource); }

void InitLogMsgs(void) { InitLogArray(); }

int GetLogMessageOffset(uint32_t dwMessageId, LogSeverityMasks masks) {
  const int r = runOf(dwMessageId);
  if (r < 0 || dwMessageId == kRunBase[r]) return -1;
  const uint32_t index = nlogOffset[r] + (dwMessageId - kRunBase[r] - 1);
  if (index >= nlogOffset[r + 1] || esLog[index].dwId != dwMessageId) return -1;
  const uint16_t words[3] = {masks.wLauncher, masks.wResourceManager, masks.wConnections};
  const uint16_t bit = static_cast<uint16_t>(1u << (r / 3));
  return (words[r % 3] & bit) ? static_cast<int>(index) : -2;
}

}  // extern "C"

void InitLogMsgsFrom(LogTextLookupFn lookup) { buildCatalogue(lookup); }
