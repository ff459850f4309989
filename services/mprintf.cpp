// Console output to standard error with optional paging.
#include "mprintf.h"

#include <cstdio>
#include <cstring>

extern "C" {

int bScreenControl = 0;
int nScreenLines = 0;
int row = 0;

} // extern "C"

namespace {

constexpr size_t kLineBuffer = 216;

// Asks for ENTER, then erases the prompt with `blanks` blanks.
void pause(int blanks) {
  fputs("Hit ENTER to continue", stderr);
  fflush(stderr);
  (void)getchar();
  fputc('\r', stderr);
  for (int i = 0; i < blanks; ++i) fputc(' ', stderr);
  fputc('\r', stderr);
  fflush(stderr);
  row = 1;
}

} // namespace

extern "C" {

int vesp_printf(const char* text) {
  if (!text) return 0;
  if (!bScreenControl) {
    fputs(text, stderr);
    fflush(stderr);
    return 0;
  }
  char line[kLineBuffer];
  size_t len = 0;
  for (const char* p = text; *p; ++p) {
    line[len++] = *p;
    if (*p == '\n') {
      fwrite(line, 1, len, stderr);
      len = 0;
      ++row;
      if (row >= nScreenLines - 1) pause(23);
    } else if (len == kLineBuffer - 1) {
      // A long line goes out in pieces; only its newline counts a row.
      fwrite(line, 1, len, stderr);
      len = 0;
    }
  }
  fwrite(line, 1, len, stderr);
  if (row >= nScreenLines - 1) pause(22);
  fflush(stderr);
  return 0;
}

} // extern "C"
