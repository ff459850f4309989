// The directory message store adapter ("VDIR"): every regular file of a
// directory whose name does not begin with "." is one message, taken in
// name order; a put adds a message named "%010u.msg" with the next number.
// Its get and put follow the exit-call convention, so the resource manager
// and an exit call drive it alike. Unless the command says -NT, what a call
// takes or writes stays pending (the adapter keeps its resource open) until
// a commit call (block byte 60 set on entry) commits it (map code 0, or no
// rollback) or rolls it back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../wholefile.h"
#include "platform/adpt.h"

namespace {

struct Pending {
  std::string directory;
  std::vector<std::pair<std::string, std::string>> taken;  // hidden name, message name
  std::vector<std::string> written;                        // hidden names to publish
};

unsigned gCounter = 0;

void setMessage(RunParmBlock* block, const std::string& text) {
  std::memset(block->szMessage, 0, sizeof block->szMessage);
  std::memcpy(block->szMessage, text.data(), std::min(text.size(), sizeof block->szMessage - 1));
}

void failCall(RunParmBlock* block, int32_t code, const std::string& text) {
  block->nReturn = code;
  setMessage(block, text);
}

// "DIRECTORY [-NT]"
bool parseCommand(const char* command, std::string& directory, bool& transactional) {
  directory.clear();
  transactional = true;
  if (!command) return false;
  std::string text(command);
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end == pos) break;
    std::string word = text.substr(pos, end - pos);
    pos = end;
    if (first) {
      directory = word;
      first = false;
    } else if (word == "-NT" || word == "-nt") {
      transactional = false;
    } else {
      return false;
    }
  }
  return !directory.empty();
}

std::string hiddenName(const char* what) {
  unsigned n = __atomic_add_fetch(&gCounter, 1, __ATOMIC_RELAXED);
  return std::string(".vdir-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
}

bool listMessages(const std::string& directory, std::vector<std::string>& names) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (stat((directory + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

bool writeWhole(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(path.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

// Gives a written message its final name: the next free number.
bool publish(const std::string& directory, const std::string& hidden) {
  std::vector<std::string> names;
  if (!listMessages(directory, names)) return false;
  unsigned long next = 1;
  for (const std::string& name : names) {
    char* end = nullptr;
    unsigned long n = std::strtoul(name.c_str(), &end, 10);
    if (end && std::strcmp(end, ".msg") == 0 && n >= next) next = n + 1;
  }
  const std::string from = directory + "/" + hidden;
  for (int attempt = 0; attempt < 1000; ++attempt, ++next) {
    char final[32];
    std::snprintf(final, sizeof final, "%010lu.msg", next);
    const std::string to = directory + "/" + final;
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return true;
    }
    // A file system without hard links: a rename that never replaces.
    if ((errno == EPERM || errno == ENOTSUP) && renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Commits or rolls back what the call before left pending. false when a
// file could not be put in place.
bool finish(Pending* pending, bool commit) {
  bool ok = true;
  for (const auto& [hidden, name] : pending->taken) {
    const std::string from = pending->directory + "/" + hidden;
    if (commit)
      unlink(from.c_str());
    else if (rename(from.c_str(), (pending->directory + "/" + name).c_str()) != 0)
      ok = false;
  }
  for (const std::string& hidden : pending->written) {
    if (commit)
      ok = publish(pending->directory, hidden) && ok;
    else
      unlink((pending->directory + "/" + hidden).c_str());
  }
  return ok;
}

// A commit call: settles the pending work of the block's context.
void commitCall(RunParmBlock* block) {
  Pending* pending = static_cast<Pending*>(block->pContext);
  const bool commit = block->nReturn == 0 || !block->bRollback;
  bool ok = true;
  if (pending) {
    ok = finish(pending, commit);
    delete pending;
  }
  block->pContext = nullptr;
  block->bKeepOpen = 0;
  if (ok)
    failCall(block, 0, commit ? "committed" : "rolled back");
  else
    failCall(block, -3, "pending messages could not be put in place");
}

Pending* pendingOf(RunParmBlock* block, const std::string& directory) {
  Pending* pending = static_cast<Pending*>(block->pContext);
  if (!pending) {
    pending = new Pending;
    pending->directory = directory;
    block->pContext = pending;
  }
  return pending;
}

void getCall(RunParmBlock* block) {
  std::string directory;
  bool transactional;
  if (!parseCommand(block->pszCommand, directory, transactional))
    return failCall(block, -1, "VDIR command: DIRECTORY [-NT]");
  std::vector<std::string> names;
  if (!listMessages(directory, names)) return failCall(block, -1, "cannot open directory " + directory);
  size_t want = names.size();
  if (block->bBurst) want = std::min<size_t>(names.size(), block->dwFetchUnit ? block->dwFetchUnit : 1);
  std::string data;
  Pending* pending = transactional ? pendingOf(block, directory) : nullptr;
  if (pending) pending->taken.reserve(pending->taken.size() + want);
  size_t taken = 0, looked = 0;
  for (; looked < names.size() && taken < want; ++looked) {
    const std::string& name = names[looked];
    const std::string hidden = hiddenName("taken");
    const std::string path = directory + "/" + hidden;
    if (rename((directory + "/" + name).c_str(), path.c_str()) != 0) continue;  // taken by another reader
    if (!standin::readWholeFile(path.c_str(), data)) {
      rename(path.c_str(), (directory + "/" + name).c_str());
      return failCall(block, -2, "cannot read message " + name);
    }
    ++taken;
    if (pending)
      pending->taken.emplace_back(hidden, name);
    else
      unlink(path.c_str());
  }
  if (pending && pending->taken.empty() && pending->written.empty()) {
    delete pending;
    block->pContext = nullptr;
  }
  if (block->bBurst && looked >= names.size()) block->bBurst = 0;  // nothing left for another burst
  block->pOutput = nullptr;
  block->dwOutputLen = static_cast<uint32_t>(data.size());
  if (!data.empty()) {
    block->pOutput = std::malloc(data.size());
    if (!block->pOutput) {
      block->dwOutputLen = 0;
      return failCall(block, -4, "out of memory");
    }
    std::memcpy(block->pOutput, data.data(), data.size());
  }
  block->bKeepOpen = block->pContext ? 1 : 0;
  failCall(block, 0, "ok");
}

void putCall(RunParmBlock* block) {
  std::string directory;
  bool transactional;
  if (!parseCommand(block->pszCommand, directory, transactional))
    return failCall(block, -1, "VDIR command: DIRECTORY [-NT]");
  struct stat st;
  if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failCall(block, -1, "cannot open directory " + directory);
  const std::string hidden = hiddenName("new");
  if (!writeWhole(directory + "/" + hidden, block->pInput, block->pInput ? block->dwInputLen : 0))
    return failCall(block, -2, "cannot write a message into " + directory);
  if (transactional) {
    pendingOf(block, directory)->written.push_back(hidden);
  } else if (!publish(directory, hidden)) {
    unlink((directory + "/" + hidden).c_str());
    return failCall(block, -2, "cannot name a message in " + directory);
  }
  block->bKeepOpen = block->pContext ? 1 : 0;
  failCall(block, 0, "ok");
}

template <typename F>
void guarded(RunParmBlock* block, F call) {
  if (!block) return;
  try {
    if (block->bKeepOpen)
      commitCall(block);
    else
      call(block);
  } catch (const std::bad_alloc&) {
    failCall(block, -4, "out of memory");
  }
}

}  // namespace

extern "C" void VdirGet(RunParmBlock* block) { guarded(block, getCall); }
extern "C" void VdirPut(RunParmBlock* block) { guarded(block, putCall); }
