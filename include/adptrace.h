// Map adapter trace banners: the START and END marks written around a map
// run into the adapter trace file of a watch whose adapter-trace mode is 3.
#ifndef VESP_ADPTRACE_H
#define VESP_ADPTRACE_H

#include <cstdint>

struct THREADPARAM;

extern "C" {

// Writes one banner into the trace file named by the run's adapter-trace
// setting. exe: 1 for the launcher's own map run, 0 for a RUN child; start:
// 1 before the run, 0 after it. The launcher's START banner empties the file
// first unless the setting's flag is 2; every other banner appends.
// Returns 1 when the whole banner reached the file, else 0 (mode not 3, no
// run, the file cannot be opened or written); the caller writes the END
// banner only after a START banner that returned 1.
int WriteMapAdapterTrace(THREADPARAM* pThreadParam, const char* pszMapPath, int exe, int start);

}

#endif
