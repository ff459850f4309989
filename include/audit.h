// The map audit log of a run: one document in XML-like notation written
// through the run's engine I/O vector into its audit handle (a file, the
// file's shadow, or memory). Its writers run on the thread that runs the map,
// in this order: DoAuditLogHeader; burst sections (DoBurstHeader at the first
// card I/O of a burst, DoBurstStatus at its end); WriteAuditMsg (the
// execution summary, with DoAuditPlus's card reports); DoMapSettings and
// DoCardSettings; DoAuditLogTrailer. Every writer returns 1 and reports no
// write failure; none changes the map's return code.
#ifndef VESP_AUDIT_H
#define VESP_AUDIT_H

#include <cstdint>
#include <ctime>

struct EngineIoVector;
struct IoHandle;
struct CARDINFO;

extern "C" {

// Header of the document; opens the first burst section when the burst-log
// or data-audit mode is on; clears the content-written flag.
int DoAuditLogHeader(EngineIoVector* vector);
// Opens a burst section ("<Burst count=...>") unless one is open.
int DoBurstHeader(EngineIoVector* vector);
// End of a burst: keeps, logs or rolls back the open burst section, judged by
// the run's return code (the burst's code) and the two burst modes.
int DoBurstStatus(EngineIoVector* vector, uint16_t burstReturn);
// Closes an open burst section.
int DoBurstEnd(EngineIoVector* vector);
// The execution summary when its mode asks for it under the outcome of code
// (sets the run's return code to code); otherwise only the card bookkeeping.
int WriteAuditMsg(EngineIoVector* vector, const char* elapsedText, uint16_t code, uint32_t warningMask);
// Trailer; then appends the document to an existing audit file, cuts what
// roll-backs left behind it, promotes the shadow over the audit file or
// removes it, and closes the audit handle. A conditional audit that logged
// nothing but its header leaves no file behind.
int DoAuditLogTrailer(EngineIoVector* vector);

// Index of the IoHandle of a card (numbered over all cards, inputs first,
// from 0) in the context's handle table; 0 (the dummy entry) when no card has
// that number.
uint32_t FindIOindex(EngineIoVector* vector, uint16_t card);

// Date text "%s %d, %d" (English month, day, four-digit year) of t in local
// time; out holds at least 20 bytes. Returns 1.
int GetDate(char* out, time_t t);
// Directory part (before the last "/", 304-byte buffer) and file-name part
// (after it, 112-byte buffer) of a path; parts longer than their buffers are
// cut. Returns 1.
int SplitDirectoryAndFile(const char* path, char* directoryOut, char* fileOut);

// The MapSettings and DataSettings sections, each when its mode asks for it
// under the outcome of the run's return code.
int DoMapSettings(EngineIoVector* vector);
int DoCardSettings(EngineIoVector* vector);

// Card bookkeeping of every opened card (sizes, time, result message of its
// handle, its ERRORSTATINFO); with write non-zero also the source and target
// reports and the work area of the execution summary.
int DoAuditPlus(EngineIoVector* vector, uint32_t write);
// The handle's time and base offset into the card's ERRORSTATINFO.
int DoLauncherBLF(CARDINFO* cardInfo, IoHandle* handle);

}  // extern "C"

#endif
