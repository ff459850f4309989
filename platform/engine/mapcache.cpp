// The cache of parsed compiled maps (mapcache.h).
#include "mapcache.h"

#include <sys/stat.h>

#include <mutex>
#include <new>
#include <unordered_map>

namespace mapcache {
namespace {

// Keeps parsed maps by path under one mutex, so that an unchanged file need not be parsed again.
// The calls fit together as keyOf, then find, then store after a miss. Maps are handed out as
// shared pointers, so one still in use outlives its eviction. Recency is a plain counter: find and
// store stamp an entry with the next value of gClock.
constexpr size_t kMaxEntries = 128;

struct Entry {
  FileKey key;
  Reader reader;
  std::shared_ptr<const vmc::Map> map;
  uint64_t used;
};

std::mutex gLock;
std::unordered_map<std::string, Entry> gEntries;
uint64_t gClock = 0;

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

bool keyOf(const char* path, FileKey& key) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key.device = st.st_dev;
  key.inode = st.st_ino;
  key.size = st.st_size;
  key.modified = nanoseconds(st.st_mtim);
  key.changed = nanoseconds(st.st_ctim);
  return true;
}

std::shared_ptr<const vmc::Map> find(const std::string& path, const FileKey& key, const Reader& reader) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gEntries.find(path);
  if (it == gEntries.end()) return nullptr;
  if (!(it->second.key == key) || !(it->second.reader == reader)) {
    gEntries.erase(it);  // the file changed: its old parse is of no use
    return nullptr;
  }
  it->second.used = ++gClock;
  return it->second.map;
}

void store(const std::string& path, const FileKey& key, const Reader& reader, std::shared_ptr<const vmc::Map> map) {
  std::lock_guard<std::mutex> lock(gLock);
  try {
    // Replacing a path's entry does not grow the table, so just a new path evicts. The scan drops
    // the smallest stamp: of entries stamped 7, 3 and 9, the one with 3 goes.
    if (gEntries.size() >= kMaxEntries && !gEntries.count(path)) {
      auto oldest = gEntries.begin();
      for (auto it = gEntries.begin(); it != gEntries.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      gEntries.erase(oldest);
    }
    gEntries[path] = Entry{key, reader, std::move(map), ++gClock};
  } catch (const std::bad_alloc&) {
    // Not cached: the next load reads the map again.
  }
}

}  // namespace mapcache
