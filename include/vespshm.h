// The file-access registry: one System V shared-memory segment shared by
// every process that uses the same temporary directory with file locking on,
// holding the list of participating pids and the table of file-access
// grants, together with its bookkeeping files in the temporary directory:
//   ".vespShm"     one ShmIdRecord naming the current segment and its owner;
//   ".vespPid"     one PidRecord per process that joined the current segment;
//   ".vespOldShm"  30-byte slots naming segments retired while still in use;
//   ".vespPid<n>"  the copy of ".vespPid" taken when slot n was written.
// Every operation but the report runs under the registry lock: the mutex
// gmtShm, then the process critical section of project 711.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Segment format ----
// offset 0            leading guard "SHM_GUARD_ZONE_" and its NUL
// offset 16           P, pid capacity (int32)
// offset 20           pid count (int32)
// offset 24           P pids (uint32)
// offset 24 + 4P      F, file capacity (int32)
// offset 28 + 4P      file count (int32)
// offset 32 + 4P      F FileAccessEntry
// offset 32 + 4P + 32F trailing guard
// Size 4P + 32F + 48. Tables are always found from the stored P and F.
#define VESP_SHM_GUARD "SHM_GUARD_ZONE_"
#define VESP_SHM_GUARD_SIZE 16
#define VESP_SHM_PID_CAPACITY 256  // P of a new segment
#define VESP_SHM_FILE_CAPACITY 512 // F of a new segment
#define VESP_SHM_PID_GROWTH 256
#define VESP_SHM_FILE_GROWTH 512
#define VESP_SHM_NEW_SIZE 17456

// Kinds of growShm.
#define VESP_SHM_GROW_PIDS 7
#define VESP_SHM_GROW_FILES 8
// Clean-up kinds of a retired segment (".vespOldShm" slots).
#define VESP_SHM_CLEAN_GROWN 1   // replaced by a larger segment
#define VESP_SHM_CLEAN_INVALID 2 // corrupted, mid-change or abandoned

// The fixed head of the segment, up to the pid list.
typedef struct FileAccessRegistry {
  char guard[VESP_SHM_GUARD_SIZE];
  int32_t pidCapacity;
  int32_t pidCount;
  // uint32_t pids[pidCapacity] follows, then FileAccessTable.
} FileAccessRegistry;

// The head of the file table, after the pid list.
typedef struct FileAccessTable {
  int32_t fileCapacity;
  int32_t fileCount;
  // FileAccessEntry files[fileCapacity] follows, then the trailing guard.
} FileAccessTable;

// One grant (32 bytes).
typedef struct FileAccessEntry {
  uint32_t pid;        // holding process
  uint32_t alignment;  // never read
  uint64_t device;     // st_dev of the file
  uint64_t inode;      // st_ino of the file
  int32_t shareCount;  // shared holds of this process; 0 for exclusive
  int32_t mode;        // FAC_SHARED or FAC_EXCLUSIVE
} FileAccessEntry;

// Pointers into one segment, found from its stored capacities.
typedef struct ShmTables {
  FileAccessRegistry* head;
  uint32_t* pids;
  FileAccessTable* table;
  FileAccessEntry* files;
  char* trailingGuard;
} ShmTables;

// Fills `tables` for the segment at `shm` of `size` bytes. 1 when the stored
// capacities are non-negative and describe exactly `size` bytes, else 0
// (nothing is read beyond the segment either way).
int vespShmLocate(void* shm, size_t size, ShmTables* tables);
// 1 when both guards of a located segment read "SHM_GUARD_ZONE_".
int vespShmGuardsOk(const ShmTables* tables);

// ---- Bookkeeping records (text) ----
// The whole of ".vespShm", and one slot of ".vespOldShm" (30 bytes).
typedef struct ShmIdRecord {
  char inUse;     // "Y" while a process changes the registry, else "N"
  char nul;
  char sep1;      // "|"
  char kind[2];   // decimal, NUL-terminated
  char sep2;      // "|"
  char uid[11];   // owner uid, decimal, NUL-padded; "-1" for none
  char sep3;      // "|"
  char shmId[11]; // segment id, decimal, NUL-padded; "-1" for none
  char newline;
} ShmIdRecord;

// One line of ".vespPid" (24 bytes).
typedef struct PidRecord {
  char uid[11]; // effective uid, decimal, NUL-padded
  char sep;     // "|"
  char pid[11]; // process id, decimal, NUL-padded
  char newline;
} PidRecord;

#define VESP_SHMID_RECORD_SIZE 30
#define VESP_PID_RECORD_SIZE 24

// The values of an ShmIdRecord.
typedef struct ShmIdInfo {
  int32_t kind;
  int32_t uid;
  int32_t shmId;
} ShmIdInfo;

// Record text: clears the record, then writes the fields in order so that a
// separator or the newline overwrites the NUL of a field that fills its width.
void vespFormatShmIdRecord(ShmIdRecord* record, char inUse, int kind, int uid, int shmId);
void vespFormatPidRecord(PidRecord* record, int uid, int pid);
// Field values (each converted up to the first byte that is not part of a
// number, within its width). 1, or 0 when a field is out of range.
int vespParseShmIdRecord(const ShmIdRecord* record, ShmIdInfo* info);
int vespParsePidRecord(const PidRecord* record, int* uid, int* pid);

// ---- Process state (touched under the registry lock) ----
extern int gnShmID;        // attached segment, -1 when none
extern void* gpShm;        // its address, null when none
extern int gbShmIsLocked;  // in-use byte as last read (1 for "Y")
extern int gnVespShmExist; // 1 after joining, 0 after removing it as the last
extern int ghVespShmInfo;  // the report "vespshm.log", -1 while closed

