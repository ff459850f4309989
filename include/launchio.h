// System-definition files (".vsl"): their on-disk records in every layout
// the launcher reads (22 to 25), the loader that turns them into the watch
// table `se` (watch.h), and the one-pass directory scanner that finds them.
//
// A file is a chain of sections. Each section is a SystemFileHeader
// followed by its watch blocks, back to back: a 4-byte lead word, the watch
// record of the section's layout, the input cards and the output cards. All
// integers are little-endian; texts are NUL-terminated in fixed fields.
// Layout 25 is the native layout of the records in watch.h; the older
// records below are upgraded to it while loading.
#ifndef VESP_LAUNCHIO_H
#define VESP_LAUNCHIO_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "watch.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "system-definition files are read as stored");

// The 16 magic characters at the start of every section (no terminator).
constexpr char VSL_MAGIC[] = "VESPERAN___LFH__";
constexpr size_t VSL_MAGIC_SIZE = 16;

// Layout versions.
constexpr uint16_t VSL_LAYOUT_22 = 22;
constexpr uint16_t VSL_LAYOUT_23 = 23;
constexpr uint16_t VSL_LAYOUT_24 = 24;
constexpr uint16_t VSL_LAYOUT_25 = 25;

// Size of the lead word in front of every watch record.
constexpr size_t VSL_LEAD_WORD_SIZE = 4;

// Longest path a card name or execution-option path resolves to.
constexpr size_t VSL_RESOLVED_PATH_MAX = 259;
// Size limits handed to GetFullPathFromMap.
constexpr uint32_t VSL_EXEOPTS_PATH_LIMIT = 261;
constexpr uint32_t VSL_CARD_NAME_LIMIT = 2050;

// Header of one section (128 bytes).
struct SystemFileHeader {
  char szMagic[16];          // 0: VSL_MAGIC, compared over exactly 16 bytes
  uint32_t dwWatches;        // 16: watches in this section (0 allowed)
  uint32_t dwNextSection;    // 20: file offset of the next section; the file length ends the chain
  uint16_t wVersion;         // 24: layout 22 to 25
  char szSystem[34];         // 26: system name
  uint8_t bReserved60[68];   // 60
};
static_assert(sizeof(SystemFileHeader) == 128);
static_assert(offsetof(SystemFileHeader, dwWatches) == 16);
static_assert(offsetof(SystemFileHeader, dwNextSection) == 20);
static_assert(offsetof(SystemFileHeader, wVersion) == 24);
static_assert(offsetof(SystemFileHeader, szSystem) == 26);
static_assert(offsetof(SystemFileHeader, bReserved60) == 60);

// File sizes of the layout-25 records (the watch record is 4 bytes longer in
// memory).
constexpr size_t VSL25_WATCH_SIZE = 1628;
constexpr size_t VSL25_INPUT_SIZE = sizeof(MAPINPUTCARDS);
constexpr size_t VSL25_OUTPUT_SIZE = sizeof(MAPOUTPUTCARDS);
static_assert(VSL25_WATCH_SIZE == offsetof(EVENT_TRIGGER, dwReserved1628));
static_assert(VSL25_INPUT_SIZE == 2620 && VSL25_OUTPUT_SIZE == 2616);

// Bytes 0-395 of every watch layout: the same fields as EVENT_TRIGGER.
constexpr size_t VSL_WATCH_HEAD_SIZE = offsetof(EVENT_TRIGGER, exeOpts);
static_assert(VSL_WATCH_HEAD_SIZE == 396);

// ---- Layout 24 ----

// Watch record (1624 bytes): execution options of 1220 bytes.
struct EVENT_TRIGGER81 {
  uint8_t bHead[VSL_WATCH_HEAD_SIZE];  // 0: as in layout 25
  uint8_t bExeOpts[1220];              // 396
  uint32_t dwPendingHigh;              // 1616
  uint32_t dwPendingLow;               // 1620
};
static_assert(sizeof(EVENT_TRIGGER81) == 1624);
static_assert(offsetof(EVENT_TRIGGER81, bExeOpts) == 396);
static_assert(offsetof(EVENT_TRIGGER81, dwPendingHigh) == 1616);
static_assert(offsetof(EVENT_TRIGGER81, dwPendingLow) == 1620);

