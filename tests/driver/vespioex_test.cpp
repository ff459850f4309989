// The engine I/O vector, its context and handle table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "commit.h"
#include "iorun.h"
#include "vesptest.h"
#include "vesputil.h"
#include "vthread.h"

using iotest::CardSpec;
using iotest::IoRun;
using vesptest::readFile;
using vesptest::writeFile;

// Pins down the vector that InitVespIO builds, the context and handle table hanging from it, and
// what FreeVespIO releases again. Tests that need a run use IoRun, which must be given its cards
// before a card file is opened. Each open takes the next table entry and returns that entry's
// index plus one; entry 0 is a dummy, so the first handle is 2.
TEST(IoRecords, Layout) {
  // 280 is the whole size in bytes and each pair gives a member's offset, so inserting or
  // reordering a member ahead of a listed one fails here even where everything still compiles.
  VESP_EXPECT_LAYOUT(IoHandle, 280,
                     {VESP_FIELD(IoHandle, dwBaseOffset, 0), VESP_FIELD(IoHandle, pSegments, 8),
                      VESP_FIELD(IoHandle, pParentContext, 24), VESP_FIELD(IoHandle, pStream, 48),
                      VESP_FIELD(IoHandle, tTime, 96), VESP_FIELD(IoHandle, pFlatData, 104),
                      VESP_FIELD(IoHandle, nDescriptor, 124), VESP_FIELD(IoHandle, nResult, 140),
                      VESP_FIELD(IoHandle, wKind, 148), VESP_FIELD(IoHandle, szMessage, 154),
                      VESP_FIELD(IoHandle, pszText, 256), VESP_FIELD(IoHandle, wWriteState, 264)});
  // dwFirst and dwLast are inclusive positions in the handle's data: after two writes of three
  // bytes the second segment runs from 3 to 5.
  VESP_EXPECT_LAYOUT(MemorySegment, 24,
                     {VESP_FIELD(MemorySegment, dwLength, 8), VESP_FIELD(MemorySegment, dwFirst, 12),
                      VESP_FIELD(MemorySegment, dwLast, 16)});
  VESP_EXPECT_LAYOUT(EngineIoContext, 56,
                     {VESP_FIELD(EngineIoContext, dwBurstCount, 8), VESP_FIELD(EngineIoContext, pHandles, 24),
                      VESP_FIELD(EngineIoContext, pRun, 32), VESP_FIELD(EngineIoContext, wNextCardIndex, 44),
                      VESP_FIELD(EngineIoContext, wHandleCount, 46), VESP_FIELD(EngineIoContext, pRunList, 48)});
}

TEST(InitVespIO, FillsTheSlotsAndTheDummyEntry) {
  EngineIoVector* v = InitVespIO();
  ASSERT_NE(v, nullptr);
  // Each slot is compared with its own function, because two slots of the same signature could be
  // swapped without a compile error.
  EXPECT_EQ(v->vespOpen, &vespOpen);
  EXPECT_EQ(v->vespCreat, &vespCreat);
  EXPECT_EQ(v->vespSeek, &vespSeek);
  EXPECT_EQ(v->vespRead, &vespRead);
  EXPECT_EQ(v->vespWrite, &vespWrite);
  EXPECT_EQ(v->vespClose, &vespClose);
  EXPECT_EQ(v->vespRename, &vespRename);
  EXPECT_EQ(v->vespRemove, &vespRemove);
  EXPECT_EQ(v->vespEndCard, &vespEndCard);
  EXPECT_EQ(v->vespEndBurst, &vespEndBurst);
  EXPECT_EQ(v->vespECS, &vespECS);
  EXPECT_EQ(v->vespLCS, &vespLCS);
  EXPECT_EQ(v->Seek64, &Seek64);
  EXPECT_EQ(v->ThreadStart, &ThreadStart);
  EXPECT_EQ(v->ThreadEnd, &ThreadEnd);
  EXPECT_EQ(v->ResetIO, &ResetIO);
  EXPECT_EQ(v->ThreadsWait, &ThreadsWait);
  EXPECT_EQ(v->GetStringFromResource, &GetStringFromResource);
  // Slots without a function must hold null rather than be left unset.
  EXPECT_EQ(v->pSlot13, nullptr);
  EXPECT_EQ(v->pSlot17, nullptr);
  EXPECT_EQ(v->pSlot18, nullptr);
  EXPECT_EQ(v->pSlot19, nullptr);
  EXPECT_EQ(v->pSlot20, nullptr);
  EXPECT_EQ(v->pSlot21, nullptr);

  EngineIoContext* c = v->pContext;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pVector, v);
  // The dummy is already counted, so the first open takes entry 1.
  EXPECT_EQ(c->wHandleCount, 1);
  EXPECT_EQ(c->wNextCardIndex, 0);
  EXPECT_EQ(c->pRun, nullptr);
  EXPECT_EQ(c->pRunList, nullptr);
  // The marker is needed because 0 is a real echo index, that of the first echo entry.
  EXPECT_EQ(c->pHandles[0].wCardIndex, IOINDEX_NONE);
  EXPECT_EQ(c->pHandles[0].wEchoIndex, IOINDEX_NONE);
  EXPECT_EQ(c->pHandles[0].nDescriptor, 0);
  FreeVespIO(&v);
  EXPECT_EQ(v, nullptr);
}

