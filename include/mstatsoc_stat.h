// The status service: one connection thread per status client, the
// requests it answers (the status record, lists of watches, failures,
// running maps, pending starts and the configuration, threshold
// registrations, resource-manager details), and the unsolicited packets
// pushed to every client (threshold notices, state changes, map failures,
// the resource manager's details).
//
// Every wire record here holds its numbers in network byte order; texts are
// NUL-terminated within their fields unless a field says otherwise.
//
// Locks: gmtStatus (record, failure tables, list replies), gmtStatInfo (the
// pending-start list, which takes every watch's pending lock), gmtPTI (the
// status-client table pti, every push). Order: pending lock, gmtStatus,
// then gmtPTI or gmtRunMap. Each connection also has a send lock, taken
// last, so that no two packets ever mix on one connection.
#ifndef VESP_MSTATSOC_STAT_H
#define VESP_MSTATSOC_STAT_H

#include <cstddef>
#include <cstdint>

#include "mstatsoc.h"

// Request codes.
constexpr uint32_t STATUS_CODE_RECORD = 0;
constexpr uint32_t STATUS_CODE_WATCHES = 1;
constexpr uint32_t STATUS_CODE_FAILURES = 2;
constexpr uint32_t STATUS_CODE_RUNNING = 3;
constexpr uint32_t STATUS_CODE_PENDING = 7;
constexpr uint32_t STATUS_CODE_RM_ENTRIES = 8;
constexpr uint32_t STATUS_CODE_FUNCTION_FAILURES = 12;
constexpr uint32_t STATUS_CODE_CONFIG = 13;
constexpr uint32_t STATUS_CODE_QUIET = 16;
constexpr uint32_t STATUS_CODE_QUIET_FIRST = 100;
constexpr uint32_t STATUS_CODE_QUIET_LAST = 108;
constexpr uint32_t STATUS_CODE_REGISTER = 109;
// Push codes (110 is also a request that gets no reply).
constexpr uint32_t STATUS_PUSH_THRESHOLD = 110;
constexpr uint32_t STATUS_PUSH_STATE = 111;
constexpr uint32_t STATUS_PUSH_MAP_FAILURE = 113;

// A request: u32 length L (4 to 516, the length word included), u32 code,
// then the code's body.
constexpr uint32_t STATUS_REQUEST_MIN = 4;
constexpr uint32_t STATUS_REQUEST_MAX = 516;
constexpr uint32_t STATUS_REQUEST_BODY_MAX = 512;
// Seconds a connection waits for a request's bytes in one round.
constexpr long STATUS_READ_WAIT_SECONDS = 20;

// First in every list reply (16 bytes).
struct StatusReplyHeader {
  uint32_t dwLength;  // 0: the whole reply, header included
  uint32_t dwCode;    // 4: the request code
  uint32_t dwCount;   // 8: records
  uint32_t dwUpTime;  // 12: seconds since the launcher's start
};
static_assert(sizeof(StatusReplyHeader) == 16);
static_assert(offsetof(StatusReplyHeader, dwCode) == 4);
static_assert(offsetof(StatusReplyHeader, dwCount) == 8);
static_assert(offsetof(StatusReplyHeader, dwUpTime) == 12);

// One watch of list 1 (616 bytes).
struct WatchStatusRecord {
  uint32_t dwWatch;          // 0
  char szSystem[34];         // 4
  char szComponent[34];      // 38
  char szMapPath[264];       // 72
  char szSystemFile[264];    // 336
  uint32_t dwIntervalCount;  // 600
  uint32_t dwIntervalUnit;   // 604
  uint32_t dwInputs;         // 608
  uint32_t dwOutputs;        // 612
};
static_assert(sizeof(WatchStatusRecord) == 616);
static_assert(offsetof(WatchStatusRecord, szSystem) == 4);
static_assert(offsetof(WatchStatusRecord, szComponent) == 38);
static_assert(offsetof(WatchStatusRecord, szMapPath) == 72);
static_assert(offsetof(WatchStatusRecord, szSystemFile) == 336);
static_assert(offsetof(WatchStatusRecord, dwIntervalCount) == 600);
static_assert(offsetof(WatchStatusRecord, dwIntervalUnit) == 604);
static_assert(offsetof(WatchStatusRecord, dwInputs) == 608);
static_assert(offsetof(WatchStatusRecord, dwOutputs) == 612);

