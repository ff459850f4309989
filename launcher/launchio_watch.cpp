// Completing the watches and cards the loader read: their paths, retries,
// card arrays, trigger flags and display texts.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launchio.h"
#include "launchio_int.h"
#include "launchsvc.h"
#include "platform/alias.h"
#include "runvespex.h"

namespace {

// Completes the watches and cards after they have been read, turning relative paths into full
// ones, sizing the card arrays and storing display texts in ttr. For each watch processVslWatch
// must run first: it clears the ttr entry and allocates the arrays that processVslInput and
// processVslOutput index. The display texts are strdup copies held by ttr until DestroyTriggers
// frees them.
constexpr const char* kTag = "launchio";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);

void Log(uint32_t id, const char* text, uint32_t line) { QZLogMsg(id, text, kNoInstance, kTag, line); }

// Resolves one execution-option path and keeps its display text.
void ResolveOptionPath(EVENT_TRIGGER* pet, char* pszPath, const char* pszSystemFile, char** ppszDisplay) {
  // An empty path must stay empty; resolving it would turn it into the map's directory.
  if (pszPath[0] == '\0') return;
  char display[VSL_EXEOPTS_PATH_LIMIT];
  GetFullPathFromMap(pet->szMapPath, pszPath, display, VSL_EXEOPTS_PATH_LIMIT, pszSystemFile);
  // The display text is filled only by alias resolution, so without one the pointer stays null.
  if (display[0]) *ppszDisplay = strdup(display);
}

// Resolves a file card's name and keeps its display text in the card's
// entry of the watch's display table.
void ResolveCardName(EVENT_TRIGGER* pet, char* pszName, const char* pszSystemFile, CardDisplayPair* pDisplay) {
  char display[VSL_CARD_NAME_LIMIT];
  GetFullPathFromMap(pet->szMapPath, pszName, display, VSL_CARD_NAME_LIMIT, pszSystemFile);
  if (display[0] && pDisplay) pDisplay->pszCommand = strdup(display);
}

// The card's second log line: its display text, else its name.
const char* ShownName(const CardDisplayPair* pDisplay, const char* pszName) {
  return pDisplay && pDisplay->pszCommand ? pDisplay->pszCommand : pszName;
}

// Inputs come first in the table and outputs follow. Null means the watch has no table.
CardDisplayPair* DisplayOf(uint32_t dwWatch, size_t index) {
  CardDisplayPair* table = ttr[dwWatch].pCardDisplay;
  return table ? &table[index] : nullptr;
}

}  // namespace

