// The engine's cache of parsed compiled maps. A map file is known by its
// path, device, inode, size and modification and change times; a file whose
// entry still matches is served from its one parse, a changed one is read
// afresh. Entries are also keyed by the reader (the vector's open and read
// callbacks), so a memory image served under the name of a file never
// stands in for the file, nor the file for the image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vmc.h"

namespace mapcache {

struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;   // nanoseconds
  bool operator==(const FileKey&) const = default;
};

// Who read the map: the vector's open and read callbacks.
struct Reader {
  const void* open = nullptr;
  const void* read = nullptr;
  bool operator==(const Reader&) const = default;
};

// The key of the file at `path` now; false when it cannot be read or is no
// regular file (such a map is never cached).
bool keyOf(const char* path, FileKey& key);

// The parse stored for path, key and reader, or null.
std::shared_ptr<const vmc::Map> find(const std::string& path, const FileKey& key, const Reader& reader);

// Stores a parse (replacing the path's older one; the least recently used
// entry goes when the cache is full).
void store(const std::string& path, const FileKey& key, const Reader& reader, std::shared_ptr<const vmc::Map> map);

}  // namespace mapcache
