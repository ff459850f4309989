// Internals shared by the fault-signal units.
#pragma once

namespace vespsignal {

// A debug record written from a fault handler: the debug-log locks are only
// tried, never waited for (the fault may have struck while they were held);
// when they are busy the record is dropped. printf-style message.
void debug(const char* tag, int line, int errnum, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes all of text to fd; errors are ignored.
void put(int fd, const char* text);
// Formats and writes once; errors are ignored.
void putf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The signal's default action again.
void restoreDefault(int signal);

// Sleeps one second 1000 times, then ends the process with status 1
// without running exit handlers.
[[noreturn]] void sleepAndExit();

// The backtrace of the calling thread (up to 64 frames, one symbolised line
// each) into fd; with a signal context the fourth frame becomes the faulting
// instruction's address.
void writeBacktrace(int fd, void* context);
// Makes sure the backtrace facility is loaded before any fault needs it.
void primeBacktrace();

}  // namespace vespsignal
