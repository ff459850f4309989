// Process services: settings, diagnostic debug log, process log files,
// environment, localised texts and small string and file-name helpers.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "platform/kovaicu.h"
#include "mprintf.h"
#include "vespmutx.h"
#include "vespsem.h"
#include "vespthr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VESP_MAX_PATH 260        // directory buffers; paths hold at most 259
#define VESP_DEBUG_SIZE_MIN 524288
#define VESP_DEBUG_SIZE_MAX 10000000

// ---- Process settings (written once at start-up, read everywhere) ----
extern int gnVespDoDebug;      // 1 when debug records are written
extern int gnVespDoFileLocks;  // 1 when the file-access registry is used
extern char gszVespTmpDir[VESP_MAX_PATH];
extern char gszVespHomeDir[VESP_MAX_PATH];
extern char* gpszVespTmpDir;   // &gszVespTmpDir[0]
extern char* gpszVespHomeDir;  // &gszVespHomeDir[0]
extern int glMaxDebugFileSize; // main debug log limit in bytes

// Set by the launcher entry before any process service runs.
extern pid_t gpidNo;     // process id
extern uid_t gnUidNo;    // effective user id
extern pthread_t gtidNo; // main thread
// 0 while the launcher runs, 1 once shutdown was requested; never cleared.
// Read and written with __atomic_load_n / __atomic_store_n.
extern int gnStopLauncher;

// ---- Debug log and process log files ----
// Debug channels (last argument of fnDoDebug).
#define VESP_DEBUG_INFO 1   // main debug log: every record of the system
#define VESP_DEBUG_REZERA 2 // reserved, never opened
#define VESP_DEBUG_RMGR 3   // reserved, never opened
typedef int DebugChannel;

// Descriptors, -1 while closed.
extern int ghVespDebugInfo;
extern int ghVespDebugRezEra;
extern int ghVespDebugRmgr;
extern int ghVespAbortLog;
extern int ghVespShm;
extern int ghVespPid;
extern int ghEventLog;      // launcher's event text file
extern int ghVespDebugMaps; // launcher's second debug file

// Writes one diagnostic record (returns 0 at once with debug output off).
// 0; -1 when the locks cannot be taken, the channel's log is not open or the
// channel is unknown. `info` may be null.
int fnDoDebug(const char* sourceTag, int line, int errnum, const char* message,
              const char* info, int channel);
// Formats and writes a record to `descriptor` (callers hold the locks).
int fnDD(const char* sourceTag, int line, int errnum, const char* message,
         const char* info, int descriptor);
// Local time as "Www Mmm dd hh:mm:ss.uuuuuu yyyy" (31 characters) into a
// buffer of at least 32 bytes; empty and -1 when the clock cannot be read.
int ctimeMS(char* buffer);

// Openers take names with a leading "/" and return a descriptor or -1; the
// ones that can be switched off return 0 then (never a real descriptor 0).
int fnOpenDebug(const char* name);          // temp dir; 0 when debug is off
int fnCloseDebug(int* descriptor);
int fnOpenAbortLog(void);                   // "vrnAbort.log" in temp dir; 0 / -1
void fnDoAbortLog(const char* text);        // one entry, then closes
void fnCloseAbortLog(void);
int fnOpenTxt(const char* name);            // home dir
int fnCloseTxt(int* descriptor);
int fnOpenYarlDebug(const char* name, int inTmpDir);
int fnCloseYarlDebug(int* descriptor);
int fnOpenShmFile(const char* name);        // temp dir; 0 when file locking is off
int fnCloseShmFile(int* descriptor);

// ---- Environment ----
// 0, or 165 (VRN_DEBUG), 166 (VRN_FILE_LOCKING), 167 (VRN_TMP_DIR),
// 168 (VRN_HOME_DIR); a non-zero printFlag prints the refusal's text.
int vespEnvSetup(int printFlag);
// 0 copied; 1 not set; -1 too long. Clears `size` bytes first (0 means 260).
int vespGetEnv(const char* name, char* buffer, int size);
int vespGetEnvTmpDir(const char* name, char* buffer);  // 0 / -1 (260 bytes)
int vespGetEnvHomeDir(const char* name, char* buffer); // 0 / -1 (260 bytes)
// Joins the process critical sections and, with file locking on, the
// file-access registry. 0, or 1 when the registry cannot be opened.
int vespIPC_Setup(void);

// ---- Localised texts ----
extern KOVAICU_HANDLE kih; // the open message bundle
int init_kovaICU(void);    // 1 opened, 0 failed
int close_kovaICU(void);
// The text of `key` into `buffer` (size bytes), always NUL-terminated
// (empty when the key or the bundle is missing). Returns `buffer`.
char* GetStringFromResource(int reserved, const char* key, char* buffer, int size);

// ---- Small helpers ----
// A new temporary file (mode 0600, already created and closed) whose path
// goes to `out` (at least 256 bytes). 0 / -1.
int fnGetTmpNam(const char* directory, char* out);
int fnStripWhite(char* source, char* target); // 0 / -1
char* _fstrupr(char* text);
int removeErrorLog(const char* name);         // temp dir + name ("/..."); unlink result
// first + second + third (third optional) in a new block (free()); also in
// *out. Null when the second part is empty or null, or on allocation failure.
char* concatStrings(char** out, const char* first, const char* second, const char* third);
// temp dir + "/" + name in a new block (free()) into *path, which must be
// null on entry. 0 / -1.
int getVespTmpDirFile(char** path, const char* name);

#ifdef __cplusplus
}
#endif
