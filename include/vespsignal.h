// Fault signals and crash reports. When the launcher receives SIGSEGV,
// SIGABRT, SIGBUS or SIGILL it writes what it knows before it dies: a debug
// record, the abort report "ABORT-<pid>.txt" in the home directory (the
// program, the thread's API reference, the signal and, for a thread that
// works for a watch's run, the component, the map, its cards and the map
// function in progress), and the crash log "crash.log" in the crash
// directory "<tmp>/launcher_<pid>" with a backtrace and the output of the
// installation's crash hook "<sysname>_abort.sh". The handler then restores
// the default action and returns, so the fault recurs and the process ends
// by its signal (with a core dump where the system writes one).
//
// Only the launcher installs the handlers, in main, in this order:
//   vespSignal(SIGPIPE, sigPipeHandler);
//   gpszProgramName = vespProgramName(argv[0]);
//   vespSignal2(SIGSEGV, sigSegvHandler);  vespSignal2(SIGABRT, sigAbortHandler);
//   vespSignal2(SIGBUS, sigBusHandler);    vespSignal2(SIGILL, sigIllHandler);
// A failed installation is logged by the launcher and start-up goes on. The
// run interface and the console runner install none.
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// Entries into the four fault handlers since the process started.
extern int snNumCall;
// Entries into vespStackTrace with a non-zero signal.
extern int numCall;
// The program's name without directories (set by the launcher's main,
// which defines it; printed in the abort report).
extern const char* gpszProgramName;

typedef void (*VespSignalHandler)(int);
typedef void (*VespFaultHandler)(int, siginfo_t*, void*);

// Installs a one-argument handler: empty mask, SA_RESTART, except for
// SIGALRM, whose handler interrupts a blocking call (EINTR). 0 / -1.
int vespSignal(int signal, VespSignalHandler handler);
// The same with SA_SIGINFO: the handler receives signal, information and
// context. 0 / -1.
int vespSignal2(int signal, VespFaultHandler handler);

// The fault handlers (one shared entry counter, snNumCall).
void sigSegvHandler(int signal, siginfo_t* info, void* context);
void sigAbortHandler(int signal, siginfo_t* info, void* context);
void sigBusHandler(int signal, siginfo_t* info, void* context);
void sigIllHandler(int signal, siginfo_t* info, void* context);
// Does nothing: writing to a closed peer does not end the process.
void sigPipeHandler(int signal);
// Does nothing; the launcher's pause, status, monitor and control threads
// call it first.
void vespRegSigHandlers(void);

// Writes the abort report, then calls vespStackTrace. 1 after a report with
// run information, else 0; 0 at once (no crash log, no hook) when the
// report cannot be opened.
int vespExceptHandler(const char* signalName, int signal, siginfo_t* info, void* context);
// Writes the crash log, runs the crash hook and, for a non-zero signal,
// changes into the crash directory and restores the signal's default
// action. With signal 0 it can be called any number of times.
void vespStackTrace(int signal, siginfo_t* info, void* context);

// The part of path after its last "/"; a "/" in the first position is not
// considered ("/x" stays "/x"). A pointer into path.
char* vespProgramName(char* path);

#ifdef __cplusplus
}
#endif
