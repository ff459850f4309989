// What the status service's units share: the send lock of each status
// client's connection and the list builders behind the event-table routines.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace statsvc {

// Under gmtPTI: the send lock of entry index of pti, made on first use and
// kept for the life of the process (an entry, once made, is reused by later
// connections and so is its lock); null when no memory is left.
pthread_mutex_t* EntrySendLock(uint32_t index);

// Sends the whole packet with Send_Packet under the connection's send lock
// (null: none): 0, or -1.
int SendLocked(pthread_mutex_t* lock, int socket, const void* packet, uint32_t length, int line);

// Under gmtPTI: sends the packet to entry index of pti under its send lock;
// a failed send marks the entry unreachable (socket -1). True when sent.
bool SendToEntry(uint32_t index, const void* packet, uint32_t length, int line);

// The list builders (the status service's side of the event-table
// routines). Each sets *length and *count, 0 and 0 first; a list is a heap
// buffer whose first 16 bytes are left for the header, null when there is
// nothing to list or it cannot be built (message 4122).
char* ListWatches(uint32_t* length, uint32_t* count);
char* ListFailures(uint32_t* length, uint32_t* count);          // under gmtStatus
char* ListRunningMaps(uint32_t* length, uint32_t* count);       // under gmtStatus
char* ListPendingStarts(uint32_t* length, uint32_t* count);     // under gmtStatInfo
char* ListFunctionFailures(uint32_t* length, uint32_t* count);  // under gmtStatus
char* ListConfig(uint32_t* length, uint32_t* count);

}  // namespace statsvc
