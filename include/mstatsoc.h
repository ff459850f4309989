// The launcher's management services over TCP: the preparation and release
// of their tables and ports, the one listener routine the status, monitor
// and control services share, the socket helpers every service uses, and the
// monitor service (a broadcast of every run's start and end to the monitor
// clients, and the start information on request).
//
// Wire numbers are big-endian, written and read with explicit conversions.
// Waits use poll, so descriptors above 1024 work.
//
// Locks: gmtMiscMonitor guards the monitor buffer, the monitor socket table
// and the start text (held for a whole broadcast); gmtMonitor the run
// counters (dwMapCount, each watch's run number); csCtrlSock the control
// socket table. Each is taken alone.
#ifndef VESP_MSTATSOC_H
#define VESP_MSTATSOC_H

#include <netdb.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "launcher.h"
#include "platform/ezrsys.h"
#include "threadparam.h"
#include "watch.h"

// Default ports (a service-database entry or -S replaces them).
constexpr uint16_t LAUNCHER_DEFAULT_STATUS_PORT = 2225;
constexpr uint16_t LAUNCHER_DEFAULT_MONITOR_PORT = 2226;
constexpr uint16_t LAUNCHER_DEFAULT_COMM_PORT = 2227;  // looked up, used by no service

// Kinds of vespSocketReady.
constexpr int SOCKET_READABLE = 1;
constexpr int SOCKET_WRITABLE = 2;

// Send buffer of every client connection (SetSocketOptions).
constexpr int SOCKET_SEND_BUFFER = 786431;
// Send time-out of Send_Packet without a usable TIMEOUT_SLOWNET.
constexpr uint32_t SEND_TIMEOUT_DEFAULT = 5;
constexpr uint32_t SEND_TIMEOUT_MIN = 30;
constexpr uint32_t SEND_TIMEOUT_MAX = 300;

// The listener's bind retries while the port is in use (so at most 11 binds).
constexpr uint32_t LISTENER_BIND_RETRIES = 10;
constexpr uint32_t LISTENER_BIND_RETRY_MS = 500;
constexpr int LISTENER_BACKLOG = 10;

// Monitor messages.
constexpr size_t MONITOR_BUFFER_SIZE = 2097152;
constexpr size_t MONITOR_HEADER_SIZE = 10;       // type, reserved, A, B
constexpr size_t MONITOR_START_INFO_HEADER = 14; // ... and the current tick
constexpr uint8_t MONITOR_MAP_STARTED = 1;
constexpr uint8_t MONITOR_MAP_ENDED = 2;
constexpr uint8_t MONITOR_START_INFO = 3;
constexpr uint32_t MONITOR_MAX_CARDS = 50;
constexpr uint32_t MONITOR_CARD_SIZE = 8072;     // one CARDINFO
constexpr size_t MAP_START_INFO_SIZE = 288;
constexpr uint32_t MONITOR_SOCKETS_FIRST = 10;   // table entries at start and per growth

// Offsets of a MapStartInfo (the payload of a type 1 message).
constexpr size_t MSI_START_TIME = 0;
constexpr size_t MSI_WATCH = 4;
constexpr size_t MSI_WATCH_RUN = 8;
constexpr size_t MSI_INSTANCE = 12;
constexpr size_t MSI_GLOBAL_RUN = 16;
constexpr size_t MSI_START_TICK = 20;
constexpr size_t MSI_WARNING_MASK = 24;
constexpr size_t MSI_AUDIT_PATH = 28;
constexpr size_t MSI_AUDIT_PATH_SIZE = 260;
static_assert(MSI_AUDIT_PATH + MSI_AUDIT_PATH_SIZE == MAP_START_INFO_SIZE);