// ---- Joining and leaving ----
// Joins the registry, creating the segment when ".vespShm" names none.
// 0, or 134, 139, 147, 150, 151, 156, 157, 169, 170, 177, 182-185.
int openShm(void);
// Mode 0 verifies and follows a replacement segment; mode 1 leaves the
// registry (the last process removes the segment). 0, or 141, 147,
// 152 (lock not taken; nothing changed), 153, 156, 174-178, 180, 181.
int closeShm(int mode);
int doOpenShm(void);
int doCloseShm(int mode);

// ---- Segment and ".vespShm" (registry lock held) ----
// Mode 1 reads ".vespShm" into `record` and sets gbShmIsLocked; mode 0
// writes it with in-use byte "Y" when gbShmIsLocked is 1. 1 / 0.
int vespIOShm(int mode, ShmIdInfo* record);
// Writes only the in-use byte: "Y" for *flag 1, "N" for 0. 1 / 0.
int vespIOShmUpdate(int mode, const int* flag);
int vespUpdUidInShmFile(int uid);         // 1 / 0
int vespMakeShm(size_t* size);            // 1 / 0
int vespInitShm(size_t size);             // 1 / 0
int vespAttachToShm(void);                // 0 / -1
int growShm(int kind, int ownPidFlag, const FileAccessEntry* entry); // 0 / -1
int vespUpdateShmList(void);              // 0 / -1
int vespDeleteOldPIDs(void);              // 0
void removeShmFilesForOldPID(FileAccessEntry* entries, int32_t* count, uint32_t pid,
                             int* removed);
void vespCleanShmPIDList(uint32_t* pids, int32_t* count, int* ignored);

// ---- Verification and recovery (registry lock held; 1 / 0) ----
int vespVerifyShm(int* segmentId, int* uid);
int vespCheckForInvalidShm(int* invalid, int* segmentId, int* uid);
int vespCheckForShmCorruption(int* segmentId, int* uid, int* corrupt);
int vespVerifyShmRuntime(int invalid, int segmentId, int uid);
int vespCleanupCorruptedShm(int segmentId, int uid);
int vespCleanupShm(int segmentId, int uid, int kind);
int vespRemoveShm(int slot, int segmentId, int uid, int* removed);
int vespPidsAreAlive(int descriptor, int slot, int* alive);
int vespSaveStaleInfo(const ShmIdInfo* record); // slot number or -1
int vespNewSlotOldShm(int descriptor, int* slot);
int vespWriteStaleInfo(int descriptor, const ShmIdInfo* record, int slot);
int vespMovePidInfo(int slot);
int vespOpenPidRecno(int slot, int* descriptor);
int vespIOCopyFile(int source, int destination, int append);
int vespCheckOldShm(int type, int* kind);
int vespPidFileIO(int mode);
int vespCheckPidFileSameUid(int* sameUid, int* otherUid);
int vespResetCurrShmFiles(void);
// Writes the whole buffer (continuing after partial writes): the length,
// fewer bytes when a write transfers nothing, or -1.
ssize_t vespIOWrite(int descriptor, const void* buffer, size_t length);

// ---- Report ----
// Stand-alone report of the registry's counts and capacities into
// "vespshm.log" in the temporary directory (with debug output on), then a
// verification. 0 / -1 (no segment).
int vespViewShmList(void);

#ifdef __cplusplus
static_assert(sizeof(FileAccessEntry) == 32, "FileAccessEntry is 32 bytes");
static_assert(offsetof(FileAccessEntry, pid) == 0);
static_assert(offsetof(FileAccessEntry, alignment) == 4);
static_assert(offsetof(FileAccessEntry, device) == 8);
static_assert(offsetof(FileAccessEntry, inode) == 16);
static_assert(offsetof(FileAccessEntry, shareCount) == 24);
static_assert(offsetof(FileAccessEntry, mode) == 28);
static_assert(sizeof(FileAccessRegistry) == 24, "segment head up to the pid list");
static_assert(offsetof(FileAccessRegistry, pidCapacity) == 16);
static_assert(offsetof(FileAccessRegistry, pidCount) == 20);
static_assert(sizeof(FileAccessTable) == 8);
static_assert(offsetof(FileAccessTable, fileCount) == 4);
static_assert(4 * VESP_SHM_PID_CAPACITY + 32 * VESP_SHM_FILE_CAPACITY + 48 == VESP_SHM_NEW_SIZE);
static_assert(sizeof(ShmIdRecord) == VESP_SHMID_RECORD_SIZE, "ShmIdRecord is 30 bytes");
static_assert(offsetof(ShmIdRecord, sep1) == 2);
static_assert(offsetof(ShmIdRecord, kind) == 3);
static_assert(offsetof(ShmIdRecord, sep2) == 5);
static_assert(offsetof(ShmIdRecord, uid) == 6);
static_assert(offsetof(ShmIdRecord, sep3) == 17);
static_assert(offsetof(ShmIdRecord, shmId) == 18);
static_assert(offsetof(ShmIdRecord, newline) == 29);
static_assert(sizeof(PidRecord) == VESP_PID_RECORD_SIZE, "PidRecord is 24 bytes");
static_assert(offsetof(PidRecord, sep) == 11);
static_assert(offsetof(PidRecord, pid) == 12);
static_assert(offsetof(PidRecord, newline) == 23);
#endif

#ifdef __cplusplus
}
#endif
