// Card reports and work areas of the map audit document: the source and
// target reports inside the execution summary, the work-area list, and the
// card bookkeeping the launcher's card statistics rely on.
#include <sys/stat.h>

#include <cstring>

#include "platform/adpt.h"
#include "audit.h"
#include "audit_io.h"
#include "cardrunstate.h"
#include "maprun.h"
#include "vespfile.h"
#include "vesputil.h"

namespace {

// Brings the card handles up to date with size, time, result and message, and prints them as
// reports when asked. DoAuditPlus walks the inputs, then the outputs, and last the work areas. For
// each card reportCards runs the bookkeeping of its direction, passes the numbers to DoLauncherBLF
// and, only if write is set, lets writeReport print them. The settings text passes through the
// run's szWork1, which each card overwrites.
constexpr uint32_t kAdapterWordSize = 40;
// The named adapter whose target report shows no settings text.
constexpr uint16_t kAdapterWithoutSettings = 113;

void setMessage(IoHandle* h, const char* key) { GetStringFromResource(0, key, h->szMessage, sizeof h->szMessage); }

// A card whose only failure is its backup (the commit gives it that result and text).
bool backupFailed(const IoHandle* h) {
  // The result alone does not tell a failed backup from another failed open, so the message is
  // compared as well.
  if (h->nResult != RESULT_OPEN_FAILED) return false;
  char text[IOHANDLE_MESSAGE_SIZE];
  GetStringFromResource(0, "AdptBackupFail", text, sizeof text);
  // An empty resource text must not match, or a failed handle without a message would pass for a
  // failed backup.
  return text[0] != '\0' && strncmp(text, h->szMessage, sizeof h->szMessage) == 0;
}

bool statFile(const char* path, struct stat* st) { return path != nullptr && path[0] != '\0' && stat(path, st) == 0; }

void adapterName(char* out, uint16_t type) {
  int status = 0;
  out[0] = '\0';
  GetAdptString(out, type, 0, kAdapterWordSize, &status);
  // Together with the blanking before the call, this leaves a terminated string whatever the
  // lookup wrote. The buffer must hold kAdapterWordSize bytes.
  out[kAdapterWordSize - 1] = '\0';
}

// Brings an input card's handle up to date; A the adapter word, S the settings text.
void inputBookkeeping(const CARDINFO& card, IoHandle* h, char* a, char* s, uint32_t sSize) {
  // Types that no case handles leave both texts empty, and an empty settings text later drops the
  // Settings element.
  a[0] = '\0';
  s[0] = '\0';
  switch (card.wAdapterType) {
  case ADAPTER_FILE: {
    AuditCopy(a, kAdapterWordSize, "File");
    AuditCopy(s, sSize, card.szCommand);
    struct stat st;
    // Has to come before the general failure test, which would clear the size and time and replace
    // the backup's message.
    if (backupFailed(h) && statFile(s, &st)) {
      // Read, but its backup failed: the report keeps the backup's failure.
      h->tTime = st.st_mtime;
      h->dwRecordedSize = static_cast<uint32_t>(st.st_size);
    } else if (h->nResult != 0) {
      h->tTime = 0;
      h->dwRecordedSize = 0;
      setMessage(h, "SourceNotAvailable");
    } else if (statFile(s, &st)) {
      h->tTime = st.st_mtime;
      h->dwRecordedSize = static_cast<uint32_t>(st.st_size);
      h->nResult = 0;
      setMessage(h, "DataReadSuccessfully");
    } else {
      h->tTime = 0;
      h->dwRecordedSize = 0;
      // The read went well but the file can no longer be found, so the card is reported as failed.
      h->nResult = -1;
      setMessage(h, "SourceNotAvailable");
    }
    // The report and the launcher take their byte count from dwBaseOffset, so a file input shows
    // its size on disk, or 0 after a failure.
    h->dwBaseOffset = h->dwRecordedSize;
    break;
  }
  case ADAPTER_DATABASE:
    AuditCopy(a, kAdapterWordSize, "DB");
    AuditCopy(s, sSize, card.szCommand);
    break;
  case IOKIND_WINDOW:
    AuditCopy(a, kAdapterWordSize, "Handle");
    AuditCopy(s, sSize, card.szCommand);
    h->dwBaseOffset = h->dwSize;
    break;
  case ADAPTER_ECHO:
    AuditCopy(a, kAdapterWordSize, "Echo");
    h->nResult = 0;
    setMessage(h, "DataRetrievedSuccessfully");
    h->dwBaseOffset = h->dwSize;
    break;
  case ADAPTER_APPLICATION:
    AuditCopy(a, kAdapterWordSize, "App");
    AuditCopy(s, sSize, card.szCommand);
    h->dwBaseOffset = h->dwSize;
    break;
  case IOKIND_RM31:
    AuditCopy(a, kAdapterWordSize, "Stream");
    h->dwBaseOffset = h->dwSize;
    break;
  default:
    // Higher types get their name from the adapter table. A lower type without a case of its own
    // leaves the handle untouched.
    if (card.wAdapterType > 99) {
      adapterName(a, card.wAdapterType);
      AuditCopy(s, sSize, card.szCommand);
      // Other adapters keep the byte counts they already have.
      if (h->bKeepOverBursts) {
        h->dwBaseOffset = h->dwSize;
        h->dwRecordedSize = h->dwSize;
      }
    }
    break;
  }
}

void outputBookkeeping(const CARDINFO& card, const CardRunState* state, IoHandle* h, char* a, char* s,
                       uint32_t sSize) {
  a[0] = '\0';
  s[0] = '\0';
  switch (card.wAdapterType) {
  case ADAPTER_FILE: {
    AuditCopy(a, kAdapterWordSize, "File");
    AuditCopy(s, sSize, card.szCommand);
    struct stat st;
    // Without a card state the file is expected to exist, so a missing one counts as a failure.
    uint16_t action = state != nullptr ? state->wAction : ACTION_KEEP;
    // A failure stands only if it brought a message. Without one, the file on disk decides the
    // result below.
    if (h->nResult != 0 && h->szMessage[0] != '\0') {
      h->tTime = 0;
      h->dwRecordedSize = 0;
    } else if (statFile(s, &st)) {
      h->tTime = st.st_mtime;
      // Unlike for inputs, dwBaseOffset is left alone, so the report's byte count is the one
      // already in the handle, not the size on disk.
      h->dwRecordedSize = static_cast<uint32_t>(st.st_size);
      h->nResult = 0;
      setMessage(h, "DataWrittenSuccessfully");
    } else if (action == ACTION_DELETE || action == ACTION_DELETE_EMPTY) {
      // After these actions a missing file is the expected end, so the card is reported as
      // written.
      h->nResult = 0;
      setMessage(h, "DataWrittenSuccessfully");
    } else {
      h->tTime = 0;
      h->dwRecordedSize = 0;
      h->nResult = -1;
      setMessage(h, "TargetNotAvailable");
    }
    break;
  }
  case ADAPTER_DATABASE:
    AuditCopy(a, kAdapterWordSize, "DB");
    AuditCopy(s, sSize, card.szCommand);
    break;
  case IOKIND_WINDOW:
    AuditCopy(a, kAdapterWordSize, "Handle");
    AuditCopy(s, sSize, card.szCommand);
    h->dwBaseOffset = h->dwSize;
    break;
  case ADAPTER_ECHO:
    AuditCopy(a, kAdapterWordSize, "Echo");
    h->nResult = 0;
    setMessage(h, "DataPutSuccessfully");
    break;
  case ADAPTER_APPLICATION:
    AuditCopy(a, kAdapterWordSize, "App");
    AuditCopy(s, sSize, card.szCommand);
    break;
  case IOKIND_RM31:
    AuditCopy(a, kAdapterWordSize, "Stream");
    h->dwRecordedSize = h->dwSize;
    break;
  default:
    if (card.wAdapterType > 99) {
      adapterName(a, card.wAdapterType);
      if (card.wAdapterType != kAdapterWithoutSettings) AuditCopy(s, sSize, card.szCommand);
      h->dwRecordedSize = h->dwSize;
    }
    break;
  }
}

void writeReport(AuditSink* sink, bool input, uint32_t number, const char* a, const IoHandle* h, const char* s) {
  const char* tag = input ? "SourceReport" : "TargetReport";
  char head[300];
  // With the message cut at 99 characters and the adapter word at 39, the longest head stays
  // within the 300 bytes.
  AuditFormat(head, sizeof head, "\n<%s   card=\"%d\"   adapter=\"%s\"   bytes=\"%lu\"   adapterreturn=\"%d\">\n   <Message>%.99s</Message>",
              tag, static_cast<int>(number), a, static_cast<unsigned long>(h->dwBaseOffset), h->nResult, h->szMessage);
  char timeText[9];
  char dateText[20];
  time_t t = static_cast<time_t>(h->tTime);
  AuditTimeText(timeText, t);
  GetDate(dateText, t);
  bool settings = s[0] != '\0';
  // Only a negative result drops the time stamp; a positive one still shows it. The head goes in
  // as an argument, so a percent sign in a message is printed as it is.
  if (h->nResult >= 0 && settings)
    AuditPutf(sink, "%s\n   <Settings>%s</Settings>\n   <TimeStamp>%s %s</TimeStamp>\n</%s>\n", head, s, timeText,
              dateText, tag);
  else if (h->nResult >= 0)
    AuditPutf(sink, "%s\n   <TimeStamp>%s %s</TimeStamp>\n</%s>\n", head, timeText, dateText, tag);
  else if (settings)
    AuditPutf(sink, "%s\n   <Settings>%s</Settings>\n</%s>\n", head, s, tag);
  else
    AuditPutf(sink, "%s\n</%s>\n", head, tag);
}

// One direction's reports, ending at the first card that was never opened.
void reportCards(AuditRun* ar, uint32_t write, bool input, uint32_t first, uint32_t end) {
  MAPSTORUN* run = ar->run;
  char a[kAdapterWordSize];
  char* s = run->szWork1;
  for (uint32_t i = first; i < end; ++i) {
    const CardRunState* state = run->pCardState != nullptr ? &run->pCardState[i] : nullptr;
    if (state == nullptr || !state->bOpened) break;
    IoHandle* h = AuditHandle(ar, FindIOindex(ar->vector, static_cast<uint16_t>(i)));
    if (h == nullptr) break;
    CARDINFO& card = run->opts.pCardInfo[i];
    if (input) inputBookkeeping(card, h, a, s, sizeof run->szWork1);
    else outputBookkeeping(card, state, h, a, s, sizeof run->szWork1);
    // Comes before the write test because the launcher needs the statistics even when no report is
    // printed.
    DoLauncherBLF(&card, h);
    if (!write) continue;
    // The display text may replace the command only now: the bookkeeping has used the same buffer
    // as the path for its file lookup.
    if (card.pDisplay != nullptr && card.pDisplay->pszCommand != nullptr)
      AuditCopy(s, sizeof run->szWork1, card.pDisplay->pszCommand);
    // Numbers restart at 1 for each direction: with 2 inputs, the card at index 3 is target card
    // 2.
    writeReport(&ar->sink, input, i - first + 1, a, h, s);
  }
}

void writeWorkArea(AuditRun* ar, uint32_t inputs) {
  MAPSTORUN* run = ar->run;
  bool memory = run->bWorkInMemory != 0;
  bool opened = false;
  const char* opening = memory ? "\n<WorkArea type=\"Memory\">" : "\n<WorkArea type=\"File\">";
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    bool input = i < inputs;
    uint32_t index = input ? i : i - inputs;
    uint32_t size = run->pCardState != nullptr ? run->pCardState[i].nWorkAreaSize : 0;
    if (memory) {
      // In memory the element is opened even if all sizes are 0. For files it waits for the first
      // one found, so without work files there is no element.
      if (!opened) AuditPut(&ar->sink, opening);
      opened = true;
      if (size == 0) continue;
      if (input)
        AuditPutf(&ar->sink, "\n<inputarea  card=\"%d\"   bytes=\"%ld\"/>", static_cast<int>(index + 1),
                  static_cast<long>(size));
      else
        AuditPutf(&ar->sink, "\n<outputarea card=\"%d\"   bytes=\"%d\"/>", static_cast<int>(index + 1),
                  static_cast<int>(size));
      continue;
    }
    char code[3];
    GetWorkFileCode(index, code);
    char path[VESP_MAX_PATH + 8];
    AuditFormat(path, sizeof path, "%s%c%s", run->szWorkPrefix, input ? 'I' : 'O', code);
    struct stat st;
    if (!statFile(path, &st)) continue;
    if (!opened) AuditPut(&ar->sink, opening);
    opened = true;
    char stamp[9 + 1 + 20];
    char dateText[20];
    AuditTimeText(stamp, st.st_mtime);
    GetDate(dateText, st.st_mtime);
    // The time takes 8 characters, so the space and date start at offset 8, over its terminating
    // zero.
    AuditFormat(stamp + 8, sizeof stamp - 8, " %s", dateText);
    char shown[2400];
    const char* printed = path;
    // Only the printed path changes its directory; the lookup above needed the real one.
    if (run->pszWorkDirText != nullptr && run->pszWorkDirText[0] != '\0') {
      char dir[304];
      char file[112];
      SplitDirectoryAndFile(path, dir, file);
      AuditFormat(shown, sizeof shown, "%s/%s", run->pszWorkDirText, file);
      printed = shown;
    }
    // The byte count is the size kept in the card state, while the time stamp comes from the file.
    AuditPutf(&ar->sink,
              input ? "\n<inputarea  card=\"%d\"   Path=\"%s\" TimeStamp=\"%s\" bytes=\"%ld\"/>"
                    : "\n<outputarea card=\"%d\"   Path=\"%s\" TimeStamp=\"%s\" bytes=\"%ld\"/>",
              static_cast<int>(index + 1), printed, stamp, static_cast<long>(size));
  }
  if (opened) AuditPut(&ar->sink, "\n</WorkArea>\n");
}

} // namespace

