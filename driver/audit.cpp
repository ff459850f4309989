// The map audit log: the document frame, the burst sections, the execution
// summary and the trailer that appends, truncates, promotes or discards the
// document; the card lookup shared with the commit and the card reports.
#include "audit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audit_io.h"
#include "audit_sections.h"
#include "cardrunstate.h"
#include "launchsvc.h"
#include "maprun.h"
#include "runvespex.h"
#include "success.h"
#include "vespfile.h"
#include "vesputil.h"

// Builds the audit document piece by piece through the run's audit handle and settles at the end
// what becomes of it. The header opens the frame, each burst section is kept, logged or rewound
// over, the summary follows, and the trailer closes the frame and appends, renames or removes the
// document. The entry points share the MAPSTORUN that AuditBind finds from the vector:
// bAuditWritten records that more than the header was kept, and the stored burst offsets let a
// section be taken back. AuditJudge turns a return code into the outcome that decides which
// sections are written.
AuditOutcome AuditJudge(uint16_t code, uint32_t warningMask, int16_t* effectiveCode) {
  int16_t effective = 0;
  int ok = IsSuccess(&effective, warningMask, code);
  if (effectiveCode != nullptr) *effectiveCode = effective;
  if (!ok) return AuditFailure;
  return effective == 0 ? AuditSuccess : AuditWarning;
}

namespace {

// The header and the summary both ask this, so a section opened by the one is closed by the other.
bool burstAuditOn(const MAPSTORUN* run) { return run->nBurstLogLevel != 0 || run->dwDataAuditLevel != 0; }

// Input and output status lines of a burst's execution log.
void writeStatusLines(AuditRun* a, bool inputs) {
  MAPSTORUN* run = a->run;
  uint32_t cards = run->opts.dwCardCount;
  uint32_t first = inputs ? 0 : run->nInputCards;
  // The input range is cut to the card count, so a larger nInputCards cannot lead past the card
  // states. With 2 inputs and 5 cards the inputs are 0 to 1 and the outputs 2 to 4, and both lists
  // are numbered from 1.
  uint32_t end = inputs ? (run->nInputCards < cards ? run->nInputCards : cards) : cards;
  for (uint32_t i = first; i < end; ++i) {
    // The list ends here instead of skipping the card, so opened cards behind an unopened one are
    // not listed.
    if (run->pCardState == nullptr || !run->pCardState[i].bOpened) break;
    IoHandle* h = AuditHandle(a, FindIOindex(a->vector, static_cast<uint16_t>(i)));
    if (h == nullptr) break;
    // The flattened result is stored in the handle, not just printed, so whoever reads the handle
    // later sees -1 too.
    if (run->opts.pCardInfo != nullptr && run->opts.pCardInfo[i].wAdapterType == ADAPTER_FILE && h->nResult != 0)
      h->nResult = -1;
    AuditPutf(&a->sink,
              inputs ? "\n<inputstatus    card=\"%d\"   bytes=\"%d\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>"
                     : "\n<outputstatus   card=\"%d\"   bytes=\"%d\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>",
              static_cast<int>(i - first + 1), static_cast<int32_t>(h->dwEndCardCount), h->nResult,
              static_cast<int>(h->wCardStatus));
  }
}

// Largest buffer the append copy allocates; longer documents go in pieces.
constexpr uint32_t kAppendBufferMax = 65536;

// Copies the first length bytes of the document (audit handle, positioned at
// its start) to the end of handle target, through a buffer of the document's
// size (at most kAppendBufferMax) or, when none can be had, a small fixed
// piece: the document is never lost for want of memory. True when every byte
// arrived.
bool copyDocument(AuditRun* a, int32_t target, uint32_t length) {
  char piece[8192];
  uint32_t bufferSize = length < kAppendBufferMax ? length : kAppendBufferMax;
  // malloc may answer null for zero bytes, which would look like a lack of memory, so at least one
  // byte is asked for.
  char* buffer = static_cast<char*>(malloc(bufferSize > 0 ? bufferSize : 1));
  if (buffer == nullptr) {
    buffer = piece;
    bufferSize = sizeof piece;
  }
  uint32_t done = 0;
  bool ok = true;
  while (done < length) {
    // The last piece is cut to what is left: with full reads, 200000 bytes go as three pieces of
    // 65536 and one of 3392.
    uint32_t want = length - done < bufferSize ? length - done : bufferSize;
    int32_t got = AuditIoRead(a, a->run->hAudit, buffer, want);
    // The end of the data before length bytes have arrived counts as a failure, just like a read
    // error.
    if (got <= 0) {
      ok = false;
      break;
    }
    int32_t put = AuditIoWrite(a, target, buffer, static_cast<uint32_t>(got));
    // A short write is not retried. The target then holds a partial copy, and the false result
    // makes the trailer keep the shadow.
    if (put != got) {
      ok = false;
      break;
    }
    done += static_cast<uint32_t>(got);
  }
  if (buffer != piece) free(buffer);
  return ok;
}

// Gives up the name only; the file on disk is the caller's affair. The null pointer afterwards
// tells the trailer's later tests that no shadow is left to promote.
void dropShadowName(MAPSTORUN* run) {
  vespReleaseShadow(run->pszAuditShadow);
  free(run->pszAuditShadow);
  run->pszAuditShadow = nullptr;
}

void journal(MAPSTORUN* run, uint32_t state) {
  if (run->bStartedByRun || run->pThreadParam == nullptr) return;
  UpdateK4FileJournal(run->pThreadParam, state, run->wAuditJournalSlot);
}

bool fileExists(const char* path) {
  struct stat st;
  return path != nullptr && path[0] != '\0' && stat(path, &st) == 0;
}

} // namespace

