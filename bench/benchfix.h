// Shared pieces of the benchmarks: the removal of their scratch folder and
// the baseline they measure copies against.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bench {

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Removes a folder with everything in it.
inline void removeTree(const std::string& root) {
  if (!root.empty()) ::nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// What any copy that puts its output in place by a rename must do: copies
// from into temporary (open, read, write, close) and renames it over to.
inline bool minimalCopy(const std::string& from, const std::string& to, const std::string& temporary) {
  static thread_local char buffer[65536];
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (::write(out, buffer, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  ok = ::close(out) == 0 && ok;
  return ok && ::rename(temporary.c_str(), to.c_str()) == 0;
}

}  // namespace bench
