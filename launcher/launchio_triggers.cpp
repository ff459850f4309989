// The watches' run state at start-up and its release at shutdown: trigger
// classification, card information, map objects, preloaded maps and the
// file adapter's delete function.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "launcher.h"
#include "launchsvc.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "platform/adpt.h"
#include "platform/alias.h"
#include "platform/engine.h"
#include "runvespex.h"
#include "triggers.h"
#include "vesperan.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesputil.h"

namespace {

// Builds the run state of the watches in ttr at start-up and releases it at shutdown. LoadTriggers
// classifies the watches first, then reads each map's card information, creates its map object and
// preloads it, with a blank run bound to the engine's I/O vector. After a failed map the later
// ones are still read, checked and preloaded, so one start-up can report several bad maps, but no
// further map objects are made. DestroyTriggers has to run before FreePET, because it reads the
// watches' card arrays to find what to free.
constexpr const char* kSource = "launchio";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
// Flag bits of the blank run list the engine calls of the set-up run under.
constexpr uint8_t kSetupListFlags = LISTFLAG_LAUNCHER | 8;
constexpr uint32_t kAliasLimit = 2050;
constexpr size_t kDbCommandLength = 4;

char kPreloadTraceName[] = "yar";

// ppet points to a cell that holds the array, so either level may be null; both cases give null.
EVENT_TRIGGER* Watches(const SYSTEM_EVENTS* pse) {
  return pse->ppet != nullptr ? *pse->ppet : nullptr;
}

// Every loop over ttr in these functions uses this capped count, so the index stays below
// MAX_WATCHES.
uint32_t WatchCount(const SYSTEM_EVENTS* pse) {
  return pse->dwCount < MAX_WATCHES ? pse->dwCount : MAX_WATCHES;
}

void LogPath(uint32_t id, const char* path) { QZLogMsg(id, path, kNoInstance, kSource, __LINE__); }

// Pass 1: the watch's triggers and schedule.
void ClassifyWatch(EVENT_TRIGGER& et, TIMETORUN& t) {
  const TIME_TRIGGER& tt = et.timeTrigger;
  et.dwFlags &= 1;
  // With first set, the base of 0 is ignored and the time counts from now plus the start offset.
  // The result is 0 when the interval count is 0 and the trigger is not once-only.
  __atomic_store_n(&t.tNext, FindNextRunTime(&tt, 0, 1), __ATOMIC_RELEASE);
  t.bTimeArmed = tt.wIntervalCount != 0 ? 1 : 0;
  t.dwRunNumber = 0;
  t.dwStartDelay = et.dwStartDelay;
  // Unit 0 is hours, 1 is minutes and any other value seconds: a count of 2 with unit 1 gives 120
  // seconds.
  uint32_t unit = et.wTimeoutUnit == 0 ? 3600 : et.wTimeoutUnit == 1 ? 60 : 1;
  t.dwInputExpiry = et.wTimeoutCount * unit;
  // A once-only trigger is armed even when its interval count is 0.
  if (tt.dwOptions & TIME_ONLY_ONCE) {
    t.wOnlyOnce = 1;
    t.bTimeArmed = 1;
  } else {
    t.wOnlyOnce = 0;
  }
  t.dwLiveRuns = 0;
  t.bOneAtATime = et.exeOpts.dwWorkFileMode == WORKFILES_NAMED ? 1 : 0;
  t.wWildCard = WILDCARD_NONE;

  bool anyTrigger = false;
  for (uint16_t i = 0; i < et.wInputs; ++i) {
    MAPINPUTCARDS& in = et.pInputs[i];
    if (in.bTrigger && in.wType >= ADAPTER_NAMED_FIRST) LogPath(2114, in.szName);
    // Only a '*' makes a name a wildcard; a '?' counts only after one. For "in/a*b?.txt" the
    // offset is 4, the name length 11, and the last position 3, counted from the star as 1.
    const char* star = in.bTrigger ? strchr(in.szName, '*') : nullptr;
    if (star != nullptr) {
      if (t.wWildCard == WILDCARD_NONE) {
        const char* last = star;
        for (const char* c = star; *c; ++c)
          if (*c == '*' || *c == '?') last = c;
        t.wWildCard = i;
        t.wWildOffset = static_cast<uint16_t>(star - in.szName);
        t.wWildNameLen = static_cast<uint16_t>(strlen(in.szName));
        t.wWildLastPos = static_cast<uint16_t>(last - star + 1);
      } else {
        // A second triggering wildcard replaces the input index with this mark, while the offset
        // and lengths keep the first one's values. Further wildcards leave the mark in place.
        t.wWildCard = WILDCARD_SEVERAL;
      }
    }
    in.bRollback &= 1;
    if (in.bTrigger && (in.wType == ADAPTER_FILE || in.wType == ADAPTER_DATABASE || in.wType >= ADAPTER_NAMED_FIRST))
      anyTrigger = true;
  }
  // Mode 2 means that no input of the types tested above triggers; TIME_ALL_OR_NONE matters only
  // when one does.
  t.wTimeMode = !anyTrigger ? 2 : (tt.dwOptions & TIME_ALL_OR_NONE) ? 1 : 0;
}

// The saved command texts of the map's database cards of exactly four
// characters. false when the list cannot be allocated.
bool SaveDbCards(TIMETORUN& t) {
  // The texts are saved now because SetUpTriggerCard later overwrites szCommand with the input's
  // name. The first loop sizes the table and the second fills it, so both must apply the same test
  // or the writes would run past the end.
  uint16_t count = 0;
  for (uint16_t k = 0; k < t.wCards; ++k)
    if (t.pCardInfo[k].wAdapterType == ADAPTER_DATABASE &&
        strnlen(t.pCardInfo[k].szCommand, sizeof(t.pCardInfo[k].szCommand)) == kDbCommandLength)
      ++count;
  if (count == 0) return true;
  t.pDbCards = static_cast<SavedDbCard*>(calloc(count, sizeof(SavedDbCard)));
  if (t.pDbCards == nullptr) return false;
  t.wDbCards = count;
  uint16_t n = 0;
  for (uint16_t k = 0; k < t.wCards; ++k) {
    const CARDINFO& ci = t.pCardInfo[k];
    if (ci.wAdapterType != ADAPTER_DATABASE || strnlen(ci.szCommand, sizeof(ci.szCommand)) != kDbCommandLength)
      continue;
    memcpy(t.pDbCards[n].szText, ci.szCommand, kDbCommandLength + 1);
    t.pDbCards[n].wCard = k;
    ++n;
  }
  return true;
}

// The card information of a triggering input: its adapter type, database
// information, alias-resolved source and the launcher's mark.
void SetUpTriggerCard(uint32_t w, EVENT_TRIGGER& et, TIMETORUN& t, uint16_t k, EngineIoVector* vector) {
  MAPINPUTCARDS& in = et.pInputs[k];
  CARDINFO& ci = t.pCardInfo[k];
  ci.wAdapterType = in.wType;
  // The lookup needs the command text from the map, so it must come before szCommand is replaced
  // at the end. DestroyTriggers frees the result.
  if (in.wType == ADAPTER_DATABASE)
    ci.pDisplay = static_cast<CardDisplayPair*>(GetDBInfoFromVMC(et.szMapPath, ci.szCommand, vector));
  else
    ci.pDisplay = nullptr;

  // File cards are left out because processVslInput has already resolved their names. Resolution
  // may also change the adapter type, so the card's type can differ from in.wType afterwards.
  if (mrah != nullptr && ci.wAdapterType != ADAPTER_FILE) {
    char display[kAliasLimit];
    display[0] = '\0';
    uint32_t limit = kAliasLimit;
    uint16_t type = ci.wAdapterType;
    uint16_t failed = 0;
    ResolveCommandLineAlias(mrah, t.szSystemFile, in.szName, in.szName, display, &limit, &type, &failed);
    ci.wAdapterType = type;
    // A text already present is kept, so no earlier copy is lost; DestroyTriggers frees this one.
    if (display[0] != '\0' && t.pCardDisplay != nullptr && t.pCardDisplay[k].pszCommand == nullptr)
      t.pCardDisplay[k].pszCommand = strdup(display);
    char text[128];
    snprintf(text, sizeof(text), "%s alias for watch %u, card %u, IO %u", failed ? "Failed to resolve" : "Resolved",
             w, k, ci.wAdapterType);
    uint32_t id = failed ? 3106 : 2145;
    LogPath(id, text);
    LogPath(id, !failed && display[0] != '\0' ? display : in.szName);
  }
  // This follows the alias step so that the card gets the name as that step left it. snprintf cuts
  // a long name to fit and still terminates it.
  snprintf(ci.szCommand, sizeof(ci.szCommand), "%s", in.szName);
  ci.dwLauncher = 1;
}

// Pass 2 for one watch's cards and map object: false when the watch
// could not be set up.
bool SetUpCardsAndMapObject(uint32_t w, EVENT_TRIGGER& et, TIMETORUN& t, EngineIoVector* vector, bool* stop) {
  // Running out of memory here is the one failure that ends the caller's loop; the others let it
  // move on to the next watch.
  if (!SaveDbCards(t)) {
    *stop = true;
    return false;
  }
  for (uint16_t k = 0; k < et.wInputs; ++k) {
    // The card information holds wCards records: a map with fewer cards
    // than the watch has inputs is refused by the count check below.
    if (et.pInputs[k].bTrigger && k < t.wCards) SetUpTriggerCard(w, et, t, k, vector);
  }

  uint16_t mode = bMapAdapterTraceOff ? ADAPTER_TRACE_OFF : ADAPTER_TRACE_OWN;
  t.trace.bMode = static_cast<uint8_t>(mode);
  t.exeOpts.wAdapterTraceMode = mode;

  bool ok = true;
  // The object is created from pCardInfo, so the triggering cards must have been rewritten by now.
  if (ezrMapCreateAllObjects(&t.hMapObject, et.szMapPath, &t.exeOpts, t.pCardInfo, t.wCards, SetMapStatus, &ms) !=
          EZR_OK ||
      t.hMapObject == nullptr) {
    LogPath(5106, et.szMapPath);
    // Cleared so that DestroyTriggers does not try to destroy an object that was not created.
    t.hMapObject = nullptr;
    ok = false;
  } else {
    const struct {
      uint32_t id;
      int32_t value;
    } props[] = {{MAP_PROP_PENDING_HIGH, static_cast<int32_t>(et.dwPendingHigh)},
                 {MAP_PROP_PENDING_LOW, static_cast<int32_t>(et.dwPendingLow)},
                 {MAP_PROP_ADAPTER_TRACE, mode}};
    // A refused property does not stop the remaining ones, and the object stays in place for
    // DestroyTriggers to release.
    for (const auto& p : props) {
      if (ezrPropertySetInteger(t.hMapObject, p.id, 0, p.value) != EZR_OK) {
        LogPath(5106, et.szMapPath);
        ok = false;
      }
    }
  }
  __atomic_store_n(&t.bPausedHigh, 0u, __ATOMIC_RELEASE);
  return ok;
}

// The map's cards against the watch's: false (start-up error kind 9) when
// the counts differ.
bool CardCountsMatch(const EVENT_TRIGGER& et, const TIMETORUN& t) {
  // The totals must agree and the flagged inputs must come first. A watch with 2 inputs and 1
  // output needs 3 cards, of which exactly the first two carry the input flag; a flag on the third
  // gives 3 and fails. If the card read failed, wCards is 0, so only a watch without cards passes.
  bool match = t.wCards == static_cast<uint32_t>(et.wInputs) + et.wOutputs;
  if (match && t.pCardInfo != nullptr) {
    uint32_t inputs = 0;
    while (inputs < t.wCards && (t.pCardInfo[inputs].bFlags & CARD_FLAG_INPUT)) ++inputs;
    match = inputs == et.wInputs;
  }
  if (!match) LLogAddMapIOcountErrorToStartup(et.szMapPath);
  return match;
}

bool PreloadMap(uint32_t w, const EVENT_TRIGGER& et, TIMETORUN& t, EngineIoVector* vector) {
  THREADPARAM tp;
  memset(&tp, 0, sizeof(tp));
  tp.dwWatch = w;
  // dwWatch must be set before this call, which uses it to pick the options from se. The card
  // fields must be set after it, because the call clears them.
  LauncherPreInitStuff(&tp, 0);
  tp.opts.pCardInfo = t.pCardInfo;
  tp.opts.dwCardCount = t.wCards;
  tp.opts.pszWorkPrefix = nullptr;
  tp.opts.pszTraceFile = kPreloadTraceName;
  uint16_t error = 0;
  // Without card information (its read failed) the map is not loaded.
  t.hLoadedMap = t.pCardInfo == nullptr
                     ? nullptr
                     : LoadVespMap(et.szMapPath, SetMapStatus, &tp.opts, vector, VespExitProc, &error);
  if (t.hLoadedMap != nullptr) return true;
  LogPath(5117, et.szMapPath);
  LLogAddMapErrorToStartup(et.szMapPath);
  return false;
}

// The blank run the engine calls of the set-up work under.
struct SetupRun {
  MapRunList* list = nullptr;
  RunParmExtension* extension = nullptr;
  MAPSTORUN* run = nullptr;
  THREADPARAM* param = nullptr;

