// Bookkeeping and recovery of the file-access registry: the pid file
// ".vespPid", the stale-segment file ".vespOldShm" with its numbered copies
// of ".vespPid", the verification run by every join and leave, the retiring
// and removal of segments whose processes are gone, and the stand-alone
// report vespViewShmList.
//
// Everything but the report runs with the registry lock held. The functions
// return 1 for success and 0 for failure unless their comment says more.
#include "vespshm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vespshmint.h"
#include "vesputil.h"

using namespace vespshm;

extern "C" {
// Stays at -1 while no report log is open; vespViewShmList puts it back to -1 when closing leaves
// it at 0.
int ghVespShmInfo = -1;
}

namespace {

const char kShmFile[] = ".vespShm";
const char kPidFile[] = ".vespPid";
const char kOldShmFile[] = ".vespOldShm";

int ownUid() { return static_cast<int>(gnUidNo); }

// Name of the pid file of `slot` (-1: the current ".vespPid").
void pidFileName(char* out, size_t size, int slot) {
  // Slot 3 gives ".vespPid3", the pid list saved for record 3 of ".vespOldShm"; the two files
  // share the numbering.
  if (slot == -1)
    std::snprintf(out, size, "%s", kPidFile);
  else
    std::snprintf(out, size, "%s%d", kPidFile, slot);
}

// Returns 1 for a parsed record, 0 for a full record that does not parse and -1 for a failed or
// short read. Callers give up on -1 but mostly step over 0, so one bad record does not block the
// registry.
int readPidRecord(int descriptor, off_t index, int* uid, int* pid) {
  PidRecord record;
  if (readAt(descriptor, &record, sizeof record, index * VESP_PID_RECORD_SIZE) !=
      static_cast<ssize_t>(sizeof record))
    return -1;
  return vespParsePidRecord(&record, uid, pid) ? 1 : 0;
}

// Same three results as readPidRecord: 1 parsed, 0 unparsable, -1 unread.
int readSlot(int descriptor, off_t slot, ShmIdInfo* info) {
  ShmIdRecord record;
  if (readAt(descriptor, &record, sizeof record, slot * VESP_SHMID_RECORD_SIZE) !=
      static_cast<ssize_t>(sizeof record))
    return -1;
  return vespParseShmIdRecord(&record, info) ? 1 : 0;
}

// The empty record carries uid -1 and pid -1. It keeps a pid file without processes from having
// size zero, which the readers of these files treat as an error.
int writeEmptyPidRecord(int descriptor, off_t at) {
  PidRecord empty;
  vespFormatPidRecord(&empty, -1, -1);
  return writeAt(descriptor, &empty, sizeof empty, at);
}

} // namespace