extern "C" {

int DoAuditLogHeader(EngineIoVector* vector) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  MAPSTORUN* run = a.run;
  const char* title = AuditRunChild(&a) ? szTitleNameRun : szTitleName;
  time_t now = time(nullptr);
  char timeText[9];
  char dateText[20];
  AuditTimeText(timeText, now);
  GetDate(dateText, now);
  AuditPutf(&a.sink, "<MapAudit StartTime=\"%s %s\">\n\n<Platform>%s - Version %s</Platform>\n", timeText, dateText,
            title, szVersion);
  if (burstAuditOn(run)) DoBurstHeader(vector);
  // Cleared last, because the frame and an opened burst do not count as content. Only a section
  // written later sets it, and without one the trailer may discard a conditional document.
  run->bAuditWritten = 0;
  return 1;
}

int DoBurstHeader(EngineIoVector* vector) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  // The flag keeps sections from nesting: a second call before DoBurstEnd writes nothing and
  // leaves the stored offsets alone.
  if (a.context->bBurstSectionOpen) return 1;
  a.context->bBurstSectionOpen = 1;
  MAPSTORUN* run = a.run;
  // The position is taken before the opening tag is written, and the end follows from the tag's
  // length. A start of 120 and the 19 characters for count 1 give a header end of 139.
  run->dwBurstStartPos = static_cast<uint32_t>(AuditIoSeek(&a, run->hAudit, 0, 1));
  char text[40];
  uint32_t n = AuditFormat(text, sizeof text, "\n<Burst count=\"%d\">\n", static_cast<int>(a.context->dwBurstCount + 1));
  AuditPutBytes(&a.sink, text, n);
  run->dwBurstHeaderEnd = run->dwBurstStartPos + n;
  return 1;
}

