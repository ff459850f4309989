// Trigger intake from the resource manager: binding the file adapter
// library and handing the resource manager the launcher's callbacks and map
// objects at start-up; attaching every reported arrival to a run parameter
// of its watch, spreading its wildcard text, registering its pending entry
// and queueing it for the pending dispatcher.
#include "adptstuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cardrunstate.h"
#include "launcher.h"
#include "launchsvc.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "mstatsoc_stat.h"
#include "pending.h"
#include "platform/adpt.h"
#include "platform/ezrsys.h"
#include "platform/k4file.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "triggers.h"
#include "vespmutx.h"
#include "vesputil.h"

namespace {

constexpr const char* kSource = "adptstuf";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
constexpr size_t kNameMax = sizeof(THREADIO::szName) - 1;  // 2049 characters
constexpr uint32_t kWaitMs = 50;
constexpr char kHiLo[] = "HI / LO";
// An arrival the intake cannot take: it is dropped and nothing changes.
constexpr uint32_t MSG_ARRIVAL_DROPPED = 4135;

void Log(uint32_t id, const char* text, int line) { QZLogMsg(id, text, kNoInstance, kSource, line); }

bool Set(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }
bool Set(const uint32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

EVENT_TRIGGER* WatchRecord(uint32_t watch) {
  if (se.ppet == nullptr || *se.ppet == nullptr || watch >= se.dwCount || watch >= MAX_WATCHES) return nullptr;
  return &(*se.ppet)[watch];
}

uint32_t WatchCount() { return se.dwCount < MAX_WATCHES ? se.dwCount : MAX_WATCHES; }

void CopyName(char* to, const char* from) {
  size_t n = strnlen(from, kNameMax);
  memcpy(to, from, n);
  to[n] = '\0';
}

void LowerLiveRuns(TIMETORUN& t) {
  EnterCriticalSection(&t.runLock);
  if (t.dwLiveRuns > 0) --t.dwLiveRuns;
  LeaveCriticalSection(&t.runLock);
}

// ---- Start-up ----

void* gK4File = nullptr;
// The file adapter may keep the address of its settings.
FileAdapterExtras gK4FileExtras;

K4FileEntryFn Entry(void* library, const char* name) {
  // The loader gives a plain function address.
  return reinterpret_cast<K4FileEntryFn>(reinterpret_cast<void (*)()>(ezrGetProcAddress(library, name)));
}

void ZeroBlock(RunParmBlock& block) {
  memset(&block, 0, sizeof block);
  block.dwSize = RUNPARMBLOCK_SIZE;
}

// The file adapter's "HI / LO" lines of this run's log, into the report's
// start-up section as adapter errors: from the first such line on, each
// from "HI / LO" to its line end; the scan ends at one without a line end.
void AddK4FileLogErrors() {
  if (szK4FileLog[0] == '\0' || szPIDandTIME[0] == '\0') return;
  FILE* f = fopen(szK4FileLog, "rb");
  if (f == nullptr) return;
  std::string log;
  char chunk[8192];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) log.append(chunk, n);
  fclose(f);
  if (memmem(log.data(), log.size(), szPIDandTIME, strlen(szPIDandTIME)) == nullptr) return;
  const char* at = log.data();
  const char* end = log.data() + log.size();
  while (const char* hit = static_cast<const char*>(memmem(at, end - at, kHiLo, sizeof kHiLo - 1))) {
    const char* eol = static_cast<const char*>(memchr(hit, '\n', end - hit));
    if (eol == nullptr) break;
    const char* stop = eol > hit && eol[-1] == '\r' ? eol - 1 : eol;
    std::string line(hit, stop - hit);
    LLogAddAdptErrorToStartup(line.c_str());
    at = eol + 1;
  }
}

// Puts back the command texts of the watch's database cards saved by the
// trigger set-up, and releases the saved list.
void RestoreDbCards(TIMETORUN& t) {
  for (uint16_t k = 0; t.pDbCards != nullptr && k < t.wDbCards; ++k) {
    const SavedDbCard& saved = t.pDbCards[k];
    if (t.pCardInfo == nullptr || saved.wCard >= t.wCards) continue;
    char* command = t.pCardInfo[saved.wCard].szCommand;
    size_t n = strnlen(saved.szText, sizeof saved.szText);
    memcpy(command, saved.szText, n);
    command[n] = '\0';
  }
  free(t.pDbCards);
  t.pDbCards = nullptr;
  t.wDbCards = 0;
}

// ---- Wildcard spreading ----

// How one card's name is built from a wildcard text.
struct Spread {
  enum Kind { kNone, kText, kReplace } kind = kNone;
  const char* pattern = nullptr;  // the watch definition's pattern
  size_t at = 0;                  // kReplace: the wildcard character replaced
  bool input = false;