TEST(FreeVespIO, NullAndPointerToNullDoNothing) {
  FreeVespIO(nullptr);
  EngineIoVector* none = nullptr;
  FreeVespIO(&none);
  EXPECT_EQ(none, nullptr);
}

TEST(FreeVespIO, AnUnboundVectorLeavesTheEntriesAlone) {
  // A memory image kept in the dummy entry belongs to the call site.
  static uint8_t image[16];
  EngineIoVector* v = InitVespIO();
  ASSERT_NE(v, nullptr);
  v->pContext->pHandles[0].pFlatData = image;
  // The mark makes the block look like a copy the entry owns, so the test shows that without a
  // bound run even such an entry is not released.
  v->pContext->pHandles[0].bFlatCopy = 1;
  v->pContext->pHandles[0].dwSize = sizeof image;
  FreeVespIO(&v);  // freeing the static image would be fatal
  EXPECT_EQ(v, nullptr);
}

TEST(FreeVespIO, ReleasesMemoryHandlesOfABoundRun) {
  // Under the leak checker: a run that stopped before the end of its cards
  // (no end of card or burst released the pieces) leaves a work file and an
  // adapter output in memory; the vector's release frees their pieces and
  // segment arrays.
  IoRun r;
  // With this set, the work file is created as a memory handle and its writes become segments
  // instead of going to disk.
  r.run->bWorkInMemory = 1;
  r.cards({CardSpec{}, CardSpec{ADAPTER_DATABASE, false}});
  int32_t h = vespCreat(r.ctx, "wfO01", IOKIND_WORK, 0);
  ASSERT_EQ(h, 2);
  ASSERT_EQ(vespWrite(r.ctx, h, "abc", 3), 3);
  ASSERT_EQ(r.entry(h).nSegments, 1u);
  int32_t db = vespOpen(r.ctx, "db", IOKIND_DATABASE, 0);
  ASSERT_EQ(db, 3);
  ASSERT_EQ(vespWrite(r.ctx, db, "abc", 3), 3);
  ASSERT_EQ(vespWrite(r.ctx, db, "def", 3), 3);
  // Each append adds a segment of its own, so the release has to walk the whole array and not just
  // free the first piece.
  ASSERT_EQ(r.entry(db).nSegments, 2u);
  // Closing the adapter output does not free its pieces, while the work file is never closed; the
  // release must cope with both states.
  EXPECT_EQ(vespClose(r.ctx, db, 0), 0);
  FreeVespIO(&r.vector);
  EXPECT_EQ(r.vector, nullptr);
}

