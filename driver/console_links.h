// What the command-line parser and the per-map defaults use of the console
// runner and of the run interface: the application title, the console's
// map-finished flag and the help texts. A process that runs maps without the
// console runner linked in has none of them, so they are weak references:
// null when absent.
#ifndef VESP_CONSOLE_LINKS_H
#define VESP_CONSOLE_LINKS_H

#include "parsearg.h"

extern "C" {
extern char szAppName[100] __attribute__((weak));          // application title
extern int bDone __attribute__((weak));                    // the console map is finished
void DoHelp(int section) __attribute__((weak));            // prints a help section
int DoExtendedHelpUsage(const char* text) __attribute__((weak));  // 1 shown, 0 no such section
}

#endif