// Offsets within a card record of a type 2 message; the first card also
// carries the run's instance, end tick, watch and return code.
constexpr size_t MCR_CARD_NUMBER = 0;
constexpr size_t MCR_ADAPTER_TYPE = 2;
constexpr size_t MCR_COMMAND = 38;
constexpr size_t MCR_COMMAND_SIZE = 2051;
constexpr size_t MCR_TIME = 2089;
constexpr size_t MCR_SIZE = 2093;
constexpr size_t MCR_INSTANCE = 2097;
constexpr size_t MCR_END_TICK = 2101;
constexpr size_t MCR_WATCH = 2105;
constexpr size_t MCR_RETURN_CODE = 2107;

// Control commands (the big-endian u32 that opens every request).
constexpr uint32_t CONTROL_SHUTDOWN = 1;
constexpr uint32_t CONTROL_PAUSE = 2;
constexpr uint32_t CONTROL_RESUME = 3;
constexpr uint32_t CONTROL_GET_STATE = 4;
constexpr uint32_t CONTROL_SET_ADAPTER_TRACE = 5;
constexpr uint32_t CONTROL_GET_ADAPTER_TRACE = 6;
constexpr uint32_t CONTROL_SET_LOGGING = 7;
constexpr uint32_t CONTROL_GET_LOGGING = 8;
// Command, length and record count before the adapter-trace records.
constexpr uint32_t CONTROL_HEADER_SIZE = 12;
// Command 7's request and command 8's reply: command, length, 12 bytes of flags.
constexpr uint32_t CONTROL_LOGGING_SIZE = 20;
// The longest request: every watch's adapter-trace record.
constexpr uint32_t CONTROL_REQUEST_MAX = CONTROL_HEADER_SIZE + 268 * MAX_WATCHES;

// One service as its listener serves it.
struct ServiceListener {
  const char* pszListener;        // "VespMonProcThread": named in its debug records
  const char* pszSockThread;      // "VespMonSockThread": named in its option records
  const char* pszConnectionName;  // the connection thread's name
  const char* pszCreateFailure;   // debug record when a connection thread cannot start
  ThreadRoutine lpfnConnection;   // argument: a heap copy of the descriptor, freed by the thread
  uint16_t* pPort;                // network order
  int* pListenSocket;             // receives the bound listening socket
  pthread_t* pConnectionTid;      // receives each connection thread's id
  int* pReady;                    // set once bound or given up; null for none
  uint32_t bLinger;               // linger 0 on the listening socket (status only)
  void (*lpfnPrepare)(void);      // run at the listener's start; may be null
  uint32_t dwBindRetryMs;         // LISTENER_BIND_RETRY_MS
  uint32_t dwBindAttempts;        // binds the last start tried (written by the listener)
};

