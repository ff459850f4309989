// The resource manager's launcher side: its start and stop, and the pending
// and run entries the launcher registers. A pending entry is a source that
// arrived and waits for its run; a run entry is a map run in progress, which
// takes over the pending entries of its cards and drops them with itself.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../engine/tables.h"
#include "manager.h"
#include "platform/rmclient.h"
#include "rmtest.h"

namespace {

// Two maps under one lock hold the waiting sources and the runs in progress, and a takeover is
// recorded on both sides: the pending entry names its run and the run lists its pending entries. A
// source enters through RMAddPendingEntry, is claimed by id in RMAddRunEntry and disappears with
// RMRemoveRunEntry, or earlier through RMRemovePendingEntry. Entries belong to a pid, and removal
// under another pid fails as if the entry did not exist. Code that adds or erases entries must
// store the sizes before releasing the lock, since the counts are also read without it.
struct PendingEntry {
  uint16_t watch, adapterType, priority;
  uint8_t deleteFlag;
  uint32_t pid;
  uint32_t run;  // the run entry that took it over, 0 none
  std::string source;
};

struct RunEntry {
  uint16_t watch;
  uint16_t cardCount;
  std::string auditName, workPrefix;
  uint32_t instance, pid;
  uint16_t priority;
  uint64_t threadId;
  // Mirrors PendingEntry::run. Both sides change together under gLock, so that dropping a run
  // erases just the entries that still belong to it.
  std::vector<uint32_t> pending;  // the pending entries it took over
};

// Never destroyed: the manager's thread may still read the figures while
// the process exits.
std::mutex& gLock = *new std::mutex;
std::map<uint32_t, PendingEntry>& gPending = *new std::map<uint32_t, PendingEntry>;
std::map<uint32_t, RunEntry>& gRuns = *new std::map<uint32_t, RunEntry>;
// The ids handed out last, guarded by gLock. Id 0 is never given out, because it means "none" in
// PendingEntry::run and in the launcher's id list.
uint32_t gNextPending = 0, gNextRun = 0;
// Totals of entries ever added; removals do not lower them.
std::atomic<uint32_t> gPendingTotal{0}, gRunTotal{0};
// The numbers of entries, stored under gLock whenever they change, so that
// the manager's thread reads its figures without taking the lock the runs
// need.
std::atomic<uint32_t> gPendingSize{0}, gRunSize{0};

// gLock held.
void storeSizesLocked() {
  gPendingSize.store(static_cast<uint32_t>(gPending.size()));
  gRunSize.store(static_cast<uint32_t>(gRuns.size()));
}
std::atomic<LogMsgFn> gLog{nullptr};
std::atomic<int> gFailInit{0};

// The handle's referent; only its address matters.
struct Manager {
  uint32_t one = 0, global = 0;
  std::string configPath;
};
Manager& gManager = *new Manager;

// Steps past 0 when the counter wraps and past ids still in use: after 4294967295 comes 0, which
// is skipped, then 1, and if 1 is taken, 2. The caller holds gLock, which guards both the counter
// and the map.
template <class Map>
uint32_t nextId(uint32_t& counter, const Map& taken) {
  do {
    ++counter;
  } while (counter == 0 || taken.count(counter));
  return counter;
}

// Cuts a long name to fit with its terminator, so a 10-byte field keeps 9 characters. The size
// must be at least 1, or size - 1 would wrap around.
void copyName(char* out, size_t size, const std::string& name) {
  size_t n = std::min(name.size(), size - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

// Drops a run entry and the pending entries it took over; gLock held.
void eraseRun(std::map<uint32_t, RunEntry>::iterator it) {
  for (uint32_t id : it->second.pending) gPending.erase(id);
  gRuns.erase(it);
}

}  // namespace

namespace rmi {

// A null handle also counts as the manager.
bool isManager(const void* handle) { return handle == nullptr || handle == &gManager; }
bool isManagerOrTable(const void* handle) { return isManager(handle) || EngineIsTable(handle) == 1; }
void* managerHandle() { return &gManager; }
LogMsgFn logFunction() { return gLog.load(); }
void setLogFunction(LogMsgFn function) { gLog.store(function); }

uint32_t pendingEntryCount() { return gPendingSize.load(); }

uint32_t runEntryCount() { return gRunSize.load(); }

void* detailsBuffer(uint32_t code, uint32_t upTime, const void* records, uint32_t recordSize, uint32_t count,
                    uint32_t* length) {
  // Widened before multiplying, so the product is not cut to 32 bits. Two records of 100 bytes
  // give 16 + 200 = 216.
  const size_t size = 16 + static_cast<size_t>(recordSize) * count;
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  if (!buffer) return nullptr;
  // The header is in network byte order, but the records are copied as they are, so the caller
  // must have converted their fields already.
  const uint32_t header[4] = {htonl(static_cast<uint32_t>(size)), htonl(code), htonl(count), htonl(upTime)};
  std::memcpy(buffer, header, sizeof header);
  // Skipped without records, when the source pointer may be null.
  if (count) std::memcpy(buffer + 16, records, size - 16);
  *length = static_cast<uint32_t>(size);
  return buffer;
}

void dropEntries(uint32_t pid) {
  std::lock_guard<std::mutex> lock(gLock);
  for (auto it = gRuns.begin(); it != gRuns.end();) {
    // Taken first, because eraseRun invalidates the current iterator.
    auto next = std::next(it);
    if (it->second.pid == pid) eraseRun(it);
    it = next;
  }
  // The runs have already removed the entries they took over; this removes the pid's entries still
  // waiting. Runs claim entries of their own pid alone, so no other process's run is left listing
  // an erased one.
  std::erase_if(gPending, [pid](const auto& e) { return e.second.pid == pid; });
  storeSizesLocked();
}

}  // namespace rmi

extern "C" {

void* RMInit(const char* configPath, LogMsgFn logFunction, uint32_t one, uint32_t global, uint32_t) {
  if (gFailInit.load()) return nullptr;
  try {
    gManager.configPath = configPath ? configPath : "";
    gManager.one = one;
    gManager.global = global;
    // Set before the message below, so that the start is already reported to the new function.
    rmi::setLogFunction(logFunction);
    rmi::logMessage(2303, gManager.configPath, __LINE__);
    return rmi::managerHandle();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int RMDestroy(void* manager, uint32_t pid) {
  if (!rmi::isManager(manager)) return -1;
  // The log function is cleared last, so it is still in place while the triggers stop and the
  // entries go.
  rmi::stopTriggers();
  rmi::dropEntries(pid);
  rmi::setLogFunction(nullptr);
  return 0;
}

uint64_t RMAddPendingEntry(void* manager, uint16_t watch, uint16_t adapterType, const char* sourceName,
                           uint16_t priority, uint8_t deleteFlag, uint32_t pid) {
  // Ids fit in 32 bits, so UINT64_MAX can never be mistaken for one.
  if (!rmi::isManager(manager) || !sourceName) return UINT64_MAX;
  uint32_t id;
  try {
    // The string is copied before the lock is taken, which keeps that allocation out of the locked
    // section.
    PendingEntry entry{watch, adapterType, priority, deleteFlag, pid, 0, sourceName};
    std::lock_guard<std::mutex> lock(gLock);
    id = nextId(gNextPending, gPending);
    gPending.emplace(id, std::move(entry));
    storeSizesLocked();
  } catch (const std::bad_alloc&) {
    return UINT64_MAX;
  }
  gPendingTotal.fetch_add(1);
  // Called after gLock is released: the mutex is not recursive, so a callee that took it would
  // otherwise block forever.
  rmi::figuresChanged();
  return id;
}

int RMRemovePendingEntry(void* engineTable, uint64_t pendingEntry, uint32_t pid) {
  if (!rmi::isManagerOrTable(engineTable) || pendingEntry > UINT32_MAX) return -1;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gPending.find(static_cast<uint32_t>(pendingEntry));
    if (it == gPending.end() || it->second.pid != pid) return -1;
    // The run must forget the id as well. Ids can come round again after a wrap, and the run would
    // then erase a stranger's entry when it ends.
    if (uint32_t run = it->second.run) {
      auto r = gRuns.find(run);
      if (r != gRuns.end()) std::erase(r->second.pending, it->first);
    }
    gPending.erase(it);
    storeSizesLocked();
  }
  rmi::figuresChanged();
  return 0;
}

uint64_t RMAddRunEntry(void* manager, uint16_t watch, CARDINFO*, uint16_t cardCount, const char* auditName,
                       const char* workPrefix, uint32_t instance, uint32_t pid, uint16_t watchSetting,
                       uint64_t threadId, uint32_t* pendingIds, uint8_t*) {
  if (!rmi::isManager(manager)) return UINT64_MAX;
  uint32_t id;
  try {
    RunEntry entry{watch, cardCount, auditName ? auditName : "", workPrefix ? workPrefix : "",
                   instance, pid, watchSetting, threadId, {}};
    // Reserves one place per card up front so that push_back below cannot throw. A failure there
    // would report an error while the run was already registered.
    entry.pending.reserve(pendingIds ? cardCount : 0);
    std::lock_guard<std::mutex> lock(gLock);
    id = nextId(gNextRun, gRuns);
    RunEntry& run = gRuns.emplace(id, std::move(entry)).first->second;
    storeSizesLocked();
    for (uint16_t c = 0; pendingIds && c < cardCount; ++c) {
      // Id 0 marks a card without a pending entry. With ids 7, 0, 7 the run takes entry 7 once:
      // the second 7 already has its run set and is skipped.
      auto it = pendingIds[c] ? gPending.find(pendingIds[c]) : gPending.end();
      // Only this process's entries that no other run holds are taken over.
      if (it == gPending.end() || it->second.pid != pid || it->second.run) continue;
      it->second.run = id;
      run.pending.push_back(it->first);
    }
  } catch (const std::bad_alloc&) {
    return UINT64_MAX;
  }
  gRunTotal.fetch_add(1);
  rmi::figuresChanged();
  return id;
}

int RMRemoveRunEntry(void* manager, uint64_t runEntry, uint32_t pid) {
  if (!rmi::isManager(manager) || runEntry > UINT32_MAX) return -1;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gRuns.find(static_cast<uint32_t>(runEntry));
    if (it == gRuns.end() || it->second.pid != pid) return -1;
    eraseRun(it);
    storeSizesLocked();
  }
  rmi::figuresChanged();
  return 0;
}

int RM_RMGetStats(void* manager, void* statusRecord) {
  if (!rmi::isManager(manager) || !statusRecord) return -1;
  uint32_t* words = static_cast<uint32_t*>(statusRecord);
  std::lock_guard<std::mutex> lock(gLock);
  // The record must hold at least 30 words, as indexes 26 to 29 are written; the others are left
  // alone. Unlike the details, these figures are in host byte order.
  words[26] = static_cast<uint32_t>(gPending.size());
  words[27] = static_cast<uint32_t>(gRuns.size());
  words[28] = gPendingTotal.load();
  words[29] = gRunTotal.load();
  return 0;
}

// The records are gathered under the lock and the buffer is built after its release. A pid without
// entries still gets a buffer, holding the 16-byte header with count 0, while a null result comes
// with length 0 if length was given.
void* RM_RMGetDetails(void* manager, uint32_t pid, uint32_t code, uint32_t upTime, uint32_t* length, uint32_t) {
  if (!rmi::isManager(manager) || !length) return nullptr;
  *length = 0;
  std::vector<RMEntryDetail> records;
  try {
    std::lock_guard<std::mutex> lock(gLock);
    for (const auto& [id, e] : gPending) {
      if (e.pid != pid) continue;
      RMEntryDetail d;
      // Clears padding and unset fields too, since the whole record is copied out byte for byte;
      // dwInstance therefore stays 0 for a pending entry.
      std::memset(&d, 0, sizeof d);
      d.dwKind = htonl(RM_ENTRY_PENDING);
      d.dwId = htonl(id);
      d.dwWatch = htonl(e.watch);
      d.dwPid = htonl(e.pid);
      d.wPriority = htons(e.priority);
      d.wCards = htons(1);
      copyName(d.szName, sizeof d.szName, e.source);
      records.push_back(d);
    }
    for (const auto& [id, e] : gRuns) {
      if (e.pid != pid) continue;
      RMEntryDetail d;
      std::memset(&d, 0, sizeof d);
      d.dwKind = htonl(RM_ENTRY_RUN);
      d.dwId = htonl(id);
      d.dwWatch = htonl(e.watch);
      d.dwInstance = htonl(e.instance);
      d.dwPid = htonl(e.pid);
      d.wPriority = htons(e.priority);
      d.wCards = htons(e.cardCount);
      // The work prefix stands in when the run has no audit name.
      copyName(d.szName, sizeof d.szName, e.auditName.empty() ? e.workPrefix : e.auditName);
      records.push_back(d);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return rmi::detailsBuffer(code, upTime, records.data(), sizeof(RMEntryDetail),
                            static_cast<uint32_t>(records.size()), length);
}

// Matches the malloc in detailsBuffer, so these buffers must not be released with delete.
void RMFreeDetails(void* buffer) { std::free(buffer); }
void RM_RMFreeDetails(void* buffer) { std::free(buffer); }

// Test inspection (rmtest.h).
void RMTestFailInit(int fail) { gFailInit.store(fail); }

uint32_t RMRunEntryCount(void) { return rmi::runEntryCount(); }

int RMHasRunEntry(uint64_t runEntry) {
  std::lock_guard<std::mutex> lock(gLock);
  // The range test comes before the cast, which would otherwise turn 4294967297 into 1 and find
  // the wrong run.
  return runEntry <= UINT32_MAX && gRuns.count(static_cast<uint32_t>(runEntry)) ? 1 : 0;
}

uint32_t RMPendingEntryCount(void) { return rmi::pendingEntryCount(); }

int RMHasPendingEntry(uint64_t pendingEntry) {
  std::lock_guard<std::mutex> lock(gLock);
  return pendingEntry <= UINT32_MAX && gPending.count(static_cast<uint32_t>(pendingEntry)) ? 1 : 0;
}

}  // extern "C"