// Input card (2356 bytes): layout 25 up to offset 2355.
struct MAPINPUTCARDS81 {
  uint32_t nRetryCount;      // 0
  uint32_t nRetryInterval;   // 4
  uint32_t bTrigger;         // 8
  uint32_t bKeepWork;        // 12
  uint32_t bRollback;        // 16
  uint16_t wAction;          // 20
  uint16_t wType;            // 22
  char szName[2050];         // 24
  PFILE szBackup;            // 2074
  uint32_t dwAdapterOption;  // 2336
  uint32_t bTransaction;     // 2340
  uint32_t bAdapterFailure;  // 2344
  uint16_t wScope;           // 2348
  uint16_t wBackupBits;      // 2350
  uint16_t wReserved2352;    // 2352
  uint16_t wOptionByte;      // 2354
};
static_assert(sizeof(MAPINPUTCARDS81) == 2356);
static_assert(offsetof(MAPINPUTCARDS81, szName) == offsetof(MAPINPUTCARDS, szName));
static_assert(offsetof(MAPINPUTCARDS81, szBackup) == offsetof(MAPINPUTCARDS, szBackup));
static_assert(offsetof(MAPINPUTCARDS81, dwAdapterOption) == offsetof(MAPINPUTCARDS, dwAdapterOption));
static_assert(offsetof(MAPINPUTCARDS81, bAdapterFailure) == offsetof(MAPINPUTCARDS, bAdapterFailure));
static_assert(offsetof(MAPINPUTCARDS81, wScope) == offsetof(MAPINPUTCARDS, wScope));
static_assert(offsetof(MAPINPUTCARDS81, wOptionByte) == offsetof(MAPINPUTCARDS, wOptionByte));

// Output card (2352 bytes): layout 25 up to offset 2351.
struct MAPOUTPUTCARDS81 {
  uint32_t nRetryCount;      // 0
  uint32_t nRetryInterval;   // 4
  uint32_t bAppend;          // 8
  uint32_t bRollback;        // 12
  uint16_t wAction;          // 16
  uint16_t wType;            // 18
  char szName[2050];         // 20
  PFILE szBackup;            // 2070
  uint32_t dwAdapterOption;  // 2332
  uint32_t bTransaction;     // 2336
  uint32_t bAdapterFailure;  // 2340
  uint16_t wScope;           // 2344
  uint16_t wBackupBits;      // 2346
  uint16_t wReserved2348;    // 2348
  uint16_t wOptionByte;      // 2350
};
static_assert(sizeof(MAPOUTPUTCARDS81) == 2352);
static_assert(offsetof(MAPOUTPUTCARDS81, szName) == offsetof(MAPOUTPUTCARDS, szName));
static_assert(offsetof(MAPOUTPUTCARDS81, szBackup) == offsetof(MAPOUTPUTCARDS, szBackup));
static_assert(offsetof(MAPOUTPUTCARDS81, dwAdapterOption) == offsetof(MAPOUTPUTCARDS, dwAdapterOption));
static_assert(offsetof(MAPOUTPUTCARDS81, bAdapterFailure) == offsetof(MAPOUTPUTCARDS, bAdapterFailure));
static_assert(offsetof(MAPOUTPUTCARDS81, wScope) == offsetof(MAPOUTPUTCARDS, wScope));
static_assert(offsetof(MAPOUTPUTCARDS81, wOptionByte) == offsetof(MAPOUTPUTCARDS, wOptionByte));

// ---- Layouts 22 and 23 ----
// The layout-23 records; a layout-22 record is the same record without its
// last fields (the VSL22_ sizes), read into a zeroed layout-23 buffer.

// Watch record (1356 bytes; 1348 in layout 22, which has no pending marks).
struct EVENT_TRIGGER75 {
  uint8_t bHead[VSL_WATCH_HEAD_SIZE];  // 0: as in layout 25
  uint8_t bExeOpts[952];               // 396
  uint32_t dwPendingHigh;              // 1348: layout 23 only
  uint32_t dwPendingLow;               // 1352: layout 23 only
};
static_assert(sizeof(EVENT_TRIGGER75) == 1356);
static_assert(offsetof(EVENT_TRIGGER75, bExeOpts) == 396);
static_assert(offsetof(EVENT_TRIGGER75, dwPendingHigh) == 1348);
static_assert(offsetof(EVENT_TRIGGER75, dwPendingLow) == 1352);

// Input card (568 bytes; 564 in layout 22).
struct MAPINPUTCARDS75 {
  uint32_t nRetryCount;      // 0
  uint32_t nRetryInterval;   // 4
  uint32_t bTrigger;         // 8
  uint32_t bKeepWork;        // 12
  uint32_t bRollback;        // 16
  uint16_t wAction;          // 20
  uint16_t wType;            // 22
  PFILE szName;              // 24
  PFILE szBackup;            // 286
  uint32_t dwAdapterOption;  // 548
  uint32_t bTransaction;     // 552
  uint32_t bAdapterFailure;  // 556
  uint16_t wScope;           // 560
  uint16_t wBackupBits;      // 562
  uint16_t wReserved2352;    // 564: layout 23 only
  uint16_t wOptionByte;      // 566: layout 23 only
};
static_assert(sizeof(MAPINPUTCARDS75) == 568);
static_assert(offsetof(MAPINPUTCARDS75, szName) == 24);
static_assert(offsetof(MAPINPUTCARDS75, szBackup) == 286);
static_assert(offsetof(MAPINPUTCARDS75, dwAdapterOption) == 548);
static_assert(offsetof(MAPINPUTCARDS75, bTransaction) == 552);
static_assert(offsetof(MAPINPUTCARDS75, bAdapterFailure) == 556);
static_assert(offsetof(MAPINPUTCARDS75, wScope) == 560);
static_assert(offsetof(MAPINPUTCARDS75, wBackupBits) == 562);
static_assert(offsetof(MAPINPUTCARDS75, wReserved2352) == 564);
static_assert(offsetof(MAPINPUTCARDS75, wOptionByte) == 566);

