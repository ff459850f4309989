// Reading a whole file, for the stand-ins that hand a file's bytes on: the
// directory store's messages and the result file an adapter names to the
// resource manager.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace standin {

// Appends the bytes of the file at `path` to `data`, repeating interrupted
// reads: true, or false when it cannot be opened or read.
inline bool readWholeFile(const char* path, std::string& data) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace standin
