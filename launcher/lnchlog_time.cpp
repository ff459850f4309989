// Durations of the report file's exit statistics.
#include <cstdio>
#include <cstdlib>

#include "lnchreport.h"

extern "C" {

// Leading zero units are dropped: 90061 gives "1:01:01:01", 3725 gives " 1:02:05" and 125 gives "
// 2:05". Null counts as 0, and pszOut must hold 32 bytes.
int FormatTimeString(const char* pszSeconds, char* pszOut) {
  const unsigned long parsed = strtoul(pszSeconds ? pszSeconds : "0", nullptr, 10);
  const long s = static_cast<long>(static_cast<uint32_t>(parsed));
  const long d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, r = s % 60;
  if (d != 0)
    snprintf(pszOut, 32, "%ld:%02ld:%02ld:%02ld", d, h, m, r);
  else if (h != 0)
    snprintf(pszOut, 32, "%2ld:%02ld:%02ld", h, m, r);
  else
    snprintf(pszOut, 32, "%2ld:%02ld", m, r);
  return 1;
}

}  // extern "C"
