// File-access grants between the processes that share the file-access
// registry. A file is known by its device and inode, so two names of one
// file share their holds and a file replaced under its name is a new file.
// One process has at most one entry per file; several processes may hold a
// file shared; an exclusive entry is the only entry of its file.
#include "vesplock.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/shm.h>
#include <sys/stat.h>

#include "vespshm.h"
#include "vespshmint.h"
#include "vesputil.h"

#define VESPLOCK_DEBUG(errnum, ...) ::vespshm::debug("vesplock", __LINE__, (errnum), __VA_ARGS__)

namespace {

// By the registry's own rule a process is alive when kill(pid, 0) succeeds
// or fails with EPERM; this process, and values that are no pid (0, -1 and
// beyond the pid range), are never taken for gone.
bool holderGone(uint32_t pid, uint32_t self) {
  if (pid == self || pid == 0 || pid > static_cast<uint32_t>(INT_MAX))
    return false;
  return !vespshm::pidAlive(static_cast<long>(pid));
}

// Drops a gone process from the pid list together with all its file entries.
void dropPid(ShmTables* tables, uint32_t pid) {
  int removed = 0;
  removeShmFilesForOldPID(tables->files, &tables->table->fileCount, pid, &removed);
  int32_t* count = &tables->head->pidCount;
  for (int32_t i = 0; i < *count && *count <= tables->head->pidCapacity; ++i) {
    if (tables->pids[i] != pid)
      continue;
    const int32_t last = *count - 1;
    tables->pids[i] = tables->pids[last];
    tables->pids[last] = 0;
    --*count;
    break;
  }
  VESPLOCK_DEBUG(0, "Info - vespFAC(); Dropped Holder Whose Process Is Gone: %ld, Entries: %ld.",
                 static_cast<long>(pid), static_cast<long>(removed));
}

} // namespace

extern "C" {

int doVespFAC(int descriptor, int command, int* status, const char* name) {
  (void)name;
  struct stat st;
  if (fstat(descriptor, &st) != 0) {
    VESPLOCK_DEBUG(errno, "Error - vespFAC(); Unable To Stat File.");
    return -1;
  }
  const uint64_t device = static_cast<uint64_t>(st.st_dev);
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);

  ShmIdInfo record;
  if (!vespIOShm(1, &record))
    return -1;
  if (record.shmId == -1) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(); .vespShm Found To Be Empty.");
    return -1;
  }
  if (record.shmId != gnShmID) {
    // Another process grew or rebuilt the registry: follow it.
    if (!vespshm::detach()) {
      VESPLOCK_DEBUG(errno, "Error - vespFAC() - Cannot Detach From Old Shared Memory.");
      return -1;
    }
    if (!vespshm::attach(record.shmId)) {
      gnShmID = -1;
      VESPLOCK_DEBUG(errno, "Error - vespFAC() - Cannot Attach To New Shared Memory.");
      return -1;
    }
  }

  ShmTables tables;
  if (!vespshm::locateCurrent(&tables) || !vespShmGuardsOk(&tables)) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(): Detected Corrupted Shared Memory.");
    return -1;
  }
  if (command != FAC_SHARED && command != FAC_EXCLUSIVE && command != FAC_RELEASE) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(); Invalid Command: %ld", static_cast<long>(command));
    return -1;
  }
  FileAccessTable* table = tables.table;
  FileAccessEntry* files = tables.files;
  if (table->fileCount < 0 || table->fileCount > table->fileCapacity) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(); File List Count: %ld, is greater than Size: %ld.",
                   static_cast<long>(table->fileCount), static_cast<long>(table->fileCapacity));
    return -1;
  }
  const auto self = static_cast<uint32_t>(gpidNo);

  if (command == FAC_RELEASE) {
    *status = FAC_GRANTED;
    for (int32_t i = 0; i < table->fileCount; ++i) {
      FileAccessEntry& e = files[i];
      if (e.device != device || e.inode != inode || e.pid != self)
        continue;
      if (e.mode == FAC_SHARED && --e.shareCount > 0) {
        // Still held shared by this process.
      } else {
        const int32_t last = table->fileCount - 1;
        if (i != last)
          files[i] = files[last];
        std::memset(&files[last], 0, sizeof files[last]);
        --table->fileCount;
      }
      *status = FAC_RELEASED;
      return 0;
    }
    VESPLOCK_DEBUG(0, "Error - vespFAC(); File Not Deleted From List.");
    VESPLOCK_DEBUG(0, "Error - vespFAC(); File - Device: [%llx], Inode: [%llx].",
                   static_cast<unsigned long long>(device),
                   static_cast<unsigned long long>(inode));
    return 0;
  }

  FileAccessEntry entry{};
  entry.pid = self;
  entry.device = device;
  entry.inode = inode;
  entry.shareCount = command == FAC_SHARED ? 1 : 0;
  entry.mode = command;

  bool decided = false;
  for (int32_t i = 0; i < table->fileCount; ++i) {
    FileAccessEntry& e = files[i];
    if (e.device != device || e.inode != inode)
      continue;
    if (command == FAC_EXCLUSIVE || e.mode == FAC_EXCLUSIVE) {
      // A holder whose process is gone (killed before it could leave) holds
      // nothing: its pid and entries are dropped now, and the scan starts
      // again, so a waiting run gets the file as soon as its holder is gone.
      if (holderGone(e.pid, self)) {
        dropPid(&tables, e.pid);
        i = -1;
        continue;
      }
      *status = FAC_IN_USE;
      decided = true;
      break;
    }
    if (e.pid == self) {
      ++e.shareCount;
      *status = FAC_GRANTED;
      decided = true;
    }
  }
  if (decided)
    return 0;
  if (table->fileCount < table->fileCapacity) {
    files[table->fileCount++] = entry;
    *status = FAC_GRANTED;
    return 0;
  }
  if (growShm(VESP_SHM_GROW_FILES, 0, &entry) != 0) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(); Unable To Grow Shared Memory.");
    return -1;
  }
  *status = FAC_GRANTED;
  return 0;
}

int vespFAC(int descriptor, int command, int* status, const char* name) {
  if (!status)
    return -1;
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0)
    return -1;
  const int one = 1;
  if (!vespIOShmUpdate(0, &one)) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(); Unable To Set Shm 'InUse' Status.");
    unlockProcessResource(&gmtShm, &gnShmSemID);
    return -1;
  }
  const int rc = doVespFAC(descriptor, command, status, name);
  const int zero = 0;
  if (!vespIOShmUpdate(0, &zero)) {
    VESPLOCK_DEBUG(0, "Error - vespFAC(); Unable To Reset Shm 'InUse' Status.");
    unlockProcessResource(&gmtShm, &gnShmSemID);
    return -1;
  }
  const int released = unlockProcessResource(&gmtShm, &gnShmSemID);
  return released != 0 || rc != 0 ? -1 : 0;
}

} // extern "C"
