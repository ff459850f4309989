// Thread-specific data: API reference numbers and the general block.
#include <gtest/gtest.h>

#include <thread>

#include "vesptest.h"
#include "vesputil.h"

namespace {

// The exact numbers hold only in a process where no reference was drawn before, so the tests of
// this group can't share one.
TEST(ApiRef, NewNumberPerCallAndWrapAfter65535) {
  EXPECT_EQ(0u, vespCurrentApiRef()); // never initialised
  uint32_t* block = nullptr;
  ASSERT_EQ(0, initThreadSpecificData(&block));
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(1u, *block);
  uint32_t* again = nullptr;
  ASSERT_EQ(0, initThreadSpecificData(&again));
  EXPECT_EQ(block, again); // the same block, a new number
  EXPECT_EQ(2u, *block);
  // The number stands at 2 here; 65533 more calls bring it to 65535. The next call gives 1, not 0,
  // because 0 means that the thread has no number.
  for (int i = 3; i <= 65535; ++i) ASSERT_EQ(0, initThreadSpecificData(&block));
  EXPECT_EQ(65535u, *block);
  EXPECT_EQ(65535u, vespCurrentApiRef());
  ASSERT_EQ(0, initThreadSpecificData(&block));
  EXPECT_EQ(1u, *block);
  EXPECT_EQ(1, gnInitTsdIsDone);
}

// Blocks belong to a thread, but the counter belongs to the process: the main thread draws 1 and
// the second thread 2.
TEST(ApiRef, ThreadsHaveTheirOwnBlocks) {
  uint32_t* mainBlock = nullptr;
  ASSERT_EQ(0, initThreadSpecificData(&gpnTsd));
  mainBlock = gpnTsd;
  std::thread([&] {
    // The made-up address 8 shows that a failed threadGetSpecificData leaves its output alone;
    // getGenTsd, tested below, sets it to null.
    uint32_t* untouched = reinterpret_cast<uint32_t*>(8);
    EXPECT_EQ(-1, threadGetSpecificData(&untouched));
    EXPECT_EQ(reinterpret_cast<uint32_t*>(8), untouched);
    EXPECT_EQ(0u, vespCurrentApiRef());
    EXPECT_EQ(nullptr, gpnTsd); // each thread has its own place
    ASSERT_EQ(0, initThreadSpecificData(&gpnTsd));
    EXPECT_NE(mainBlock, gpnTsd);
    EXPECT_EQ(2u, vespCurrentApiRef());
  }).join();
  uint32_t* got = nullptr;
  ASSERT_EQ(0, threadGetSpecificData(&got));
  EXPECT_EQ(mainBlock, got);
  EXPECT_EQ(1u, *got);
}

TEST(GenTsd, AllocSetGet) {
  int a = 0, b = 0;
  GenTsdBlock* blk = reinterpret_cast<GenTsdBlock*>(8);
  EXPECT_EQ(0, getGenTsd(&blk)); // key not made yet
  EXPECT_EQ(nullptr, blk);
  ASSERT_EQ(0, genTsdKeyCreate());
  EXPECT_EQ(0, getGenTsd(&blk));
  EXPECT_EQ(0, setGenTsd(&a)); // no block yet
  EXPECT_EQ(0, genTsdAlloc(nullptr));
  ASSERT_EQ(1, genTsdAlloc(&a));
  ASSERT_EQ(1, getGenTsd(&blk));
  EXPECT_EQ(&a, blk->threadParam);
  EXPECT_EQ(1, setGenTsd(&b));
  EXPECT_EQ(&b, blk->threadParam);
  std::thread([&] {
    GenTsdBlock* other = reinterpret_cast<GenTsdBlock*>(8);
    // The key exists for the whole process, yet a new thread starts without a block.
    EXPECT_EQ(0, getGenTsd(&other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(1, genTsdAlloc(&a)); // freed by the key's destructor at thread end
  }).join();
  EXPECT_EQ(0, genTsdDestructor());
}

} // namespace

TEST(GenTsd, Layout) {
  VESP_EXPECT_LAYOUT(GenTsdBlock, 16, {VESP_FIELD(GenTsdBlock, threadParam, 0),
                                       VESP_FIELD(GenTsdBlock, reserved, 8)});
}