extern "C" {

// Interrupted and partial writes are continued. The result is below `length` only when write()
// returns 0, and -1 on an error even if some bytes were already written, so callers must compare
// it with `length`.
ssize_t vespIOWrite(int descriptor, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(descriptor, static_cast<const char*>(buffer) + done, length - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// ---- ".vespPid" ----

int vespPidFileIO(int mode) {
  char path[VESP_MAX_PATH + 32];
  tmpPath(path, sizeof path, kPidFile);
  const int fd = ghVespPid;
  const off_t size = fileSize(fd);
  // Mode 1 adds this process to ".vespPid", mode 2 takes it out.
  if ((mode != 1 && mode != 2) || size < 0) {
    VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Invalid Mode: %d Or File: %s.", mode, path);
    return 0;
  }
  // The division ignores an incomplete record at the end, so an append at count *
  // VESP_PID_RECORD_SIZE lands on that fragment and the records stay aligned.
  const off_t count = size / VESP_PID_RECORD_SIZE;
  const int self = static_cast<int>(gpidNo);

  if (mode == 1) {
    PidRecord own;
    vespFormatPidRecord(&own, ownUid(), self);
    off_t at = count * VESP_PID_RECORD_SIZE;
    // The empty record is only looked for in a file of one record, because removal writes it just
    // when the last process leaves.
    if (count == 1) {
      int uid = 0, pid = 0;
      if (readPidRecord(fd, 0, &uid, &pid) < 0) {
        VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Unable To Read File: %s", path);
        return 0;
      }
      if (pid == -1)
        at = 0; // the empty record gives way
    }
    if (!writeAt(fd, &own, sizeof own, at)) {
      VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Unable To Write File: %s", path);
      return 0;
    }
    return 1;
  }

  // With no records there is nothing to remove, so the call fails, but it leaves the empty record
  // behind for the next reader.
  if (size == 0) {
    VESPSHM_DEBUG(0, "Error - vespPidFileIO(): .vespPid File Has Size Of Zero.");
    writeEmptyPidRecord(fd, 0);
    return 0;
  }
  // The search ends at the first match, so a pid listed twice loses one record per call.
  off_t found = -1;
  for (off_t i = 0; i < count && found < 0; ++i) {
    int uid = 0, pid = 0;
    const int got = readPidRecord(fd, i, &uid, &pid);
    if (got < 0) {
      VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Unable To Read File: %s", path);
      return 0;
    }
    if (got == 1 && pid == self)
      found = i;
  }
  if (found < 0) {
    VESPSHM_DEBUG(0, "Error - vespPidFileIO(): Process Pid Number Not Found In File: %s", path);
    return 0;
  }
  // The only record is overwritten by the empty one rather than cut off, so the file does not drop
  // to size zero; bytes after the first record are trimmed.
  if (count == 1) {
    if (!writeEmptyPidRecord(fd, 0) || (size > VESP_PID_RECORD_SIZE &&
                                        ftruncate(fd, VESP_PID_RECORD_SIZE) != 0)) {
      VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Unable To Write File: %s", path);
      return 0;
    }
    return 1;
  }
  const off_t lastAt = (count - 1) * VESP_PID_RECORD_SIZE;
  if (found == count - 1) {
    if (ftruncate(fd, lastAt) != 0) {
      VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Unable To Truncate File: %s", path);
      return 0;
    }
    return 1;
  }
  // The gap is filled with the last record, so the order of the list is not kept. With four
  // records and a match at index 1, record 3 is read, the file is cut to three records and the
  // saved one goes to index 1. The read has to come before the truncation, which destroys that
  // record.
  PidRecord last;
  if (readAt(fd, &last, sizeof last, lastAt) != static_cast<ssize_t>(sizeof last) ||
      ftruncate(fd, lastAt) != 0 ||
      !writeAt(fd, &last, sizeof last, found * VESP_PID_RECORD_SIZE)) {
    VESPSHM_DEBUG(errno, "Error - vespPidFileIO(); Unable To Move Last Record In File: %s",
                  path);
    return 0;
  }
  return 1;
}

// Sets `sameUid` when another process of this uid is listed; the caller's own record does not
// count. `otherUid` receives the last foreign uid met before the scan ends, or -1. As the scan
// stops at the first match for `sameUid`, foreign uids further down are then not reported.
int vespCheckPidFileSameUid(int* sameUid, int* otherUid) {
  const int fd = ghVespPid;
  const off_t size = fileSize(fd);
  if (size <= 0) {
    VESPSHM_DEBUG(errno, "Error - vespCheckPidFileSameUid(); .vespPid Unreadable Or Empty.");
    return 0;
  }
  *sameUid = 0;
  *otherUid = -1;
  const int self = static_cast<int>(gpidNo);
  for (off_t i = 0; i < size / VESP_PID_RECORD_SIZE; ++i) {
    int uid = 0, pid = 0;
    const int got = readPidRecord(fd, i, &uid, &pid);
    if (got < 0) {
      VESPSHM_DEBUG(errno, "Error - vespCheckPidFileSameUid(); Unable To Read .vespPid.");
      return 0;
    }
    if (got == 0)
      continue;
    if (uid == ownUid() && pid != self) {
      *sameUid = 1;
      break;
    }
    if (uid != ownUid())
      *otherUid = uid;
  }
  if (!*sameUid && *otherUid == -1)
    VESPSHM_DEBUG(0, "Error - vespCheckPidFileSameUid(): Process Uid: %ld, Not Found In Pid File.",
                  static_cast<long>(ownUid()));
  return 1;
}

// Brings both files to the "no segment, no processes" state: one empty record each, with segment
// id, uid and pid at -1. The old pid list is lost, so a caller that still needs it must copy it to
// a slot first.
int vespResetCurrShmFiles(void) {
  if (ghVespShm < 0 || ghVespPid < 0) {
    VESPSHM_DEBUG(0, "Error - vespResetCurrShmFiles(); Files Not Open.");
    return 0;
  }
  ShmIdRecord emptyShm;
  vespFormatShmIdRecord(&emptyShm, 'N', 0, -1, -1);
  if (ftruncate(ghVespShm, 0) != 0 || ftruncate(ghVespPid, 0) != 0 ||
      !writeAt(ghVespShm, &emptyShm, sizeof emptyShm, 0) || !writeEmptyPidRecord(ghVespPid, 0)) {
    VESPSHM_DEBUG(errno, "Error - vespResetCurrShmFiles(); Unable To Reset Files.");
    return 0;
  }
  return 1;
}

// ---- Liveness and removal ----

int vespPidsAreAlive(int descriptor, int slot, int* alive) {
  char name[32];
  pidFileName(name, sizeof name, slot);
  *alive = 0;
  const off_t size = fileSize(descriptor);
  if (size < 0) {
    VESPSHM_DEBUG(errno, "Error - vespPidsAreAlive(); Unable To Stat File: %s.", name);
    return 0;
  }
  // A file without records is a failure, not "nobody alive"; otherwise vespRemoveShm could delete
  // a segment whose users are merely unknown.
  if (size == 0) {
    VESPSHM_DEBUG(0, "Error - vespPidsAreAlive(); %s: .vespPid File Has Size Of Zero.", name);
    return 0;
  }
  const int self = static_cast<int>(gpidNo);
  for (off_t i = 0; i < size / VESP_PID_RECORD_SIZE; ++i) {
    int uid = 0, pid = 0;
    const int got = readPidRecord(descriptor, i, &uid, &pid);
    if (got < 0) {
      VESPSHM_DEBUG(errno, "Error - vespPidsAreAlive(); Unable To Read File: %s.", name);
      return 0;
    }
    // The calling process is skipped, so `alive` speaks of other processes only, and the last user
    // of a segment can still remove it.
    if (got == 0 || pid == -1 || pid == self)
      continue;
    if (pidAlive(pid)) {
      *alive = 1;
      break;
    }
  }
  return 1;
}

// A return of 1 says only that the decision was made; `removed` tells whether the segment is gone.
// It stays 0 with a return of 1 when the segment belongs to another uid or a listed process still
// lives. Slot -1 checks the current ".vespPid", other slots their numbered copy.
int vespRemoveShm(int slot, int segmentId, int uid, int* removed) {
  *removed = 0;
  char name[32];
  pidFileName(name, sizeof name, slot);
  int copy = -1;
  int list = ghVespPid;
  if (slot != -1) {
    if (!vespOpenPidRecno(slot, &copy))
      return 0;
    // Opening creates a missing copy, so a lost pid list shows up here as size zero. Without a
    // list the users cannot be checked, and the segment is left alone.
    const off_t size = fileSize(copy);
    if (size <= 0) {
      VESPSHM_DEBUG(errno, "Error - vespRemoveShm(); Zero File Size For File: %s", name);
      close(copy);
      return 0;
    }
    list = copy;
  }
  // Closes the copy only if it was opened here; ghVespPid stays open for the rest of the process.
  auto finish = [&](int rc) {
    if (copy >= 0)
      close(copy);
    return rc;
  };
  // Another uid's segment is left to a process of that uid.
  if (uid != ownUid())
    return finish(1);
  int alive = 0;
  if (!vespPidsAreAlive(list, slot, &alive))
    return finish(0);
  if (alive)
    return finish(1);

  struct shmid_ds ds;
  if (shmctl(segmentId, IPC_STAT, &ds) != 0) {
    // EINVAL and EIDRM mean that the id no longer names a segment. That counts as removed, so the
    // caller can clear its records; other errors leave the state undecided and fail.
    if (errno != EINVAL && errno != EIDRM) {
      VESPSHM_DEBUG(errno, "Error - vespRemoveShm(); Unable To IPC_STAT Shmid: %d.", segmentId);
      return finish(0);
    }
    VESPSHM_DEBUG(0, "Info - vespRemoveShm(); System Reboot?; Found Invalid Old ShmId With No "
                     "Live Pids.");
  } else {
    // The uid in the record may be out of date, for instance when the system has given the id to a
    // new segment, so the kernel's owner is checked before IPC_RMID.
    if (static_cast<int>(ds.shm_perm.uid) != ownUid()) {
      VESPSHM_DEBUG(0, "Error - vespRemoveShm(): Not Shm Owner; Process Uid: %ld, Shm Uid: %ld.",
                    static_cast<long>(ownUid()), static_cast<long>(ds.shm_perm.uid));
      return finish(0);
    }
    // IPC_RMID only marks the segment: the kernel frees it when the last mapping is detached, so a
    // mapping this process still holds remains usable.
    if (shmctl(segmentId, IPC_RMID, nullptr) != 0) {
      VESPSHM_DEBUG(errno, "Error - vespRemoveShm(); Unable To Remove Shmid: %d.", segmentId);
      return finish(0);
    }
  }
  *removed = 1;
  // The copy must end with an empty first record, because vespMovePidInfo refuses to reuse a slot
  // whose copy still starts with a pid.
  if (copy >= 0 && (ftruncate(copy, 0) != 0 || !writeEmptyPidRecord(copy, 0))) {
    VESPSHM_DEBUG(errno, "Error - vespRemoveShm(); Unable To Empty File: %s", name);
    return finish(0);
  }
  return finish(1);
}

// ---- ".vespOldShm" and the copies of ".vespPid" ----

int vespNewSlotOldShm(int descriptor, int* slot) {
  char path[VESP_MAX_PATH + 32];
  tmpPath(path, sizeof path, kOldShmFile);
  const off_t size = fileSize(descriptor);
  if (size < 0) {
    VESPSHM_DEBUG(errno, "Error - vespNewSlotOldShm(); Unable To Stat File: %s", path);
    return 0;
  }
  if (size == 0) {
    VESPSHM_DEBUG(0, "Info - vespNewSlotOldShm(): new %s File Detected.", path);
    *slot = 0;
    return 1;
  }
  // The first record with segment id -1 is reused, otherwise the slot after the last one is taken:
  // of three records with the second empty the result is 1, with none empty it is 3. Records that
  // do not parse are not reused.
  const off_t count = size / VESP_SHMID_RECORD_SIZE;
  for (off_t i = 0; i < count; ++i) {
    ShmIdInfo info;
    const int got = readSlot(descriptor, i, &info);
    if (got < 0) {
      VESPSHM_DEBUG(errno, "Error - vespNewSlotOldShm(); Unable To Read File: %s", path);
      return 0;
    }
    if (got == 1 && info.shmId == -1) {
      *slot = static_cast<int>(i);
      return 1;
    }
  }
  *slot = static_cast<int>(count);
  return 1;
}

// Overwrites one slot in place. A record with segment id -1 marks the slot as free for
// vespNewSlotOldShm.
int vespWriteStaleInfo(int descriptor, const ShmIdInfo* record, int slot) {
  ShmIdRecord text;
  vespFormatShmIdRecord(&text, 'N', record->kind, record->uid, record->shmId);
  if (slot < 0 ||
      !writeAt(descriptor, &text, sizeof text, static_cast<off_t>(slot) * VESP_SHMID_RECORD_SIZE)) {
    VESPSHM_DEBUG(errno, "Error - vespWriteStaleInfo(); Unable To Write Slot: %d.", slot);
    return 0;
  }
  return 1;
}

// Returns the slot number, not 1 / 0, and -1 on failure. Slot 0 is valid, so the result must be
// compared with -1. The caller passes the number on to vespMovePidInfo to store the matching pid
// list.
int vespSaveStaleInfo(const ShmIdInfo* record) {
  const int fd = openTmpFile(kOldShmFile);
  if (fd < 0) {
    VESPSHM_DEBUG(errno, "Error - vespSaveStaleInfo(); Unable To Open %s.", kOldShmFile);
    return -1;
  }
  int slot = -1;
  const bool ok = vespNewSlotOldShm(fd, &slot) && vespWriteStaleInfo(fd, record, slot);
  close(fd);
  return ok ? slot : -1;
}

// A missing copy is created empty. On success the caller owns the descriptor and must close it.
int vespOpenPidRecno(int slot, int* descriptor) {
  char name[32];
  pidFileName(name, sizeof name, slot);
  *descriptor = openTmpFile(name);
  if (*descriptor < 0) {
    VESPSHM_DEBUG(errno, "Error - vespOpenPidRecno(); Unable To Open %s.", name);
    return 0;
  }
  return 1;
}

// With `append` zero the destination is emptied first; otherwise the source is added after its
// present content.
int vespIOCopyFile(int source, int destination, int append) {
  if (!append && ftruncate(destination, 0) != 0) {
    VESPSHM_DEBUG(errno, "Error - vespIOCopyFile(); Unable To Truncate Destination.");
    return 0;
  }
  char chunk[512];
  off_t at = 0;
  for (;;) {
    const ssize_t n = readAt(source, chunk, sizeof chunk, at);
    if (n < 0) {
      VESPSHM_DEBUG(errno, "Error - vespIOCopyFile(); Unable To Read Source.");
      return 0;
    }
    if (n == 0)
      return 1;
    // ftruncate does not move the file position, so each chunk seeks to the end first; otherwise a
    // write could leave a gap or overwrite data. A short write counts as failure.
    if (lseek(destination, 0, SEEK_END) < 0 || vespIOWrite(destination, chunk, n) != n) {
      VESPSHM_DEBUG(errno, "Error - vespIOCopyFile(); Unable To Write Destination.");
      return 0;
    }
    at += n;
  }
}

// Copies ".vespPid" into the slot's file; the current file is left as it is, and resetting it is
// up to the callers further up.
int vespMovePidInfo(int slot) {
  if (slot == -1) {
    VESPSHM_DEBUG(0, "Error - vespMovePidInfo(); Invalid Slot.");
    return 0;
  }
  int copy = -1;
  if (!vespOpenPidRecno(slot, &copy))
    return 0;
  const off_t size = fileSize(copy);
  if (size < 0) {
    VESPSHM_DEBUG(errno, "Error - vespMovePidInfo(); Unable To Stat Copy Of Slot: %d.", slot);
    close(copy);
    return 0;
  }
  // Looking at the first record is enough, since vespRemoveShm leaves a released copy with a
  // single empty record. A freshly created copy is shorter than one record and passes.
  if (size >= VESP_PID_RECORD_SIZE) {
    int uid = 0, pid = 0;
    const int got = readPidRecord(copy, 0, &uid, &pid);
    if (got < 0 || (got == 1 && pid != -1)) {
      VESPSHM_DEBUG(errno, "Error - vespMovePidInfo(); Copy Of Slot: %d Still In Use.", slot);
      close(copy);
      return 0;
    }
  }
  const int ok = vespIOCopyFile(ghVespPid, copy, 0);
  close(copy);
  return ok;
}

int vespCheckOldShm(int type, int* kind) {
  char path[VESP_MAX_PATH + 32];
  tmpPath(path, sizeof path, kOldShmFile);
  *kind = -1;
  // Type 1 goes through the stale segments of this uid and removes those without live users. Type
  // 2 concerns the segment this process is attached to, so it needs a valid gnShmID, and `kind`
  // reports why that segment was retired.
  if ((type != 1 && type != 2) || (type == 2 && gnShmID == -1)) {
    VESPSHM_DEBUG(0, "Error - vespCheckOldShm(); Invalid Type: %d Or Not Attached.", type);
    return 0;
  }
  const int fd = openTmpFile(kOldShmFile);
  if (fd < 0) {
    VESPSHM_DEBUG(errno, "Error - vespCheckOldShm(); Unable To Open File: %s", path);
    return 0;
  }
  const off_t size = fileSize(fd);
  // For type 1 an empty file just means that nothing is stale. For type 2 it is an error, because
  // the retired segment of this process should be listed.
  if (size <= 0) {
    close(fd);
    if (size == 0 && type == 1)
      return 1;
    VESPSHM_DEBUG(errno, "Error - vespCheckOldShm(): Found Empty Old Shm File: %s", path);
    return 0;
  }
  bool ownFound = false;
  const off_t count = size / VESP_SHMID_RECORD_SIZE;
  for (off_t i = 0; i < count; ++i) {
    ShmIdInfo slot;
    const int got = readSlot(fd, i, &slot);
    if (got < 0) {
      VESPSHM_DEBUG(errno, "Error - vespCheckOldShm(); Unable To Read File: %s", path);
      close(fd);
      return 0;
    }
    if (got == 0 || slot.shmId == -1)
      continue;
    if (slot.shmId == gnShmID) {
      if (ownFound) {
        VESPSHM_DEBUG(0, "Error - vespCheckOldShm(); Duplicate Old Shmid Values: %d.",
                      slot.shmId);
        close(fd);
        return 0;
      }
      ownFound = true;
      *kind = slot.kind;
      // A segment replaced by a larger one is detached before the removal attempt; the replacement
      // is attached after the loop.
      if (slot.kind == VESP_SHM_CLEAN_GROWN && gpShm && !detach()) {
        VESPSHM_DEBUG(errno, "Error - vespCheckOldShm(); Unable To Detach Shmid: %d.",
                      slot.shmId);
        close(fd);
        return 0;
      }
    }
    if (slot.uid == ownUid() && (type == 1 || ownFound)) {
      int removed = 0;
      if (!vespRemoveShm(static_cast<int>(i), slot.shmId, slot.uid, &removed)) {
        close(fd);
        return 0;
      }
      if (removed) {
        // The slot is freed only after vespRemoveShm has removed the segment and emptied the pid
        // copy. If other processes still use the segment, the slot stays for a later pass.
        const ShmIdInfo empty{0, -1, -1};
        if (!vespWriteStaleInfo(fd, &empty, static_cast<int>(i))) {
          close(fd);
          return 0;
        }
      }
      if (type == 2)
        break;
    }
  }
  close(fd);
  if (type == 2 && ownFound) {
    // ".vespShm" is read again to find the segment that took over. An id of -1 there leaves
    // nothing to attach, so the call fails.
    if (*kind == VESP_SHM_CLEAN_GROWN) {
      ShmIdInfo current;
      if (!vespIOShm(1, &current))
        return 0;
      if (current.shmId == -1) {
        VESPSHM_DEBUG(0, "Error - vespCheckOldShm(); Invalid Shm Id of -1 From File: %s.",
                      kShmFile);
        return 0;
      }
      if (!attach(current.shmId)) {
        VESPSHM_DEBUG(errno, "Error - vespCheckOldShm(); Unable To Attach Shmid: %d.",
                      current.shmId);
        return 0;
      }
    } else if (*kind == VESP_SHM_CLEAN_INVALID) {
      // With gnShmID at -1 this process counts as not attached, and its next vespVerifyShm follows
      // the joining path.
      gnShmID = -1;
    }
  }
  return 1;
}

// Success means that the segment was either removed or recorded as stale under `kind`. The
// liveness test and the saved copy both use the current ".vespPid", so this must run before
// vespResetCurrShmFiles.
int vespCleanupShm(int segmentId, int uid, int kind) {
  if (segmentId == -1) {
    VESPSHM_DEBUG(0, "Error - vespCleanupShm(); No Shmid To Clean Up.");
    return 0;
  }
  int removed = 0;
  if (!vespRemoveShm(-1, segmentId, uid, &removed)) {
    VESPSHM_DEBUG(0, "Error - vespCleanupShm(): Unable To Process Deletion Of Shmid: %ld, Uid: "
                     "%ld.",
                  static_cast<long>(segmentId), static_cast<long>(uid));
    return 0;
  }
  if (!removed) {
    // Still in use, or another uid's: keep it for later with its pid list.
    const ShmIdInfo stale{kind, uid, segmentId};
    const int slot = vespSaveStaleInfo(&stale);
    if (slot == -1 || !vespMovePidInfo(slot))
      return 0;
  }
  return 1;
}

int vespCleanupCorruptedShm(int segmentId, int uid) {
  // An id of -1 arrives here when gbShmIsLocked was set while no segment was recorded. There is
  // nothing to remove, so only vespIOShmUpdate is called.
  if (segmentId == -1) {
    VESPSHM_DEBUG(0, "Error - vespCleanupCorruptedShm(); Internal Error #1.");
    const int zero = 0;
    return vespIOShmUpdate(0, &zero);
  }
  // The files are reset even if the cleanup failed, so a damaged segment does not stay current;
  // the result still reports the failure.
  int ok = vespCleanupShm(segmentId, uid, VESP_SHM_CLEAN_INVALID);
  if (!vespResetCurrShmFiles())
    ok = 0;
  return ok;
}

// ---- Verification ----

int vespCheckForShmCorruption(int* segmentId, int* uid, int* corrupt) {
  *corrupt = 0;
  struct shmid_ds ds;
  // A segment that cannot be queried is treated as gone, not as corrupt: the files are reset, both
  // ids become -1 and the call succeeds with `corrupt` at 0.
  if (shmctl(*segmentId, IPC_STAT, &ds) != 0) {
    VESPSHM_DEBUG(errno, "Info - vespCheckForShmCorruption(); Unable To IPC_STAT Shm.");
    *segmentId = -1;
    *uid = -1;
    if (!vespResetCurrShmFiles())
      VESPSHM_DEBUG(0, "Error - vespCheckForShmCorruption(); Unable To Reset Files.");
    return 1;
  }
  // The segment judged is the one ".vespShm" names: the mapping of this
  // process serves when it is that segment; a process still attached to an
  // older one must not condemn the current registry for its own segment.
  ShmTables tables;
  bool sound;
  if (gpShm && gnShmID == *segmentId) {
    sound = locateCurrent(&tables) && vespShmGuardsOk(&tables);
  } else {
    // The temporary mapping is read-only, and gpShm and gnShmID are not touched. Failing to attach
    // is reported as an error, since it proves nothing about the guards.
    void* address = shmat(*segmentId, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
      VESPSHM_DEBUG(errno, "Error - vespCheckForShmCorruption(); Unable To Attach Shmid: %d.",
                    *segmentId);
      return 0;
    }
    // Both checks must finish before shmdt, because the located tables point into the mapping. The
    // size comes from the kernel, not from the segment's own header.
    sound = vespShmLocate(address, ds.shm_segsz, &tables) && vespShmGuardsOk(&tables);
    if (shmdt(address) != 0) {
      VESPSHM_DEBUG(errno, "Error - vespCheckForShmCorruption(); Unable To Detach Shmid: %d.",
                    *segmentId);
      return 0;
    }
  }
  if (!sound) {
    VESPSHM_DEBUG(0, "Error - vespCheckForShmCorruption(); Guard Zone Damaged In Shmid: %d.",
                  *segmentId);
    *corrupt = 1;
  }
  return 1;
}

int vespCheckForInvalidShm(int* invalid, int* segmentId, int* uid) {
  ShmIdInfo record;
  if (!vespIOShm(1, &record))
    return 0;
  *segmentId = record.shmId;
  *uid = record.uid;
  // A change that was begun and not finished makes the registry invalid by itself, so the
  // segment's guards are not examined in that case.
  const bool midChange = gbShmIsLocked == 1;
  int corrupt = 0;
  if (record.shmId != -1 && !midChange &&
      !vespCheckForShmCorruption(segmentId, uid, &corrupt))
    return 0;
  *invalid = midChange || corrupt ? 1 : 0;
  return 1;
}

int vespVerifyShmRuntime(int invalid, int segmentId, int uid) {
  int kind = -1;
  if (!invalid) {
    // Differing ids mean that the registry has moved on. If this process holds segment 5,
    // ".vespShm" names 9 and the slot of 5 is marked grown, vespCheckOldShm drops 5 and attaches
    // 9, and the call succeeds. If 5 was retired as invalid, the call fails.
    if (gnShmID != segmentId) {
      if (!vespCheckOldShm(2, &kind)) {
        VESPSHM_DEBUG(0, "Error - vespVerifyShmRunTime(): Detected In Stale Shared Memory "
                         "Cleanup.");
        return 0;
      }
      if (kind == VESP_SHM_CLEAN_INVALID) {
        VESPSHM_DEBUG(0, "Error - vespVerifyShmRuntime(): Suspect Shared Memory Detected.");
        return 0;
      }
    }
    return 1;
  }
  VESPSHM_DEBUG(0, "Error - vespVerifyShmRuntime(): Corrupt Shm Detected.");
  if (gnShmID != segmentId && !vespCheckOldShm(2, &kind))
    return 0;
  // The cleanup saves or uses the pid list before the reset below erases it. The result is 0 even
  // if both succeed, as the caller's segment can no longer be relied on.
  vespCleanupShm(segmentId, uid, VESP_SHM_CLEAN_INVALID);
  char shmPath[VESP_MAX_PATH + 32], pidPath[VESP_MAX_PATH + 32];
  tmpPath(shmPath, sizeof shmPath, kShmFile);
  tmpPath(pidPath, sizeof pidPath, kPidFile);
  VESPSHM_DEBUG(0, "Info - vespVerifyShmRuntime(): Doing Reset On Files: %s and %s.", shmPath,
                pidPath);
  vespResetCurrShmFiles();
  return 0;
}

int vespVerifyShm(int* segmentId, int* uid) {
  const bool attached = gnShmID != -1;
  int invalid = 0, id = -1, owner = -1;
  if (!vespCheckForInvalidShm(&invalid, &id, &owner))
    return 0;
  *segmentId = id;
  *uid = owner;
  // A process already attached may have to change segments, which the runtime check handles; the
  // code below serves only processes that are not attached.
  if (attached)
    return vespVerifyShmRuntime(invalid, id, owner);

  if (invalid) {
    char path[VESP_MAX_PATH + 32];
    tmpPath(path, sizeof path, kShmFile);
    VESPSHM_DEBUG(0, "Error - vespVerifyShm(); Doing Shm Cleanup For Id In File: %s", path);
    const int ok = vespCleanupCorruptedShm(id, owner);
    if (id != -1) {
      *segmentId = -1;
      *uid = -1;
    }
    return ok;
  }
  // Any other listed process that lives keeps the segment, and the ids already stored are handed
  // to the caller.
  int alive = 0;
  if (!vespPidsAreAlive(ghVespPid, -1, &alive))
    return 0;
  if (alive)
    return 1;
  // Nobody listed lives: the segment is abandoned.
  int ok = vespCleanupShm(id, owner, VESP_SHM_CLEAN_INVALID);
  // Comes after vespCleanupShm, which still needs the pid list, and runs even if that failed.
  if (!vespResetCurrShmFiles())
    ok = 0;
  *segmentId = -1;
  *uid = -1;
  return ok;
}

// ---- Report ----

int vespViewShmList(void) {
  // Fails before any lock or log is set up, so there is nothing to undo.
  if (vespGetEnvTmpDir("VRN_TMP_DIR", gszVespTmpDir) != 0)
    return -1;
  InitializeCriticalSection(&gmtThreadData);
  InitializeCriticalSection(&gmtDebug);
  InitializeCriticalSection(&gmtShm);
  InitializeCriticalSection(nullptr);
  initThreadSpecificData(&gpnTsd);

  ghVespDebugInfo = fnOpenDebug("/ioDebug.log");
  // The mode is set explicitly because the umask may have narrowed it, and processes of other uids
  // must be able to write the log.
  if (ghVespDebugInfo > 0)
    fchmod(ghVespDebugInfo, 0666);
  ghVespShmInfo = fnOpenDebug("/vespshm.log");
  if (ghVespShmInfo > 0)
    fchmod(ghVespShmInfo, 0666);

  int rc = 0;
  if (vespAttachToShm() != 0) {
    VESPSHM_DEBUG(0, "INFO - vespViewShmList(); Shared Memory Not Found: OK.");
    rc = -1;
  } else {
    ShmTables tables;
    if (ghVespShmInfo > 0 && locateCurrent(&tables)) {
      char report[256];
      // Each line has a 23-character label, at most 11 characters of number and a newline, so the
      // report takes up to 4 * 35 = 140 bytes. It fits the buffer, and `n` is its full length.
      const int n = std::snprintf(report, sizeof report,
                                  "Quantity In ID List:   %d\n"
                                  "Size Of ID List:       %d\n"
                                  "Quantity In File List: %d\n"
                                  "Size Of File List:     %d\n",
                                  tables.head->pidCount, tables.head->pidCapacity,
                                  tables.table->fileCount, tables.table->fileCapacity);
      // Truncating first keeps the tail of a longer earlier report from remaining behind the new
      // one.
      if (ftruncate(ghVespShmInfo, 0) != 0 ||
          !writeAt(ghVespShmInfo, report, static_cast<size_t>(n), 0))
        VESPSHM_DEBUG(errno, "Error - vespViewShmList(); Unable To Write Report.");
    }
    // Runs while the debug log and the locks are still available, since they are released further
    // down.
    if (closeShm(0) != 0)
      VESPSHM_DEBUG(0, "Error - VespViewShmList(); Unable To Close Shared Memory.");
  }

  // Both files were opened here (0 stands for "not opened" with debug off).
  fnCloseDebug(&ghVespShmInfo);
  fnCloseDebug(&ghVespDebugInfo);
  if (ghVespShmInfo == 0)
    ghVespShmInfo = -1;
  if (ghVespDebugInfo == 0)
    ghVespDebugInfo = -1;
  DeleteCriticalSection(&gmtThreadData);
  DeleteCriticalSection(&gmtDebug);
  DeleteCriticalSection(&gmtShm);
  DeleteCriticalSection(nullptr);
  // The thread's block belongs to the thread key, whose destructor frees it
  // when the thread ends; only the pointer to it is dropped here.
  gpnTsd = nullptr;
  return rc;
}

} // extern "C"