extern "C" {

// ---- Ports and listening sockets ----
extern uint16_t portno, portnoMon, portnoCtrl;  // network order
extern int gSock, gSockMon, sockCtrl;           // -1 when not open
extern char* pNetName;                          // null: every address
extern int buseNetName;
extern char szHNbuff[80];
// Service-database names of the ports (empty: the defaults apply).
extern char gszVespLaunchStat[64];
extern char gszVespLaunchMon[64];
extern char gszVespLaunchComm[64];

// ---- Monitor tables (gmtMiscMonitor) ----
extern int* pmonSock;                 // -1 a free entry
extern uint32_t nNumMonSockets;       // entries in use (scanned)
extern uint32_t nMaxNumSocks;         // capacity
extern uint8_t* lpMonitorBuf;         // MONITOR_BUFFER_SIZE bytes
extern char* lpszstartbuf;            // the start text
// Milliseconds a monitor client is given to take one message.
extern uint32_t gnMonitorSendTimeoutMs;

// ---- Control socket table (csCtrlSock) ----
extern int* pctrlSocks;
extern uint32_t numCtrlSocks;
extern uint32_t nmaxCtrlSocks;
extern EzrCriticalSection csCtrlSock;

// The monitor service as its listener serves it.
extern ServiceListener gMonitorListener;
// The control service as its listener serves it.
extern ServiceListener gControlListener;
// Milliseconds a control client is given for the rest of a request once
// its first byte arrived.
extern uint32_t gnControlFieldTimeoutMs;

// ---- Preparation and release ----
// Ports, monitor tables, the control socket table and the event tables:
// 1, or 0 when a table could not be made (logged; the services cannot run).
int InitSocketStuff(void);
// The start text from the loaded watches: 1, or 0 (message 4113).
int InitStartBuf(void);
// Releases the services' tables and closes the status and monitor
// listening sockets; connection threads find the tables gone.
void VespStatTerminate(void);

// ---- Listeners ----
// The shared listener: resolves, binds (IPv6, IPv4 clients too) and accepts
// until it fails or the launcher stops, one connection thread per client,
// counted in gnAdminThreadNo. Ends by taking its own count from
// gnAdminThreadNo.
void* VespServiceListener(ServiceListener* service);
// Closes a listening socket (gSock, gSockMon, sockCtrl); one that its
// listener still accepts on is shut down instead, and the listener closes it.
void ReleaseListeningSocket(int* place);
// The monitor listener's thread routine.
void* VespMonProcThread(void* unused);
// Waits in 50 ms steps until the monitor listener is ready, at most as long
// as its bind retries take and a second more: 1 ready, 0 not.
int WaitForMonitorReady(void);

// ---- Socket helpers ----
// > 0 ready, 0 time-out, -1 error. Kind SOCKET_READABLE or SOCKET_WRITABLE.
int vespSocketReady(int socket, int kind, long seconds, long microseconds);
// Sends all length bytes within the send time-out: 0, or -1 (logged with
// the caller's line).
int Send_Packet(int socket, const void* buffer, uint32_t length, int flags, int line);
// The send time-out in seconds, read from TIMEOUT_SLOWNET on first use.
uint32_t SendPacketTimeout(void);
// The send time-out a TIMEOUT_SLOWNET text gives (null: none).
uint32_t SlowNetTimeout(const char* text);
// Non-blocking, SO_SNDBUF SOCKET_SEND_BUFFER.
void SetSocketOptions(int socket);
// Wall clock in milliseconds, modulo 2^32.
uint32_t GetTickCount(void);
// 0 with *result a heap copy of the entry (one block; the caller frees it),
// -1 when *result is not null on entry, memory runs out or there is none.
int vespGetServiceByName(const char* name, const char* protocol, struct servent** result);

// ---- Monitor service ----
// The run's start (bStart 1) or end (0) message to every monitor client.
void DoMonitor(THREADPARAM* run, uint32_t bStart);
// Builds and broadcasts a type 1 (count unused) or type 2 (count card
// records, at most 50) message: 1, or 0 when nothing was sent.
int SendMonitorInfo(uint32_t type, uint32_t count, const void* payload);
// 1 added, 0 not (final stop, released tables, no memory).
int AddMonitorSocket(int socket);
// Frees the socket's entry and closes the socket (its connection thread
// only): 1, or 0 during the final stop (nothing done).
int RemoveMonitorSocket(int socket);
void* MonitorSockThread(void* descriptor);

// ---- Control service ----
// The control listener's thread routine; it resets the watches' adapter-trace
// settings before it resolves its address.
void* VespControlProcThread(void* unused);
// Every loaded watch's adapter-trace setting back to its start: its number,
// mode 2 with "MapAdapterTraceOff" else 1, flag 1, no file name.
void InitMapAdapterTraceFlags(void);
// The connection thread of a control client; the argument is a heap copy of
// the descriptor, freed by the thread.
void* ControlSockThread(void* descriptor);
// 1 registered (non-blocking, with its send buffer), 0 not (final stop,
// released table, no memory).
int AddControlSocket(int socket);
// Frees the socket's entry without closing the socket: 1, or 0 during the
// final stop.
int RemoveControlSocket(int socket);
// One plain send of the buffer to every control client but except: 1, or 0
// during the final stop.
int SendControlUpdate(int except, const void* buffer, uint32_t length);
// Commands 1 to 3: request 0 shutdown, 1 pause, 2 resume; the main loop acts
// on the flags.
void ServiceHandler(int request);
// Removes leading and trailing white space in place.
void removeStartEndSpaces(char* text);

}  // extern "C"

#endif
