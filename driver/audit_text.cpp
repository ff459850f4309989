// Text pieces of the map audit document.
#include "audit_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// vsnprintf bounded to the buffer; the length of what stands in it.
uint32_t formatInto(char* out, uint32_t size, const char* format, va_list args) {
  if (out == nullptr || size == 0) return 0;
  int n = vsnprintf(out, size, format, args);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the whole text would have had, so a cut text must be counted by
  // the buffer: 12 characters into 10 bytes leave 9.
  return static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size - 1;
}

} // namespace

void AuditPutBytes(AuditSink* sink, const char* text, uint32_t length) {
  // Null and empty input is dropped here, so the write callback gets only real pieces with a
  // length above zero.
  if (sink == nullptr || sink->write == nullptr || text == nullptr || length == 0) return;
  sink->write(sink->target, text, length);
}

void AuditPut(AuditSink* sink, const char* text) {
  if (text == nullptr) return;
  AuditPutBytes(sink, text, static_cast<uint32_t>(strlen(text)));
}

void AuditPutf(AuditSink* sink, const char* format, ...) {
  if (sink == nullptr) return;
  va_list args;
  va_start(args, format);
  // A missing scratch buffer gives length 0, and AuditPutBytes then writes nothing.
  uint32_t n = formatInto(sink->scratch, sink->scratchSize, format, args);
  va_end(args);
  AuditPutBytes(sink, sink->scratch, n);
}

uint32_t AuditFormat(char* out, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t n = formatInto(out, size, format, args);
  va_end(args);
  return n;
}

void AuditCopy(char* out, uint32_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  // strnlen stops at the limit, so a text longer than the buffer need not be terminated within it.
  size_t n = text == nullptr ? 0 : strnlen(text, size - 1);
  memcpy(out, text == nullptr ? "" : text, n);
  out[n] = '\0';
}

const char* AuditModeWord(uint32_t mode) {
  switch (mode) {
  case 1: return "Always";
  case 2: return "OnError";
  case 3: return "OnWarningOrError";
  default: return "Never";
  }
}

const char* AuditBurstModeWord(uint32_t mode) {
  switch (mode) {
  case 1: return "Always";
  case 2: return "OnBurstError";
  case 3: return "OnBurstWarningOrError";
  default: return "Never";
  }
}

void AuditTimeText(char* out, time_t t) {
  struct tm local;
  // localtime_r fills the caller's own struct, so threads do not share a result.
  if (localtime_r(&t, &local) == nullptr) {
    memcpy(out, "00:00:00", 9);
    return;
  }
  // The time is exactly 8 characters plus the terminator; any other result is replaced by the zero
  // time.
  if (strftime(out, 9, "%H:%M:%S", &local) != 8) memcpy(out, "00:00:00", 9);
}

int GetDate(char* out, time_t t) {
  // The result is 1 on every path, so a failed conversion shows only as an empty text.
  if (out == nullptr) return 1;
  struct tm local;
  if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) {
    out[0] = '\0';
    return 1;
  }
  // tm_year counts from 1900, so 124 prints as 2024. The longest month with a two-digit day and a
  // four-digit year takes 18 characters, within the 20 bytes out must hold.
  snprintf(out, 20, "%s %d, %d", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
  return 1;
}

int SplitDirectoryAndFile(const char* path, char* directoryOut, char* fileOut) {
  // Both outputs are emptied first, so a null path or one without a slash leaves defined texts.
  // Either pointer may be null.
  if (directoryOut != nullptr) directoryOut[0] = '\0';
  if (fileOut != nullptr) fileOut[0] = '\0';
  if (path == nullptr) return 1;
  // The last slash divides the path and belongs to neither part: "/maps/in/a.log" gives "/maps/in"
  // and "a.log".
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    AuditCopy(fileOut, 112, path);
    return 1;
  }
  if (directoryOut != nullptr) {
    size_t n = static_cast<size_t>(slash - path);
    if (n > 303) n = 303;
    memcpy(directoryOut, path, n);
    directoryOut[n] = '\0';
  }
  AuditCopy(fileOut, 112, slash + 1);
  return 1;
}

bool AuditModeWrites(uint32_t mode, AuditOutcome outcome) {
  switch (outcome) {
  case AuditSuccess: return mode == 1;
  case AuditWarning: return mode != 0 && mode != 2;
  case AuditFailure: return mode != 0;
  }
  return false;
}

AuditBurstDecision AuditDecideBurst(AuditOutcome outcome, uint32_t dataAuditMode, uint32_t burstLogMode) {
  AuditBurstDecision d = {false, false, false};
  // Only the low 16 bits are the mode; flags above them must not affect the comparisons.
  uint32_t data = dataAuditMode & 0xFFFFu;
  switch (outcome) {
  case AuditSuccess:
    // Mode 0 sets neither keep nor drop on success or a warning, whereas a failure drops the
    // records.
    if (data == 1) d.keep = true;
    else if (data == 2 || data == 3) d.drop = true;
    d.log = burstLogMode == 1;
    break;
  case AuditWarning:
    if (data == 1 || data == 3) d.keep = true;
    else if (data == 2) d.drop = true;
    // The log is decided apart from the data: a warning with data mode 2 and log mode 3 drops the
    // records but writes the log.
    d.log = burstLogMode == 1 || burstLogMode == 3;
    break;
  case AuditFailure:
    if (data == 0) d.drop = true;
    else d.keep = true;
    d.log = burstLogMode != 0;
    break;
  }
  return d;
}
