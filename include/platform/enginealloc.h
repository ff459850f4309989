// The engine library's allocator. Blocks are ordinary heap blocks: callers
// release them with free().
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A block of `size` bytes, zero-filled when flag is 1; null on failure.
void* GlobalAllocPtr(unsigned int flag, size_t size);

// Resizes `block` (null: a new block) to `size` bytes. With flag 1 the bytes
// beyond the old block are zero-filled. Returns the new block, or null with
// the old block left intact and still owned by the caller.
void* UGlobalReAllocPtr(void* block, size_t size, unsigned int flag);

#ifdef __cplusplus
}
#endif
