// What the resource manager's launcher-side units share: its handle, its
// numbered messages (written on the manager's own thread), and the figures
// of its entries that the manager's thread reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardinfo.h"
#include "platform/ezrobj.h"
#include "threadparam.h"

namespace rmi {

// The one manager of the process; its address is the handle RMInit gives.
// A null handle names it too.
bool isManager(const void* handle);
// The handle of the calls that take the engine table (hpt): the engine's
// tables name the manager as well as the handles isManager takes.
bool isManagerOrTable(const void* handle);
void* managerHandle();

// The log function RMInit was given (null when none).
LogMsgFn logFunction();
void setLogFunction(LogMsgFn function);

// Queues one of the manager's numbered messages; the manager's thread
// writes it with instance -1. Never calls the log function itself.
void logMessage(uint32_t id, std::string text, uint32_t line);

// Pending and run entries held now; the manager's thread reports changes.
uint32_t pendingEntryCount();
uint32_t runEntryCount();
// Wakes the manager's thread to report changed figures.
void figuresChanged();

// A details buffer for status clients: the 16-byte header (total length,
// code, record count, up time; network byte order) and the records, which
// are already in network byte order. Null when memory runs out.
void* detailsBuffer(uint32_t code, uint32_t upTime, const void* records, uint32_t recordSize, uint32_t count,
                    uint32_t* length);

// Wakes the manager's thread (it takes what queue sources reported).
void wakeManager();

// A queue source (queuetrig.cpp): the listener of a triggering card whose
// adapter is a plug-in. Its thread calls the adapter's Listen and keeps
// each message id reported until the manager's thread takes it.
struct QueueSource;
struct QueueArrival {
  std::string id;  // the message id as 32 hexadecimal digits
  bool hasMatch;
  std::string match;  // the part of the correlation the card's pattern matched
};
// Starts listening on the card; null with the reason when it cannot.
QueueSource* startQueueSource(EzrObject* card, const CARDINFO& info, std::string& why);
std::vector<QueueArrival> takeQueueArrivals(QueueSource* source);
// Stops the thread, sends the stop and destroys the adapter.
void stopQueueSource(QueueSource* source);

// Stops the trigger side (RMDestroy): waits a bounded time for the thread,
// then drops triggers, held reports and callback tables.
void stopTriggers();
// Drops the pending and run entries of the process.
void dropEntries(uint32_t pid);

}  // namespace rmi