int DoBurstStatus(EngineIoVector* vector, uint16_t burstReturn) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  MAPSTORUN* run = a.run;
  AuditOutcome outcome = AuditJudge(run->wReturnCode, run->dwWarningMask, nullptr);
  AuditBurstDecision d = AuditDecideBurst(outcome, run->dwDataAuditLevel, run->nBurstLogLevel);
  // Goes back to just behind the opening tag, so the log or the closing tag overwrites the burst's
  // data while the section itself stays.
  if (d.drop) AuditIoSeek(&a, run->hAudit, run->dwBurstHeaderEnd, 0);
  // Nothing of this burst is wanted, so the position returns to before its opening tag and no
  // closing tag is written. The old bytes stay behind the position until later output covers them
  // or the trailer cuts them off.
  if (!d.keep && !d.log) {
    AuditIoSeek(&a, run->hAudit, run->dwBurstStartPos, 0);
    a.context->bBurstSectionOpen = 0;
    return 1;
  }
  run->bAuditWritten = 1;
  if (d.log) {
    // The first logged burst counts from the start of the run, every later one
    // from the moment the previous burst log was written.
    uint32_t base = (a.context->dwBurstCount <= 1 || run->dwEndTick == 0) ? run->dwStartTick : run->dwEndTick;
    run->dwBurstLogTick = base;
    // The base has to be taken before this call overwrites dwEndTick. With a start at 1000 and
    // logs at 1500 and 1800, the bursts show 500 and 300. The unsigned difference stays right when
    // the tick counter wraps once.
    GetMSTick(&run->dwEndTick);
    char elapsed[24];
    GetTimeBuf(run, elapsed, 0, run->dwEndTick - base);
    AuditPutf(&a.sink, "\n<ExecutionLog   burstreturn=\"%d\" ElapsedSec=\"%s\">\n", static_cast<int>(burstReturn),
              elapsed);
    writeStatusLines(&a, true);
    writeStatusLines(&a, false);
    AuditPut(&a.sink, "\n\n</ExecutionLog>\n");
  }
  DoBurstEnd(vector);
  return 1;
}

int DoBurstEnd(EngineIoVector* vector) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  // Makes a second close harmless: WriteAuditMsg calls this even when DoBurstStatus has already
  // closed or withdrawn the section.
  if (!a.context->bBurstSectionOpen) return 1;
  a.context->bBurstSectionOpen = 0;
  AuditPut(&a.sink, "\n</Burst>\n");
  return 1;
}

int WriteAuditMsg(EngineIoVector* vector, const char* elapsedText, uint16_t code, uint32_t warningMask) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  MAPSTORUN* run = a.run;
  char status[60];
  GetStatusString(code, status, sizeof status);
  // A burst still open must be closed first, or the summary would end up inside it.
  if (burstAuditOn(run)) DoBurstEnd(vector);
  // The settings sections judge by this stored code, so a call to them after this point follows
  // the final result.
  run->wReturnCode = code;
  int16_t effective = 0;
  AuditOutcome outcome = AuditJudge(code, warningMask, &effective);
  if (!AuditModeWrites(run->nExecSummaryLevel, outcome)) {
    // Without a summary the cards are still walked, with printing off, because this also refreshes
    // the handles and the launcher's card statistics.
    DoAuditPlus(vector, 0);
    return 1;
  }
  run->bAuditWritten = 1;
  const char* mapStatus = effective == 0 ? "Valid" : outcome == AuditWarning ? "Warning" : "Error";
  AuditPutf(&a.sink,
            "\n<ExecutionSummary MapStatus=\"%s\" mapreturn=\"%d\" ElapsedSec=\"%s\" BurstRestartCount=\"%d\">\n"
            "   <Message>%s%s",
            mapStatus, effective, elapsedText != nullptr ? elapsedText : "", static_cast<int>(a.context->dwRestartCount),
            status, effective == 30 ? ":" : "");
  // The text is printed up to its first zero byte or its stated length, whichever comes first, so
  // it need not be terminated.
  if (effective == 30 && run->pszFailText != nullptr && run->dwFailTextLen != 0)
    AuditPutBytes(&a.sink, run->pszFailText, static_cast<uint32_t>(strnlen(run->pszFailText, run->dwFailTextLen)));
  AuditPut(&a.sink, "</Message>\n   <CommandLine>");
  AuditPut(&a.sink, run->pszEchoArgs != nullptr && run->pszEchoArgs[0] != '\0' ? run->pszEchoArgs : run->szMapPath);
  // Kept by the engine's status callback, possibly of another map's thread.
  uint32_t found = __atomic_load_n(&dwObjectsFound, __ATOMIC_RELAXED);
  uint32_t built = __atomic_load_n(&dwObjectsBuilt, __ATOMIC_RELAXED);
  if (found != 0 || built != 0)
    AuditPutf(&a.sink, "</CommandLine>\n   <ObjectsFound>%d</ObjectsFound>\n   <ObjectsBuilt>%d</ObjectsBuilt>\n",
              static_cast<int>(found), static_cast<int>(built));
  else
    AuditPut(&a.sink, "</CommandLine>\n");
  // Called between the opening and closing tags so that the card reports and work areas lie inside
  // the summary.
  DoAuditPlus(vector, 1);
  AuditPut(&a.sink, "\n</ExecutionSummary>\n");
  return 1;
}

