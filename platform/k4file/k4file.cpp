// The file adapter library: its settings from the launcher, the journal of
// the files the launcher's runs consume and write, and the removal of a
// consumed input file.
#include "platform/k4file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "threadparam.h"

namespace {

// Keeps a journal of runs and does small file tasks for a launcher, all through RunParmBlock
// calls. SetJournalDir must succeed before JournalFileTrigger, which turns start, commit and end
// calls into tab-separated lines and appends them to K4FILE_JOURNAL_NAME in that directory.
// SetK4FileExtras logs the settings and FileDelete removes a file; neither needs the journal. A
// block of the wrong size gets -1 and stays untouched, while file errors are reported in the block
// through Fail. The lock guards only gJournalDir, and file writes run outside it.
std::mutex gLock;
std::string gJournalDir;  // empty: no journal

// snprintf cuts a long message to the size of szMessage and still terminates it, so long paths may
// lose their end.
void Fail(RunParmBlock* block, const char* what, const char* detail = nullptr) {
  block->nReturn = -1;
  if (detail != nullptr) snprintf(block->szMessage, sizeof block->szMessage, "%s: %s", what, detail);
  else snprintf(block->szMessage, sizeof block->szMessage, "%s", what);
}

bool IsBlock(const RunParmBlock* block) { return block != nullptr && block->dwSize == RUNPARMBLOCK_SIZE; }

// Appends text to a file in one write, so that lines of concurrent callers
// (also of other processes) never mix. false with errno set.
bool Append(const std::string& path, const std::string& text) {
  // O_APPEND makes the system move to the end of the file for each write, so callers need no
  // shared offset or lock.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    // An interrupted write put nothing out and is simply repeated. A partial write advances p, and
    // the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, and the callers build their message from it, so the write's error
      // is saved across the call.
      int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// A journal field: tabs, line ends and backslashes escaped.
void Field(std::string& line, const char* text) {
  line += '\t';
  for (const char* c = text != nullptr ? text : ""; *c; ++c) {
    switch (*c) {
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\\': line += "\\\\"; break;
      default: line += *c;
    }
  }
}

void Number(std::string& line, long long value) {
  line += '\t';
  line += std::to_string(value);
}

// The columns are operation, instance, slot, status, action, path and shadow. Output slot 0 of
// instance 7 thus starts with "output", 7 and 0, and its later commit with "commit", 7 and 0, so
// the two can be matched.
void OutputLine(std::string& out, const char* op, uint32_t instance, uint32_t slot, const JournalOutput& o) {
  out += op;
  Number(out, instance);
  Number(out, slot);
  Number(out, o.wStatus);
  Number(out, o.wAction);
  Field(out, o.pszPath);
  Field(out, o.pszShadow);
  out += '\n';
}

}  // namespace

extern "C" {

int SetJournalDir(RunParmBlock* pBlock) {
  if (!IsBlock(pBlock)) return -1;
  const char* dir = pBlock->pszMapPath;
  if (dir == nullptr || *dir == '\0') {
    Fail(pBlock, "no journal directory");
    return -1;
  }
  struct stat st;
  if (stat(dir, &st) != 0) {
    Fail(pBlock, dir, strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    Fail(pBlock, dir, "not a directory");
    return -1;
  }
  // The directory changes only after all checks have passed, so a failed call keeps the one set
  // before.
  std::lock_guard<std::mutex> lock(gLock);
  gJournalDir = dir;
  return 0;
}

int JournalFileTrigger(RunParmBlock* pBlock) {
  if (!IsBlock(pBlock)) return -1;
  const auto* record = static_cast<const JournalRecord*>(pBlock->pInput);
  const uint16_t op = pBlock->wScope;
  // The range test and the final else branch need K4FILE_OUTPUT_COMMITTED to be the only code
  // between the start and end codes; a new code in between would be journalled as "end".
  if (record == nullptr || op < K4FILE_RUN_STARTS || op > K4FILE_RUN_ENDS) {
    Fail(pBlock, "not a journal call");
    return -1;
  }
  std::string path;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Copied under the lock, so a concurrent SetJournalDir cannot change the string while the path
    // is built.
    path = gJournalDir;
  }
  if (path.empty()) {
    Fail(pBlock, "no journal directory");
    return -1;
  }
  path += '/';
  path += K4FILE_JOURNAL_NAME;

  const uint32_t instance = pBlock->dwInstance;
  std::string text;
  // The start line and all its input and output lines are gathered in one string and appended
  // together, which keeps a run's block in one piece. A null array adds no lines, though its count
  // still appears in the start line.
  if (op == K4FILE_RUN_STARTS) {
    text = "start";
    Number(text, instance);
    Number(text, record->wInputs);
    Number(text, record->wOutputs);
    text += '\n';
    for (uint16_t i = 0; record->pInputs != nullptr && i < record->wInputs; ++i) {
      const JournalInput& in = record->pInputs[i];
      text += "input";
      Number(text, instance);
      Number(text, i);
      Number(text, in.dwSize);
      Number(text, in.tModified);
      Field(text, in.pszPath);
      text += '\n';
    }
    for (uint16_t j = 0; record->pOutputs != nullptr && j < record->wOutputs; ++j)
      OutputLine(text, "output", instance, j, record->pOutputs[j]);
  } else if (op == K4FILE_OUTPUT_COMMITTED) {
    const uint16_t slot = pBlock->wNumber;
    if (record->pOutputs == nullptr || slot >= record->wOutputs) {
      Fail(pBlock, "no such journal slot");
      return -1;
    }
    OutputLine(text, "commit", instance, slot, record->pOutputs[slot]);
  } else {
    text = "end";
    Number(text, instance);
    text += '\n';
  }
  if (!Append(path, text)) {
    Fail(pBlock, path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int SetK4FileExtras(RunParmBlock* pBlock) {
  if (!IsBlock(pBlock) || pBlock->pContext == nullptr) return -1;
  FileAdapterExtras extras;
  // Copying the struct puts no alignment demand on pContext, which must hold at least sizeof
  // extras bytes. The strings inside are still the caller's and are copied next.
  memcpy(&extras, pBlock->pContext, sizeof extras);
  std::string log = extras.pszLogPath != nullptr ? extras.pszLogPath : "";
  std::string marker = extras.pszRunMarker != nullptr ? extras.pszRunMarker : "";
  // Without a log path there is nothing to record, and that counts as success.
  if (log.empty()) return 0;
  // The fixed text and four numbers of up to 10 digits take at most 121 characters. The marker,
  // whose length is not known, is joined as a std::string instead.
  char line[200];
  snprintf(line, sizeof line,
           " k4file started: FileListenCount=%u ListenSleepTime=%u DirScanWaitTime=%u TriggerTime=%u\n",
           extras.dwListenCount, extras.dwListenSleep, extras.dwDirScanWait, extras.dwTriggerTime);
  if (!Append(log, marker + line)) {
    Fail(pBlock, log.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

int FileDelete(RunParmBlock* pBlock) {
  if (!IsBlock(pBlock)) return -1;
  const char* name = pBlock->pszCommand;
  if (name == nullptr || *name == '\0') {
    Fail(pBlock, "no file name");
    return -1;
  }
  // A file that is already gone counts as deleted, so repeating the call after a success does no
  // harm.
  if (unlink(name) != 0 && errno != ENOENT) {
    Fail(pBlock, name, strerror(errno));
    return -1;
  }
  pBlock->nReturn = 0;
  return 0;
}

}  // extern "C"
