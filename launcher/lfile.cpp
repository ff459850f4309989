// The launcher's bookkeeping files in its home directory: the pid file,
// written at start-up and removed at exit, and the exit-status file, written
// at exit with the code of that exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"
#include "vesputil.h"

extern "C" {

// Keeps two small text files in the home directory, one with the process number and one with the
// last exit code, and removes files by name. makePidFile stores the path it used in szpidFile and
// removePidFile deletes that path, an empty string meaning there is nothing to remove. The home
// directory must be set before any of these calls, since the paths are built from it.
char szpidFile[VESP_MAX_PATH + 32] = "";

}  // extern "C"

namespace {

constexpr char kDefaultPidName[] = "/.launcherPID";
constexpr char kExitStatusName[] = "/.launcherExitStatus";

// Writes the whole text, repeating a write that was interrupted.
bool WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, text, length);
    if (done < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, otherwise the loop could spin without progress.
    if (done <= 0) return false;
    text += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// Reads at most 79 characters of the home file name into text; false when
// the file is absent or cannot be read.
bool ReadHomeFile(const char* name, char (&text)[80]) {
  char path[VESP_MAX_PATH + 32];
  // A result as large as the buffer means the path was cut, and a cut path could name another
  // file.
  if (snprintf(path, sizeof path, "%s%s", gszVespHomeDir, name) >= static_cast<int>(sizeof path)) return false;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  ssize_t got;
  while ((got = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (got < 0) return false;
  text[got] = '\0';
  return true;
}

// Removes dir + name; -1 when the path would exceed 259 characters, 0 when
// the file does not exist.
int RemoveIn(const char* dir, const char* name) {
  // No separator is inserted between the two parts, so one of them must bring the slash.
  if (name == nullptr) return -1;
  size_t dirLength = strlen(dir), nameLength = strlen(name);
  if (dirLength + nameLength > VESP_MAX_PATH - 1) return -1;
  char path[VESP_MAX_PATH];
  memcpy(path, dir, dirLength);
  memcpy(path + dirLength, name, nameLength + 1);
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

extern "C" {

// Derives the name from the log file: "/logs/run.log" gives "/.runPID". When the dot stands beyond
// position 20, the 20 characters before it are dropped too, unless that cut reaches the slash.
// Without a usable dot, or a slash after the first character, the default name stays.
void PidFileName(const char* home, const char* logName, char* out, size_t size) {
  const char* name = kDefaultPidName;
  char derived[LAUNCHER_DEBUG_FILE_SIZE + 8];
  const char* dot = logName != nullptr ? strrchr(logName, '.') : nullptr;
  if (dot != nullptr && dot != logName) {
    size_t dotAt = static_cast<size_t>(dot - logName);
    size_t cut = dotAt > 20 ? dotAt - 20 : dotAt;
    size_t slash = dotAt;
    while (slash > 0 && logName[slash] != '/') --slash;
    if (slash > 0) {
      const char* from = logName + slash + 1;
      size_t length = cut > slash ? cut - slash - 1 : strlen(from);
      snprintf(derived, sizeof derived, "/.%.*sPID", static_cast<int>(length), from);
      name = derived;
    }
  }
  snprintf(out, size, "%s%s", home, name);
}

int makePidFile(void) {
  PidFileName(gszVespHomeDir, gszYarlDebugFile, szpidFile, sizeof szpidFile);
  // Removing a leftover first lets the open below create a fresh file.
  unlink(szpidFile);
  int fd = open(szpidFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    fnDoDebug("launcher", __LINE__, errno, "Unable to create PID file: ", szpidFile, VESP_DEBUG_INFO);
    // Emptied so that removePidFile does not act on a file that was never opened.
    szpidFile[0] = '\0';
    return -1;
  }
  // The umask may trim the mode given to open; fchmod sets it exactly.
  fchmod(fd, 0666);
  char text[24];
  // The added one writes the terminating zero too: process 4321 takes five bytes.
  int length = snprintf(text, sizeof text, "%d", static_cast<int>(gpidNo)) + 1;
  bool written = WriteAll(fd, text, static_cast<size_t>(length));
  close(fd);
  if (!written) {
    fnDoDebug("launcher", __LINE__, errno, "Error - makePidFile(): In Writing PID Info To File.", nullptr,
              VESP_DEBUG_INFO);
    return -1;
  }
  return 0;
}

int removePidFile(void) {
  if (szpidFile[0] != '\0' && access(szpidFile, F_OK) == 0) unlink(szpidFile);
  szpidFile[0] = '\0';
  return 0;
}

int getPidNo(void) {
  char text[80];
  if (!ReadHomeFile(kDefaultPidName, text)) return -1;
  return static_cast<int>(strtol(text, nullptr, 10));
}

int updateLExitStatFile(uint32_t code) {
  char path[VESP_MAX_PATH + 32];
  if (snprintf(path, sizeof path, "%s%s", gszVespHomeDir, kExitStatusName) >= static_cast<int>(sizeof path)) return 0;
  int fd = open(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    fnDoDebug("launchio", __LINE__, errno, "Unable To Create Launcher Status File: ", path, VESP_DEBUG_INFO);
    return 0;
  }
  fchmod(fd, static_cast<mode_t>(logFilePermissions));
  char text[16];
  // The terminating zero is written as well. The file is not truncated on opening, so this zero
  // ends the number when a shorter code overwrites a longer one.
  int length = snprintf(text, sizeof text, "%u", code) + 1;
  bool written = WriteAll(fd, text, static_cast<size_t>(length));
  close(fd);
  if (!written) {
    fnDoDebug("launchio", __LINE__, errno, "Error - makeLstatFile(): In Writing Launcher Status Info To File.",
              nullptr, VESP_DEBUG_INFO);
    return 0;
  }
  return 1;
}

// Returns 1 on success, and 0 with the target untouched. An exit code of -1 is stored as
// 4294967295; reading it as 64 bits and narrowing it gives -1 again.
int getLExitStat(int* code) {
  char text[80];
  if (code == nullptr || !ReadHomeFile(kExitStatusName, text)) return 0;
  *code = static_cast<int>(static_cast<uint32_t>(strtoll(text, nullptr, 10)));
  return 1;
}

// The temporary directory's pointer must be set by then, because RemoveIn measures it with strlen.
int removeErrLog(const char* name) { return RemoveIn(gpszVespTmpDir, name); }

int removeHomeFile(const char* name) { return RemoveIn(gszVespHomeDir, name); }

int FreeLastTriggerFiles(void) { return 1; }

}  // extern "C"