  // Returns false before touching the vector if an allocation fails; the destructor then frees
  // whatever was obtained.
  bool bind(EngineIoVector* vector) {
    list = static_cast<MapRunList*>(calloc(1, sizeof(MapRunList)));
    extension = static_cast<RunParmExtension*>(calloc(1, sizeof(RunParmExtension)));
    run = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
    param = static_cast<THREADPARAM*>(calloc(1, sizeof(THREADPARAM)));
    if (!list || !extension || !run || !param) return false;
    list->bFlags = kSetupListFlags;
    list->pExtension = extension;
    list->pMaps = run;
    run->pRunList = list;
    run->pThreadParam = param;
    // The context keeps bare pointers to memory owned here, so this object must live for as long
    // as the vector is used.
    vector->pContext->pRun = run;
    vector->pContext->pRunList = list;
    return true;
  }
  ~SetupRun() {
    free(list);
    free(extension);
    free(run);
    free(param);
  }
};

void BindFileDelete() {
  char library[257];
  library[0] = '\0';
  int error = 0;
  GetAdptString(library, ADAPTER_FILE, ADPT_FIELD_LIBRARY, sizeof(library), &error);
  // The eight extra bytes leave room for "lib" and ".so": a library "abc" becomes "libabc.so".
  char name[sizeof(library) + 8];
  snprintf(name, sizeof(name), "lib%s.so", library);
  // Without a lookup function, lpfnFileDelete keeps its present value.
  if (lpfnExitFn == nullptr) return;
  // The exit lookup gives a plain function address.
  lpfnFileDelete = reinterpret_cast<CardDeleteFn>(reinterpret_cast<void (*)()>(lpfnExitFn(name, "FileDelete")));
}

}  // namespace

