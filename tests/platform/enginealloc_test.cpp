// The engine allocator: heap blocks released with free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/enginealloc.h"

namespace {

// Checks allocation and reallocation as a pair: flag 1 must zero a fresh block and the bytes that
// growth adds, old contents must survive, and a refused size must leave the caller's block alone.
TEST(EngineAlloc, ZeroFilledOnFlagOneAndGrownTailZeroed) {
  auto* p = static_cast<unsigned char*>(GlobalAllocPtr(1, 4096));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(0, p[i]);
  // The fill tells kept bytes from added ones: 0 to 4095 must still read 0xAB, 4096 to 1048575
  // must read 0.
  memset(p, 0xAB, 4096);
  auto* q = static_cast<unsigned char*>(UGlobalReAllocPtr(p, 1 << 20, 1));
  ASSERT_NE(nullptr, q);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(0xAB, q[i]);
  for (int i = 4096; i < (1 << 20); ++i) ASSERT_EQ(0, q[i]) << i;
  free(q);
  void* z = GlobalAllocPtr(0, 0);
  EXPECT_NE(nullptr, z); // a zero-size request still yields a block
  free(z);
  void* n = UGlobalReAllocPtr(nullptr, 16, 1);
  ASSERT_NE(nullptr, n);
  free(n);
}

TEST(EngineAlloc, FailedReallocationKeepsTheOldBlock) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#endif
  auto* p = static_cast<char*>(GlobalAllocPtr(0, 8));
  ASSERT_NE(nullptr, p);
  strcpy(p, "intact");
  EXPECT_EQ(nullptr, GlobalAllocPtr(0, SIZE_MAX / 2));
  // The result is not assigned to p: after a failed call the test still owns p, reads it and frees
  // it.
  EXPECT_EQ(nullptr, UGlobalReAllocPtr(p, SIZE_MAX / 2, 1));
  EXPECT_STREQ("intact", p);
  free(p);
}

} // namespace