// Output card (564 bytes; 560 in layout 22).
struct MAPOUTPUTCARDS75 {
  uint32_t nRetryCount;      // 0
  uint32_t nRetryInterval;   // 4
  uint32_t bAppend;          // 8
  uint32_t bRollback;        // 12
  uint16_t wAction;          // 16
  uint16_t wType;            // 18
  PFILE szName;              // 20
  PFILE szBackup;            // 282
  uint32_t dwAdapterOption;  // 544
  uint32_t bTransaction;     // 548
  uint32_t bAdapterFailure;  // 552
  uint16_t wScope;           // 556
  uint16_t wBackupBits;      // 558
  uint16_t wReserved2348;    // 560: layout 23 only
  uint16_t wOptionByte;      // 562: layout 23 only
};
static_assert(sizeof(MAPOUTPUTCARDS75) == 564);
static_assert(offsetof(MAPOUTPUTCARDS75, szName) == 20);
static_assert(offsetof(MAPOUTPUTCARDS75, szBackup) == 282);
static_assert(offsetof(MAPOUTPUTCARDS75, dwAdapterOption) == 544);
static_assert(offsetof(MAPOUTPUTCARDS75, bTransaction) == 548);
static_assert(offsetof(MAPOUTPUTCARDS75, bAdapterFailure) == 552);
static_assert(offsetof(MAPOUTPUTCARDS75, wScope) == 556);
static_assert(offsetof(MAPOUTPUTCARDS75, wBackupBits) == 558);
static_assert(offsetof(MAPOUTPUTCARDS75, wReserved2348) == 560);
static_assert(offsetof(MAPOUTPUTCARDS75, wOptionByte) == 562);

// Layout-22 record sizes: the layout-23 records cut before their last fields.
constexpr size_t VSL22_WATCH_SIZE = 1348;
constexpr size_t VSL22_INPUT_SIZE = 564;
constexpr size_t VSL22_OUTPUT_SIZE = 560;
static_assert(VSL22_WATCH_SIZE == offsetof(EVENT_TRIGGER75, dwPendingHigh));
static_assert(VSL22_INPUT_SIZE == offsetof(MAPINPUTCARDS75, wReserved2352));
static_assert(VSL22_OUTPUT_SIZE == offsetof(MAPOUTPUTCARDS75, wReserved2348));

// Record sizes of one layout as stored in a file.
struct VslRecordSizes {
  uint32_t dwWatch;
  uint32_t dwInput;
  uint32_t dwOutput;
};

// Record sizes of a layout version: 1, or 0 for a version the launcher
// does not read. The versions are tried in the loader's order.
inline int VslLayoutSizes(uint16_t wVersion, VslRecordSizes* pSizes) {
  switch (wVersion) {
    case VSL_LAYOUT_25:
      *pSizes = {VSL25_WATCH_SIZE, VSL25_INPUT_SIZE, VSL25_OUTPUT_SIZE};
      return 1;
    case VSL_LAYOUT_22:
      *pSizes = {VSL22_WATCH_SIZE, VSL22_INPUT_SIZE, VSL22_OUTPUT_SIZE};
      return 1;
    case VSL_LAYOUT_23:
      *pSizes = {sizeof(EVENT_TRIGGER75), sizeof(MAPINPUTCARDS75), sizeof(MAPOUTPUTCARDS75)};
      return 1;
    case VSL_LAYOUT_24:
      *pSizes = {sizeof(EVENT_TRIGGER81), sizeof(MAPINPUTCARDS81), sizeof(MAPOUTPUTCARDS81)};
      return 1;
    default:
      return 0;
  }
}

struct FileListEntry;