int DoAuditLogTrailer(EngineIoVector* vector) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  MAPSTORUN* run = a.run;
  int32_t handle = run->hAudit;

  if (!run->bAuditWritten && run->bConditionalAudit && run->pszAuditShadow != nullptr) {
    // Nothing but the header: the run leaves no audit file behind.
    AuditIoClose(&a, handle, 0);
    run->hAudit = -1;
    AuditIoRemove(&a, run->pszAuditShadow, 0);
    dropShadowName(run);
    return 1;
  }

  AuditPut(&a.sink, "\n</MapAudit>\n");

  bool appended = false;
  bool keepShadow = false;
  bool truncated = false;
  uint32_t documentEnd = 0;
  if (run->bConditionalAudit) {
    // The current position is where the document really ends; the file may reach further after
    // bursts were rolled back. With a position of 900 and an end of 1400, the last 500 bytes are
    // leftovers.
    int32_t p = AuditIoSeek(&a, handle, 0, 1);
    int32_t e = AuditIoSeek(&a, handle, 0, 2);
    documentEnd = static_cast<uint32_t>(p);
    // A document written straight into the audit file is already in place.
    bool separate = run->pszAuditShadow != nullptr || run->bAuditInMemory;
    if (run->bAppendAudit && separate && fileExists(run->szAuditFile)) {
      int32_t target = AuditIoOpen(&a, run->szAuditFile, IOKIND_PLAIN, IOFLAG_RDWR);
      // Both 0 and -1 mean that the open failed.
      if (target != -1 && target != 0) {
        AuditIoSeek(&a, target, 0, 2);
        // The measuring above left the handle at its end, so it goes back to the start. Only the
        // bytes up to the document's end are copied, which keeps leftovers out of the audit file.
        AuditIoSeek(&a, handle, 0, 0);
        bool copied = p > 0 ? copyDocument(&a, target, static_cast<uint32_t>(p)) : true;
        AuditIoClose(&a, target, 0);
        journal(run, JOURNAL_AFTER_COMMIT);
        if (copied) {
          appended = true;
        } else {
          keepShadow = true;
          fnDoDebug("vespfile", __LINE__, errno, "Error - DoAuditLogTrailer(); Append Of Audit Log Incomplete.",
                    run->szAuditFile, VESP_DEBUG_INFO);
        }
      } else {
        // The existing audit file stays as it is; this run's document stays in
        // its shadow.
        keepShadow = true;
        fnDoDebug("vespfile", __LINE__, errno, "Error - DoAuditLogTrailer(); Unable To Open Audit Log For Append.",
                  run->szAuditFile, VESP_DEBUG_INFO);
      }
      // A shadow that stays on disk is the only full copy of this document, so its leftovers are
      // cut off. After a good append this is not needed.
      if (keepShadow && e > p && p >= 0) {
        vespTruncate(a.context, handle, static_cast<uint32_t>(p));
        truncated = true;
      }
    } else if (e > p && p >= 0) {
      vespTruncate(a.context, handle, static_cast<uint32_t>(p));
      truncated = true;
    }
  }

  AuditIoClose(&a, handle, 0);
  run->hAudit = -1;
  // The close hands the whole memory handle over; what roll-backs left behind
  // the document is not part of it.
  if (truncated && run->bAuditInMemory && run->dwMemAuditLen > documentEnd) run->dwMemAuditLen = documentEnd;

  // Only the name is released here. The shadow file stays, and returning now keeps it from
  // replacing the existing audit file below.
  if (keepShadow) {
    dropShadowName(run);
    return 1;
  }
  // The audit file now holds the document, so the shadow goes. Clearing its name also makes the
  // next test return before the rename.
  if (appended && !run->bAuditInMemory && run->pszAuditShadow != nullptr) {
    AuditIoRemove(&a, run->pszAuditShadow, 0);
    dropShadowName(run);
  }
  // A document written straight into the audit file or held in memory has nothing to rename.
  if (run->pszAuditShadow == nullptr || run->bAuditInMemory) return 1;

  // Journalled before the old audit file is removed, so the journal already shows a commit under
  // way when that file disappears.
  journal(run, JOURNAL_BEFORE_COMMIT);
  AuditIoRemove(&a, run->szAuditFile, 0);
  if (AuditIoRename(&a, run->pszAuditShadow, run->szAuditFile, 0) != 0)
    fnDoDebug("vespfile", __LINE__, errno, "Error - DoAuditLogTrailer(); Rename Of Audit Shadow Failed.",
              run->pszAuditShadow, VESP_DEBUG_INFO);
  journal(run, JOURNAL_AFTER_COMMIT);
  dropShadowName(run);
  return 1;
}

