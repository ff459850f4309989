// Text pieces of the map audit document: the output channel the writers use,
// bounded formatting, mode words and the time and date texts.
#pragma once

#include <cstdint>
#include <ctime>

#include "audit.h"

// Where the pieces of a document go. The run's writers send them to the audit
// handle through the engine I/O vector; every piece is one write.
struct AuditSink {
  void (*write)(void* target, const char* text, uint32_t length);
  void* target;
  char* scratch;        // formatting buffer (a scratch text of the run record)
  uint32_t scratchSize; // its size in bytes, terminator included
};

// Writes a text as it stands (nothing for a null text).
void AuditPut(AuditSink* sink, const char* text);
// Writes length bytes of text.
void AuditPutBytes(AuditSink* sink, const char* text, uint32_t length);
// Formats into the sink's scratch buffer, cut to fit it, and writes the result.
void AuditPutf(AuditSink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into out (size bytes, terminator included), cutting what does not
// fit; returns the length of the text in out.
uint32_t AuditFormat(char* out, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Copies at most size - 1 characters of text into out and terminates it; a null
// text gives an empty one.
void AuditCopy(char* out, uint32_t size, const char* text);

// Audit mode words: the general table (execution summary, map and data
// settings) and the burst table (data audit, burst log); above 3 is "Never".
const char* AuditModeWord(uint32_t mode);
const char* AuditBurstModeWord(uint32_t mode);

// "hh:mm:ss" of t in local time (out holds at least 9 bytes).
void AuditTimeText(char* out, time_t t);

// Outcome of a map return code under a warning mask, as the audit judges it.
enum AuditOutcome { AuditSuccess, AuditWarning, AuditFailure };
AuditOutcome AuditJudge(uint16_t code, uint32_t warningMask, int16_t* effectiveCode);

// Whether a section with the given audit mode is written for an outcome: on
// success only mode 1; on a warning every mode but 0 and 2; on failure every
// mode but 0.
bool AuditModeWrites(uint32_t mode, AuditOutcome outcome);

// What the end of a burst does with its open section.
struct AuditBurstDecision {
  bool keep; // the data-audit records stay
  bool drop; // the data-audit records are overwritten (position back to the body)
  bool log;  // the execution log of the burst is written
};
AuditBurstDecision AuditDecideBurst(AuditOutcome outcome, uint32_t dataAuditMode,
                                    uint32_t burstLogMode);