extern "C" {

int DoAuditPlus(EngineIoVector* vector, uint32_t write) {
  AuditRun ar;
  if (!AuditBind(&ar, vector)) return 1;
  MAPSTORUN* run = ar.run;
  if (run->opts.pCardInfo == nullptr) return 1;
  uint32_t cards = run->opts.dwCardCount;
  uint32_t inputs = 0;
  // Inputs are counted by their flag, and the two ranges below rely on all inputs standing before
  // the outputs in the card array.
  for (uint32_t i = 0; i < cards; ++i)
    if (run->opts.pCardInfo[i].bFlags & CARD_FLAG_INPUT) ++inputs;
  reportCards(&ar, write, true, 0, inputs);
  reportCards(&ar, write, false, inputs, cards);
  if (write) writeWorkArea(&ar, inputs);
  return 1;
}

// Runs after the bookkeeping, since it copies the time and dwBaseOffset that the bookkeeping has
// just settled. If either pointer is null, nothing is copied.
int DoLauncherBLF(CARDINFO* cardInfo, IoHandle* handle) {
  if (cardInfo == nullptr || handle == nullptr) return 1;
  cardInfo->esi.stat.dwTime = static_cast<uint32_t>(handle->tTime);
  cardInfo->esi.stat.dwSize = handle->dwBaseOffset;
  return 1;
}

} // extern "C"