// One run of list 3 (320 bytes).
struct RunningMapRecord {
  uint32_t dwWatch;         // 0
  uint32_t dwInstance;      // 4
  uint32_t dwRunState;      // 8
  uint32_t dwCardPosition;  // 12: cards finished plus 1
  uint32_t dwInputs;        // 16
  uint32_t dwOutputs;       // 20
  char szSource[34];        // 24: empty between adapter calls
  char szAuditPath[262];    // 58
};
static_assert(sizeof(RunningMapRecord) == 320);
static_assert(offsetof(RunningMapRecord, dwInstance) == 4);
static_assert(offsetof(RunningMapRecord, dwRunState) == 8);
static_assert(offsetof(RunningMapRecord, dwCardPosition) == 12);
static_assert(offsetof(RunningMapRecord, dwInputs) == 16);
static_assert(offsetof(RunningMapRecord, dwOutputs) == 20);
static_assert(offsetof(RunningMapRecord, szSource) == 24);
static_assert(offsetof(RunningMapRecord, szAuditPath) == 58);

// One queued run of list 7 (24 bytes).
struct PendingInitRecord {
  uint32_t dwWatch;       // 0
  uint32_t dwInstance;    // 4
  uint32_t dwInputs;      // 8
  uint32_t dwOutputs;     // 12
  uint8_t bReserved[8];   // 16: 0
};
static_assert(sizeof(PendingInitRecord) == 24);
static_assert(offsetof(PendingInitRecord, dwInstance) == 4);
static_assert(offsetof(PendingInitRecord, dwInputs) == 8);
static_assert(offsetof(PendingInitRecord, dwOutputs) == 12);
static_assert(offsetof(PendingInitRecord, bReserved) == 16);

// The card name field of a StatusCardRecord: a name of this many characters
// or more fills it without a NUL.
constexpr size_t STATUS_CARD_NAME_SIZE = 260;

// One card after a watch, running map or queued run, inputs first (276 bytes).
struct StatusCardRecord {
  uint8_t bFlag;                         // 0
  char szAdapter[11];                    // 1: the adapter type's short name
  char szName[STATUS_CARD_NAME_SIZE];    // 12: password values masked
  uint32_t dwReserved;                   // 272: 0
};
static_assert(sizeof(StatusCardRecord) == 276);
static_assert(offsetof(StatusCardRecord, szAdapter) == 1);
static_assert(offsetof(StatusCardRecord, szName) == 12);
static_assert(offsetof(StatusCardRecord, dwReserved) == 272);

// The reply of code 13 (32 bytes with its header).
struct StatusConfigReply {
  StatusReplyHeader header;   // 0
  uint32_t dwMaxThreads;      // 16
  uint32_t dwWatchMaxThreads; // 20
  uint32_t dwPendingHigh;     // 24
  uint32_t dwPendingLow;      // 28
};
static_assert(sizeof(StatusConfigReply) == 32);
static_assert(offsetof(StatusConfigReply, dwMaxThreads) == 16);
static_assert(offsetof(StatusConfigReply, dwWatchMaxThreads) == 20);
static_assert(offsetof(StatusConfigReply, dwPendingHigh) == 24);
static_assert(offsetof(StatusConfigReply, dwPendingLow) == 28);

// The body of code 109 from the code word on (20 bytes).
struct ThresholdRegistration {
  uint32_t dwCode;    // 0: 109
  uint32_t dwType;    // 4: 1 to 4
  uint32_t dwNotify;  // 8: 1 to 4
  uint32_t dwLow;     // 12
  uint32_t dwHigh;    // 16
};
static_assert(sizeof(ThresholdRegistration) == 20);
static_assert(offsetof(ThresholdRegistration, dwType) == 4);
static_assert(offsetof(ThresholdRegistration, dwNotify) == 8);
static_assert(offsetof(ThresholdRegistration, dwLow) == 12);
static_assert(offsetof(ThresholdRegistration, dwHigh) == 16);

