// The engine library's file-creation calls.
#include <fcntl.h>

#include <cerrno>

#include "platform/engine.h"

// Opens files for the engine, retrying when a signal interrupts open and marking descriptors
// close-on-exec; this form creates or empties a file, and nonzero attributes give EINVAL.
int _lcreat(const char* path, int attributes) {
  if (!path || attributes != 0) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int _lcreat(const char* path, int flags, int mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}
