// Putting a shadow file in place over its target: appended to the target
// for an output card with the append flag, else renamed over it. A shadow
// that cannot be put in place stays where it is, so a retry can succeed and
// nothing of the run's output is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commit.h"
#include "launchsvc.h"
#include "vespfile.h"
#include "vespio.h"
#include "vespio_int.h"
#include "vesputil.h"

namespace {

using vespio::debug;
using vespio::fileExists;

constexpr uint32_t kPiece = 32768;

uint16_t JournalSlot(const MAPSTORUN* run, int card) {
  if (!run || !run->pCardState || card < 0 || static_cast<uint32_t>(card) >= run->opts.dwCardCount)
    return JOURNAL_SLOT_NONE;
  return run->pCardState[card].wJournalSlot;
}

int32_t AppendShadow(EngineIoContext* context, MAPSTORUN* run, const char* shadow, const char* target) {
  int32_t to = vespOpen(context, target, IOKIND_PLAIN, IOFLAG_RDWR);
  if (to == -1) {
    char text[2400];
    snprintf(text, sizeof text, "Error - DoShadowRename(): In Accessing Original File: [%s] For Map: ", target);
    debug(__LINE__, errno, text, run ? run->szMapPath : nullptr);
    return RESULT_RENAME_FAILED;
  }
  // The target's old length is recorded durably before the first byte is
  // appended: a crash part-way is cut back by the next recovery.
  IoHandle* th = IoHandleOf(context, to);
  const int descriptor = th ? th->nDescriptor : -1;
  if (vespBeginAppend(descriptor, target) != 0) {
    vespClose(context, to, 0);
    return RESULT_RENAME_FAILED;
  }
  if (vespSeek(context, to, 0, SEEK_END) == -1) {
    debug(__LINE__, errno, "");
    vespEndAppend(descriptor, target, 0);
    vespClose(context, to, 0);
    return RESULT_RENAME_FAILED;
  }
  int32_t from = vespOpen(context, shadow, IOKIND_PLAIN, IOFLAG_READ);
  if (from == -1) {
    debug(__LINE__, errno, "");
    vespEndAppend(descriptor, target, 0);
    vespClose(context, to, 0);
    return RESULT_RENAME_FAILED;
  }
  auto* buffer = static_cast<char*>(malloc(kPiece));
  bool ok = buffer != nullptr;
  if (!ok) debug(__LINE__, errno, "");
  while (ok) {
    int32_t n = vespRead(context, from, buffer, kPiece);
    if (n < 0) {
      debug(__LINE__, errno, "");
      ok = false;
      break;
    }
    if (n > 0 && vespWrite(context, to, buffer, static_cast<uint32_t>(n)) != n) {
      debug(__LINE__, errno, "");
      ok = false;
      break;
    }
    if (static_cast<uint32_t>(n) < kPiece) break;
  }
  free(buffer);
  // A retry must never append twice: a failed append leaves the target as
  // it was (cut back to the recorded length).
  if (vespEndAppend(descriptor, target, ok ? 1 : 0) != 0) ok = false;
  vespClose(context, from, 0);
  vespClose(context, to, 0);
  if (!ok) return RESULT_RENAME_FAILED;
  vespRemove(context, shadow, 0);
  return 0;
}

}  // namespace

extern "C" int32_t RenameShadowFile(EngineIoContext* context, MAPSTORUN* run, const char* shadow, const char* target,
                                    int input, int append, int card) {
  if (!shadow || !target) return RESULT_RENAME_FAILED;
  // Shadows of runs that died before they committed to this target. (An
  // append that never finished is recovered under the target's lock by the
  // next append; a rename replaces the whole target.)
  vespSweepOrphans(target);
  if (!input && append && fileExists(target)) return AppendShadow(context, run, shadow, target);
  // The shadow takes the permission bits of the target it replaces first: a
  // commit never widens who may read a file.
  struct stat st;
  if (stat(target, &st) == 0 && S_ISREG(st.st_mode) && chmod(shadow, st.st_mode & 07777) != 0) {
    debug(__LINE__, errno, "Error - DoShadowRename(): Shadow Not Given The Target's Permissions: ", shadow);
    return RESULT_RENAME_FAILED;
  }

  THREADPARAM* launcherRun = run ? run->pThreadParam : nullptr;
  const uint16_t slot = JournalSlot(run, card);
  if (launcherRun) UpdateK4FileJournal(launcherRun, JOURNAL_BEFORE_COMMIT, slot);
  int32_t r = vespRename(context, shadow, target, 0);
  if (launcherRun) UpdateK4FileJournal(launcherRun, JOURNAL_AFTER_COMMIT, slot);
  // The shadow stays in place: a retry may still succeed, and after the last
  // one it is kept for recovery.
  return r == 0 ? 0 : RESULT_RENAME_FAILED;
}

extern "C" int32_t DoShadowRenamePAC(EngineIoContext* context, DeferredCleanupEntry* entry, uint32_t code) {
  if (!entry) return 0;
  char* target = static_cast<char*>(entry->pAdapterData1);
  char* shadow = static_cast<char*>(entry->pAdapterData2);
  const uint32_t flags = entry->dwKindWord;
  const int input = (flags & CARD_FLAG_INPUT) ? 1 : 0;
  const int append = (flags & CARD_FLAG_APPEND) ? 1 : 0;
  if (shadow) {
    if (code != 0) {
      if (entry->bFromFunction)
        vespRemove(context, shadow, 0);
      else if (fileExists(shadow))
        RenameShadowFile(context, nullptr, shadow, target, input, append, 0);
    } else if (entry->wExitIndex == ACTION_KEEP) {
      RenameShadowFile(context, nullptr, shadow, target, input, append, 0);
    } else if (entry->wExitIndex == ACTION_DELETE) {
      vespRemove(context, shadow, 0);
    } else {
      struct stat st;
      if (stat(shadow, &st) == 0) {
        if (st.st_size == 0)
          vespRemove(context, shadow, 0);
        else
          RenameShadowFile(context, nullptr, shadow, target, input, append, 0);
      }
    }
  }
  free(target);
  free(shadow);
  entry->pAdapterData1 = nullptr;
  entry->pAdapterData2 = nullptr;
  return 0;
}