// One pass over one directory (the scanner of findFile and fileInfo).
// Zero it before the first call; findFile(state, NULL, NULL) ends the pass
// and releases the scanner's buffers (and zeroes the whole state). The
// fields after bEndOfPass are the change tracking of scanDir (ldir.h),
// released by scanDir(state, NULL).
struct DirScanState {
  uint32_t bDirOpen;     // the directory is open
  uint32_t bRegular;     // the current entry is a regular file
  long nNameMax;         // longest name the directory allows (255 when it cannot be asked)
  int nErrno;            // last error number
  DIR* pDir;             // the open directory
  struct stat status;    // status of the current entry
  char* pszName;         // name of the current entry (nNameMax + 1 bytes)
  uint32_t bEndOfPass;   // the directory was exhausted and rewound
  // ---- change tracking ----
  char* pszChangedDir;   // directory of the scan that found the change; null when none
  char* pszChangedFile;  // the changed file's name (the state's own copy); null when none
  uint32_t dwChangeKind; // 0 none, 1 new file, 2 modified file, 3 deleted file
  void* pFileTree;       // FileNode records by name (tsearch root)
  FileListEntry* pListHead;
  FileListEntry* pListTail;
  uint32_t bInitialPassDone;
  uint32_t bResetOnError;   // a read failure without an error number clears the state
  uint32_t bRewind;         // rewind before the next read
  uint32_t bOnePassOnly;    // every call reads one entry and returns
  uint32_t bMatchAvailable; // vespFindFiles: pszName holds a match
};

extern "C" {

// Watch number of the next watch loaded; runs on from file to file.
extern uint32_t dwCurPet;

// Loads the system-definition files named on the command line (pszVSL,
// nNumVSLs), else every "*.vsl" of the home directory's "systems"
// directory. 1 when every file loaded, 0 otherwise (reported).
int ReadLauncherFile(SYSTEM_EVENTS* pse);
// Loads directory + "/" + name (name alone for an empty directory):
// 1 loaded, 0 failed (reported, start-up error recorded where one applies).
int processVslFile(const char* pszDirectory, const char* pszName, SYSTEM_EVENTS* pse);
// Loads every regular file of the directory matching the pattern: 0 when
// at least one matched and every match loaded, -1 otherwise.
int vespFindVslFiles(const char* pszDirectory, const char* pszPattern, SYSTEM_EVENTS* pse);

// Completes one loaded watch record: its log line, time trigger, paths,
// retries and card arrays. 1, or 0 when memory runs out (reported).
int processVslWatch(EVENT_TRIGGER* pet, const char* pszSystemFile, uint32_t dwWatch);
// Completes one card (index within its direction) once it was read: 1.
int processVslInput(EVENT_TRIGGER* pet, const char* pszSystemFile, uint32_t dwWatch, uint16_t wCard);
int processVslOutput(EVENT_TRIGGER* pet, const char* pszSystemFile, uint32_t dwWatch, uint16_t wCard);

// Upgrades of older records into zeroed layout-25 records (layout 24: 81,
// layouts 22 and 23: 75, the layout-22 tail read as zero).
void ConvertET81toET(const EVENT_TRIGGER81* pOld, EVENT_TRIGGER* pNew);
void ConvertMIC81toMIC(const MAPINPUTCARDS81* pOld, MAPINPUTCARDS* pNew);
void ConvertMOC81toMOC(const MAPOUTPUTCARDS81* pOld, MAPOUTPUTCARDS* pNew);
void ConvertET75toET(const EVENT_TRIGGER75* pOld, EVENT_TRIGGER* pNew);
void ConvertMIC75toMIC(const MAPINPUTCARDS75* pOld, MAPINPUTCARDS* pNew);
void ConvertMOC75toMOC(const MAPOUTPUTCARDS75* pOld, MAPOUTPUTCARDS* pNew);

// Resolves the aliases of pszPath (when a resource-alias table is loaded
// and a system-file path is given) and makes a relative path absolute
// against the map's directory, cut to 259 characters; pszPath (at least
// dwLimit bytes) is rewritten in place. pszDisplay (dwLimit bytes) receives
// the alias display text, or is empty. 1.
int GetFullPathFromMap(const char* pszMapPath, char* pszPath, char* pszDisplay, uint32_t dwLimit,
                       const char* pszSystemFile);

// ---- The one-pass directory scanner ----
// Steps to the next regular file of the directory whose name matches the
// pattern (shell wildcards). 0 at a match, at the end of the pass (state
// bEndOfPass) or after a stop (both null: the pass ends and the state's
// buffers are released); otherwise fileInfo's error or -1.
int findFile(DirScanState* pState, const char* pszDirectory, const char* pszPattern);
// Reads the next entry of the directory into the state (opening it on first
// use, rewinding it first when asked): 0, or an error number, or -1.
int fileInfo(DirScanState* pState, const char* pszDirectory, int bRewind);
// Allocates the name buffer for the directory's longest name: 0 / -1.
int createFileName(const char* pszDirectory, char** ppszName, long* pnNameMax);
// Status of directory + "/" + name: 0 / -1.
int getFileStat(const char* pszDirectory, const char* pszName, struct stat* pStatus);

}  // extern "C"

#endif