uint32_t FindIOindex(EngineIoVector* vector, uint16_t card) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 0;
  MAPSTORUN* run = a.run;
  if (run->pCardState == nullptr) return 0;
  uint16_t cards = static_cast<uint16_t>(run->opts.dwCardCount);
  for (uint16_t k = 0; k < cards; ++k) {
    const CardRunState& s = run->pCardState[k];
    // Outputs are numbered from 0 again in their own state, so the input count is added to match
    // the common card index. With 2 inputs, the output numbered 1 is card 3.
    uint32_t number = s.nNumber + (s.bInput ? 0 : run->nInputCards);
    // A handle outside the vector gives 0, the same answer as for a card that is not found.
    if (static_cast<uint16_t>(number) == card)
      return s.nHandle < a.context->wHandleCount ? s.nHandle : 0;
  }
  return 0;
}

int DoMapSettings(EngineIoVector* vector) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  MAPSTORUN* run = a.run;
  if (!AuditModeWrites(run->nMapSettingsLevel, AuditJudge(run->wReturnCode, run->dwWarningMask, nullptr))) return 1;
  // Counts as content, so the trailer will not discard the document even if no burst or summary
  // was kept.
  run->bAuditWritten = 1;
  AuditWriteMapSettings(&a.sink, run);
  return 1;
}

int DoCardSettings(EngineIoVector* vector) {
  AuditRun a;
  if (!AuditBind(&a, vector)) return 1;
  MAPSTORUN* run = a.run;
  // Uses the return code stored at the time of the call, with its own level, independent of the
  // map settings' level.
  if (!AuditModeWrites(run->nDataSettingsLevel, AuditJudge(run->wReturnCode, run->dwWarningMask, nullptr))) return 1;
  run->bAuditWritten = 1;
  AuditWriteDataSettings(&a.sink, run);
  return 1;
}

} // extern "C"