extern "C" {

int LoadTriggers(SYSTEM_EVENTS* pSystemEvents) {
  EVENT_TRIGGER* watches = Watches(pSystemEvents);
  uint32_t count = WatchCount(pSystemEvents);
  if (count == 0 || watches == nullptr) {
    char text[200];
    GetStringFromResource(0, "NoSystemsToRun", text, sizeof(text));
    ReportError(text);
    return 0;
  }

  // This pass ends before the engine is opened, and the second one relies on it: bTimeArmed is
  // read below to count the trigger sources.
  for (uint32_t w = 0; w < count; ++w) ClassifyWatch(watches[w], ttr[w]);

  EngineIoVector* vector = InitVespIO();
  SetupRun blank;
  if (vector == nullptr || !blank.bind(vector)) {
    FreeVespIO(&vector);
    QZLogMsg(5111, "initing IO", kNoInstance, kSource, __LINE__);
    return 0;
  }

  bool failed = false;
  for (uint32_t w = 0; w < count; ++w) {
    EVENT_TRIGGER& et = watches[w];
    TIMETORUN& t = ttr[w];
    et.dwFlags &= 1;
    uint32_t sources = t.bTimeArmed ? 1 : 0;
    for (uint16_t i = 0; i < et.wInputs; ++i) {
      et.pInputs[i].bRollback &= 1;
      if (et.pInputs[i].bTrigger) ++sources;
    }
    // An armed time counts as one source beside each triggering input. One triggering input alone
    // gives 1 and sets the flag; the same input with an armed time gives 2 and clears it.
    t.bArrivalOrder = sources == 1 ? 1 : 0;

    uint16_t error = 0;
    t.wCards = 0;
    t.pCardInfo = GetCardInfo(et.szMapPath, &t.wCards, vector, &t.exeOpts, &error);
    if (t.pCardInfo == nullptr) {
      // Zeroed again in case the failed call changed it, so that loops bounded by wCards never
      // index the null array.
      t.wCards = 0;
      LogPath(5105, et.szMapPath);
      LLogAddMapErrorToStartup(et.szMapPath);
      failed = true;
    }
    // After any failure the result is already 0, so no more map objects are made; the two checks
    // below still run.
    if (!failed) {
      bool stop = false;
      if (!SetUpCardsAndMapObject(w, et, t, vector, &stop)) failed = true;
      if (stop) break;
    }
    if (!CardCountsMatch(et, t)) failed = true;
    if (!PreloadMap(w, et, t, vector)) failed = true;
  }

  // The vector goes before blank leaves scope, since its context still points into blank's memory.
  FreeVespIO(&vector);
  BindFileDelete();
  return failed ? 0 : 1;
}

void LauncherPreInitStuff(THREADPARAM* pParam, int /*flag*/) {
  // On this early return the block stays as the caller passed it.
  if (pParam == nullptr || se.ppet == nullptr || *se.ppet == nullptr || pParam->dwWatch >= WatchCount(&se)) return;
  const EXEOPTS& x = (*se.ppet)[pParam->dwWatch].exeOpts;
  MapOptionBlock& o = pParam->opts;

  uint8_t trace = 0;
  // bTraceOn is the master switch: without it the three detail flags are ignored.
  if (x.bTraceOn) {
    if (x.bTraceInputs) trace |= 1;
    if (x.bTraceOutputs) trace |= 2;
    if (x.bTraceSummary) trace |= 4;
  }
  o.bTraceBits = trace;

  uint8_t validation = 0;
  if (x.bValidationApplies) {
    // Values 1 and 2 select different bits and exclude each other; other values set neither. A
    // value of 2 together with bIgnoreSize gives 8 + 2 = 10.
    if (x.dwIgnoreRestrictions == 1) validation |= 1;
    else if (x.dwIgnoreRestrictions == 2) validation |= 8;
    if (x.bIgnorePresentation) validation |= 4;
    if (x.bIgnoreSize) validation |= 2;
  }
  o.bValidationIgnore = validation;

  // Cleared first because only one kind of input selection is filled in below: a card number or a
  // first and last pair, never both.
  o.dwTraceFirst = 0;
  o.dwTraceLast = 0;
  o.wTraceInput = 0;
  o.wTraceOutput = 0;
  if (trace & 1) {
    if (x.wInputTraceKind == TRACE_KIND_CARD) {
      o.wTraceInput = x.wTraceInputCard;
    } else if (x.wInputTraceKind == TRACE_KIND_RANGE) {
      o.dwTraceFirst = x.dwTraceFirst;
      o.dwTraceLast = x.dwTraceLast;
    }
  }
  if ((trace & 2) && x.wOutputTraceKind == TRACE_KIND_CARD) o.wTraceOutput = x.wTraceOutputCard;

  // The option is in kilobytes and the block in bytes: 64 becomes 65536.
  o.dwPageSize = static_cast<uint32_t>(x.wPageSizeKB) * 1024;
  o.wPageCount = x.wPageCount;
  o.hAudit = -1;
  // Left untouched when validation options do not apply, so the caller should pass a zeroed block,
  // as PreloadMap does.
  if (x.bValidationApplies) o.wValidateFirstError = x.bValidateFirstError != 0 ? 1 : 0;
  o.wCentury = x.bCenturyOn ? x.wCenturyYear : 0;

  pParam->dwWarningMask = x.dwWarningMask;
  // Callers that have card information must fill these two in after the call.
  o.pCardInfo = nullptr;
  o.dwCardCount = 0;
}

int DestroyTriggers(void) {
  EngineIoVector* vector = InitVespIO();
  EVENT_TRIGGER* watches = Watches(&se);
  uint32_t count = WatchCount(&se);
  for (uint32_t w = 0; w < count; ++w) {
    TIMETORUN& t = ttr[w];
    const EVENT_TRIGGER* et = watches != nullptr ? &watches[w] : nullptr;
    if (t.pCardInfo != nullptr) {
      uint16_t inputs = et != nullptr ? et->wInputs : 0;
      for (uint16_t k = 0; k < inputs && k < t.wCards; ++k) {
        // This tests the input's own type, as SetUpTriggerCard did when it filled pDisplay; the
        // card's wAdapterType may since have been changed by an alias.
        if (et->pInputs[k].bTrigger && et->pInputs[k].wType == ADAPTER_DATABASE) {
          free(t.pCardInfo[k].pDisplay);  // the engine's database information
          t.pCardInfo[k].pDisplay = nullptr;
        }
      }
      free(t.pCardInfo);
      t.pCardInfo = nullptr;
    }
    if (t.hLoadedMap != nullptr) {
      UnLoadVespMap(t.hLoadedMap, vector);
      t.hLoadedMap = nullptr;
    }
    if (t.hMapObject != nullptr) {
      ezrObjectDestroy(t.hMapObject);
      t.hMapObject = nullptr;
    }
    // free accepts null, so a watch whose set-up stopped early needs no special case here.
    free(t.pDbCards);
    t.pDbCards = nullptr;
    t.wDbCards = 0;
    if (t.pCardDisplay != nullptr) {
      // The table has one entry per input followed by one per output, as processVslWatch allocated
      // it.
      uint32_t cards = et != nullptr ? static_cast<uint32_t>(et->wInputs) + et->wOutputs : 0;
      for (uint32_t k = 0; k < cards; ++k) {
        free(t.pCardDisplay[k].pszCommand);
        free(t.pCardDisplay[k].pszBackupPath);
      }
      free(t.pCardDisplay);
      t.pCardDisplay = nullptr;
    }
    for (char** text : {&t.pszAuditDisplay, &t.pszTraceDisplay, &t.pszWorkDisplay}) {
      free(*text);
      *text = nullptr;
    }
  }
  FreeVespIO(&vector);
  return 1;
}

int DestroyCardSpace(EVENT_TRIGGER* pWatches, uint32_t dwCount) {
  if (pWatches == nullptr) return 1;
  for (uint32_t w = 0; w < dwCount; ++w) {
    EVENT_TRIGGER& et = pWatches[w];
    if (et.wInputs != 0) free(et.pInputs);
    if (et.wOutputs != 0) free(et.pOutputs);
    et.pInputs = nullptr;
    et.pOutputs = nullptr;
    // The counts are cleared along with the pointers, so later loops do not index freed arrays.
    et.wInputs = 0;
    et.wOutputs = 0;
  }
  return 1;
}

// Frees both the array and the cell that holds it, so the caller's ppCell is unusable afterwards.
int FreePET(EVENT_TRIGGER** ppCell, uint32_t dwCount) {
  if (ppCell == nullptr) return 1;
  DestroyCardSpace(*ppCell, dwCount);
  free(*ppCell);
  *ppCell = nullptr;
  free(ppCell);
  // When se used this cell it must let go of it; Watches and WatchCount then report nothing for
  // se.
  if (se.ppet == ppCell) {
    se.ppet = nullptr;
    se.dwCount = 0;
  }
  return 1;
}

void UpdateFileTimes(void) {}

int AllocTrigger(uint16_t /*wFirst*/, uint16_t /*wSecond*/) { return 1; }

}  // extern "C"