  size_t Length(uint32_t len) const { return kind == kText ? len : strlen(pattern) - 1 + len; }
  void Build(char* out, const char* text, uint32_t len) const {
    if (kind == kText) {
      memcpy(out, text, len);
      out[len] = '\0';
      return;
    }
    memcpy(out, pattern, at);
    memcpy(out + at, text, len);
    strcpy(out + at + len, pattern + at + 1);
  }
};

// Card `card` of the parameter (inputs, then outputs) as the text arriving
// on input c rewrites it; inputWild holds the wildcard characters of inputs.
Spread SpreadOf(const THREADPARAM* p, const EVENT_TRIGGER* et, uint16_t c, uint32_t card, const char* inputWild) {
  Spread s;
  if (card < et->wInputs) {
    if (card == c) return s;
    const MAPINPUTCARDS& in = et->pInputs[card];
    s.pattern = in.szName;
    s.input = true;
    if (!p->pIO[card].bArrived && strpbrk(in.szName, inputWild) != nullptr) {
      if (in.bTrigger && AdptTestCondition(in.wType, ADPT_COND_WILDCARD)) {
        s.kind = Spread::kText;
      } else {
        s.kind = Spread::kReplace;
        s.at = strcspn(in.szName, inputWild);
      }
    } else if (!in.bTrigger && strchr(in.szName, '*') != nullptr) {
      s.kind = Spread::kReplace;
      s.at = strchr(in.szName, '*') - in.szName;
    }
    return s;
  }
  const MAPOUTPUTCARDS& out = et->pOutputs[card - et->wInputs];
  s.pattern = out.szName;
  if (const char* star = strchr(out.szName, '*')) {
    s.kind = Spread::kReplace;
    s.at = star - out.szName;
  }
  return s;
}

bool Spreadable(const THREADPARAM* p, const EVENT_TRIGGER* et, uint16_t c) {
  return p != nullptr && et != nullptr && p->pIO != nullptr && p->bCardsAllocated && c < et->wInputs &&
         p->wInputs == et->wInputs && p->wOutputs == et->wOutputs;
}

// Rewrites the other cards' names with the text (steps that both resolvers
// share). Nothing changes, and false, when a built name would not fit.
bool SpreadText(THREADPARAM* p, const EVENT_TRIGGER* et, uint16_t c, const char* text, uint32_t len,
                const char* inputWild) {
  const uint32_t cards = static_cast<uint32_t>(et->wInputs) + et->wOutputs;
  for (uint32_t k = 0; k < cards; ++k) {
    Spread s = SpreadOf(p, et, c, k, inputWild);
    if (s.kind != Spread::kNone && s.Length(len) > kNameMax) {
      char why[400];
      snprintf(why, sizeof why, "the name for card %u of %s built from a wildcard text of %u characters is too long",
               k + 1, et->szMapPath, len);
      Log(MSG_ARRIVAL_DROPPED, why, __LINE__);
      return false;
    }
  }
  for (uint32_t k = 0; k < cards; ++k) {
    Spread s = SpreadOf(p, et, c, k, inputWild);
    if (s.kind == Spread::kNone) continue;
    THREADIO& io = p->pIO[k];
    s.Build(io.szName, text, len);
    if (s.kind == Spread::kText) io.dwMatchLen = len;
    Log(s.input ? 1120 : 1121, io.szName, __LINE__);
  }
  return true;
}

// ---- Intake ----

// Whether held is the pattern with its first wildcard character replaced by
// text: the name the text gives the card.
bool BuiltFromText(const char* pattern, const char* held, const char* text, uint32_t len) {
  const size_t at = strcspn(pattern, "*?");
  return pattern[at] != '\0' && strlen(held) == strlen(pattern) - 1 + len && memcmp(held, pattern, at) == 0 &&
         memcmp(held + at, text, len) == 0 && strcmp(held + at + len, pattern + at + 1) == 0;
}

// Whether an open run waits for this arrival (name, its wildcard text) on a
// trigger card that has recorded no match length. A card named for another
// card's text (a17 waiting for b17) takes only an arrival of that name or of
// the same text; another (b18) belongs to a run of its own. A card that
// still holds its pattern, or whose built name can never arrive, takes any
// arrival, as does one without wildcards or named by the text itself.
bool WaitsForName(const THREADIO& io, const MAPINPUTCARDS& in, const char* name, const char* text, uint32_t len) {
  const char* pattern = in.szName;
  if (strpbrk(pattern, "*?") == nullptr || AdptTestCondition(in.wType, ADPT_COND_WILDCARD)) return true;
  if (strcmp(io.szName, pattern) == 0 || MatchMask(io.szName, name)) return true;
  return BuiltFromText(pattern, io.szName, text, len) || !MatchMask(pattern, io.szName);
}

// The open parameter of the watch that takes an arrival on card c (in the
// card's definition in the watch); the caller holds the watch's pending
// lock. 0 found (*duplicate 1 when the arrival is one), 1 none.
int FindOpenParam(TIMETORUN& t, uint16_t c, const MAPINPUTCARDS& in, const char* name, bool trigger, const char* text,
                  uint32_t len, THREADPARAM** found, uint32_t* duplicate) {
  *duplicate = 0;
  EnterCriticalSection(&t.runLock);
  const uint32_t live = t.dwLiveRuns;
  LeaveCriticalSection(&t.runLock);
  if (live == 0 || t.bArrivalOrder) return 1;
  for (THREADPARAM* e = t.pNameHead; e != nullptr; e = e->pNameNext) {
    if (e->pIO == nullptr || c >= e->wInputs) continue;
    const THREADIO& io = e->pIO[c];
    if (io.bArrived) {
      if (trigger && strcmp(io.szName, name) == 0) {
        *duplicate = 1;
        *found = e;
        return 0;
      }
      continue;
    }
    if (!trigger || (io.dwMatchLen == 0 && WaitsForName(io, in, name, text, len)) ||
        (io.dwMatchLen != 0 && io.dwMatchLen == len && strncmp(io.szName, text, len) == 0)) {
      *found = e;
      return 0;
    }
  }
  return 1;
}

// One arrival. false drops the combos after it.
bool TakeArrival(const TriggerCombo& combo, int64_t now) {
  const uint16_t w = combo.wWatch;
  const uint16_t c = combo.wCard;

  char name[kNameMax + 1];
  const char* source = combo.pszSource != nullptr ? combo.pszSource : "";
  CopyName(name, source);
  if (source[strlen(name)] != '\0') {
    Log(4120, source, __LINE__);
    Log(4121, name, __LINE__);
  }
  Log(2147, name, __LINE__);

  // A null text is the empty text; the resource manager's record is left alone.
  const char* text = combo.pszMatch != nullptr ? combo.pszMatch : "";
  const uint32_t len = combo.pszMatch != nullptr ? static_cast<uint32_t>(strnlen(text, combo.dwMatchLen)) : 0;
  {
    char line[kNameMax + 100];
    snprintf(line, sizeof line, "wildcard len = %u -- %.*s for watch %u, card %u", len,
             static_cast<int>(len < kNameMax ? len : kNameMax), text, w, c);
    Log(1117, line, __LINE__);
  }

  EVENT_TRIGGER* et = WatchRecord(w);
  if (et == nullptr || c >= et->wInputs) {
    char why[120];
    snprintf(why, sizeof why, "watch %u has no input card %u", w, c);
    Log(MSG_ARRIVAL_DROPPED, why, __LINE__);
    return true;
  }
  TIMETORUN& t = ttr[w];
  if (__atomic_load_n(&t.wOnlyOnce, __ATOMIC_ACQUIRE) == 2) return true;
  const MAPINPUTCARDS& in = et->pInputs[c];
  const bool wild = strpbrk(in.szName, "*?") != nullptr;
  const uint32_t cards = static_cast<uint32_t>(et->wInputs) + et->wOutputs;

  // A found parameter is queued: it is looked up and changed under the
  // pending lock, and its cards are kept to be put back if the arrival
  // cannot be registered.
  THREADPARAM fresh;
  THREADPARAM* param = nullptr;
  THREADIO* saved = nullptr;
  uint32_t savedReady = 0;
  uint32_t duplicate = 0;
  EnterCriticalSection(&t.pendingLock);
  const bool found = FindOpenParam(t, c, in, name, in.bTrigger != 0, text, len, &param, &duplicate) == 0;
  if (found) {
    if (duplicate) {
      LeaveCriticalSection(&t.pendingLock);
      return true;
    }
    saved = static_cast<THREADIO*>(malloc(cards * sizeof(THREADIO)));
    if (saved == nullptr) {
      LeaveCriticalSection(&t.pendingLock);
      Log(4106, et->szMapPath, __LINE__);
      return false;
    }
    memcpy(saved, param->pIO, cards * sizeof(THREADIO));
    savedReady = param->bReady;
  } else {
    LeaveCriticalSection(&t.pendingLock);
    if (!AllocThreadParam(&fresh, et->wInputs, et->wOutputs)) {
      Log(4106, et->szMapPath, __LINE__);
      return false;
    }
    FillThreadParam(&fresh, w, c);
    param = &fresh;
  }

  THREADIO& io = param->pIO[c];
  char* oldText = io.pszWildText;  // a found card's text goes only once the arrival is taken
  // Gives the arrival up: the found parameter as it was, or the new one released.
  auto undo = [&] {
    if (found) {
      if (param->pIO[c].pszWildText != oldText) free(param->pIO[c].pszWildText);
      memcpy(param->pIO, saved, cards * sizeof(THREADIO));
      param->bReady = savedReady;
      LeaveCriticalSection(&t.pendingLock);
      free(saved);
    } else {
      FreeThreadParam(&fresh);
      LowerLiveRuns(t);
    }
  };

  CopyName(io.szName, name);
  io.bArrived = 1;
  if (wild) {
    io.pszWildText = nullptr;
    if (!ResolveWildCardsEx(param, et, c, text, len)) {
      undo();
      return true;
    }
  }
  if (!found && t.wTimeMode == 0)
    __atomic_store_n(&t.tNext, FindNextRunTime(&et->timeTrigger, __atomic_load_n(&t.tNext, __ATOMIC_ACQUIRE), 0),
                     __ATOMIC_RELEASE);

  bool complete = true;
  for (uint16_t i = 0; i < et->wInputs; ++i) {
    if (param->pIO[i].bArrived) continue;
    complete = false;
    char line[kNameMax + 100];
    snprintf(line, sizeof line, "PEND: missing input %u for %s", i + 1u, et->szMapPath);
    Log(2117, line, __LINE__);
    Log(2117, param->pIO[i].szName, __LINE__);
  }

  bool fires = false;
  if (complete) {
    param->bReady = 1;
    // The first of these that holds chooses the message; none stops the queueing.
    bool held = (!found && __atomic_load_n(&t.dwPending, __ATOMIC_ACQUIRE) > 0) || t.wTimeMode == 1;
    if (!held && param->tEarliest != 0 && now <= param->tEarliest) {
      Log(2118, et->szMapPath, __LINE__);
      held = true;
    }
    if (!held && Set(&t.bOneAtATime) && Set(&t.bRunActive)) {
      Log(2119, et->szMapPath, __LINE__);
      held = true;
    }
    fires = !held && (et->timeTrigger.dwOptions & TIME_ONLY_ONCE) != 0;
  }

  const bool database = io.wAdapterType == ADAPTER_DATABASE;
  uint64_t pending = 0;
  if (!database) {
    const uint8_t deletes = (in.wAction & (ACTION_DELETE | ACTION_DELETE_EMPTY)) != 0 ? 1 : 0;
    pending = RMAddPendingEntry(hrm, w, io.wAdapterType, io.szName, et->wPriority, deletes,
                                static_cast<uint32_t>(gpidNo));
    if (pending == UINT64_MAX) {
      Log(4107, io.szName, __LINE__);
      undo();
      return false;
    }
    io.qwPendingId = pending;
    io.bRegistered = 1;
  }
  if (fires) __atomic_store_n(&t.wOnlyOnce, static_cast<uint16_t>(2), __ATOMIC_RELEASE);

  if (found) {
    LeaveCriticalSection(&t.pendingLock);
    if (wild) free(oldText);
    free(saved);
    return true;
  }
  if (LinkPendingThread(&fresh, w) == nullptr) {
    Log(4108, et->szMapPath, __LINE__);
    if (!database) RMRemovePendingEntry(hpt, pending, static_cast<uint32_t>(gpidNo));
    if (fresh.bCardsAllocated) FreeThreadParam(&fresh);
    LowerLiveRuns(t);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

const TriggerCallbackTable adptTriggerCallbacks = {
    sizeof(TriggerCallbackTable), 0, LaunchAdapter, SNMPThreshChangedEx, SNMPSendDetailsEx,
    // The engine's status callback, as the manager calls it: three pointers.
    reinterpret_cast<MapStatusCallbackFn>(reinterpret_cast<void (*)()>(SetMapStatus))};
const MonitorCallbackTable adptMonitorCallbacks = {sizeof(MonitorCallbackTable), 0, SNMPThreshChangedEx,
                                                   SNMPSendDetailsEx};

int InitAdapters(void) {
  Log(127, "", __LINE__);
  void* library = ezrLoadLibrary("k4file", 0, 0, 0, 0);
  if (library == nullptr) {
    Log(5118, "k4file", __LINE__);
    return 0;
  }
  auto giveUp = [library](const char* why, int line) {
    Log(5119, why, line);
    lpfnJournalFileTrigger = nullptr;
    ezrFreeLibrary(library);
    return 0;
  };
  RunParmBlock block;
  if (bJournalK4File) {
    K4FileEntryFn setJournalDir = Entry(library, "SetJournalDir");
    K4FileEntryFn journal = Entry(library, "JournalFileTrigger");
    if (setJournalDir == nullptr || journal == nullptr) return giveUp("bad journaling functions", __LINE__);
    lpfnJournalFileTrigger = journal;
    ZeroBlock(block);
    block.pszMapPath = szK4FileJournalDir;
    setJournalDir(&block);
    Log(2115, szK4FileJournalDir, __LINE__);
  }
  K4FileEntryFn setExtras = Entry(library, "SetK4FileExtras");
  if (setExtras == nullptr) return giveUp("bad extras", __LINE__);
  gK4FileExtras = {szK4FileLog, szPIDandTIME, dwMaxFileLoop, dwWatchDirSleep, dwDirScanWaitTime, gnTriggerTime};
  ZeroBlock(block);
  block.pContext = &gK4FileExtras;
  setExtras(&block);
  Log(2146, "", __LINE__);
  gK4File = library;

  int result = 1;
  char text[100];
  int rc = RMSetCallbacks(hpt, &adptTriggerCallbacks);
  if (rc != 0) {
    // Without its callbacks no arrival would ever reach the launcher.
    snprintf(text, sizeof text, "rmsetcallbacks returned %d", rc);
    Log(5107, text, __LINE__);
    result = 0;
  }
  RM_RMSetCallbacks(hrm, &adptMonitorCallbacks);

  const uint32_t count = WatchCount();
  auto* maps = static_cast<EzrObject**>(calloc(count > 0 ? count : 1, sizeof(EzrObject*)));
  if (maps == nullptr) {
    result = 0;
  } else {
    for (uint32_t w = 0; w < count; ++w) maps[w] = static_cast<EzrObject*>(ttr[w].hMapObject);
    rc = RMInitTriggers(static_cast<int>(count), maps);
    free(maps);
    if (rc != 0) {
      result = 0;
      snprintf(text, sizeof text, "rminittriggers returned %d", rc);
      Log(5107, text, __LINE__);
      AddK4FileLogErrors();
    }
  }

  for (uint32_t w = 0; w < count; ++w) RestoreDbCards(ttr[w]);
  Log(128, "", __LINE__);
  return result;
}

void LaunchAdapter(TriggerComboList* pList) {
  while (!Set(&gnInitedLauncher)) {
    if (Set(&gnStopLauncher)) return;
    ezrSleep(kWaitMs);
  }
  while (Set(&bInitPendingMet)) {
    if (Set(&gnStopLauncher) || Set(&gnPauseLauncher)) return;
    ezrSleep(kWaitMs);
  }
  if (Set(&bReallyPaused) || pList == nullptr) return;

  const int64_t now = time(nullptr);
  char text[80];
  snprintf(text, sizeof text, "launchadapter called with %u trigger combos", pList->dwCount);
  Log(2147, text, __LINE__);
  if (Set(&gnStopLauncher)) {
    Log(2147, "returning due to shutdown", __LINE__);
    return;
  }
  if (pList->dwCount == 0 || pList->pCombos == nullptr) return;
  for (uint32_t i = 0; i < pList->dwCount; ++i)
    if (!TakeArrival(pList->pCombos[i], now)) return;
}

int NewVespThreadParamEx(THREADPARAM** ppFound, uint16_t wWatch, uint16_t wCard, const char* pszName,
                         uint32_t isTrigger, const char* pszText, uint32_t dwTextLen, uint32_t* pDuplicate) {
  uint32_t duplicate = 0;
  if (pDuplicate != nullptr) *pDuplicate = 0;
  if (pszText == nullptr) return NewVespThreadParam(ppFound, wWatch, wCard, pszName, isTrigger);
  EVENT_TRIGGER* et = WatchRecord(wWatch);
  if (ppFound == nullptr || pszName == nullptr || et == nullptr || wCard >= et->wInputs) return 1;
  TIMETORUN& t = ttr[wWatch];
  const uint32_t len = static_cast<uint32_t>(strnlen(pszText, dwTextLen));
  EnterCriticalSection(&t.pendingLock);
  THREADPARAM* found = nullptr;
  int result = FindOpenParam(t, wCard, et->pInputs[wCard], pszName, isTrigger != 0, pszText, len, &found,
                             &duplicate);
  if (result == 0) {
    if (!duplicate) CopyName(found->pIO[wCard].szName, pszName);
    *ppFound = found;
  }
  LeaveCriticalSection(&t.pendingLock);
  if (pDuplicate != nullptr) *pDuplicate = duplicate;
  return result;
}

int ResolveWildCardsEx(THREADPARAM* pParam, EVENT_TRIGGER* pWatch, uint16_t wCard, const char* pszText,
                       uint32_t dwTextLen) {
  if (pszText == nullptr) return ResolveWildCards(pParam, pWatch, wCard);
  if (!Spreadable(pParam, pWatch, wCard)) return 0;
  if (pParam->wWildCard == WILDCARD_NONE) Log(1119, pWatch->szMapPath, __LINE__);
  const uint32_t len = static_cast<uint32_t>(strnlen(pszText, dwTextLen));
  if (!SpreadText(pParam, pWatch, wCard, pszText, len, "*?")) return 0;
  THREADIO& io = pParam->pIO[wCard];
  free(io.pszWildText);
  io.pszWildText = static_cast<char*>(malloc(len + 1));
  if (io.pszWildText != nullptr) {
    memcpy(io.pszWildText, pszText, len);
    io.pszWildText[len] = '\0';
  } else {
    Log(4109, io.szName, __LINE__);
  }
  io.dwWildTextLen = len;
  return 1;
}

int ResolveWildCards(THREADPARAM* pParam, EVENT_TRIGGER* pWatch, uint16_t wCard) {
  if (!Spreadable(pParam, pWatch, wCard) || pParam->wWildCard == WILDCARD_NONE) return 0;
  const uint32_t cards = static_cast<uint32_t>(pWatch->wInputs) + pWatch->wOutputs;
  if (pParam->wWildCard >= cards) return 0;
  // The text the wildcard card's name holds where its pattern has wildcards.
  const char* current = pParam->pIO[pParam->wWildCard].szName;
  const size_t nameLen = strnlen(current, kNameMax);
  char text[kNameMax + 1];
  size_t len = 0;
  if (nameLen >= pParam->wWildNameLen && pParam->wWildOffset <= nameLen) {
    len = nameLen - pParam->wWildNameLen + pParam->wWildLastPos;
    if (len > nameLen - pParam->wWildOffset) len = nameLen - pParam->wWildOffset;
    memcpy(text, current + pParam->wWildOffset, len);
  }
  text[len] = '\0';
  return SpreadText(pParam, pWatch, wCard, text, static_cast<uint32_t>(len), "*") ? 1 : 0;
}

int MatchMask(const char* pszMask, const char* pszName) {
  if (pszMask == nullptr || pszName == nullptr) return 0;
  for (; *pszMask != '\0' && *pszMask != '*'; ++pszMask, ++pszName)
    if (*pszName == '\0' || (*pszMask != '?' && *pszMask != *pszName)) return 0;
  return *pszMask == '*' ? Asterisk(pszMask, pszName) : *pszName == '\0';
}

int Asterisk(const char* pszMask, const char* pszName) {
  if (pszMask == nullptr || pszName == nullptr || *pszMask != '*') return 0;
  // Backtracking to the last '*' seen is enough: an earlier one could only
  // take fewer characters of what the later one covers anyway.
  const char* star = nullptr;
  const char* resume = nullptr;
  const char* m = pszMask;
  const char* n = pszName;
  while (*n != '\0') {
    if (*m == '*') {
      star = m++;
      resume = n;
    } else if (*m != '\0' && (*m == '?' || *m == *n)) {
      ++m;
      ++n;
    } else if (star != nullptr) {
      m = star + 1;
      n = ++resume;
    } else {
      return 0;
    }
  }
  while (*m == '*') ++m;
  return *m == '\0' ? 1 : 0;
}

}  // extern "C"
