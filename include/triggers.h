// The watches' run state and its set-up: the time schedule of a watch's
// time trigger (FindNextRunTime, GetOnThe), the start-up step that fills
// ttr from the loaded watches (LoadTriggers: classification, card
// information, map objects, preloaded maps, the file adapter's delete
// function) and its release at shutdown.
#ifndef VESP_TRIGGERS_H
#define VESP_TRIGGERS_H

#include <cstdint>

#include "threadparam.h"
#include "watch.h"

// FindNextRunTime's result for a watch that can never run under its exclusions.
constexpr int64_t RUN_TIME_NEVER = 0x7ffffffe;

// Map object properties set for each watch.
constexpr uint32_t MAP_PROP_PENDING_HIGH = 160;
constexpr uint32_t MAP_PROP_PENDING_LOW = 161;
constexpr uint32_t MAP_PROP_ADAPTER_TRACE = 165;

extern "C" {

// The next time the time trigger is due: 0 when the watch has no time
// trigger, RUN_TIME_NEVER, else seconds since the epoch. first 1 computes
// from now (base unused), first 0 from base, the watch's previous next time.
int64_t FindNextRunTime(const TIME_TRIGGER* pTrigger, int64_t tBase, int first);
// FindNextRunTime with the current time given.
int64_t FindNextRunTimeAt(const TIME_TRIGGER* pTrigger, int64_t tBase, int first, int64_t tNow);
// Moves *pTime forward to the trigger's on-the position within its period.
void GetOnThe(int64_t* pTime, const TIME_TRIGGER* pTrigger);

// Builds every loaded watch's run state in ttr. 1 when every watch was set
// up, 0 otherwise (each start-up error recorded).
int LoadTriggers(SYSTEM_EVENTS* pSystemEvents);
// Fills the run parameter's option block and warning mask from the
// execution options of the watch it names; flag is not used.
void LauncherPreInitStuff(THREADPARAM* pParam, int flag);
// Releases what LoadTriggers made for every watch, each thing once. 1.
int DestroyTriggers(void);
// Releases every watch's card arrays, the watch array and the cell of se. 1.
int FreePET(EVENT_TRIGGER** ppCell, uint32_t dwCount);
// Frees each watch's card arrays whose count is not 0 and sets the counts to 0. 1.
int DestroyCardSpace(EVENT_TRIGGER* pWatches, uint32_t dwCount);
// Exported, without effect.
void UpdateFileTimes(void);
int AllocTrigger(uint16_t wFirst, uint16_t wSecond);

}  // extern "C"

#endif
