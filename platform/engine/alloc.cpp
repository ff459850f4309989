// The engine's allocator: ordinary heap blocks that callers release with free.
#include "platform/enginealloc.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" {

void* GlobalAllocPtr(unsigned int flag, size_t size) {
  // A zero-size request still yields a block, so null always means failure.
  if (size == 0) size = 1;
  return flag == 1 ? calloc(1, size) : malloc(size);
}

void* UGlobalReAllocPtr(void* block, size_t size, unsigned int flag) {
  if (!block) return GlobalAllocPtr(flag, size);
  // realloc(block, 0) would free the block; keep a one-byte block instead.
  if (size == 0) size = 1;
  size_t old = malloc_usable_size(block);
  void* grown = realloc(block, size);
  if (!grown) return nullptr; // the old block stays valid
  if (flag == 1 && size > old) memset(static_cast<char*>(grown) + old, 0, size - old);
  return grown;
}

} // extern "C"
