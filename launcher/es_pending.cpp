// Run parameters of a watch and its pending queues with their high and low
// marks.
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "launcher.h"
#include "launchsvc.h"
#include "pending.h"
#include "platform/rmclient.h"
#include "vesputil.h"
#include "watch.h"

namespace {

constexpr const char* kSource = "es_misc";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
constexpr size_t kNameMax = sizeof(THREADIO::szName) - 1;  // 2049 characters

// Whether the trigger of each watch is paused at the resource manager, and
// the lock under which it changes together with the call that changes it.
// The pending lock may be held when this lock is taken, never the reverse.
pthread_mutex_t gmtTriggerMarks = PTHREAD_MUTEX_INITIALIZER;
// Holds the last state sent to the resource manager for each watch, 1 for paused. Zero at start
// means no pause has been sent yet. ApplyPendingMarks reads and writes it under gmtTriggerMarks.
uint8_t gbPausedAtRM[MAX_WATCHES];

// The null result is how the entry points below reject a bad watch number. The test against
// MAX_WATCHES also keeps gbPausedAtRM in bounds, so index by watch only after this has succeeded.
EVENT_TRIGGER* WatchRecord(uint32_t watch) {
  if (se.ppet == nullptr || *se.ppet == nullptr || watch >= se.dwCount || watch >= MAX_WATCHES) return nullptr;
  return &(*se.ppet)[watch];
}

// Once the launcher is stopping, neither mark decision changes bPausedHigh any more.
bool Stopping() { return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1; }

// A name longer than kNameMax is cut and still terminated, so the target must have room for
// kNameMax + 1 bytes.
void CopyName(char* to, const char* from) {
  size_t n = strnlen(from, kNameMax);
  memcpy(to, from, n);
  to[n] = '\0';
}

// Index of the watch's first trigger input card, or -1.
int FirstTriggerCard(const EVENT_TRIGGER& et) {
  // With several trigger cards only the first one counts: its name is the key by which
  // LinkPendingThreadByName orders the queue.
  for (uint16_t i = 0; i < et.wInputs; ++i)
    if (et.pInputs[i].bTrigger) return i;
  return -1;
}

// A card the entry does not have yields an empty text rather than null, so the result can go
// straight to strcmp; such an entry sorts before one with a name.
const char* CardName(const THREADPARAM* entry, uint16_t card) {
  if (entry->pIO == nullptr || card >= static_cast<uint32_t>(entry->wInputs) + entry->wOutputs) return "";
  return entry->pIO[card].szName;
}

bool IsFileCard(const THREADPARAM* entry, uint16_t card) {
  return entry->pIO != nullptr && card < static_cast<uint32_t>(entry->wInputs) + entry->wOutputs &&
         entry->pIO[card].wAdapterType == ADAPTER_FILE;
}

// One of the two queues of a watch.
struct Queue {
  // Head and tail are pointers to the watch's own fields and the links are pointers to members, so
  // one set of insert and unlink steps serves both queues and changes the watch directly.
  THREADPARAM** head;
  THREADPARAM** tail;
  THREADPARAM* THREADPARAM::*next;  // toward the tail
  THREADPARAM* THREADPARAM::*prev;
};

Queue ArrivalQueue(TIMETORUN& t) {
  return {&t.pArrivalHead, &t.pArrivalTail, &THREADPARAM::pArrivalNext, &THREADPARAM::pArrivalPrev};
}
Queue NameQueue(TIMETORUN& t) {
  return {&t.pNameHead, &t.pNameTail, &THREADPARAM::pNameNext, &THREADPARAM::pNamePrev};
}

// A null at puts the entry at the head; in an empty queue it becomes head and tail at once. The
// entry's own links are set first because they are read from the neighbours' old links, which the
// later lines overwrite.
void InsertAfter(const Queue& q, THREADPARAM* at, THREADPARAM* entry) {
  entry->*q.prev = at;
  entry->*q.next = at ? at->*q.next : *q.head;
  if (entry->*q.next) (entry->*q.next)->*q.prev = entry;
  else *q.tail = entry;
  if (at) at->*q.next = entry;
  else *q.head = entry;
}

// Before the head, the previous link is null, which InsertAfter takes as a new head. Unlike there,
// at itself must not be null.
void InsertBefore(const Queue& q, THREADPARAM* at, THREADPARAM* entry) { InsertAfter(q, at->*q.prev, entry); }

// The load and the store are two separate steps, so two callers at once could lose a count: call
// it with the pending lock held. The release store serves readers without the lock. A removal at
// zero is ignored, as the unsigned count would otherwise wrap.
void AddPending(TIMETORUN& t, int delta) {
  uint32_t n = __atomic_load_n(&t.dwPending, __ATOMIC_RELAXED);
  if (delta < 0 && n == 0) return;
  __atomic_store_n(&t.dwPending, n + delta, __ATOMIC_RELEASE);
}

// The high-mark decision, under the pending lock after an insertion.
void DecideHighMark(uint32_t watch) {
  const EVENT_TRIGGER* et = WatchRecord(watch);
  TIMETORUN& t = ttr[watch];
  // Only the wish to pause is recorded here; ApplyPendingMarks passes it on. A high mark of 0
  // turns the marks off. With high 10 and low 4, the tenth entry sets the pause and it stays set
  // at 9 down to 5, until DecideLowMark clears it at 4.
  if (et->dwPendingHigh != 0 && t.dwPending >= et->dwPendingHigh &&
      __atomic_load_n(&t.bPausedHigh, __ATOMIC_RELAXED) == 0 && !Stopping())
    __atomic_store_n(&t.bPausedHigh, 1u, __ATOMIC_RELEASE);
}

// The low-mark decision, under the pending lock after a removal.
void DecideLowMark(uint32_t watch) {
  const EVENT_TRIGGER* et = WatchRecord(watch);
  TIMETORUN& t = ttr[watch];
  if (et->dwPendingHigh != 0 && t.dwPending <= et->dwPendingLow &&
      __atomic_load_n(&t.bPausedHigh, __ATOMIC_RELAXED) == 1 && !Stopping())
    __atomic_store_n(&t.bPausedHigh, 0u, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

// The structure is wiped without releasing anything, so do not pass one that still owns cards. The
// card counts are left at 0: the caller must set them, since FreeThreadParam uses them to find the
// wildcard texts.
int AllocThreadParam(THREADPARAM* pParam, uint16_t wInputs, uint16_t wOutputs) {
  memset(pParam, 0, sizeof(*pParam));
  size_t cards = static_cast<size_t>(wInputs) + wOutputs;
  // At least one element is requested because calloc may return null for a size of zero, which
  // would look like a failed allocation.
  pParam->pIO = static_cast<THREADIO*>(calloc(cards == 0 ? 1 : cards, sizeof(THREADIO)));
  if (pParam->pIO == nullptr) {
    QZLogMsg(4106, "", 0, kSource, __LINE__);
    return 0;
  }
  pParam->bCardsAllocated = 1;
  return 1;
}

// Releases the cards and their wildcard texts but not the structure itself, which stays with the
// caller. Clearing bCardsAllocated makes a second call log 1122 and return instead of freeing
// twice.
void FreeThreadParam(THREADPARAM* pParam) {
  if (pParam == nullptr) return;
  if (!pParam->bCardsAllocated) {
    QZLogMsg(1122, "", kNoInstance, kSource, __LINE__);
    return;
  }
  pParam->bCardsAllocated = 0;
  if (pParam->pIO != nullptr) {
    uint32_t cards = static_cast<uint32_t>(pParam->wInputs) + pParam->wOutputs;
    for (uint32_t i = 0; i < cards; ++i) {
      free(pParam->pIO[i].pszWildText);
      pParam->pIO[i].pszWildText = nullptr;
    }
    free(pParam->pIO);
    pParam->pIO = nullptr;
  }
}

// The card array must have been allocated with this watch's card counts, because the loops below
// write that many elements. wArrivingCard matters only when the watch has wildcards on several
// cards. Each successful call also adds one to the watch's live runs.
int FillThreadParam(THREADPARAM* pParam, uint16_t wWatch, uint16_t wArrivingCard) {
  EVENT_TRIGGER* et = WatchRecord(wWatch);
  if (pParam == nullptr || et == nullptr) return 0;
  TIMETORUN& t = ttr[wWatch];

  // The path is shared with the watch record, not copied, and FreeThreadParam leaves it alone.
  pParam->pszMapPath = et->szMapPath;
  pParam->wInputs = et->wInputs;
  pParam->wOutputs = et->wOutputs;
  pParam->dwWatch = wWatch;
  pParam->bQueued = 0;
  pParam->bReady = 0;
  pParam->tQueued = 0;
  if (pParam->pIO == nullptr || !pParam->bCardsAllocated) QZLogMsg(1118, "fillthreadparam", kNoInstance, kSource, __LINE__);

  if (t.wWildCard == WILDCARD_SEVERAL) {
    if (wArrivingCard < et->wInputs) {
      const char* name = et->pInputs[wArrivingCard].szName;
      const char* star = strchr(name, '*');
      if (star != nullptr) {
        const char* last = star;
        for (const char* c = star; *c; ++c)
          if (*c == '*' || *c == '?') last = c;
        // The offset is that of the first '*', and the span runs from there through the last '*'
        // or '?'. For "/in/ab*c?.txt" the offset is 6, the span 3 and the name length 13. A name
        // with '?' but no '*' does not get here.
        pParam->wWildCard = wArrivingCard;
        pParam->wWildOffset = static_cast<uint16_t>(star - name);
        pParam->wWildLastPos = static_cast<uint16_t>(last - star + 1);
        pParam->wWildNameLen = static_cast<uint16_t>(strlen(name));
      }
    }
  } else if (t.wWildCard != WILDCARD_NONE) {
    pParam->wWildCard = t.wWildCard;
    pParam->wWildOffset = t.wWildOffset;
    pParam->wWildLastPos = t.wWildLastPos;
    pParam->wWildNameLen = t.wWildNameLen;
  }

  if (pParam->pIO != nullptr && pParam->bCardsAllocated) {
    for (uint16_t i = 0; i < et->wInputs; ++i) {
      const MAPINPUTCARDS& in = et->pInputs[i];
      THREADIO& io = pParam->pIO[i];
      CopyName(io.szName, in.szName);
      io.wAdapterType = in.wType;
      io.bRegistered = 0;
      // A trigger card starts as still awaited, without the wildcard text of an earlier use. Other
      // cards have nothing to wait for and count as arrived at once.
      if (in.bTrigger) {
        io.bArrived = 0;
        free(io.pszWildText);
        io.pszWildText = nullptr;
        io.dwWildTextLen = 0;
      } else {
        io.bArrived = 1;
      }
    }
    for (uint16_t j = 0; j < et->wOutputs; ++j) {
      THREADIO& io = pParam->pIO[et->wInputs + j];
      CopyName(io.szName, et->pOutputs[j].szName);
      io.wAdapterType = et->pOutputs[j].wType;
    }
  }

  pParam->tEarliest = __atomic_load_n(&t.tNext, __ATOMIC_ACQUIRE);
  // The count has its own lock, apart from the pending lock. NewVespThreadParam reads it to skip
  // the queue search when no run is live.
  EnterCriticalSection(&t.runLock);
  t.dwLiveRuns += 1;
  LeaveCriticalSection(&t.runLock);
  return 1;
}

// Builds an independent copy: pTo may be uninitialised but must not own cards, as AllocThreadParam
// wipes it. Fields not assigned here, such as bHeapEntry, stay zero. The queue links are copied as
// plain values, so the copy is not on any queue. After a return of 0, pTo owns no cards.
int CopyThreadParam(THREADPARAM* pTo, const THREADPARAM* pFrom) {
  if (!AllocThreadParam(pTo, pFrom->wInputs, pFrom->wOutputs)) {
    QZLogMsg(4112, "allocthreadparam", kNoInstance, kSource, __LINE__);
    return 0;
  }
  pTo->pszMapPath = pFrom->pszMapPath;
  pTo->wInputs = pFrom->wInputs;
  pTo->wOutputs = pFrom->wOutputs;
  pTo->tEarliest = pFrom->tEarliest;
  pTo->tQueued = pFrom->tQueued;
  pTo->tStart = pFrom->tStart;
  pTo->dwWatch = pFrom->dwWatch;
  pTo->bReady = pFrom->bReady;
  pTo->bQueued = pFrom->bQueued;
  pTo->pNameNext = pFrom->pNameNext;
  pTo->pNamePrev = pFrom->pNamePrev;
  pTo->pArrivalNext = pFrom->pArrivalNext;
  pTo->pArrivalPrev = pFrom->pArrivalPrev;
  pTo->dwWatchRun = pFrom->dwWatchRun;
  pTo->wWildCard = pFrom->wWildCard;
  pTo->wWildOffset = pFrom->wWildOffset;
  pTo->wWildLastPos = pFrom->wWildLastPos;
  pTo->wWildNameLen = pFrom->wWildNameLen;
  pTo->qwThreadId = pFrom->qwThreadId;
  pTo->dwInstance = pFrom->dwInstance;
  pTo->qwReserved80 = pFrom->qwReserved80;
  pTo->dwReserved128 = pFrom->dwReserved128;
  pTo->dwReserved196 = pFrom->dwReserved196;
  pTo->bHold = pFrom->bHold;
  pTo->dwWarningMask = pFrom->dwWarningMask;
  pTo->trace = pFrom->trace;

  uint32_t cards = static_cast<uint32_t>(pFrom->wInputs) + pFrom->wOutputs;
  if (pFrom->pIO != nullptr && pFrom->bCardsAllocated) {
    memcpy(pTo->pIO, pFrom->pIO, cards * sizeof(THREADIO));
    // The byte copy still points at the source's texts: every one is
    // replaced by an own copy, or cleared before the copy is given up.
    bool failed = false;
    for (uint32_t i = 0; i < cards; ++i) {
      THREADIO& io = pTo->pIO[i];
      if (io.pszWildText == nullptr) continue;
      if (failed) {
        io.pszWildText = nullptr;
        continue;
      }
      size_t len = strlen(io.pszWildText);
      char* text = static_cast<char*>(malloc(len + 1));
      if (text == nullptr) {
        QZLogMsg(4112, "wildcard", kNoInstance, kSource, __LINE__);
        io.pszWildText = nullptr;
        failed = true;
        continue;
      }
      memcpy(text, io.pszWildText, len + 1);
      io.pszWildText = text;
    }
    // By now each text pointer is either an own copy or null, so FreeThreadParam cannot release a
    // text that belongs to the source.
    if (failed) {
      FreeThreadParam(pTo);
      return 0;
    }
  }
  return 1;
}

// Expects the pending lock to be held. A null result means the entry was not linked and still
// belongs to the caller, who must release it.
PendingEntry* LinkPendingThreadByName(PendingEntry* pEntry, uint32_t dwWatch) {
  EVENT_TRIGGER* et = WatchRecord(dwWatch);
  if (et == nullptr || pEntry == nullptr) return nullptr;
  TIMETORUN& t = ttr[dwWatch];
  int card = FirstTriggerCard(*et);
  if (card < 0) {
    // No trigger card to order by: the entry goes to the tail.
    InsertAfter(NameQueue(t), t.pNameTail, pEntry);
    AddPending(t, 1);
  } else {
    PendingEntry* entry = pEntry;
    if (!FindPendingThreadByName(&entry, CardName(pEntry, static_cast<uint16_t>(card)), dwWatch,
                                 static_cast<uint16_t>(card), 1))
      return nullptr;
  }
  DecideHighMark(dwWatch);
  return pEntry;
}

// With link 0 this is a lookup that stores its match in *ppEntry; with link set, *ppEntry is the
// entry to insert and 1 means it was linked. The queue is kept in ascending strcmp order of the
// name of card wCard, except while the time trigger is armed. The caller holds the pending lock,
// since the links are walked and changed here.
int FindPendingThreadByName(PendingEntry** ppEntry, const char* pszName, uint32_t dwWatch, uint16_t wCard,
                            int link) {
  if (ppEntry == nullptr || pszName == nullptr || WatchRecord(dwWatch) == nullptr) return 0;
  TIMETORUN& t = ttr[dwWatch];
  Queue q = NameQueue(t);
  PendingEntry* entry = link ? *ppEntry : nullptr;
  if (link && entry == nullptr) return 0;

  if (*q.head == nullptr) {
    if (!link) return 0;
    InsertAfter(q, nullptr, entry);
    AddPending(t, 1);
    return 1;
  }

  const bool armed = __atomic_load_n(&t.bTimeArmed, __ATOMIC_ACQUIRE) != 0;
  THREADPARAM* current = *q.head;
  bool towardTail = true;
  // Equality with a compared entry: a lookup has found it; an insertion is
  // refused when the entry's card is a file card and goes on otherwise.
  enum { kGoOn, kFound, kRefused };
  auto onEqual = [&](THREADPARAM* e) {
    if (!link) return kFound;
    if (IsFileCard(e, wCard)) {
      QZLogMsg(1123, pszName, kNoInstance, kSource, __LINE__);
      return kRefused;
    }
    // Going on with a comparison of 0 counts as moving toward the tail, so an insertion lands
    // behind an entry of the same name.
    return kGoOn;
  };
  auto compare = [&](THREADPARAM* e, int* result) {
    *result = strcmp(pszName, CardName(e, wCard));
    return *result == 0 ? onEqual(e) : kGoOn;
  };

  int cmp = 0;
  uint32_t n = __atomic_load_n(&t.dwPending, __ATOMIC_RELAXED);
  // The walk starts at the head and halves its step, rounding up so that it never becomes 0.
  // Inserting E into B, D, F, H starts with step 2: from B to F, where E is smaller, then one step
  // back to D, where E is greater. E then goes in behind D.
  uint32_t step = n / 2 + n % 2;
  if (step == 0) step = 1;
  int outcome = compare(current, &cmp);
  bool lastPass = false;
  while (outcome == kGoOn) {
    for (uint32_t i = 0; i < step; ++i) {
      // A step that would leave the queue stops at the end entry, so current is never null even if
      // the count and the links disagree.
      THREADPARAM* nextOne = towardTail ? current->*q.next : current->*q.prev;
      if (nextOne == nullptr) break;
      current = nextOne;
    }
    outcome = compare(current, &cmp);
    if (outcome != kGoOn) break;
    // An armed watch has no name order, so a comparison there says nothing about direction and the
    // walk keeps heading for the tail.
    towardTail = armed || cmp >= 0;
    if (lastPass) break;
    step = step / 2 + step % 2;
    if (step == 1) lastPass = true;
  }

  // The halving walk lands near the place; the queue keeps its name order
  // only when the last moves are made one entry at a time up to it. While
  // the time trigger is armed entries simply go to the tail.
  if (outcome == kGoOn && !armed) {
    if (towardTail) {
      // Looks ahead before moving, so current ends as the last entry whose name is not greater
      // than the wanted one. Each entry reached is compared again, which catches an equal name
      // that the halving walk jumped over.
      while (outcome == kGoOn && current->*q.next != nullptr &&
             strcmp(pszName, CardName(current->*q.next, wCard)) >= 0) {
        current = current->*q.next;
        outcome = compare(current, &cmp);
      }
    } else {
      // Stops at the first entry whose predecessor is not greater than the wanted name; the new
      // entry belongs directly before current.
      while (current->*q.prev != nullptr && strcmp(pszName, CardName(current->*q.prev, wCard)) < 0)
        current = current->*q.prev;
      // An equal name just before the place: the entry goes behind it.
      THREADPARAM* prev = current->*q.prev;
      if (prev != nullptr) {
        int r = compare(prev, &cmp);
        if (r != kGoOn) {
          outcome = r;
          current = prev;
        }
      }
    }
  }
  if (outcome == kGoOn && armed && !link) {
    // Entries of an armed watch are in arrival order: a lookup sees them all.
    for (THREADPARAM* e = *q.head; e != nullptr; e = e->*q.next)
      if (strcmp(pszName, CardName(e, wCard)) == 0) {
        current = e;
        outcome = kFound;
        break;
      }
  }

  if (outcome == kFound) {
    *ppEntry = current;
    return 1;
  }
  if (outcome == kRefused || !link) return 0;
  // The halving walk need not end on the tail, so the place is set outright. Direction is toward
  // the tail whenever armed is set, which makes the next line append.
  if (armed) current = *q.tail;
  if (towardTail) InsertAfter(q, current, entry);
  else InsertBefore(q, current, entry);
  AddPending(t, 1);
  return 1;
}

// Queues a heap copy of pParam, which callers must use in place of the original. Once the copy has
// succeeded, pParam's cards are released, and the structure too if it is a heap entry, even when
// the insertion is then refused. The earlier exits leave pParam untouched with the caller.
PendingEntry* LinkPendingThread(THREADPARAM* pParam, uint32_t dwWatch) {
  EVENT_TRIGGER* et = WatchRecord(dwWatch);
  if (et == nullptr || pParam == nullptr) return nullptr;
  TIMETORUN& t = ttr[dwWatch];

  EnterCriticalSection(&t.pendingLock);
  if (pParam->bQueued) {
    // A parameter on a queue is linked there: releasing it would break the queue.
    QZLogMsg(1124, "", kNoInstance, kSource, __LINE__);
    LeaveCriticalSection(&t.pendingLock);
    return nullptr;
  }
  auto* entry = static_cast<PendingEntry*>(calloc(1, sizeof(PendingEntry)));
  if (entry == nullptr) {
    QZLogMsg(4111, "", kNoInstance, kSource, __LINE__);
    LeaveCriticalSection(&t.pendingLock);
    return nullptr;
  }
  if (pParam->pIO == nullptr || !pParam->bCardsAllocated)
    QZLogMsg(1118, "linkpendingthread", kNoInstance, kSource, __LINE__);
  if (!CopyThreadParam(entry, pParam)) {
    free(entry);
    LeaveCriticalSection(&t.pendingLock);
    return nullptr;
  }
  // The copy has its own cards and texts, so the originals can go. A structure that is not marked
  // as a heap entry belongs to someone else and only loses its cards.
  if (pParam->bCardsAllocated) FreeThreadParam(pParam);
  if (pParam->bHeapEntry) free(pParam);
  pParam = nullptr;

  entry->bQueued = 1;
  entry->tQueued = time(nullptr);
  entry->bHeapEntry = 1;
  // The links came over from the source with the copy; they must be cleared before the entry takes
  // its own place.
  entry->pNameNext = entry->pNamePrev = entry->pArrivalNext = entry->pArrivalPrev = nullptr;

  bool inserted = true;
  // Arrival order always appends. An empty name queue needs no comparison, so the entry goes in
  // directly. Otherwise the name decides the place, and LinkPendingThreadByName makes the
  // high-mark decision itself, which is why only the first two branches call it here.
  if (t.bArrivalOrder) {
    Queue q = ArrivalQueue(t);
    InsertAfter(q, *q.tail, entry);
    AddPending(t, 1);
    DecideHighMark(dwWatch);
  } else if (t.dwPending == 0 || t.pNameHead == nullptr) {
    Queue q = NameQueue(t);
    InsertAfter(q, *q.tail, entry);
    AddPending(t, 1);
    DecideHighMark(dwWatch);
  } else {
    inserted = LinkPendingThreadByName(entry, dwWatch) != nullptr;
  }

  if (inserted) {
    DoStat(STAT_PENDING_STARTS, 1, nullptr);
    QZLogMsg(121, et->szMapPath, kNoInstance, kSource, __LINE__);
  } else {
    FreeThreadParam(entry);
    free(entry);
    entry = nullptr;
  }
  LeaveCriticalSection(&t.pendingLock);
  // Called after the pending lock is released, so a slow resource manager call does not hold up
  // other users of the queue. The wish is read afresh inside, so a change made in between is
  // respected.
  if (entry != nullptr) ApplyPendingMarks(dwWatch);
  return entry;
}

// Takes the entry off the queue without freeing it; it remains the caller's. The pending lock is
// not taken here, so the caller must hold it. The result is 1 in every case, even when there was
// nothing to unlink.
int UnlinkPendingThread(PendingEntry* pEntry, uint32_t dwWatch) {
  if (pEntry == nullptr || WatchRecord(dwWatch) == nullptr) return 1;
  TIMETORUN& t = ttr[dwWatch];
  Queue q = t.bArrivalOrder ? ArrivalQueue(t) : NameQueue(t);
  THREADPARAM* prev = pEntry->*q.prev;
  THREADPARAM* next = pEntry->*q.next;
  // A lone entry also has two null links, and only being the head tells it from one that is not
  // queued. With the links cleared below, a repeated call ends here and the count is not lowered
  // twice.
  if (prev == nullptr && next == nullptr && *q.head != pEntry) return 1;  // not on the queue
  if (prev) prev->*q.next = next;
  else *q.head = next;
  if (next) next->*q.prev = prev;
  else *q.tail = prev;
  pEntry->pNameNext = pEntry->pNamePrev = pEntry->pArrivalNext = pEntry->pArrivalPrev = nullptr;
  AddPending(t, -1);
  DecideLowMark(dwWatch);
  ApplyPendingMarks(dwWatch);
  return 1;
}

// Brings the resource manager in line with bPausedHigh, calling it only when the wish differs from
// what was last sent. Repeated calls without a change therefore do nothing.
void ApplyPendingMarks(uint32_t dwWatch) {
  const EVENT_TRIGGER* et = WatchRecord(dwWatch);
  if (et == nullptr) return;
  TIMETORUN& t = ttr[dwWatch];
  pthread_mutex_lock(&gmtTriggerMarks);
  // The wish must be read under the lock: read earlier, it could be stale by the time the lock is
  // obtained, and an outdated pause could follow a newer continue.
  uint32_t want = __atomic_load_n(&t.bPausedHigh, __ATOMIC_ACQUIRE);
  if (want != gbPausedAtRM[dwWatch]) {
    char text[128];
    snprintf(text, sizeof(text), "HI-LO %s for watch %u - %u inits, hi=%u lo=%u", want ? "PAUSE" : "CONTINUE",
             dwWatch, __atomic_load_n(&t.dwPending, __ATOMIC_RELAXED), et->dwPendingHigh, et->dwPendingLow);
    if (want) RMPauseTrigger(t.hMapObject);
    else RMContinueTrigger(t.hMapObject);
    gbPausedAtRM[dwWatch] = static_cast<uint8_t>(want);
    QZLogMsg(want ? 2123 : 2124, text, kNoInstance, kSource, __LINE__);
  }
  pthread_mutex_unlock(&gmtTriggerMarks);
}

// Looks for a pending entry that can take an arriving name. Here 0 means found, with *ppFound set,
// and 1 means none, which also covers bad arguments, no live runs and a watch in arrival order.
// *ppFound is left alone when the result is 1.
int NewVespThreadParam(THREADPARAM** ppFound, uint16_t wWatch, uint16_t wCard, const char* pszName,
                       uint32_t isTrigger) {
  EVENT_TRIGGER* et = WatchRecord(wWatch);
  if (ppFound == nullptr || pszName == nullptr || et == nullptr) return 1;
  TIMETORUN& t = ttr[wWatch];
  // The run lock is released before the pending lock is taken, so this function never holds both.
  EnterCriticalSection(&t.runLock);
  uint32_t live = t.dwLiveRuns;
  LeaveCriticalSection(&t.runLock);
  if (live == 0 || t.bArrivalOrder) return 1;

  int result = 1;
  EnterCriticalSection(&t.pendingLock);
  if (t.bOneAtATime) {
    for (THREADPARAM* e = t.pArrivalHead; e != nullptr; e = e->pArrivalNext) {
      if (e->pIO == nullptr || wCard >= static_cast<uint32_t>(e->wInputs) + e->wOutputs) continue;
      const THREADIO& io = e->pIO[wCard];
      if (io.bArrived) continue;
      // The entry's name is compared, ignoring case, over its own length only, so "/in/a" also
      // accepts "/IN/abc". A name containing '*' is accepted whatever arrives, and without
      // isTrigger the name is not looked at.
      if (isTrigger && strncasecmp(io.szName, pszName, strlen(io.szName)) != 0 && strchr(io.szName, '*') == nullptr)
        continue;
      *ppFound = e;
      result = 0;
      break;
    }
  } else {
    THREADPARAM* found = nullptr;
    // Link 0 makes this a pure lookup: the queue and its count stay as they are.
    if (FindPendingThreadByName(&found, pszName, wWatch, wCard, 0)) {
      *ppFound = found;
      result = 0;
    }
  }
  LeaveCriticalSection(&t.pendingLock);
  return result;
}

int32_t GetVespThreadPriority(uint16_t wPriority) {
  // Priorities 1 to 5 map to table entries 0 to 4. Value 3 has no case of its own because it
  // shares the middle entry with everything out of range, such as 0 or 9.
  switch (wPriority) {
    case 1: return nThreadPriority[0];
    case 2: return nThreadPriority[1];
    case 4: return nThreadPriority[3];
    case 5: return nThreadPriority[4];
    default: return nThreadPriority[2];
  }
}

}  // extern "C"