// The reply to a registration (18 bytes): 18, 0xFFFFFFFF, 109, 0, "OK".
struct __attribute__((packed)) RegistrationReply {
  uint32_t dwLength;  // 0
  uint32_t dwMarker;  // 4
  uint32_t dwCode;    // 8
  uint32_t dwZero;    // 12
  char szOk[2];       // 16: no NUL
};
static_assert(sizeof(RegistrationReply) == 18);
static_assert(offsetof(RegistrationReply, dwMarker) == 4);
static_assert(offsetof(RegistrationReply, dwCode) == 8);
static_assert(offsetof(RegistrationReply, dwZero) == 12);
static_assert(offsetof(RegistrationReply, szOk) == 16);

// Pushes.
struct ThresholdPush {  // 16 bytes
  uint32_t dwLength;    // 0: 16
  uint32_t dwCode;      // 4: 110
  uint32_t dwType;      // 8
  uint32_t dwValue;     // 12
};
static_assert(sizeof(ThresholdPush) == 16);
static_assert(offsetof(ThresholdPush, dwCode) == 4);
static_assert(offsetof(ThresholdPush, dwType) == 8);
static_assert(offsetof(ThresholdPush, dwValue) == 12);

struct StateChangePush {  // 12 bytes
  uint32_t dwLength;      // 0: 12
  uint32_t dwCode;        // 4: 111
  uint32_t dwState;       // 8
};
static_assert(sizeof(StateChangePush) == 12);
static_assert(offsetof(StateChangePush, dwCode) == 4);
static_assert(offsetof(StateChangePush, dwState) == 8);

// A map-failure push: a header {36, 113, 1, 0} and the run's failure record.
struct MapFailurePush {        // 36 bytes
  StatusReplyHeader header;    // 0
  uint32_t dwWatch;            // 16
  uint32_t dwInstance;         // 20
  uint32_t dwStartTime;        // 24
  uint16_t wReturnCode;        // 28
  uint16_t wFailedCard;        // 30
  uint32_t dwCardResult;       // 32
};
static_assert(sizeof(MapFailurePush) == 36);
static_assert(offsetof(MapFailurePush, dwWatch) == 16);
static_assert(offsetof(MapFailurePush, dwInstance) == 20);
static_assert(offsetof(MapFailurePush, dwStartTime) == 24);
static_assert(offsetof(MapFailurePush, wReturnCode) == 28);
static_assert(offsetof(MapFailurePush, wFailedCard) == 30);
static_assert(offsetof(MapFailurePush, dwCardResult) == 32);

extern "C" {

// The status service as its listener serves it, and its ready flag (1 once
// bound or given up).
extern ServiceListener gStatusListener;
extern int gbVespStatProcIsReady;

// The status listener's thread routine.
void* VespStatProcThread(void* unused);
// One status client's connection thread; the argument is a heap copy of
// the descriptor, freed by the thread.
void* StatSockThread(void* descriptor);

// Codes 100 to 110 and every code without a list: registration (109),
// details of the resource manager (8 and the other codes), nothing for the
// rest. pRequest holds dwReceived bytes from the code word on. Called under
// gmtStatus; takes gmtPTI. Returns 1.
int DoExtendedEvents(void* pContext, uint32_t dwCode, const uint8_t* pRequest, uint32_t dwReceived, uint32_t dwClient,
                     uint32_t dwUpTime, uint32_t dwReserved);

// The resource manager's callbacks (on its threads; they take gmtPTI
// alone): a new value of one of its figures (1), details for every client (0).
int SNMPThreshChangedEx(uint16_t wType, uint32_t dwValue);
int SNMPSendDetailsEx(void* pBuffer, uint16_t wUnused, uint32_t dwLength);

// Pause and continue every trigger at the resource manager (never waits).
int DoListenerPause(void);
int DoListenerContinue(void);

}  // extern "C"

#endif
