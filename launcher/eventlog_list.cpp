// The status lists: watches, map failures, running maps, pending starts,
// function failures and the configuration, each built into one heap buffer
// whose first 16 bytes the status service fills with the reply header.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "eventlog_int.h"
#include "launcher.h"
#include "lstat.h"
#include "mstatsoc_stat.h"
#include "pending.h"
#include "platform/adpt.h"
#include "pwmask.h"
#include "success.h"
#include "vespmutx.h"
#include "watch.h"

namespace {

// Builds each status list as a snapshot the caller can send without touching the live tables
// again. A builder sets the length and count to 0, reads its source under whatever lock it needs,
// appends fixed-size records to a List, and hands the buffer over through Finish. Numeric record
// fields are put in network byte order, while the length and count returned to the caller stay in
// host order. Watch, running-map and pending records are followed directly by their card records,
// which the count leaves out. On failure the List frees its buffer when it goes out of scope and
// the caller gets null.
constexpr const char* kSource = "eventlog";
constexpr size_t kHeader = sizeof(StatusReplyHeader);

void Log4122(const char* text, int line) {
  QZLogMsg(4122, text, static_cast<uint32_t>(-1), kSource, static_cast<uint32_t>(line));
}

uint32_t Net(uint32_t value) { return htonl(value); }

// Copies a text of at most sourceSize bytes into a field, cut to leave room
// for its NUL.
void CopyText(char* field, size_t fieldSize, const char* source, size_t sourceSize) {
  size_t n = strnlen(source, sourceSize);
  if (n >= fieldSize) n = fieldSize - 1;
  memcpy(field, source, n);
  field[n] = '\0';
}

// A list under construction: a buffer that starts with room for the header
// and grows record by record. A failed growth releases everything.
class List {
 public:
  explicit List(size_t reserve) : capacity_(kHeader + reserve) {
    // A failed allocation is not reported here; ok() turns false and each later Append returns
    // null, so callers can check either one.
    data_ = static_cast<char*>(calloc(1, capacity_));
  }
  ~List() { free(data_); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  bool ok() const { return data_ != nullptr; }
  // Zeroed room for one record at the end; null when the list cannot grow.
  void* Append(size_t size) {
    if (data_ == nullptr) return nullptr;
    if (used_ + size > capacity_) {
      // Doubles the buffer, or takes the exact need when that is larger: with capacity 116, used
      // 116 and a 300-byte record, 232 is too small, so 416 is allocated.
      size_t grown = capacity_ * 2 > used_ + size ? capacity_ * 2 : used_ + size;
      void* bigger = realloc(data_, grown);
      if (bigger == nullptr) {
        // realloc leaves the old block allocated when it fails, so it is freed here, and the null
        // data_ makes every later Append fail too.
        free(data_);
        data_ = nullptr;
        return nullptr;
      }
      data_ = static_cast<char*>(bigger);
      capacity_ = grown;
    }
    void* at = data_ + used_;
    // Memory gained from realloc is not cleared, so fields a caller leaves unset, and the bytes
    // after a short text, would otherwise send old heap contents.
    memset(at, 0, size);
    used_ += size;
    return at;
  }
  // Hands the buffer over with its length and count in its first 8 bytes
  // (host order; the service rewrites the header).
  char* Finish(uint32_t records, uint32_t* length, uint32_t* count) {
    char* out = data_;
    data_ = nullptr;
    const uint32_t words[2] = {static_cast<uint32_t>(used_), records};
    memcpy(out, words, sizeof words);
    *length = static_cast<uint32_t>(used_);
    *count = records;
    return out;
  }

 private:
  char* data_ = nullptr;
  size_t capacity_;
  size_t used_ = kHeader;
};

// One card record: flag, the adapter's short name, the name with password
// values masked, cut at 260 characters (then without a NUL).
bool AppendCard(List& list, uint8_t flag, uint16_t type, const char* name, size_t nameSize) {
  auto* card = static_cast<StatusCardRecord*>(list.Append(sizeof(StatusCardRecord)));
  if (card == nullptr) return false;
  card->bFlag = flag;
  GetAdptString(card->szAdapter, type, ADPT_FIELD_SHORT_NAME, 10);
  card->szAdapter[sizeof card->szAdapter - 1] = '\0';
  char masked[2200];
  size_t n = strnlen(name, nameSize);
  if (n >= sizeof masked) n = sizeof masked - 1;
  memcpy(masked, name, n);
  masked[n] = '\0';
  // Masks in place in the local copy, leaving the live card name unchanged. This comes before the
  // cut to the field size, so up to 2199 characters are examined and not just the part that is
  // sent.
  if (vesp::hasPasswordOption(masked)) vesp::maskPasswordsInto(masked, masked, sizeof masked);
  n = strlen(masked);
  memcpy(card->szName, masked, n < STATUS_CARD_NAME_SIZE ? n : STATUS_CARD_NAME_SIZE);
  return true;
}

// The cards of a run parameter, inputs first; inputFlag gives an input's flag.
template <typename InputFlag>
bool AppendRunCards(List& list, const THREADPARAM* run, InputFlag inputFlag) {
  if (run->pIO == nullptr) return true;
  uint32_t cards = static_cast<uint32_t>(run->wInputs) + run->wOutputs;
  for (uint32_t c = 0; c < cards; ++c) {
    const THREADIO& io = run->pIO[c];
    uint8_t flag = c < run->wInputs ? inputFlag(io) : 0;
    if (!AppendCard(list, flag, io.wAdapterType, io.szName, sizeof io.szName)) return false;
  }
  return true;
}

uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

bool AppendRunningMap(List& list, const THREADPARAM* run) {
  auto* record = static_cast<RunningMapRecord*>(list.Append(sizeof(RunningMapRecord)));
  if (record == nullptr) return false;
  record->dwWatch = Net(run->dwWatch);
  record->dwInstance = Net(run->dwInstance);
  record->dwInputs = Net(run->wInputs);
  record->dwOutputs = Net(run->wOutputs);
  // The pointer is loaded once and may still be null; the record then keeps state 0 and empty
  // texts, and its card position is 1.
  const MAPSTORUN* mapRun = __atomic_load_n(&run->pMapRun, __ATOMIC_ACQUIRE);
  uint32_t finished = 0;
  if (mapRun != nullptr) {
    record->dwRunState = Net(Load(&mapRun->dwRunState));
    finished = Load(&mapRun->nCardsFinished);
    CopyText(record->szSource, sizeof record->szSource, mapRun->szCardName, sizeof mapRun->szCardName);
    CopyText(record->szAuditPath, sizeof record->szAuditPath, mapRun->szAuditFile, sizeof mapRun->szAuditFile);
  }
  // Positions count from 1: with 2 cards finished, the record reports 3.
  record->dwCardPosition = Net(finished + 1);
  return AppendRunCards(list, run, [](const THREADIO&) -> uint8_t { return 0; });
}

bool AppendPending(List& list, const THREADPARAM* entry) {
  auto* record = static_cast<PendingInitRecord*>(list.Append(sizeof(PendingInitRecord)));
  if (record == nullptr) return false;
  record->dwWatch = Net(entry->dwWatch);
  record->dwInstance = Net(entry->dwInstance);
  record->dwInputs = Net(entry->wInputs);
  record->dwOutputs = Net(entry->wOutputs);
  // Flag 1 marks an input the start is still waiting for, 0 one that has arrived; outputs get 0.
  return AppendRunCards(list, entry, [](const THREADIO& io) -> uint8_t { return io.bArrived ? 0 : 1; });
}

// Both pointer levels are checked, so callers may index the watch tables for any number below the
// result.
uint32_t WatchCount() { return se.ppet != nullptr && *se.ppet != nullptr ? se.dwCount : 0; }

}  // namespace

namespace statsvc {

char* ListWatches(uint32_t* length, uint32_t* count) {
  *length = 0;
  *count = 0;
  uint32_t watches = WatchCount();
  if (watches == 0) return nullptr;
  // Reserves room for the watch records alone; the cards make the list grow as they are added.
  List list(static_cast<size_t>(watches) * sizeof(WatchStatusRecord));
  // The watch tables do not change after start-up: read without locks.
  for (uint32_t w = 0; w < watches && list.ok(); ++w) {
    const EVENT_TRIGGER& et = (*se.ppet)[w];
    auto* record = static_cast<WatchStatusRecord*>(list.Append(sizeof(WatchStatusRecord)));
    if (record == nullptr) break;
    record->dwWatch = Net(w);
    CopyText(record->szSystem, sizeof record->szSystem, ttr[w].szSystem, sizeof ttr[w].szSystem);
    CopyText(record->szComponent, sizeof record->szComponent, et.szComponent, sizeof et.szComponent);
    CopyText(record->szMapPath, sizeof record->szMapPath, et.szMapPath, sizeof et.szMapPath);
    CopyText(record->szSystemFile, sizeof record->szSystemFile, ttr[w].szSystemFile, sizeof ttr[w].szSystemFile);
    record->dwIntervalCount = Net(et.timeTrigger.wIntervalCount);
    record->dwIntervalUnit = Net(et.timeTrigger.wIntervalUnit);
    record->dwInputs = Net(et.wInputs);
    record->dwOutputs = Net(et.wOutputs);
    for (uint32_t i = 0; i < et.wInputs && et.pInputs != nullptr; ++i) {
      const MAPINPUTCARDS& card = et.pInputs[i];
      if (!AppendCard(list, static_cast<uint8_t>(card.bTrigger & 0xff), card.wType, card.szName, sizeof card.szName))
        break;
    }
    // A break in the input loop leaves only that loop, so ok() is tested again here and in the
    // outer loop to stop after a failed append.
    for (uint32_t o = 0; o < et.wOutputs && et.pOutputs != nullptr && list.ok(); ++o) {
      const MAPOUTPUTCARDS& card = et.pOutputs[o];
      if (!AppendCard(list, 0, card.wType, card.szName, sizeof card.szName)) break;
    }
  }
  if (!list.ok()) {
    Log4122("status watches", __LINE__);
    return nullptr;
  }
  return list.Finish(watches, length, count);
}

char* ListFailures(uint32_t* length, uint32_t* count) {
  *length = 0;
  *count = 0;
  // Entry 0 is a placeholder, so a count of 1 means no failures. With pesiCnt at 3, two records
  // are sent, from entries 1 and 2.
  if (gbEventLogFreed || pesi == nullptr || pesiCnt <= 1) return nullptr;
  uint32_t records = pesiCnt - 1;
  List list(static_cast<size_t>(records) * sizeof(MapFailureRecord));
  for (uint32_t i = 1; i <= records; ++i) {
    auto* out = static_cast<MapFailureRecord*>(list.Append(sizeof(MapFailureRecord)));
    if (out == nullptr) {
      Log4122("status failures", __LINE__);
      return nullptr;
    }
    const MapFailureRecord& in = pesi[i];
    out->dwWatch = Net(in.dwWatch);
    out->dwInstance = Net(in.dwInstance);
    out->dwStartTime = Net(in.dwStartTime);
    out->wReturnCode = htons(in.wReturnCode);
    out->wFailedCard = htons(in.wFailedCard);
    out->dwCardResult = Net(in.dwCardResult);
  }
  return list.Finish(records, length, count);
}

char* ListRunningMaps(uint32_t* length, uint32_t* count) {
  *length = 0;
  *count = 0;
  // Held until every run has been copied: FreeRunSlot needs the same lock, so a run cannot give up
  // its slot while its fields and cards are being read.
  EnterCriticalSection(&gmtRunMap);
  if (gbEventLogFreed || prunmapi == nullptr || prunmapCnt == 0) {
    LeaveCriticalSection(&gmtRunMap);
    return nullptr;
  }
  List list(static_cast<size_t>(prunmapCnt) * sizeof(RunningMapRecord));
  if (!list.ok()) {
    LeaveCriticalSection(&gmtRunMap);
    Log4122("Current Running Maps", __LINE__);
    return nullptr;
  }
  uint32_t seen = 0, records = 0;
  bool failed = false;
  // Free slots can lie between taken ones, so the scan goes by bUsed and stops once as many taken
  // slots have been seen as prunmapCnt counts.
  for (uint32_t slot = 0; slot < prunmapAlloced && seen < prunmapCnt && !failed; ++slot) {
    const RunningMapSlot& s = prunmapi[slot];
    if (s.bUsed == 0) continue;
    // Counted apart from records: with three slots taken and one holding no run, seen reaches 3
    // and ends the scan, while the reply reports 2.
    ++seen;
    if (s.pRun == nullptr) continue;  // taken, but no run in it
    failed = !AppendRunningMap(list, s.pRun);
    ++records;
  }
  LeaveCriticalSection(&gmtRunMap);
  if (failed) {
    Log4122("Status running maps", __LINE__);
    return nullptr;
  }
  if (records == 0) return nullptr;
  return list.Finish(records, length, count);
}

char* ListPendingStarts(uint32_t* length, uint32_t* count) {
  *length = 0;
  *count = 0;
  uint32_t watches = WatchCount();
  // Every watch's pending lock, in watch order.
  uint64_t total = 0;
  // All the locks stay held from the counting to the end of the copying, so no queue changes
  // between the two. Taking them in one fixed order keeps two threads that both follow it from
  // deadlocking.
  for (uint32_t w = 0; w < watches; ++w) {
    EnterCriticalSection(&ttr[w].pendingLock);
    total += ttr[w].dwPending;
  }
  auto release = [watches] {
    // Unlocks in reverse order; w is decremented before use, so three watches release 2, 1, 0.
    for (uint32_t w = watches; w-- > 0;) LeaveCriticalSection(&ttr[w].pendingLock);
  };
  if (total == 0) {
    release();
    return nullptr;
  }
  List list(static_cast<size_t>(total) * sizeof(PendingInitRecord));
  uint32_t records = 0;
  bool failed = !list.ok();
  for (uint32_t w = 0; w < watches && !failed; ++w) {
    const bool arrivalOrder = ttr[w].bArrivalOrder != 0;
    // Each entry carries two sets of links, and the head and the next pointer must come from the
    // same one. The watch's bArrivalOrder decides which, and so the order of the records.
    for (const THREADPARAM* e = arrivalOrder ? ttr[w].pArrivalHead : ttr[w].pNameHead; e != nullptr && !failed;
         e = arrivalOrder ? e->pArrivalNext : e->pNameNext) {
      failed = !AppendPending(list, e);
      // The count sent comes from the entries walked; total serves only to size the buffer and to
      // detect that nothing is pending.
      ++records;
    }
  }
  release();
  if (failed) {
    Log4122("InitPending", __LINE__);
    return nullptr;
  }
  if (records == 0) return nullptr;
  return list.Finish(records, length, count);
}

char* ListFunctionFailures(uint32_t* length, uint32_t* count) {
  *length = 0;
  *count = 0;
  if (gbEventLogFreed || pffi == nullptr || pffiCnt <= 1) return nullptr;
  uint32_t records = pffiCnt - 1;
  List list(static_cast<size_t>(records) * sizeof(FunctionFailureRecord));
  for (uint32_t i = 1; i <= records; ++i) {
    auto* out = static_cast<FunctionFailureRecord*>(list.Append(sizeof(FunctionFailureRecord)));
    if (out == nullptr) {
      Log4122("function status failures", __LINE__);
      return nullptr;
    }
    const FunctionFailureRecord& in = pffi[i];
    // Copies the whole entry to carry the name over, then the numeric fields below are overwritten
    // in network order.
    memcpy(out, &in, sizeof *out);  // the name as stored
    out->dwWatch = Net(in.dwWatch);
    out->dwInstance = Net(in.dwInstance);
    out->dwOperation = Net(in.dwOperation);
    out->dwResult = Net(in.dwResult);
    out->wStored = htons(in.wStored);
  }
  return list.Finish(records, length, count);
}

char* ListConfig(uint32_t* length, uint32_t* count) {
  *length = 0;
  *count = 0;
  List list(sizeof(StatusConfigReply) - kHeader);
  auto* body = static_cast<uint32_t*>(list.Append(sizeof(StatusConfigReply) - kHeader));
  if (body == nullptr) {
    Log4122("EventConfig", __LINE__);
    return nullptr;
  }
  // The order of these four words is the reply's layout. Each is loaded atomically on its own, so
  // the set is not a single snapshot if a setting changes meanwhile.
  body[0] = Net(__atomic_load_n(&gnMaxThreads, __ATOMIC_ACQUIRE));
  body[1] = Net(__atomic_load_n(&gnWatchMaxThreads, __ATOMIC_ACQUIRE));
  body[2] = Net(__atomic_load_n(&nInitPendingHigh, __ATOMIC_ACQUIRE));
  body[3] = Net(__atomic_load_n(&nInitPendingLow, __ATOMIC_ACQUIRE));
  return list.Finish(1, length, count);
}

}  // namespace statsvc

extern "C" {

char* DoEventConfig(void* /*pContext*/, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount) {
  // The update side has nothing to record and leaves the length and count untouched.
  if (bUpdate) return nullptr;
  return statsvc::ListConfig(pLength, pCount);
}

}  // extern "C"
