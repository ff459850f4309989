// Directory watching: the client of the outside directory-monitor program
// ("bin/scrivel" under the home directory, fed through two pipes), the main
// loop's supervision while directories are watched (tCnt not 0), and the
// in-process change detection over one directory (scanDir) with the
// single-file matcher vespFindFiles.
//
// Nothing in the system fills the directory list, so the launcher never
// starts the program; the engine has no caller. Both are exported.
//
// The client is used by the main thread alone; the engine keeps its state
// in the DirScanState handed to it (launchio.h) and takes no lock.
#ifndef VESP_LDIR_H
#define VESP_LDIR_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "launchio.h"

// One record of either pipe (host byte order: both ends run on this machine).
constexpr size_t REZERA_DATA_SIZE = 1000;
constexpr size_t REZERA_MAX_PATH = REZERA_DATA_SIZE - 1;  // longest directory path sent
struct RezEraitorRecord {
  uint32_t dwCode;
  uint32_t dwValue;
  char szData[REZERA_DATA_SIZE];  // NUL-terminated text
};
static_assert(sizeof(RezEraitorRecord) == 1008);
static_assert(offsetof(RezEraitorRecord, dwCode) == 0);
static_assert(offsetof(RezEraitorRecord, dwValue) == 4);
static_assert(offsetof(RezEraitorRecord, szData) == 8);

// Record codes, launcher to program: 5 the scan delay first, then every
// directory but the last; 1 the last directory; 4 report the next change;
// 2 stop. Program to launcher: 2 the program is shutting down; any other
// code carries the decimal index of the changed directory.
constexpr uint32_t REZERA_LAST_DIR = 1;
constexpr uint32_t REZERA_STOP = 2;
constexpr uint32_t REZERA_REQUEST = 4;
constexpr uint32_t REZERA_SETUP = 5;

// Commands of getChangedDir.
constexpr int REZERA_CMD_START = 0;
constexpr int REZERA_CMD_NEXT = 1;
constexpr int REZERA_CMD_STOP = 2;

// Change kinds of scanDir (DirScanState dwChangeKind).
constexpr uint32_t FILE_CHANGE_NONE = 0;
constexpr uint32_t FILE_CHANGE_NEW = 1;
constexpr uint32_t FILE_CHANGE_MODIFIED = 2;
constexpr uint32_t FILE_CHANGE_DELETED = 3;

// Outcomes of the main loop's supervision while directories are watched.
constexpr int WATCHDIRS_NONE = 0;   // tCnt is 0: nothing started; the plain supervision applies
constexpr int WATCHDIRS_PAUSE = 1;  // a pause is requested; the program keeps running
constexpr int WATCHDIRS_STOP = 2;   // the stop flag is set; the program was stopped
constexpr int WATCHDIRS_ERROR = 3;  // the client failed; the program was stopped, state 7 published

struct FileListEntry;

// A file as scanDir last saw it (one node of the name-ordered tree).
struct FileNode {
  char* pszName;           // owned copy
  ino_t ino;
  int64_t tModified;       // seconds
  FileListEntry* pEntry;   // the file's entry in the list
};

// One entry of the list of tracked files, in the order they were found.
struct FileListEntry {
  FileListEntry* pPrev;
  char* pszName;           // owned copy
  uint32_t bSeen;          // seen in this pass
  uint32_t bDeleted;       // marked deleted by the delete check
  FileListEntry* pNext;
};

extern "C" {

// The client's process state: the two pipes (read and write descriptor
// each, -1 when closed) and the program's process id (-1 when none; the
// signal thread reaps it, the shutdown kills a live one: gpidChildNo,
// launcher.h).
extern int gfdToMon[2];
extern int gfdFromMon[2];

// Command 0 starts the program with the n directories of the list and
// waits for the first change, 1 waits for the next change: the index of
// the changed directory, or -1 (stop, pause, end of the pipe, the program
// shutting down, an error). Command 2 stops the program: 0. Any other
// command: -1.
int getChangedDir(int nCommand, uint16_t nDirs, char** ppszDirs);
// A new copy of the directory for the list, or NULL (NULL argument,
// directory not accessible, memory).
char* rezEraitorCheck(const char* pszDirectory);
// The main loop's supervision of one pass while tCnt is not 0: bFirst
// starts the program with tCnt and pchangeHandle, later passes wait for
// the next change; each change in range is logged and waited past. A
// reported index out of range stops the program and ends the launcher
// (launcherExit(-1)). Returns a WATCHDIRS_ outcome.
int vespWatchDirs(int bFirst);

// One step of a match over a directory: with a null pattern the pattern is
// the part of pszPath after its last "/", the directory the part before it.
// 0 or -1; after 0, bMatchAvailable 1 means pszName holds a matching
// regular file, 0 that the pass ended and the state was released.
int vespFindFiles(DirScanState* pState, const char* pszPath, const char* pszPattern);
// Advances the change detection over the directory until the next change
// or the end of a pass: 0 (dwChangeKind, pszChangedDir and pszChangedFile
// tell the change; kind 0 none) or -1. The first pass only learns the
// files. A NULL directory releases everything the state holds.
int scanDir(DirScanState* pState, const char* pszDirectory);

// Companions of scanDir: 0, or -1 after a debug record. checkFileChange
// looks at the state's current entry; the delete check records every file
// not seen in the pass as deleted (the last one is reported) and forgets
// them.
int addNode(DirScanState* pState, const char* pszName, ino_t ino, int64_t tModified, FileNode** ppNode);
int checkFileChange(DirScanState* pState, const char* pszDirectory);
int fileNodeCompare(const void* a, const void* b);  // name order of two FileNodes
int addToFileList(DirScanState* pState, FileNode* pNode, uint32_t bSeen);
int deleteNode(DirScanState* pState, const char* pszName);
int deleteFileData(DirScanState* pState, FileListEntry* pEntry);
int updateFileData(DirScanState* pState, FileNode* pNode);
int doDeleteCheck(DirScanState* pState, const char* pszDirectory);
int doCleanup(DirScanState* pState);
int printFileList(const DirScanState* pState);

}  // extern "C"

#endif