extern "C" {

// Rewrites pszPath in place, so that buffer must hold at least dwLimit bytes, and dwLimit must not
// be 0.
int GetFullPathFromMap(const char* pszMapPath, char* pszPath, char* pszDisplay, uint32_t dwLimit,
                       const char* pszSystemFile) {
  pszDisplay[0] = '\0';
  // Aliases go first because one may expand to an absolute path, which then needs no directory.
  if (mrah && pszSystemFile) {
    uint32_t limit = dwLimit;
    uint16_t adapterType = 0, failed = 0;
    ResolveCommandLineAlias(mrah, pszSystemFile, pszPath, pszPath, pszDisplay, &limit, &adapterType, &failed);
    if (failed) Log(3106, pszPath, __LINE__);
  }
  // A leading slash or a drive letter marks a full path. The test for an empty string keeps
  // pszPath[1] from being read past the terminator.
  if (pszPath[0] == '/' || (pszPath[0] != '\0' && pszPath[1] == ':')) return 1;

  const char* slash = strrchr(pszMapPath, '/');
  const int dirLength = slash ? static_cast<int>(slash - pszMapPath) : 0;
  char full[VSL_RESOLVED_PATH_MAX + 1];
  // Built in a separate buffer because pszPath is also a source. The map "/maps/a/x.map" and the
  // path "in/d.txt" give "/maps/a/in/d.txt".
  snprintf(full, sizeof full, "%.*s/%s", dirLength, pszMapPath, pszPath);
  size_t n = strlen(full);
  // A result that is too long is cut without an error.
  if (n > dwLimit - 1) n = dwLimit - 1;
  memcpy(pszPath, full, n);
  pszPath[n] = '\0';
  return 1;
}

int processVslWatch(EVENT_TRIGGER* pet, const char* pszSystemFile, uint32_t dwWatch) {
  TIMETORUN& run = ttr[dwWatch];
  // This drops any pointers in the entry without freeing them, so it must hold none that are still
  // owned.
  memset(&run, 0, sizeof run);
  TIME_TRIGGER& tt = pet->timeTrigger;

  // Logged before the changes below, so the line shows the time trigger as it was read.
  char line[512];
  snprintf(line, sizeof line, "Watch %d (%s) - %d inputs, %d outputs, wft=%d, tt=%d, %d,%d,%x,%d",
           static_cast<int>(dwWatch), pet->szComponent, pet->wInputs, pet->wOutputs,
           static_cast<int>(pet->exeOpts.dwWorkFileMode), static_cast<int>(tt.bOn), tt.wIntervalCount,
           tt.wIntervalUnit, tt.dwOptions, static_cast<int>(tt.bSkipIfBusy));
  Log(2110, line, __LINE__);

  if (!tt.bOn) {
    // With both at 0, ClassifyWatch leaves the time unarmed and the next run time comes out as 0.
    tt.wIntervalCount = 0;
    tt.dwOptions = 0;
  }

  ResolveOptionPath(pet, pet->exeOpts.szAuditPath, pszSystemFile, &run.pszAuditDisplay);
  ResolveOptionPath(pet, pet->exeOpts.szTracePath, pszSystemFile, &run.pszTraceDisplay);
  ResolveOptionPath(pet, pet->exeOpts.szWorkDir, pszSystemFile, &run.pszWorkDisplay);

  if (pet->exeOpts.bRetryOn) {
    pet->nRetryCount = pet->exeOpts.wRetryCount;
    pet->nRetryInterval = pet->exeOpts.wRetryInterval;
  } else {
    pet->nRetryCount = 0;
    pet->nRetryInterval = 0;
  }

  // wInputs and wOutputs must be final here, since all three arrays are sized from them. calloc
  // leaves the new cards zeroed.
  const size_t cards = static_cast<size_t>(pet->wInputs) + pet->wOutputs;
  if (pet->wInputs) pet->pInputs = static_cast<MAPINPUTCARDS*>(calloc(pet->wInputs, sizeof(MAPINPUTCARDS)));
  if (pet->wOutputs) pet->pOutputs = static_cast<MAPOUTPUTCARDS*>(calloc(pet->wOutputs, sizeof(MAPOUTPUTCARDS)));
  if (cards) run.pCardDisplay = static_cast<CardDisplayPair*>(calloc(cards, sizeof(CardDisplayPair)));
  // A count of 0 needs no array, so a null pointer is an error only when its count is not 0.
  if ((pet->wInputs && !pet->pInputs) || (pet->wOutputs && !pet->pOutputs) || (cards && !run.pCardDisplay)) {
    ReportKey("LauncherMemoryAllocationError");
    return 0;
  }
  return 1;
}

int processVslInput(EVENT_TRIGGER* pet, const char* pszSystemFile, uint32_t dwWatch, uint16_t wCard) {
  MAPINPUTCARDS& card = pet->pInputs[wCard];
  CardDisplayPair* display = DisplayOf(dwWatch, wCard);
  // Only file names are resolved here; SetUpTriggerCard handles the triggering cards of other
  // types.
  if (card.wType == ADAPTER_FILE) {
    ResolveCardName(pet, card.szName, pszSystemFile, display);
    // A file still being written under its temporary name never triggers.
    const size_t n = strlen(card.szName);
    // Tested on the resolved name and without regard to case, so "/in/a.TMP" also loses its
    // trigger.
    if (n > 4 && strcasecmp(card.szName + n - 4, ".tmp") == 0) card.bTrigger = 0;
  }
  char line[160];
  // The log numbers cards from 1, while wCard counts from 0.
  snprintf(line, sizeof line, "Watch %d, input %d: type = %d, trigger = %d, delete = %d", static_cast<int>(dwWatch),
           wCard + 1, card.wType, static_cast<int>(card.bTrigger), card.wAction);
  Log(2111, line, __LINE__);
  Log(2111, ShownName(display, card.szName), __LINE__);
  return 1;
}

int processVslOutput(EVENT_TRIGGER* pet, const char* pszSystemFile, uint32_t dwWatch, uint16_t wCard) {
  MAPOUTPUTCARDS& card = pet->pOutputs[wCard];
  // Output entries follow the inputs: with 2 inputs, output 0 uses entry 2.
  CardDisplayPair* display = DisplayOf(dwWatch, static_cast<size_t>(pet->wInputs) + wCard);
  if (card.wType == ADAPTER_FILE) ResolveCardName(pet, card.szName, pszSystemFile, display);
  char line[160];
  snprintf(line, sizeof line, "Watch %d, output %d: type = %d, delete = %d", static_cast<int>(dwWatch), wCard + 1,
           card.wType, card.wAction);
  Log(2111, line, __LINE__);
  Log(2111, ShownName(display, card.szName), __LINE__);
  return 1;
}

}  // extern "C"
