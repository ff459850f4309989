// The fuzz targets' sandbox: a private directory made once per process, with
// the temporary and home directories the process services use, removed when
// the process ends. Targets that run maps work inside it.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maprun.h"
#include "runvespex.h"

namespace fuzzsandbox {

inline std::string& Root() {
  static std::string root;
  return root;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

inline void RemoveRoot() {
  if (!Root().empty()) ::nftw(Root().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The sandbox directory (made on the first call): <root>/work, with
// VRN_TMP_DIR and VRN_HOME_DIR in <root>/tmp and <root>/home; no debug log,
// no file-access registry. Aborts when it cannot be made.
inline const std::string& Dir() {
  static std::string work;
  if (!work.empty()) return work;
  char dir[] = "/tmp/vespfuzz.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  Root() = dir;
  std::atexit(RemoveRoot);
  const std::string tmp = Root() + "/tmp", home = Root() + "/home";
  work = Root() + "/work";
  if (::mkdir(tmp.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0 || ::mkdir(work.c_str(), 0700) != 0)
    std::abort();
  ::setenv("VRN_TMP_DIR", tmp.c_str(), 1);
  ::setenv("VRN_HOME_DIR", home.c_str(), 1);
  ::unsetenv("VRN_DEBUG");
  ::unsetenv("VRN_FILE_LOCKING");
  return work;
}

// Writes a file of the sandbox (name relative to it); false on failure.
inline bool Write(const std::string& name, const void* data, size_t size) {
  FILE* f = std::fopen((Dir() + "/" + name).c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Empties the sandbox directory and makes it the working directory.
inline void Clear() {
  const std::string& dir = Dir();
  ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  ::mkdir(dir.c_str(), 0700);
  if (::chdir(dir.c_str()) != 0) std::abort();
}

// Runs a command text through the RUN entry and drops what it returned.
inline void RunCommand(const char* command, size_t length) {
  std::vector<char> text(command, command + length);
  text.push_back('\0');
  RunParmBlock block;
  std::memset(&block, 0, sizeof block);
  block.dwSize = sizeof block;
  block.pInput = text.data();
  block.dwInputLen = static_cast<uint32_t>(text.size());
  RunMap(&block);
  std::free(block.pOutput);
}

}  // namespace fuzzsandbox