TEST(GetIOfromName, DecodesTheCardOfAWorkFileName) {
  struct Case {
    const char* name;
    uint32_t inputs, cards;
    uint16_t expected;
  } cases[] = {
      {"wfI01", 3, 6, 1},       {"wfO01", 3, 6, 4},      {"wfI00", 100, 120, 100},
      {"wfO0B", 2, 110, 104},   {"wfi12", 12, 20, 12},   {"wfo02", 1, 3, 3},
      {"I5A", 300, 300, 231},   {"ab", 3, 6, 0},         {nullptr, 3, 6, 0},
      {"wfF01", 3, 6, 0},       {"wff01", 3, 6, 0},      {"wfI07", 3, 6, 0},  // beyond the inputs
      {"wfO09", 3, 6, 0},       {"wfI00", 3, 6, 0},      {"wfO03", 3, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(GetIOfromName(c.name, c.inputs, c.cards), c.expected);
  }
}

class VectorFiles : public vesptest::VespTest {};

TEST_F(VectorFiles, HandleNumbersCountAFailedOpenButNotARefusedOne) {
  IoRun r;
  std::string missing = env.tmpPath("missing.txt"), present = env.tmpPath("present.txt");
  ASSERT_TRUE(writeFile(present, "x"));
  // Three cards are needed because the failed open below uses one up as well.
  r.cards({CardSpec{}, CardSpec{}, CardSpec{}});
  // The trace file is unnamed: refused before the entry is counted.
  EXPECT_EQ(vespOpen(r.ctx, "t", IOKIND_TRACE, 0), -1);
  EXPECT_EQ(r.ctx->wHandleCount, 1);
  // A missing input fails after the entry is counted.
  EXPECT_EQ(vespOpen(r.ctx, missing.c_str(), IOKIND_FILE, 0), -1);
  EXPECT_EQ(r.ctx->wHandleCount, 2);
  EXPECT_EQ(r.ctx->pHandles[1].wCardStatus, CARDSTATUS_INPUT_OPEN_FAILED);
  int32_t h = vespOpen(r.ctx, present.c_str(), IOKIND_FILE, 0);
  // Number 2 went to the failed open and is not given out again.
  EXPECT_EQ(h, 3);
  EXPECT_EQ(vespOpen(r.ctx, present.c_str(), IOKIND_FILE, 0), 4);
  // The failed entry is no handle: nothing may close its descriptor.
  EXPECT_EQ(vespClose(r.ctx, 2, 0), -1);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_EQ(vespClose(r.ctx, 4, 0), 0);
  // Beyond the table and the failure value are refused.
  EXPECT_EQ(vespClose(r.ctx, 5, 0), -1);
  EXPECT_EQ(vespClose(r.ctx, -1, 0), -1);
  // Closing 0 reports success, although seek, read and write refuse that handle.
  EXPECT_EQ(vespClose(r.ctx, 0, 0), 0);
}

TEST_F(VectorFiles, TruncateCutsTheFileOrOnlyTheMemoryAuditLength) {
  IoRun r;
  std::string file = env.tmpPath("audit.log");
  ASSERT_TRUE(writeFile(file, "0123456789"));
  int32_t h = vespOpen(r.ctx, file.c_str(), IOKIND_PLAIN, IOFLAG_RDWR);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(vespTruncate(r.ctx, h, 4), 0);
  EXPECT_EQ(readFile(file), "0123");

  // The audit switch is read from the run, so the run has to be bound before the second cut.
  r.bind();
  r.run->bAuditInMemory = 1;
  r.run->dwMemAuditLen = 99;
  // The run's switch decides, not the handle: h is still an open plain file, yet only the recorded
  // length changes.
  EXPECT_EQ(vespTruncate(r.ctx, h, 2), 0);
  EXPECT_EQ(r.run->dwMemAuditLen, 2u);
  EXPECT_EQ(readFile(file), "0123");
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
}

TEST_F(VectorFiles, ResetIOStartsTheCardStatesAgainButNotTheCardIndex) {
  IoRun r;
  std::string a = env.tmpPath("a.txt");
  ASSERT_TRUE(writeFile(a, "a"));
  r.cards({CardSpec{}, CardSpec{}});
  int32_t h1 = vespOpen(r.ctx, a.c_str(), IOKIND_FILE, 0);
  ASSERT_EQ(h1, 2);
  EXPECT_EQ(r.run->nCardsOpened, 1u);
  // The handle table is not reset: h1 keeps its entry, and the next open gets 3.
  ResetIO(r.ctx);
  EXPECT_EQ(r.run->nCardsOpened, 0u);
  int32_t h2 = vespOpen(r.ctx, a.c_str(), IOKIND_FILE, 0);
  ASSERT_EQ(h2, 3);
  EXPECT_EQ(r.run->pCardState[0].nHandle, 2u);  // the first card state, now entry 2
  // Indexes count from 0 and the first open took 0, so this handle belongs to the second card
  // while using the first card state.
  EXPECT_EQ(r.entry(h2).wCardIndex, 1);         // the card index goes on
  vespClose(r.ctx, h1, 0);
  vespClose(r.ctx, h2, 0);
}
