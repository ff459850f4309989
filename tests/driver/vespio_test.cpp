// The virtual file layer: open, create, seek, read, write and close of every
// kind of handle, rename and remove, and a map run by the engine through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/adpt.h"
#include "commit.h"
#include "platform/engine.h"
#include "platform/ezrobj.h"
#include "iorun.h"
#include "launchdouble.h"
#include "vesptest.h"
#include "vesputil.h"

using iotest::CardSpec;
using iotest::IoRun;
using iotest::readAll;
using vesptest::fileExists;
using vesptest::readFile;
using vesptest::writeFile;

namespace {

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Releases the data blocks a memory handle holds (end of burst's work).
void freeBlocks(IoHandle& h) {
  for (uint32_t i = 0; i < h.nSegments; ++i) {
    free(h.pSegments[i].pData);
    h.pSegments[i].pData = nullptr;
  }
}

class VespIo : public vesptest::VespTest {
protected:
  void SetUp() override {
    gnVespDoFileLocks = 0;
    launchdouble::Reset();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// File handles.

TEST_F(VespIo, FileCardSeekReadWriteClose) {
  IoRun r;
  std::string out = env.tmpPath("out.txt");
  r.cards({CardSpec{0, false}});
  int32_t h = vespOpen(r.ctx, out.c_str(), IOKIND_FILE, IOFLAG_RDWR);
  ASSERT_EQ(h, 2);
  EXPECT_TRUE(fileExists(out));  // a missing output is created
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));
  IoHandle& e = r.entry(h);
  EXPECT_EQ(e.bInput, 0u);
  EXPECT_EQ(r.run->pCardState[0].bOpened, 1u);
  EXPECT_EQ(r.run->pCardState[0].nHandle, 1u);

  EXPECT_EQ(vespWrite(r.ctx, h, "hello world", 11), 11);
  struct {
    uint32_t offset;
    uint16_t whence;
    int32_t position;
  } seeks[] = {{6, SEEK_SET, 6}, {0, SEEK_END, 11}, {2, SEEK_SET, 2}, {3, SEEK_CUR, 5}};
  for (const auto& s : seeks) EXPECT_EQ(vespSeek(r.ctx, h, s.offset, s.whence), s.position);
  char buf[16] = {};
  EXPECT_EQ(vespRead(r.ctx, h, buf, 3), 3);
  EXPECT_STREQ(buf, " wo");

  // Burst-offset mode: positions count from the base offset, the end does not.
  r.entry(h).bBurstOffsetMode = 1;
  r.entry(h).dwBaseOffset = 6;
  EXPECT_EQ(vespSeek(r.ctx, h, 0, SEEK_SET), 0);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(vespRead(r.ctx, h, buf, 16), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(vespRead(r.ctx, h, buf, 16), 0);
  EXPECT_EQ(r.entry(h).bEndOfData, 1u);
  EXPECT_EQ(vespSeek(r.ctx, h, 0, SEEK_END), 5);

  EXPECT_EQ(Seek64(r.ctx, h, 0, SEEK_SET), -1);  // only named work files
  int fd = r.entry(h).nDescriptor;
  EXPECT_EQ(vespClose(r.ctx, h, 1), 0);  // keep: the descriptor stays open
  EXPECT_TRUE(descriptorOpen(fd));
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_FALSE(descriptorOpen(fd));
  // A second close must not close a descriptor that another file now owns.
  int other = open(out.c_str(), O_RDONLY);
  ASSERT_EQ(other, fd);
  EXPECT_EQ(vespClose(r.ctx, h, 0), -1);
  EXPECT_TRUE(descriptorOpen(other));
  close(other);
  EXPECT_EQ(readFile(out), "hello world");
  // The failure value and unknown handles are refused by every call.
  for (int32_t bad : {-1, 0, 3, 1000}) {
    EXPECT_EQ(vespSeek(r.ctx, bad, 0, 0), -1);
    EXPECT_EQ(vespRead(r.ctx, bad, buf, 1), -1);
    EXPECT_EQ(vespWrite(r.ctx, bad, buf, 1), -1);
    EXPECT_EQ(Seek64(r.ctx, bad, 0, 0), -1);
  }
}

TEST_F(VespIo, FileCardUsesItsShadowName) {
  IoRun r;
  std::string target = env.tmpPath("target.txt"), shadow = env.tmpPath("target.shadow");
  r.cards({CardSpec{0, false, shadow}});
  int32_t h = vespOpen(r.ctx, target.c_str(), IOKIND_FILE, IOFLAG_RDWR);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(vespWrite(r.ctx, h, "data", 4), 4);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_FALSE(fileExists(target));
  EXPECT_EQ(readFile(shadow), "data");
}

TEST_F(VespIo, MissingInputFailsAfterItsRetriesWithStatus12) {
  IoRun r;
  std::string missing = env.tmpPath("none.txt");
  r.cards({CardSpec{0, true, "", 1, 1}, CardSpec{0, false}});
  time_t start = time(nullptr);
  EXPECT_EQ(vespOpen(r.ctx, missing.c_str(), IOKIND_FILE, 0), -1);
  EXPECT_GE(time(nullptr) - start, 1);  // one retry after one second
  EXPECT_EQ(r.ctx->wHandleCount, 2);
  EXPECT_EQ(r.ctx->pHandles[1].wCardStatus, CARDSTATUS_INPUT_OPEN_FAILED);
  EXPECT_EQ(r.ctx->wNextCardIndex, 0);  // a failed file card gives its index back
  EXPECT_EQ(r.run->nCardsOpened, 1u);   // the count of opened cards rises anyway
  // An output whose directory is missing cannot be created: status 9.
  std::string nodir = env.tmpPath("nodir/out.txt");
  EXPECT_EQ(vespOpen(r.ctx, nodir.c_str(), IOKIND_FILE, IOFLAG_RDWR), -1);
  EXPECT_EQ(r.ctx->pHandles[2].wCardStatus, CARDSTATUS_OUTPUT_OPEN_FAILED);
  // Every card is opened now: the next card open is refused uncounted.
  EXPECT_EQ(vespOpen(r.ctx, missing.c_str(), IOKIND_FILE, 0), -1);
  EXPECT_EQ(r.ctx->wHandleCount, 3);
}

TEST_F(VespIo, CreateEmptiesAnExistingFileAndMakesAMissingOne) {
  IoRun r;
  std::string existing = env.tmpPath("plain.txt"), fresh = env.tmpPath("fresh.txt");
  ASSERT_TRUE(writeFile(existing, "old contents"));
  int32_t h = vespCreat(r.ctx, existing.c_str(), IOKIND_PLAIN, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(readFile(existing), "");
  EXPECT_EQ(vespWrite(r.ctx, h, "new", 3), 3);
  EXPECT_EQ(vespSeek(r.ctx, h, 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(r.ctx, h), "new");  // created files are read-write
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);

  int32_t h2 = vespCreat(r.ctx, fresh.c_str(), IOKIND_PLAIN, 0);
  ASSERT_EQ(h2, 3);
  EXPECT_TRUE(fileExists(fresh));
  EXPECT_EQ(vespClose(r.ctx, h2, 0), 0);

  // A file that cannot be made: -99996 in the entry the open added.
  std::string nodir = env.tmpPath("nodir/x.txt");
  EXPECT_EQ(vespCreat(r.ctx, nodir.c_str(), IOKIND_PLAIN, 0), -1);
  ASSERT_EQ(r.ctx->wHandleCount, 4);
  EXPECT_EQ(r.ctx->pHandles[3].nResult, RESULT_OPEN_FAILED);
}

TEST_F(VespIo, CreateOfAFileCardTestsTheTargetButOpensTheShadow) {
  IoRun r;
  std::string target = env.tmpPath("t.txt"), shadow = env.tmpPath("t.tmp");
  ASSERT_TRUE(writeFile(target, "target"));
  ASSERT_TRUE(writeFile(shadow, "stale shadow"));
  r.cards({CardSpec{0, false, shadow}});
  int32_t h = vespCreat(r.ctx, target.c_str(), IOKIND_FILE, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(readFile(shadow), "");  // the existing target makes an emptying open
  EXPECT_EQ(readFile(target), "target");
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
}

TEST_F(VespIo, NamedWorkFilesAndTheTraceFile) {
  IoRun r;
  r.cards({CardSpec{}, CardSpec{0, false}});
  std::string work = env.tmpPath("mapO01");
  int32_t h = vespOpen(r.ctx, work.c_str(), IOKIND_WORK, IOFLAG_RDWR);  // missing: made
  ASSERT_EQ(h, 2);
  EXPECT_EQ(r.entry(h).wCardIndex, 2);
  EXPECT_EQ(vespWrite(r.ctx, h, "12345", 5), 5);
  EXPECT_EQ(r.run->pCardState[1].nWorkAreaSize, 5u);
  EXPECT_EQ(Seek64(r.ctx, h, -2, SEEK_END), 3);
  r.ctx->dwBurstCount = 1;  // later bursts record nothing
  EXPECT_EQ(vespWrite(r.ctx, h, "abcdef", 6), 6);
  EXPECT_EQ(r.run->pCardState[1].nWorkAreaSize, 5u);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_EQ(readFile(work), "123abcdef");

  // Without a trace name the trace is refused uncounted; with one but no trace
  // bit, create refuses it too.
  EXPECT_EQ(vespOpen(r.ctx, "x", IOKIND_TRACE, IOFLAG_RDWR), -1);
  std::string trace = env.tmpPath("map.trc");
  r.run->opts.pszTraceFile = trace.data();
  EXPECT_EQ(vespCreat(r.ctx, "x", IOKIND_TRACE, 0), -1);
  r.run->opts.bTraceBits = 1;
  int32_t t = vespCreat(r.ctx, "x", IOKIND_TRACE, 0);
  EXPECT_EQ(t, 3);
  EXPECT_TRUE(fileExists(trace));
  EXPECT_EQ(vespClose(r.ctx, t, 0), 0);
  r.run->opts.pszTraceFile = nullptr;
}

// ---------------------------------------------------------------------------
// Memory handles: echo cards and work files held in memory.

TEST_F(VespIo, EchoInputSeekAndRead) {
  IoRun r;
  r.cards({CardSpec{ADAPTER_ECHO, true}});
  r.echoes({{"0123456789", true}});
  int32_t h = vespOpen(r.ctx, "echo", IOKIND_ECHO, 0);
  ASSERT_EQ(h, 2);
  IoHandle& e = r.entry(h);
  EXPECT_EQ(e.wCurrentKind, IOKIND_MEMORY);
  EXPECT_EQ(e.dwSize, 10u);
  EXPECT_EQ(e.bBorrowed, 1u);
  EXPECT_EQ(r.run->nNextEcho, 1u);
  struct {
    uint32_t offset;
    uint16_t whence;
    int32_t position;
  } seeks[] = {
      {4, SEEK_SET, 4},    {2, SEEK_CUR, 6},    {0, SEEK_END, 10},
      {99, SEEK_SET, 10},  // beyond the end stops there
      {0xFFFFFFFEu, SEEK_CUR, 10},  // a "negative" offset is a large one
      {3, 7, 10},          // another whence counts from the position
  };
  for (const auto& s : seeks) EXPECT_EQ(vespSeek(r.ctx, h, s.offset, s.whence), s.position);
  char buf[16];
  EXPECT_EQ(vespRead(r.ctx, h, buf, 4), 0);
  EXPECT_EQ(r.entry(h).bEndOfData, 1u);
  EXPECT_EQ(vespSeek(r.ctx, h, 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(r.ctx, h, 3), "0123456789");
  // Burst-offset mode with the data kept over bursts counts from the base.
  r.entry(h).bBurstOffsetMode = 1;
  r.entry(h).bKeepOverBursts = 1;
  r.entry(h).dwBaseOffset = 5;
  EXPECT_EQ(vespSeek(r.ctx, h, 2, SEEK_SET), 7);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_EQ(r.entry(h).bEchoClosed, 1u);
}

TEST_F(VespIo, EchoOutputSegmentsAndTheHandOver) {
  IoRun r;
  r.cards({CardSpec{ADAPTER_ECHO, false}});
  r.echoes({{"", false}});
  int32_t h = vespOpen(r.ctx, "echo", IOKIND_ECHO, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(r.entry(h).wEchoIndex, 0);
  EXPECT_EQ(vespWrite(r.ctx, h, "abc", 3), 3);
  EXPECT_EQ(vespWrite(r.ctx, h, "", 0), 0);  // a write of nothing at the end adds no segment
  EXPECT_EQ(vespWrite(r.ctx, h, "def", 3), 3);
  EXPECT_EQ(vespWrite(r.ctx, h, "ghi", 3), 3);
  IoHandle& e = r.entry(h);
  ASSERT_EQ(e.nSegments, 3u);
  EXPECT_EQ(e.pSegments[1].dwFirst, 3u);
  EXPECT_EQ(e.pSegments[1].dwLast, 5u);
  EXPECT_EQ(e.pSegments[2].dwFirst, 6u);
  // A read across the three segments.
  EXPECT_EQ(vespSeek(r.ctx, h, 1, SEEK_SET), 1);
  char buf[16] = {};
  EXPECT_EQ(vespRead(r.ctx, h, buf, 7), 7);
  EXPECT_STREQ(buf, "bcdefgh");
  // A write in the middle that runs past the end grows the last segment.
  EXPECT_EQ(vespSeek(r.ctx, h, 4, SEEK_SET), 4);
  EXPECT_EQ(vespWrite(r.ctx, h, "WXYZWXYZ", 8), 8);
  EXPECT_EQ(r.entry(h).nSegments, 3u);
  EXPECT_EQ(r.entry(h).dwSize, 12u);
  EXPECT_EQ(r.entry(h).pSegments[2].dwLast, 11u);
  EXPECT_EQ(vespSeek(r.ctx, h, 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(r.ctx, h, 5), "abcdWXYZWXYZ");
  // A write after the end of card marks the data written again.
  r.entry(h).wWriteState = 1;
  EXPECT_EQ(vespWrite(r.ctx, h, "!", 1), 1);
  EXPECT_EQ(r.entry(h).wWriteState, 2);

  // Close hands the data and size to the echo entry. Written again after its
  // end of card, the data has outgrown the flat copy, so the pieces are
  // joined anew and released; the handle keeps one piece, the entry's block,
  // and borrows it.
  static uint8_t stale[1];
  r.entry(h).pFlatData = stale;
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  const EchoEntry& echo = r.run->pEcho[0];
  ASSERT_NE(echo.pData, nullptr);
  EXPECT_NE(echo.pData, stale);
  EXPECT_EQ(echo.dwSize, 13u);
  EXPECT_EQ(std::string(static_cast<const char*>(echo.pData), echo.dwSize), "abcdWXYZWXYZ!");
  EXPECT_EQ(r.entry(h).pFlatData, echo.pData);
  ASSERT_EQ(r.entry(h).nSegments, 1u);
  EXPECT_EQ(r.entry(h).pSegments[0].pData, echo.pData);
  EXPECT_EQ(r.entry(h).pSegments[0].dwLast, 12u);
  EXPECT_EQ(r.entry(h).bBorrowed, 1u);
  EXPECT_EQ(r.entry(h).dwRecordedSize, 13u);
  // A second close hands the same block again.
  void* handed = echo.pData;
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_EQ(r.run->pEcho[0].pData, handed);
  // The block is the entry's: the handle's release leaves it alone.
  free(r.run->pEcho[0].pData);
  r.run->pEcho[0].pData = nullptr;
}

TEST_F(VespIo, SegmentsThatDoNotCoverTheDataAreRefused) {
  IoRun r;
  r.run->bWorkInMemory = 1;
  r.cards({CardSpec{}});
  int32_t h = vespCreat(r.ctx, "wI01", IOKIND_WORK, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(r.entry(h).wCurrentKind, IOKIND_MEMORY);
  EXPECT_EQ(r.entry(h).wCardIndex, 1);
  EXPECT_EQ(vespWrite(r.ctx, h, "abcd", 4), 4);
  EXPECT_EQ(r.run->pCardState[0].nWorkAreaSize, 4u);
  // The 64-bit seek works on the memory data.
  EXPECT_EQ(Seek64(r.ctx, h, -1, SEEK_END), 3);
  EXPECT_EQ(Seek64(r.ctx, h, -10, SEEK_CUR), 0);
  EXPECT_EQ(Seek64(r.ctx, h, 2, SEEK_SET), 2);
  r.entry(h).dwSize = 10;  // the size claims more than the segments hold
  char buf[16];
  EXPECT_EQ(vespSeek(r.ctx, h, 6, SEEK_SET), 6);
  EXPECT_EQ(vespRead(r.ctx, h, buf, 2), -1);
  EXPECT_EQ(vespWrite(r.ctx, h, "x", 1), -1);
  EXPECT_EQ(vespSeek(r.ctx, h, 2, SEEK_SET), 2);
  EXPECT_EQ(vespRead(r.ctx, h, buf, 4), -1);  // runs off the last segment
  r.entry(h).dwSize = 4;
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  freeBlocks(r.entry(h));
}

TEST_F(VespIo, AuditLogInMemoryGoesToTheRunAtClose) {
  IoRun r;
  r.run->bAuditInMemory = 1;
  r.cards({CardSpec{}});
  int32_t h = vespCreat(r.ctx, "audit.log", IOKIND_AUDIT, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(vespWrite(r.ctx, h, "<Map", 4), 4);
  EXPECT_EQ(vespWrite(r.ctx, h, "Audit>", 6), 6);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  ASSERT_NE(r.run->pbMemAudit, nullptr);
  EXPECT_EQ(r.run->dwMemAuditLen, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.run->pbMemAudit), 10), "<MapAudit>");
  EXPECT_EQ(r.entry(h).nSegments, 0u);
}

// ---------------------------------------------------------------------------
// Adapter cards: data fetched at the first read of a burst (the fetch has
// no exit library here, so it fails).

TEST_F(VespIo, DatabaseCardKeepsItsNameAndText) {
  IoRun r;
  r.cards({CardSpec{ADAPTER_DATABASE, true, "override text"}, CardSpec{ADAPTER_DATABASE, true}});
  std::string longName(150, 'd');
  int32_t h = vespOpen(r.ctx, longName.c_str(), IOKIND_DATABASE, 0);
  ASSERT_EQ(h, 2);
  // The database name is kept as the message, cut to the field.
  EXPECT_EQ(std::string(r.entry(h).szMessage), longName.substr(0, IOHANDLE_MESSAGE_SIZE - 1));
  EXPECT_STREQ(r.entry(h).pszText, "override text");
  int32_t h2 = vespOpen(r.ctx, "db2", IOKIND_DATABASE, 0);
  ASSERT_EQ(h2, 3);
  EXPECT_STREQ(r.entry(h2).pszText, "");
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  EXPECT_EQ(vespClose(r.ctx, h2, 0), 0);
}

TEST_F(VespIo, AFailedFetchFailsTheReadOnce) {
  IoRun r;
  r.cards({CardSpec{150, true, "nolibrary,nofunction,command"}});
  int32_t h = vespOpen(r.ctx, "named", 150, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(r.entry(h).wCurrentKind, IOKIND_MEMORY);
  char buf[8];
  EXPECT_EQ(vespRead(r.ctx, h, buf, 4), -1);
  EXPECT_EQ(r.entry(h).bReadingStarted, 1u);
  // Later reads of the burst read what the handle holds: nothing.
  EXPECT_EQ(vespRead(r.ctx, h, buf, 4), 0);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
}

// ---------------------------------------------------------------------------
// Streams: cards of an adapter served through engine streams.

TEST_F(VespIo, StreamCardsMoveTheirDataThroughTheEngineStreams) {
  ASSERT_TRUE(AdptTestCondition(ADPT_TYPE_VDIR, ADPT_COND_RM_STREAM));
  IoRun r;
  r.cards({CardSpec{ADPT_TYPE_VDIR, true}, CardSpec{ADPT_TYPE_VDIR, false}});
  EzrObject* map = nullptr;
  ASSERT_EQ(ezrMapCreateAllObjects(&map, "stream.vmc", nullptr, r.run->opts.pCardInfo, 2, nullptr, nullptr), 0);
  r.run->hMapObject = map;

  int32_t in = vespOpen(r.ctx, "dir", ADPT_TYPE_VDIR, 0);
  ASSERT_EQ(in, 2);
  EXPECT_EQ(r.entry(in).bStreamMode, 1u);
  EXPECT_EQ(r.entry(in).wCurrentKind, IOKIND_MEMORY);
  ASSERT_NE(r.entry(in).pStream, nullptr);
  ASSERT_EQ(ezrStreamWrite(r.entry(in).pStream, "streamed input", 14), 0);
  ASSERT_EQ(ezrStreamSeek(r.entry(in).pStream, 0, SEEK_SET), 0);
  r.entry(in).bReadingStarted = 1;  // the burst's data has been fetched into the stream
  struct {
    uint32_t offset;
    uint16_t whence;
    int32_t position;
  } seeks[] = {{9, SEEK_SET, 9}, {0, SEEK_SET, 0}};
  for (const auto& s : seeks) EXPECT_EQ(vespSeek(r.ctx, in, s.offset, s.whence), s.position);
  EXPECT_EQ(readAll(r.ctx, in, 4), "streamed input");
  // Burst-offset mode of an input that keeps its data: counted from the base.
  r.entry(in).bBurstOffsetMode = 1;
  r.entry(in).bKeepOverBursts = 1;
  r.entry(in).dwBaseOffset = 9;
  EXPECT_EQ(vespSeek(r.ctx, in, 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(r.ctx, in), "input");

  int32_t out = vespCreat(r.ctx, "dir", ADPT_TYPE_VDIR, 0);
  ASSERT_EQ(out, 3);
  EXPECT_EQ(vespWrite(r.ctx, out, "result", 6), 6);
  EzrObject* stream = r.entry(out).pStream;
  uint32_t size = 0;
  EXPECT_EQ(ezrStreamGetSize(stream, &size), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(vespClose(r.ctx, in, 0), 0);
  EXPECT_EQ(vespClose(r.ctx, out, 0), 0);
  EXPECT_EQ(r.run->nCardsOpened, 2u);
  ezrObjectDestroy(map);
}

TEST_F(VespIo, StreamCardWithoutMapObjectsIsRefused) {
  IoRun r;
  r.cards({CardSpec{ADPT_TYPE_VDIR, true}});
  EXPECT_EQ(vespOpen(r.ctx, "dir", ADPT_TYPE_VDIR, 0), -1);
  EXPECT_EQ(r.ctx->wHandleCount, 1);  // not counted
  EXPECT_EQ(r.ctx->pHandles[1].nResult, RESULT_NOT_FOUND);
  EXPECT_EQ(r.run->nCardsOpened, 1u);  // the card stays counted as opened
}

// ---------------------------------------------------------------------------
// Windows onto a handle of the calling run.

class Windows : public VespIo {
protected:
  void SetUp() override {
    VespIo::SetUp();
    file = env.tmpPath("parent.txt");
    ASSERT_TRUE(writeFile(file, "0123456789"));
    parent.cards({CardSpec{}});
    ph = vespOpen(parent.ctx, file.c_str(), IOKIND_FILE, 0);
    ASSERT_EQ(ph, 2);
    ASSERT_EQ(vespSeek(parent.ctx, ph, 1, SEEK_SET), 1);
    child.cards({CardSpec{}, CardSpec{}});
    child.list->bRunChild = 1;
    child.list->pParentContext = parent.ctx;
  }
  void TearDown() override { vespClose(parent.ctx, ph, 0); }
  std::string file;
  IoRun parent, child;
  int32_t ph = 0;
};

TEST_F(Windows, SeekReadAndCloseStayInsideTheWindow) {
  int32_t w = vespOpen(child.ctx, "2.3.4", IOKIND_WINDOW, 0);
  ASSERT_EQ(w, 2);
  IoHandle& e = child.entry(w);
  EXPECT_EQ(e.wCurrentKind, IOKIND_WINDOW);
  EXPECT_EQ(e.dwSize, 4u);
  EXPECT_EQ(e.dwRecordedSize, 1u);
  EXPECT_EQ(e.bInput, 1u);
  EXPECT_EQ(child.run->pCardState[0].bOpened, 1u);
  struct {
    uint32_t offset;
    uint16_t whence;
    int32_t position;
  } seeks[] = {{1, SEEK_SET, 1}, {1, SEEK_CUR, 2}, {0, SEEK_END, 4}, {99, SEEK_SET, 4}, {1, 3, 0}};
  for (const auto& s : seeks) EXPECT_EQ(vespSeek(child.ctx, w, s.offset, s.whence), s.position);
  EXPECT_EQ(vespSeek(child.ctx, w, 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(child.ctx, w, 3), "3456");  // never past the window
  EXPECT_EQ(vespWrite(child.ctx, w, "x", 1), -1);
  EXPECT_EQ(vespClose(child.ctx, w, 0), 0);
  EXPECT_EQ(vespSeek(parent.ctx, ph, 0, SEEK_CUR), 1);  // the parent is back where it was
}

TEST_F(Windows, BadWindowsAreRefusedUncounted) {
  std::string tooLong = "2.0.1" + std::string(300, '0');
  const char* names[] = {"2.3", "23", "2.3.", "2..4", "0.1.2", "9.0.1", "1.0.1", tooLong.c_str(), nullptr};
  for (const char* name : names) {
    SCOPED_TRACE(name ? std::string(name).substr(0, 20) : "(null)");
    EXPECT_EQ(vespOpen(child.ctx, name, IOKIND_WINDOW, 0), -1);
    EXPECT_EQ(vespCreat(child.ctx, name, IOKIND_WINDOW, 0), -1);
    EXPECT_EQ(child.ctx->wHandleCount, 1);
  }
  child.list->bRunChild = 0;
  EXPECT_EQ(vespOpen(child.ctx, "2.3.4", IOKIND_WINDOW, 0), -1);
  child.list->bRunChild = 1;
  EXPECT_EQ(vespCreat(child.ctx, "2.3.4", IOKIND_WINDOW, 0), 2);  // the refused ones left the number free
  EXPECT_EQ(vespClose(child.ctx, 2, 0), 0);
}

// ---------------------------------------------------------------------------
// Names, the lock and the reuse query.

TEST_F(VespIo, RenameAndRemove) {
  std::string a = env.tmpPath("a"), b = env.tmpPath("b");
  ASSERT_TRUE(writeFile(a, "x"));
  EXPECT_EQ(vespRename(nullptr, a.c_str(), b.c_str(), 0), 0);
  EXPECT_EQ(readFile(b), "x");
  EXPECT_EQ(vespRename(nullptr, a.c_str(), b.c_str(), 0), -1);
  EXPECT_EQ(vespRemove(nullptr, b.c_str(), 0), 0);
  EXPECT_EQ(vespRemove(nullptr, b.c_str(), 0), ENOENT);
  EXPECT_EQ(vespRemove(nullptr, b.c_str(), 2), ENOENT);
  EXPECT_EQ(vespECS(nullptr), 0);
  EXPECT_EQ(vespLCS(nullptr), 0);
}

TEST_F(VespIo, HasReuseWFOnLooksAtTheInputCardOfTheName) {
  IoRun r;
  std::vector<CardSpec> cards(12);
  cards[9].flags = CARD_FLAG_REUSE_WORK;   // tenth input
  cards[10].flags = CARD_FLAG_REUSE_WORK;  // eleventh input
  r.cards(cards);
  struct {
    const char* name;
    int32_t expected;
  } cases[] = {{"wI10", 1}, {"wI0A", 1}, {"wI09", 0}, {"wi10", 1}, {"wO10", 0}, {"wF10", 0},
               {"ab", 0},   {"wI0Z", 0},  // beyond the input cards
               {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(HasReuseWFOn(c.name, r.ctx), c.expected);
  }
}

// ---------------------------------------------------------------------------
// A map run by the engine through the layer.

TEST_F(VespIo, AMapRunReadsAndWritesItsFileCardsThroughTheLayer) {
  std::string map = env.tmpPath("copy.vmc"), in = env.tmpPath("in.txt"), out = env.tmpPath("out.txt"),
              shadow = env.tmpPath("out.shadow");
  ASSERT_TRUE(writeFile(map,
                        "VSPEXEC.MAP 1\n"
                        "input  in  0 \"in.txt\"\n"
                        "output out 0 \"out.txt\"\n"
                        "script\n"
                        "open in card 1\n"
                        "open out card 2\n"
                        "read in all\n"
                        "write out data upper\n"
                        "seek in 3 0\n"
                        "read in 4 as part\n"
                        "write out part\n"
                        "close in\n"
                        "close out\n"));
  ASSERT_TRUE(writeFile(in, "abcdefghij"));
  IoRun r;
  r.cards({CardSpec{}, CardSpec{0, false, shadow}});
  snprintf(r.run->opts.pCardInfo[0].szCommand, sizeof r.run->opts.pCardInfo[0].szCommand, "%s", in.c_str());
  snprintf(r.run->opts.pCardInfo[1].szCommand, sizeof r.run->opts.pCardInfo[1].szCommand, "%s", out.c_str());
  r.run->opts.hAudit = -1;
  r.ctx->bRunning = 1;
  struct {
    char* text;
    uint32_t length;
  } failure{nullptr, 0};
  uint16_t code = PerformMapping(map.c_str(), nullptr, &r.run->opts, r.vector, nullptr, &failure.text);
  EXPECT_EQ(code, 0);
  free(failure.text);
  EXPECT_EQ(readFile(shadow), "ABCDEFGHIJdefg");
  EXPECT_FALSE(fileExists(out));  // outputs reach their targets only through the commit
  EXPECT_EQ(r.run->nCardsOpened, 2u);
  // The map itself was the first handle (a plain file), then the two cards.
  EXPECT_EQ(r.ctx->wHandleCount, 4);
  EXPECT_EQ(r.ctx->pHandles[2].bClosed, 1u);
  EXPECT_EQ(r.ctx->pHandles[3].bClosed, 1u);
}

// An echo input whose data is the entry's own, over two bursts (not in burst
// mode): each end of burst frees the flat copy of the burst before it once,
// and never the echo entry's data.
TEST_F(VespIo, EchoInputOverTwoBurstsFreesEachFlatCopyOnce) {
  IoRun r;
  r.cards({CardSpec{ADAPTER_ECHO, true}});
  r.echoes({{"hello", true}});
  char* owned = strdup("hello");
  r.run->pEcho[0].pData = owned;
  r.run->pEcho[0].bNotOwned = 0;
  int32_t h = vespOpen(r.ctx, "echo", IOKIND_ECHO, 0);
  ASSERT_EQ(h, 2);
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    EXPECT_EQ(vespSeek(r.ctx, h, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(r.ctx, h), "hello");
    EXPECT_EQ(vespEndCard(r.ctx, h, 5, 0, 0), 1);
    EXPECT_EQ(vespEndBurst(r.ctx, 0, 0), 0u);
  }
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  FreeVespIO(&r.vector);
  EXPECT_STREQ(owned, "hello");
  free(owned);
}

// After an end of burst the one piece kept is the flat data; a write that
// grows that piece moves the flat data with it, and the echo entry gets the
// data as written.
TEST_F(VespIo, GrowingThePieceKeptOverABurstMovesTheFlatData) {
  IoRun r;
  r.cards({CardSpec{ADAPTER_ECHO, false}});
  r.echoes({{"", false}});
  r.run->pEcho[0].pData = nullptr;
  int32_t h = vespOpen(r.ctx, "echo", IOKIND_ECHO, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(vespWrite(r.ctx, h, "abc", 3), 3);
  EXPECT_EQ(vespEndCard(r.ctx, h, 3, 0, 0), 0);
  EXPECT_EQ(vespEndBurst(r.ctx, 0, 0), 0u);
  ASSERT_EQ(r.entry(h).nSegments, 1u);
  EXPECT_EQ(r.entry(h).pSegments[0].pData, r.entry(h).pFlatData);
  EXPECT_EQ(vespSeek(r.ctx, h, 1, SEEK_SET), 1);
  EXPECT_EQ(vespWrite(r.ctx, h, "XYZW", 4), 4);
  EXPECT_EQ(r.entry(h).pSegments[0].pData, r.entry(h).pFlatData);
  EXPECT_EQ(vespEndCard(r.ctx, h, 5, 0, 0), 0);
  EXPECT_EQ(vespClose(r.ctx, h, 0), 0);
  const EchoEntry& echo = r.run->pEcho[0];
  ASSERT_NE(echo.pData, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(echo.pData), echo.dwSize), "aXYZW");
  FreeVespIO(&r.vector);
  free(r.run->pEcho[0].pData);
  r.run->pEcho[0].pData = nullptr;
}
