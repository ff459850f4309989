// The file-access registry segment: its layout, the ".vespShm" record that
// names it, creation, attachment and growth, the pid list, and the entry
// points by which a process joins (openShm) and leaves (closeShm).
//
// All of this runs under the registry lock (gmtShm, then the process
// critical section of project 711). The in-use byte of ".vespShm" is "Y"
// while a process changes the registry, so a holder that dies in the middle
// of a change leaves a mark the next holder recovers from (vespshmrec).
#include "vespshm.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vespshmint.h"
#include "vesputil.h"

extern "C" {
// -1 means this process has no segment; 0 is a valid System V id, so tests compare with -1.
int gnShmID = -1;
void* gpShm = nullptr;
// Copy of the in-use byte as last read by vespIOShm. A full rewrite of the record takes the byte
// from here, so the copy has to match the file before such a write.
int gbShmIsLocked = 0;
int gnVespShmExist = 0;
}

namespace vespshm {

// Size the system reports for the mapping at gpShm. vespShmLocate checks the capacities stored in
// the segment against it, so it must change together with gpShm.
size_t attachedSize = 0;

void debug(const char* tag, int line, int errnum, const char* format, ...) {
  if (!__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED))
    return;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fnDoDebug(tag, line, errnum, message, nullptr, VESP_DEBUG_INFO);
}

// Maps segment `id` and makes it the current one. The new mapping is made before the old one is
// dropped, so a failure returns 0 with gpShm, gnShmID and attachedSize as they were.
int attach(int id) {
  struct shmid_ds ds;
  if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0)
    return 0;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1))
    return 0;
  if (gpShm)
    shmdt(gpShm); // a mapping of a segment this process no longer uses
  gpShm = address;
  gnShmID = id;
  attachedSize = ds.shm_segsz;
  return 1;
}

// Unmaps the segment but leaves gnShmID alone: the segment still exists, and doCloseShm needs the
// id afterwards to remove it. With nothing mapped it fails with EINVAL.
int detach() {
  if (!gpShm) {
    errno = EINVAL;
    return 0;
  }
  if (shmdt(gpShm) != 0)
    return 0;
  gpShm = nullptr;
  attachedSize = 0;
  return 1;
}

int locateCurrent(ShmTables* tables) {
  return gpShm && vespShmLocate(gpShm, attachedSize, tables);
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to someone else. Zero and negative values are refused first because kill would take them
// as process groups.
bool pidAlive(long pid) {
  if (pid <= 0 || pid > INT_MAX)
    return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Collects short reads until `length` bytes are in, so a smaller result means the file ended
// early; callers compare the result with the full record size. pread leaves the file position
// alone.
ssize_t readAt(int descriptor, void* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(descriptor, static_cast<char*>(buffer) + done, length - done,
                      offset + static_cast<off_t>(done));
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

// Moves the descriptor's file position, since vespIOWrite takes no offset. A partial write counts
// as failure.
int writeAt(int descriptor, const void* buffer, size_t length, off_t offset) {
  if (lseek(descriptor, offset, SEEK_SET) != offset)
    return 0;
  return vespIOWrite(descriptor, buffer, length) == static_cast<ssize_t>(length);
}

off_t fileSize(int descriptor) {
  struct stat st;
  if (descriptor < 0 || fstat(descriptor, &st) != 0)
    return -1;
  return st.st_size;
}

void tmpPath(char* out, size_t size, const char* name) {
  std::snprintf(out, size, "%s/%s", gpszVespTmpDir ? gpszVespTmpDir : "", name);
}

// Opens the file or creates it, whichever applies at that moment. Creation is exclusive, so of
// several processes starting together one creates the file and sets its mode; the others get
// EEXIST, go round again and open it.
int openTmpFile(const char* name) {
  char path[VESP_MAX_PATH + 32];
  tmpPath(path, sizeof path, name);
  for (;;) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
      return fd;
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The umask of a threaded process is not touched: the mode is set on
      // the new file itself, so every process of the directory may use it.
      fchmod(fd, 0666);
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
}

} // namespace vespshm

using namespace vespshm;

namespace {

const char kShmFile[] = ".vespShm";

void guardAt(char* place) { std::memcpy(place, VESP_SHM_GUARD, VESP_SHM_GUARD_SIZE); }

// One decimal field of a text record, up to its width.
int parseField(const char* field, size_t width, int* out) {
  // A number may fill its field with no NUL after it, so the digits are copied and terminated here
  // before strtol sees them; otherwise it could read on into the next field. An empty field yields
  // 0.
  char text[16];
  size_t n = 0;
  while (n < width && n < sizeof text - 1 && field[n] != '\0') {
    text[n] = field[n];
    ++n;
  }
  text[n] = '\0';
  // strtol reports overflow only through errno and leaves it alone on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    return 0;
  *out = static_cast<int>(value);
  return 1;
}

// The counts lie in memory that other processes write, so they are checked with this before they
// serve as loop bounds or indexes.
bool countInRange(int32_t count, int32_t capacity) { return count >= 0 && count <= capacity; }

// The current segment's state into `ds`, for a close by `uid`, which must own
// it: 0, or the close's result (175 no state, 176 another owner).
int statOwnedSegment(int uid, struct shmid_ds* ds) {
  if (shmctl(gnShmID, IPC_STAT, ds) != 0) {
    VESPSHM_DEBUG(errno, "Error - doCloseShm(); Unable To IPC_STAT Shmid: %d.", gnShmID);
    return 175;
  }
  if (static_cast<int>(ds->shm_perm.uid) != uid) {
    VESPSHM_DEBUG(0, "Error - doCloseShm(); Shm Owned By Uid: %d.",
                  static_cast<int>(ds->shm_perm.uid));
    return 176;
  }
  return 0;
}

} // namespace

extern "C" {

// ---- Layout ----

int vespShmLocate(void* shm, size_t size, ShmTables* tables) {
  // Derives the table addresses from the two capacities stored in the segment and accepts them
  // only if they account for its exact size. With 10 pids and 5 files the file table header is at
  // 24 + 40 = 64, the entries at 72, the trailing guard at 72 + 160 = 232, and the size must be 40
  // + 160 + 48 = 248. `tables` is filled only on success.
  if (!shm || !tables || size < sizeof(FileAccessRegistry) + sizeof(FileAccessTable) + 16)
    return 0;
  char* base = static_cast<char*>(shm);
  auto* head = reinterpret_cast<FileAccessRegistry*>(base);
  // Widened to 64 bits so that a damaged capacity cannot overflow the sums below.
  const long long pidCapacity = head->pidCapacity;
  // The file table header lies behind the pid list, so the pid capacity must be bounded before
  // fileCapacity can be read through it.
  if (pidCapacity < 0 || 24 + 4 * pidCapacity + 8 > static_cast<long long>(size))
    return 0;
  auto* table = reinterpret_cast<FileAccessTable*>(base + 24 + 4 * pidCapacity);
  const long long fileCapacity = table->fileCapacity;
  if (fileCapacity < 0 ||
      4 * pidCapacity + 32 * fileCapacity + 48 != static_cast<long long>(size))
    return 0;
  tables->head = head;
  tables->pids = reinterpret_cast<uint32_t*>(base + 24);
  tables->table = table;
  tables->files = reinterpret_cast<FileAccessEntry*>(base + 32 + 4 * pidCapacity);
  tables->trailingGuard = base + 32 + 4 * pidCapacity + 32 * fileCapacity;
  return 1;
}

// Needs tables filled by a successful vespShmLocate, because the place of the trailing guard
// follows from both capacities.
int vespShmGuardsOk(const ShmTables* tables) {
  return std::memcmp(tables->head->guard, VESP_SHM_GUARD, VESP_SHM_GUARD_SIZE) == 0 &&
         std::memcmp(tables->trailingGuard, VESP_SHM_GUARD, VESP_SHM_GUARD_SIZE) == 0;
}

// ---- Records ----

void vespFormatShmIdRecord(ShmIdRecord* record, char inUse, int kind, int uid, int shmId) {
  // Room beyond the record for the NUL of a last field that fills its width.
  char text[VESP_SHMID_RECORD_SIZE + 16] = {};
  text[0] = inUse;
  text[2] = '|';
  // Each separator is stored after the number before it, which overwrites the NUL of a number that
  // fills its field: uid -2147483648 takes bytes 6 to 16, its NUL lands on 17, and '|' then
  // replaces it. Shorter numbers are padded with NULs.
  std::snprintf(text + 3, sizeof text - 3, "%d", kind);
  text[5] = '|';
  std::snprintf(text + 6, sizeof text - 6, "%d", uid);
  text[17] = '|';
  std::snprintf(text + 18, sizeof text - 18, "%d", shmId);
  text[29] = '\n';
  std::memcpy(record, text, VESP_SHMID_RECORD_SIZE);
}

// The uid takes bytes 0 to 10 and the pid bytes 12 to 22, each wide enough for a sign and ten
// digits. As in the segment record, separators go in after the numbers they follow.
void vespFormatPidRecord(PidRecord* record, int uid, int pid) {
  char text[VESP_PID_RECORD_SIZE + 16] = {};
  std::snprintf(text, sizeof text, "%d", uid);
  text[11] = '|';
  std::snprintf(text + 12, sizeof text - 12, "%d", pid);
  text[23] = '\n';
  std::memcpy(record, text, VESP_PID_RECORD_SIZE);
}

// `info` is written only when all three fields parse. The in-use byte is not part of ShmIdInfo;
// vespIOShm takes it from the raw record.
int vespParseShmIdRecord(const ShmIdRecord* record, ShmIdInfo* info) {
  int kind = 0, uid = 0, id = 0;
  if (!parseField(record->kind, sizeof record->kind, &kind) ||
      !parseField(record->uid, sizeof record->uid, &uid) ||
      !parseField(record->shmId, sizeof record->shmId, &id))
    return 0;
  info->kind = kind;
  info->uid = uid;
  info->shmId = id;
  return 1;
}

// The uid may already be stored when the pid field fails, so neither output counts unless the
// result is 1.
int vespParsePidRecord(const PidRecord* record, int* uid, int* pid) {
  return parseField(record->uid, sizeof record->uid, uid) &&
         parseField(record->pid, sizeof record->pid, pid);
}

// ---- ".vespShm" ----

int vespIOShm(int mode, ShmIdInfo* record) {
  char path[VESP_MAX_PATH + 32];
  tmpPath(path, sizeof path, kShmFile);
  // Mode 1 reads the record into `record`, mode 0 writes `record` out. Both return 1 on success
  // and 0 on failure, and both keep the in-use byte in gbShmIsLocked.
  if (ghVespShm < 0 || !record) {
    VESPSHM_DEBUG(0, "Error - vespIOShm(); File Not Open: %s", path);
    return 0;
  }
  if (mode == 1) {
    off_t size = fileSize(ghVespShm);
    if (size < 0) {
      VESPSHM_DEBUG(errno, "Error - vespIOShm(); Unable To Stat File: %s", path);
      return 0;
    }
    // A file just created has no record yet. It gets one with uid -1 and id -1, which callers read
    // as no segment, so a first start needs no special case.
    if (size == 0) {
      VESPSHM_DEBUG(0, "Info - vespIOShmID() - Initializing File: %s", path);
      ShmIdRecord empty;
      vespFormatShmIdRecord(&empty, 'N', 0, -1, -1);
      if (!writeAt(ghVespShm, &empty, sizeof empty, 0)) {
        VESPSHM_DEBUG(errno, "Error - vespIOShm(); Unable To Initialize File: %s", path);
        return 0;
      }
    }
    ShmIdRecord text;
    if (readAt(ghVespShm, &text, sizeof text, 0) != static_cast<ssize_t>(sizeof text)) {
      VESPSHM_DEBUG(errno, "Error - vespIOShm(); Unable To Read File: %s", path);
      return 0;
    }
    // Parsed into a local first, so the caller's record keeps its old value when the file holds a
    // bad one.
    ShmIdInfo info;
    if (!vespParseShmIdRecord(&text, &info)) {
      VESPSHM_DEBUG(0, "Error - vespIOShm(); Invalid Record In File: %s", path);
      return 0;
    }
    *record = info;
    gbShmIsLocked = text.inUse == 'Y' ? 1 : 0;
    return 1;
  }
  if (mode == 0) {
    ShmIdRecord text;
    // The whole record is replaced, in-use byte included. Taking that byte from gbShmIsLocked
    // keeps a 'Y' in place while a change is still going on.
    vespFormatShmIdRecord(&text, gbShmIsLocked == 1 ? 'Y' : 'N', record->kind, record->uid,
                          record->shmId);
    if (!writeAt(ghVespShm, &text, sizeof text, 0)) {
      VESPSHM_DEBUG(errno, "Error - vespIOShm(); Unable To Write File: %s", path);
      return 0;
    }
    return 1;
  }
  VESPSHM_DEBUG(0, "Error - vespIOShm(); Invalid Mode: %d", mode);
  return 0;
}

// Changes the first byte of the file only and leaves gbShmIsLocked as it is. A caller that goes on
// to write the full record must bring that variable into line itself, as doOpenShm does, or read
// the record again, as growShm does.
int vespIOShmUpdate(int mode, const int* flag) {
  if (ghVespShm < 0 || mode != 0 || !flag || (*flag != 0 && *flag != 1)) {
    VESPSHM_DEBUG(0, "Error - vespIOShmUpdate(); Invalid Call, Mode: %d.", mode);
    return 0;
  }
  off_t size = fileSize(ghVespShm);
  // An empty file must not receive the lone byte: at size 1 it would no longer be initialised by
  // vespIOShm, and the read of a full record would come up short.
  if (size <= 0) {
    VESPSHM_DEBUG(errno, "Error - vespIOShmUpdate(); .vespShm Has Size Of Zero.");
    return 0;
  }
  const char byte = *flag == 1 ? 'Y' : 'N';
  if (!writeAt(ghVespShm, &byte, 1, 0)) {
    VESPSHM_DEBUG(errno, "Error - vespIOShmUpdate(); Unable To Write 'InUse' Byte.");
    return 0;
  }
  return 1;
}

int vespUpdUidInShmFile(int uid) {
  if (uid == -1 || ghVespShm < 0 || fileSize(ghVespShm) <= 0) {
    VESPSHM_DEBUG(0, "Error - vespUpdUidInShmFile(); Invalid Uid: %d Or Empty File.", uid);
    return 0;
  }
  ShmIdRecord text;
  // The full record is read and written back so that the in-use byte and the segment id survive
  // the change of uid.
  if (readAt(ghVespShm, &text, sizeof text, 0) != static_cast<ssize_t>(sizeof text)) {
    VESPSHM_DEBUG(errno, "Error - vespUpdUidInShmFile(); Unable To Read .vespShm.");
    return 0;
  }
  // The whole field is rewritten, so no digit of a longer old uid remains;
  // the separator after it is kept.
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%d", uid);
  std::memset(text.uid, 0, sizeof text.uid);
  std::memcpy(text.uid, digits, static_cast<size_t>(n) < sizeof text.uid ? n : sizeof text.uid);
  if (!writeAt(ghVespShm, &text, sizeof text, 0)) {
    VESPSHM_DEBUG(errno, "Error - vespUpdUidInShmFile(); Unable To Write .vespShm.");
    return 0;
  }
  return 1;
}

// ---- Segment ----

int vespMakeShm(size_t* size) {
  // Only the mapping is given up here; a segment used before continues to exist in the system.
  if (gpShm)
    detach();
  gpShm = nullptr;
  attachedSize = 0;
  gnShmID = -1;
  // IPC_PRIVATE gives a new segment without a key, so other processes can find it only through the
  // id that the caller stores in ".vespShm".
  int id = shmget(IPC_PRIVATE, VESP_SHM_NEW_SIZE, IPC_CREAT | IPC_EXCL | 0666);
  if (id == -1) {
    VESPSHM_DEBUG(errno, "Error - vespMakeShm(); Unable To Create Shared Memory.");
    return 0;
  }
  gnShmID = id;
  *size = VESP_SHM_NEW_SIZE;
  return 1;
}

// Maps the segment that vespMakeShm left in gnShmID and lays out empty tables. On failure the
// segment is left in place, and doOpenShm removes it.
int vespInitShm(size_t size) {
  if (size != VESP_SHM_NEW_SIZE) {
    VESPSHM_DEBUG(0, "Error - vespInitShm(); Invalid Size: %zu.", size);
    return 0;
  }
  const int id = gnShmID;
  if (!attach(id)) {
    VESPSHM_DEBUG(errno, "Error - vespInitShm(); Unable To Attach Shmid: %d.", id);
    return 0;
  }
  char* base = static_cast<char*>(gpShm);
  std::memset(base, 0, size);
  auto* head = reinterpret_cast<FileAccessRegistry*>(base);
  guardAt(head->guard);
  head->pidCapacity = VESP_SHM_PID_CAPACITY;
  // The creator is entered in slot 0 below, which is why doOpenShm skips vespUpdateShmList for a
  // segment it has just created.
  head->pidCount = 1;
  ShmTables tables;
  // Placed by hand, because vespShmLocate can work only once both capacities are stored.
  auto* table = reinterpret_cast<FileAccessTable*>(base + 24 + 4 * VESP_SHM_PID_CAPACITY);
  table->fileCapacity = VESP_SHM_FILE_CAPACITY;
  table->fileCount = 0;
  if (!vespShmLocate(gpShm, attachedSize, &tables)) {
    VESPSHM_DEBUG(0, "Error - vespInitShm(); Segment Size Mismatch.");
    return 0;
  }
  tables.pids[0] = static_cast<uint32_t>(gpidNo);
  guardAt(tables.trailingGuard);
  return 1;
}

int vespAttachToShm(void) {
  ShmIdInfo record;
  if (!vespIOShm(1, &record))
    return -1;
  if (record.shmId == -1) {
    VESPSHM_DEBUG(0, "Error - vespAttachToShm(); .vespShm Names No Shared Memory.");
    return -1;
  }
  // Nothing to do while the record still names the mapped segment. Otherwise attach maps the
  // recorded one and drops the old mapping.
  if (gpShm && gnShmID == record.shmId)
    return 0;
  if (!attach(record.shmId)) {
    VESPSHM_DEBUG(errno, "Error - vespAttachToShm(); Unable To Attach Shmid: %d.",
                  record.shmId);
    return -1;
  }
  return 0;
}

// A System V segment has a fixed size, so growing means building a larger one, copying the tables,
// retiring the old one and recording the new id. The caller's additional pid or file entry is
// stored during the copy. ShmTables located before the call point into the old mapping and must
// not be used after it.
int growShm(int kind, int ownPidFlag, const FileAccessEntry* entry) {
  if (kind != VESP_SHM_GROW_PIDS && kind != VESP_SHM_GROW_FILES) {
    VESPSHM_DEBUG(0, "Error - growShm(); Invalid Kind: %d.", kind);
    return -1;
  }
  ShmTables old;
  if (!locateCurrent(&old) || !countInRange(old.head->pidCount, old.head->pidCapacity) ||
      !countInRange(old.table->fileCount, old.table->fileCapacity)) {
    VESPSHM_DEBUG(0, "Error - growShm(); Invalid Current Shared Memory.");
    return -1;
  }
  const int32_t pidCapacity = old.head->pidCapacity;
  const int32_t fileCapacity = old.table->fileCapacity;
  // One table grows per call; the other keeps its capacity, though it may move, as the file table
  // does when the pid list gets longer.
  const int32_t newPidCapacity =
      pidCapacity + (kind == VESP_SHM_GROW_PIDS ? VESP_SHM_PID_GROWTH : 0);
  const int32_t newFileCapacity =
      fileCapacity + (kind == VESP_SHM_GROW_FILES ? VESP_SHM_FILE_GROWTH : 0);
  // The same sum vespShmLocate demands; a segment of a different size would be rejected by each
  // process that attaches it.
  const size_t newSize =
      4 * static_cast<size_t>(newPidCapacity) + 32 * static_cast<size_t>(newFileCapacity) + 48;

  const int newId = shmget(IPC_PRIVATE, newSize, IPC_CREAT | IPC_EXCL | 0666);
  if (newId == -1) {
    VESPSHM_DEBUG(errno, "Error - growShm(); Unable To Create Shared Memory Of Size: %zu.",
                  newSize);
    return -1;
  }
  void* address = shmat(newId, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    VESPSHM_DEBUG(errno, "Error - growShm(); Unable To Attach New Shmid: %d.", newId);
    // A segment outlives its creator until it is removed, so it has to go on this path or it would
    // stay in the system with no record of its id.
    shmctl(newId, IPC_RMID, nullptr);
    return -1;
  }

  // Copy pids and entries; the new segment is zero-filled by the system, so
  // the added slots are clear.
  char* base = static_cast<char*>(address);
  auto* head = reinterpret_cast<FileAccessRegistry*>(base);
  guardAt(head->guard);
  head->pidCapacity = newPidCapacity;
  head->pidCount = old.head->pidCount;
  auto* pids = reinterpret_cast<uint32_t*>(base + 24);
  std::memcpy(pids, old.pids, 4 * static_cast<size_t>(pidCapacity));
  // The old list was full when vespUpdateShmList asked for growth, so this pid goes into the first
  // added slot.
  if (kind == VESP_SHM_GROW_PIDS && ownPidFlag)
    pids[head->pidCount++] = static_cast<uint32_t>(gpidNo);
  auto* table = reinterpret_cast<FileAccessTable*>(base + 24 + 4 * newPidCapacity);
  table->fileCapacity = newFileCapacity;
  table->fileCount = old.table->fileCount;
  auto* files = reinterpret_cast<FileAccessEntry*>(base + 32 + 4 * newPidCapacity);
  std::memcpy(files, old.files, 32 * static_cast<size_t>(fileCapacity));
  // Entries up to the count are in use, so the new one goes directly behind them and the count
  // moves with it.
  if (kind == VESP_SHM_GROW_FILES && entry)
    files[table->fileCount++] = *entry;
  guardAt(base + 32 + 4 * static_cast<size_t>(newPidCapacity) +
          32 * static_cast<size_t>(newFileCapacity));

  if (!detach())
    VESPSHM_DEBUG(errno, "Error - growShm(); Unable To Detach Old Shared Memory.");
  // Cleared even if the detach failed, so that no later step works on the old segment.
  gpShm = nullptr;
  attachedSize = 0;

  // The old segment is retired as replaced; processes still on it follow.
  ShmIdInfo record;
  // The record still names the old segment and its owner, which is what vespCleanupShm needs. The
  // new id may be written only after this read, which also refreshes gbShmIsLocked for that write.
  bool ok = vespIOShm(1, &record) != 0;
  if (ok && !vespCleanupShm(record.shmId, record.uid, VESP_SHM_CLEAN_GROWN)) {
    VESPSHM_DEBUG(0, "Error - growShm(); Unable To Retire Old Shmid: %d.", record.shmId);
    ok = false;
  }
  if (ok) {
    gpShm = address;
    gnShmID = newId;
    attachedSize = newSize;
    ShmIdInfo current{0, static_cast<int32_t>(gnUidNo), newId};
    ok = vespIOShm(0, &current) != 0;
  }
  // The new segment is not kept when a step failed: it is unmapped and removed, and the globals
  // return to the state of a process with no segment.
  if (!ok) {
    shmdt(address);
    shmctl(newId, IPC_RMID, nullptr);
    vespResetCurrShmFiles();
    gpShm = nullptr;
    attachedSize = 0;
    gnShmID = -1;
    return -1;
  }
  return 0;
}

// ---- Pid list ----

int vespUpdateShmList(void) {
  // Enters this process in the pid list. The list is searched first, so a repeated open does not
  // enter it twice; a full list is handed to growShm, which adds the pid itself.
  ShmTables tables;
  if (!locateCurrent(&tables) ||
      !countInRange(tables.head->pidCount, tables.head->pidCapacity)) {
    VESPSHM_DEBUG(0, "Error - vespUpdateShmList(); Invalid Pid List.");
    return -1;
  }
  FileAccessRegistry* head = tables.head;
  const auto self = static_cast<uint32_t>(gpidNo);
  for (int32_t i = 0; i < head->pidCount; ++i)
    if (tables.pids[i] == self)
      return 0;
  if (head->pidCount < head->pidCapacity) {
    tables.pids[head->pidCount++] = self;
    return 0;
  }
  if (growShm(VESP_SHM_GROW_PIDS, 1, nullptr) != 0) {
    VESPSHM_DEBUG(0, "Note - vespUpdateShmList() - Unable To Grow PIDList");
    return -1;
  }
  return 0;
}

// Fills each gap with the last entry, so the order of entries is not kept. For pids 7, 9, 7 and
// pid 7, slot 0 first receives the other 7, then the 9; the count ends at 1 and `removed` at 2. An
// empty list leaves the loop at once.
void removeShmFilesForOldPID(FileAccessEntry* entries, int32_t* count, uint32_t pid,
                             int* removed) {
  int n = 0;
  int32_t last = *count - 1;
  int32_t i = 0;
  while (i <= last) {
    if (entries[i].pid == pid) {
      if (i != last)
        entries[i] = entries[last];
      std::memset(&entries[last], 0, sizeof entries[last]);
      --*count;
      --last;
      ++n;
      continue; // the moved-in entry is examined again
    }
    ++i;
  }
  if (removed)
    *removed = n;
}

// Drops listed processes that no longer exist. The result is 0 even for invalid tables, so it says
// nothing about success. A pid the system has since given to another process counts as alive.
int vespDeleteOldPIDs(void) {
  ShmTables tables;
  if (!locateCurrent(&tables) ||
      !countInRange(tables.head->pidCount, tables.head->pidCapacity) ||
      !countInRange(tables.table->fileCount, tables.table->fileCapacity)) {
    VESPSHM_DEBUG(0, "Error - vespDeleteOldPIDs(); Invalid Shared Memory Tables.");
    return 0;
  }
  int32_t* count = &tables.head->pidCount;
  int32_t last = *count - 1;
  int32_t i = 0;
  while (i <= last) {
    const uint32_t pid = tables.pids[i];
    if (!pidAlive(static_cast<long>(pid))) {
      int removed = 0;
      // The file entries go together with the pid; once the pid has left the list, this scan would
      // not come back to them.
      removeShmFilesForOldPID(tables.files, &tables.table->fileCount, pid, &removed);
      tables.pids[i] = tables.pids[last];
      tables.pids[last] = 0;
      --*count;
      --last;
      // The last pid has moved into this slot and has not been tested yet, so the index stays.
      continue;
    }
    ++i;
  }
  return 0;
}

// Takes this process off the pid list by moving the last pid into its slot. Stopping at the first
// match is enough, as vespUpdateShmList does not add a pid already listed.
void vespCleanShmPIDList(uint32_t* pids, int32_t* count, int* ignored) {
  if (ignored)
    *ignored = 0;
  if (*count <= 0) {
    VESPSHM_DEBUG(0, "Info - vespCleanShmPIDList(): File List Is Empty.");
    return;
  }
  const auto self = static_cast<uint32_t>(gpidNo);
  const int32_t last = *count - 1;
  for (int32_t i = 0; i <= last; ++i) {
    if (pids[i] == self) {
      pids[i] = pids[last];
      pids[last] = 0;
      --*count;
      return;
    }
  }
}

// ---- Joining and leaving ----

int doOpenShm(void) {
  char path[VESP_MAX_PATH + 32];
  tmpPath(path, sizeof path, kShmFile);
  // Stays 0 on each early return below and becomes 1 only when the process has fully joined.
  gnVespShmExist = 0;

  ShmIdInfo record;
  if (!vespIOShm(1, &record))
    return 156;
  // An id of -1 goes with a uid of -1; an owner without a segment is a contradictory record and is
  // refused.
  if (record.shmId == -1 && record.uid != -1) {
    VESPSHM_DEBUG(0, "Error - doOpenShm(); No Shm ID But Owner Uid: %d In File: %s.",
                  record.uid, path);
    return 182;
  }
  if (record.shmId != -1) {
    struct shmid_ds ds;
    // Segments do not survive a restart of the system but the file may, so an id that cannot be
    // queried can be left over. It is discarded only if no listed process is alive.
    if (shmctl(record.shmId, IPC_STAT, &ds) != 0) {
      VESPSHM_DEBUG(errno, "Info - doOpenShm(); Reboot?; Invalid Shm ID In File: %s.", path);
      int alive = 0;
      if (!vespPidsAreAlive(ghVespPid, -1, &alive) || alive) {
        VESPSHM_DEBUG(0, "Error - doOpenShm(); Listed Process Alive Or Check Failed.");
        return 183;
      }
      if (!vespResetCurrShmFiles())
        VESPSHM_DEBUG(0, "Error - doOpenShm(); Unable To Reset Shm Files.");
      // From here on the local record says no segment, so verification is skipped.
      record = ShmIdInfo{0, -1, -1};
    } else if (static_cast<int>(ds.shm_perm.uid) != record.uid) {
      VESPSHM_DEBUG(0, "Error - doOpenShm(); Shm Owner Uid: %d, File Uid: %d.",
                    static_cast<int>(ds.shm_perm.uid), record.uid);
      return 184;
    }
  }
  if (gnShmID == -1) {
    int kind = -1;
    if (!vespCheckOldShm(1, &kind)) {
      VESPSHM_DEBUG(0, "Error - doOpenShm(); Old Shared Memory Cleanup Failed.");
      return 185;
    }
  }
  if (record.shmId != -1) {
    int id = -1, uid = -1;
    if (!vespVerifyShm(&id, &uid)) {
      VESPSHM_DEBUG(0, "Error - doOpenShm(); Shared Memory Verification Failed.");
      return 156;
    }
  }

  // Read again because the steps above may have reset the file since the first read.
  if (!vespIOShm(1, &record))
    return 156;
  const int one = 1;
  if (!vespIOShmUpdate(0, &one))
    return 147;
  // The read above set this from the file before the byte became 'Y'. Without the assignment,
  // storing the new record further down would write 'N' in the middle of the change.
  gbShmIsLocked = 1;
  // Remembered now because gnShmID is about to take the recorded id; attaching and the
  // vespPidFileIO call below are meant for a first join only.
  const bool wasAttached = gnShmID != -1;
  if (!wasAttached)
    gnShmID = record.shmId;

  bool created = false;
  // Still -1 only if this process had no segment and the file names none, so this process creates
  // it.
  if (gnShmID == -1) {
    size_t size = 0;
    if (!vespMakeShm(&size))
      return 169;
    if (!vespInitShm(size)) {
      if (gpShm)
        detach();
      shmctl(gnShmID, IPC_RMID, nullptr);
      gpShm = nullptr;
      gnShmID = -1;
      return 134;
    }
    ShmIdInfo current{0, static_cast<int32_t>(gnUidNo), gnShmID};
    if (!vespIOShm(0, &current)) {
      detach();
      shmctl(gnShmID, IPC_RMID, nullptr);
      gpShm = nullptr;
      gnShmID = -1;
      vespResetCurrShmFiles();
      return 139;
    }
    created = true;
  } else {
    if (!wasAttached) {
      const int id = gnShmID;
      // Reset until attach succeeds, so that a failure does not leave this process naming a
      // segment it has not mapped; attach sets the id again.
      gnShmID = -1;
      if (!attach(id)) {
        VESPSHM_DEBUG(errno, "Error - doOpenShm(); Unable To Attach Shmid: %d.", id);
        return 170;
      }
    }
    // Gone processes are dropped before this one is added, so their slots can be reused and the
    // segment need not grow for them.
    vespDeleteOldPIDs();
  }
  if (!created && vespUpdateShmList() != 0) {
    const int zero = 0;
    vespIOShmUpdate(0, &zero);
    return 157;
  }
  if (!wasAttached && !vespPidFileIO(1))
    return 177;
  const int zero = 0;
  // The mark comes off last, when the tables, the record and the pid file are all done.
  if (!vespIOShmUpdate(0, &zero))
    return 147;
  gnVespShmExist = 1;
  return 0;
}

// Returns 0 or an error code: 150 if the lock was not obtained, 151 if only its release failed. A
// code from doOpenShm takes precedence over a failed release.
int openShm(void) {
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0) {
    VESPSHM_DEBUG(errno, "Error - openShm(); Unable To Get Shared Memory Lock.");
    return 150;
  }
  const int rc = doOpenShm();
  if (rc != 0)
    VESPSHM_DEBUG(0, "Error - openShm(); Unable To Process Shared Memory, Exiting.");
  const int released = unlockProcessResource(&gmtShm, &gnShmSemID);
  if (rc != 0)
    return rc;
  return released != 0 ? 151 : 0;
}

// Leaves the registry. The last process removes the segment; an earlier one drops its own entries
// and, if it owns the segment and no other process of its uid remains, passes ownership on. The
// in-use mark set here is cleared by closeShm.
int doCloseShm(int mode) {
  int segmentId = -1, ownerUid = -1;
  if (!vespVerifyShm(&segmentId, &ownerUid)) {
    VESPSHM_DEBUG(0, "Error - closeShm(); Shared Memory Verification Failed.");
    return 156;
  }
  const int one = 1;
  if (!vespIOShmUpdate(0, &one))
    return 147;
  if (gnShmID == -1) {
    VESPSHM_DEBUG(0, "Error - closeShm(); Read empty SHMID From File .vespShm ");
    return 141;
  }
  // Other modes end after the checks, with this process still in the pid list.
  if (mode != 1)
    return 0;

  ShmTables tables;
  if (!locateCurrent(&tables) ||
      !countInRange(tables.head->pidCount, tables.head->pidCapacity) ||
      !countInRange(tables.table->fileCount, tables.table->fileCapacity)) {
    VESPSHM_DEBUG(0, "Error - closeShm(); Invalid Shared Memory Tables.");
    return 156;
  }
  int ignored = 0;
  // This process goes first, so a count of 0 below means that nobody else is listed.
  vespCleanShmPIDList(tables.pids, &tables.head->pidCount, &ignored);

  const int uid = static_cast<int>(gnUidNo);
  if (tables.head->pidCount == 0) {
    // The last process: the segment goes, and both files are emptied.
    if (!detach())
      VESPSHM_DEBUG(errno, "Error - doCloseShm(); Unable To Detach Shared Memory.");
    if (ownerUid != uid) {
      VESPSHM_DEBUG(0, "Error - doCloseShm(): Last Entry; Shm Owner Uid: %ld, Proc Uid: %ld.",
                    static_cast<long>(ownerUid), static_cast<long>(uid));
      return 174;
    }
    struct shmid_ds ds;
    // The detach above kept gnShmID, so the segment can still be queried and removed by its id.
    if (const int rc = statOwnedSegment(uid, &ds))
      return rc;
    if (shmctl(gnShmID, IPC_RMID, nullptr) != 0) {
      VESPSHM_DEBUG(errno, "Error - doCloseShm(); Unable To Remove Shmid: %d.", gnShmID);
      return 174;
    }
    gnShmID = -1;
    if (!vespResetCurrShmFiles())
      return 147;
    gnVespShmExist = 0;
    return 0;
  }

  int removed = 0;
  // Entries still present were not given back through FAC_RELEASE; left behind, they would hold
  // their files for a process that has gone.
  removeShmFilesForOldPID(tables.files, &tables.table->fileCount,
                          static_cast<uint32_t>(gpidNo), &removed);
  if (removed > 0)
    VESPSHM_DEBUG(0, "Warning - doCloseShm(): Detected Remaining Files For This Process In "
                     "File List.");

  if (ownerUid == uid) {
    int sameUid = 0, otherUid = -1;
    if (!vespCheckPidFileSameUid(&sameUid, &otherUid))
      return 178;
    if (!sameUid) {
      // No other process of this uid remains: hand the segment over.
      struct shmid_ds ds;
      if (const int rc = statOwnedSegment(uid, &ds))
        return rc;
      if (otherUid == -1) {
        VESPSHM_DEBUG(0, "Error - doCloseShm(); No Other Uid To Own Shmid: %d.", gnShmID);
        return 181;
      }
      // Changes only the uid in the state just read, so IPC_SET writes the mode and group back
      // unchanged.
      ds.shm_perm.uid = static_cast<uid_t>(otherUid);
      if (shmctl(gnShmID, IPC_SET, &ds) != 0) {
        VESPSHM_DEBUG(errno, "Error - doCloseShm(); Unable To Set Owner Uid: %d.", otherUid);
        return 181;
      }
      // The file must name the same owner as the segment, since doOpenShm refuses with 184 when
      // the two differ.
      if (!vespUpdUidInShmFile(otherUid))
        return 180;
    }
  }
  if (!vespPidFileIO(2))
    return 177;
  return 0;
}

// Returns 0 or an error code. doCloseShm's own code comes first, then 147 for an in-use mark that
// could not be cleared, then 153 for a failed release of the lock.
int closeShm(int mode) {
  // Without the lock nothing may be read or changed: give up at once.
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0) {
    VESPSHM_DEBUG(errno, "Error - closeShm(); Unable To Get Shared Memory Lock.");
    return 152;
  }
  const int rc = doCloseShm(mode);
  const int zero = 0;
  // Done whatever doCloseShm returned, as its error paths leave the mark set.
  const bool cleared = vespIOShmUpdate(0, &zero) != 0;
  if (!cleared)
    VESPSHM_DEBUG(0, "Error - closeShm(); Unable To Reset .vespShmUpdate File, Exiting.");
  const int released = unlockProcessResource(&gmtShm, &gnShmSemID);
  if (rc != 0)
    return rc;
  if (!cleared)
    return 147;
  return released != 0 ? 153 : 0;
}

} // extern "C"
