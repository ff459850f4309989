// Audit documents of whole runs, byte for byte: the writers are driven in the
// order a run drives them, through an engine I/O vector whose file callbacks
// are a small file and memory stand-in, so that shadows, appends, roll-backs
// and truncation act on real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "../../driver/audit_io.h"
#include "platform/adpt.h"
#include "audit.h"
#include "cardrunstate.h"
#include "platform/engine.h"
#include "launchdouble.h"
#include "maprun.h"
#include "runvespex.h"
#include "success.h"
#include "vespfile.h"
#include "vespioex.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// Golden files lie in a directory beside this source, found by cutting __FILE__ at its last slash.
std::string golden(const char* name) {
  std::string here = __FILE__;
  return vesptest::readFile(here.substr(0, here.rfind('/')) + "/golden/" + name);
}

// Replaces, after every occurrence of lead (and then of the first intro after
// it, when intro is not empty), the text up to end with mark.
void replaceValues(std::string& doc, const std::string& lead, const std::string& intro, const std::string& end,
                   const std::string& mark) {
  // The lead stays in the text, so the search goes on one character after it and finds the next
  // occurrence. With lead StartTime=" and end ", the value between the quotes becomes the mark and
  // both quotes stay. When the intro or the end is not found, the rest is left as it is.
  for (size_t at = doc.find(lead); at != std::string::npos; at = doc.find(lead, at + 1)) {
    size_t from = at + lead.size();
    if (!intro.empty()) {
      // The search for intro is not limited to the same element: the next one anywhere after the
      // lead is taken.
      from = doc.find(intro, from);
      if (from == std::string::npos) return;
      from += intro.size();
    }
    size_t to = doc.find(end, from);
    if (to == std::string::npos) return;
    doc.replace(from, to - from, mark);
  }
}

// The elapsed text of the execution log whose burstreturn is the given text.
double burstElapsed(const std::string& doc, const std::string& burstReturn) {
  // Both quotes around the code belong to the lead, so a search for "1" cannot stop at "12".
  // Without such a log the result is -1, which fails the callers' checks for at least 0.
  std::string lead = "burstreturn=\"" + burstReturn + "\" ElapsedSec=\"";
  size_t at = doc.find(lead);
  if (at == std::string::npos) return -1;
  return std::stod(doc.substr(at + lead.size(), doc.find('"', at + lead.size()) - at - lead.size()));
}

// ---- The stand-in behind the vector's file callbacks ----------------------
// Handle numbers are entry index + 1, as the virtual file layer numbers them.
struct FakeIo {
  std::map<int32_t, std::string> memory; // memory handles: their bytes
  std::map<int32_t, uint32_t> position;
  bool failPlainOpen = false;            // kind 21 opens fail
};
FakeIo* gIo = nullptr;

int32_t addHandle(EngineIoContext* c, int fd, uint16_t kind) {
  // The table may move when it grows, so no IoHandle pointer or reference taken earlier may be
  // used after this call.
  c->pHandles = static_cast<IoHandle*>(realloc(c->pHandles, (c->wHandleCount + 1) * sizeof(IoHandle)));
  IoHandle* h = &c->pHandles[c->wHandleCount];
  memset(h, 0, sizeof *h);
  h->nDescriptor = fd;
  h->wKind = kind;
  // 65535 means that no card belongs to the entry; makeCards overwrites it for the entries of its
  // cards.
  h->wCardIndex = 65535;
  h->wEchoIndex = 65535;
  ++c->wHandleCount;
  // The count after the increment is the new index plus one, which is the handle number. The first
  // entry is index 0 and handle 1.
  return c->wHandleCount;
}

// Takes a handle, not an index, so it must be at least 1; 0 would reach before the table.
IoHandle* entry(EngineIoContext* c, int32_t handle) { return &c->pHandles[handle - 1]; }
bool isMemory(EngineIoContext* c, int32_t handle) { return gIo->memory.count(handle) != 0 && entry(c, handle)->nDescriptor < 0; }

int32_t fakeOpen(EngineIoContext* c, const char* name, uint16_t kind, uint16_t flags) {
  // Kind 21 is tested apart from the audit's kind 20, so a test can let the audit open and still
  // make a later plain open fail.
  if (kind == 21 && gIo->failPlainOpen) return -1;
  if (kind == 20 && c->pRun->bAuditInMemory) {
    int32_t h = addHandle(c, -1, kind);
    gIo->memory[h] = "";
    gIo->position[h] = 0;
    return h;
  }
  // An audit open is led to the shadow while the run has one. Callers can therefore pass the audit
  // file's own name, and that file stays untouched until the shadow is appended or renamed.
  const char* file = kind == 20 && c->pRun->pszAuditShadow != nullptr ? c->pRun->pszAuditShadow : name;
  // Only bit 0x40 creates and empties the file. Without it the file must exist, or the open gives
  // -1.
  int fd = open(file, (flags & 0x40) ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0666);
  return fd < 0 ? -1 : addHandle(c, fd, kind);
}
int32_t fakeCreat(EngineIoContext* c, const char* name, uint16_t kind, uint16_t) {
  return fakeOpen(c, name, kind, 0x40 | 2);
}
int32_t fakeSeek(EngineIoContext* c, int32_t h, uint32_t offset, uint16_t whence) {
  if (h <= 0) return -1;
  if (isMemory(c, h)) {
    uint32_t size = static_cast<uint32_t>(gIo->memory[h].size());
    uint32_t start = whence == 0 ? 0 : whence == 2 ? size : gIo->position[h];
    // Keeps the position inside the bytes held: with 100 bytes, position 90 and a relative offset
    // of 20, the offset becomes 10 and the position 100. A seek from the end thus always lands on
    // the end. Files on disk go to lseek, which has no such limit.
    if (offset > size - start) offset = size - start;
    return static_cast<int32_t>(gIo->position[h] = start + offset);
  }
  return static_cast<int32_t>(lseek(entry(c, h)->nDescriptor, offset, whence));
}
int32_t fakeRead(EngineIoContext* c, int32_t h, void* buffer, uint32_t count) {
  if (h <= 0) return -1;
  if (isMemory(c, h)) {
    std::string& m = gIo->memory[h];
    uint32_t pos = gIo->position[h];
    // At the end of the bytes this gives 0, and near it a short count: 10 bytes at position 8 with
    // 5 asked for return 2.
    uint32_t n = pos < m.size() ? std::min<uint32_t>(count, static_cast<uint32_t>(m.size()) - pos) : 0;
    memcpy(buffer, m.data() + pos, n);
    gIo->position[h] = pos + n;
    return static_cast<int32_t>(n);
  }
  return static_cast<int32_t>(read(entry(c, h)->nDescriptor, buffer, count));
}
int32_t fakeWrite(EngineIoContext* c, int32_t h, const void* buffer, uint32_t count) {
  if (h <= 0) return -1;
  if (isMemory(c, h)) {
    std::string& m = gIo->memory[h];
    uint32_t pos = gIo->position[h];
    // The string grows but never shrinks. After a shorter rewrite the old tail is still there and
    // is handed over at close, so leaving it out of the document is up to the audit writers.
    if (m.size() < pos + count) m.resize(pos + count);
    memcpy(m.data() + pos, buffer, count);
    gIo->position[h] = pos + count;
    return static_cast<int32_t>(count);
  }
  return static_cast<int32_t>(write(entry(c, h)->nDescriptor, buffer, count));
}
int32_t fakeClose(EngineIoContext* c, int32_t h, uint32_t) {
  // Handle 0 closes without doing anything and succeeds, while a negative handle is an error.
  if (h == 0) return 0;
  if (h < 0) return -1;
  entry(c, h)->bClosed = 1;
  if (isMemory(c, h)) {
    // The whole memory handle goes to the run record, as the real close does.
    std::string& m = gIo->memory[h];
    // The extra byte keeps the request above zero for an empty audit. It is not set, so the block
    // has no terminator and dwMemAuditLen is its only bound. TearDown frees it.
    c->pRun->pbMemAudit = static_cast<uint8_t*>(malloc(m.size() + 1));
    memcpy(c->pRun->pbMemAudit, m.data(), m.size());
    c->pRun->dwMemAuditLen = static_cast<uint32_t>(m.size());
    return 0;
  }
  int r = close(entry(c, h)->nDescriptor);
  // A later call on this handle now fails instead of reaching another file that got the same
  // descriptor number.
  entry(c, h)->nDescriptor = -1;
  return r;
}
int32_t fakeRename(EngineIoContext*, const char* from, const char* to, uint16_t) { return rename(from, to) == 0 ? 0 : -1; }
// Reports a failure as the errno value, unlike the rename callback with its -1.
int32_t fakeRemove(EngineIoContext*, const char* name, uint16_t) { return unlink(name) == 0 ? 0 : errno; }

// ---- One run with its records ---------------------------------------------
class AuditRunTest : public vesptest::VespTest {
protected:
  FakeIo io;
  EngineIoVector vector{};
  EngineIoContext context{};
  std::unique_ptr<MAPSTORUN> runRecord{new MAPSTORUN()};
  MAPSTORUN* run = runRecord.get();
  MapRunList list{};
  CARDINFO* cards = nullptr;
  CardRunState* states = nullptr;

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(1, init_kovaICU());
    // The double records calls across tests, and the journal tests count them, so each test starts
    // from an empty list.
    launchdouble::Reset();
    gIo = &io;
    memset(run, 0, sizeof *run);
    // The vector starts zeroed and only the callbacks set here are filled. A writer that begins to
    // use another one would call through a null pointer until it is added here.
    vector.vespOpen = fakeOpen;
    vector.vespCreat = fakeCreat;
    vector.vespSeek = fakeSeek;
    vector.vespRead = fakeRead;
    vector.vespWrite = fakeWrite;
    vector.vespClose = fakeClose;
    vector.vespRename = fakeRename;
    vector.vespRemove = fakeRemove;
    vector.pContext = &context;
    context.pVector = &vector;
    context.pRun = run;
    context.pRunList = &list;
    run->pRunList = &list;
    // Takes index 0, so that no card or audit file gets it. FindIOindex returns 0 when it finds
    // nothing, and a real entry there could not be told from that.
    addHandle(&context, -1, 0); // the dummy entry
    run->hAudit = -1;
    // 65535 stands for no journal slot; the journal tests put a small number here.
    run->wAuditJournalSlot = 65535;
    strcpy(run->szMapPath, "/maps/orders.vmc");
    snprintf(run->szAuditFile, sizeof run->szAuditFile, "%s/orders.log", env.tmpDir().c_str());
    // The titles and the version of the run interfaces the header shows.
    strcpy(szTitleName, "Test Platform");
    strcpy(szTitleNameRun, "Test Platform RUN");
    strcpy(szVersion, "9.1");
    // Both counters are global and ObjectCountsFollowTheCommandLine changes one, so they go back
    // to zero for each test.
    dwObjectsFound = 0;
    dwObjectsBuilt = 0;
  }

  void TearDown() override {
    close_kovaICU();
    free(context.pHandles);
    free(cards);
    free(states);
    free(run->pszAuditShadow);
    free(run->pbMemAudit);
    gIo = nullptr;
  }

  std::string shadowPath() const { return env.tmpPath("orders.log.tmp"); }
  // A heap copy, because the name is released with free, here in TearDown if the run still holds
  // it.
  void useShadow() { run->pszAuditShadow = strdup(shadowPath().c_str()); }

  // Lays out the inputs first and the outputs after them, with numbers that restart for the
  // outputs: makeCards(1, 2) gives input 0, output 0 and output 1. The old arrays are not freed,
  // so a test that calls this again must free them first.
  void makeCards(uint32_t inputs, uint32_t outputs) {
    uint32_t n = inputs + outputs;
    cards = static_cast<CARDINFO*>(calloc(n, sizeof(CARDINFO)));
    states = static_cast<CardRunState*>(calloc(n, sizeof(CardRunState)));
    run->opts.pCardInfo = cards;
    run->opts.dwCardCount = n;
    run->pCardState = states;
    run->nInputCards = inputs;
    for (uint32_t i = 0; i < n; ++i) {
      bool input = i < inputs;
      cards[i].bFlags = input ? CARD_FLAG_INPUT : 0;
      states[i].bInput = input;
      states[i].nNumber = input ? i : i - inputs;
      states[i].bOpened = 1;
      // The state keeps the table index, while addHandle returns the index plus one. After the
      // dummy entry, the first card of a fresh fixture gets index 1.
      states[i].nHandle = static_cast<uint32_t>(addHandle(&context, -1, 0)) - 1;
      context.pHandles[states[i].nHandle].wCardIndex = static_cast<uint16_t>(i);
    }
  }
  // The reference points into the handle table and is good only until the next handle is added, as
  // openAudit does. Fetch it again after that.
  IoHandle& cardHandle(uint32_t card) { return context.pHandles[states[card].nHandle]; }

  // The audit handle as the run loop opens it.
  void openAudit() {
    // The existing file is opened directly only when appending without a shadow. With a shadow the
    // new document starts empty there and joins the old file in the trailer.
    bool append = run->bAppendAudit && run->pszAuditShadow == nullptr && vesptest::fileExists(run->szAuditFile);
    run->hAudit = append ? vector.vespOpen(&context, run->szAuditFile, 20, 2) : vector.vespCreat(&context, run->szAuditFile, 20, 0);
    ASSERT_GT(run->hAudit, 0);
    // A plain open stands at offset 0, so without this seek the header would overwrite the earlier
    // documents.
    if (append) vector.vespSeek(&context, run->hAudit, 0, 2);
  }

  // The end of a burst as vespEndBurst drives the audit.
  void endBurst(uint16_t code) {
    // Counted before the status is written, because the number must already include the burst that
    // is ending.
    ++context.dwBurstCount;
    run->wReturnCode = code;
    if (run->nBurstLogLevel != 0 || run->dwDataAuditLevel != 0) DoBurstStatus(&vector, code);
    context.bBurstSectionOpen = 0;
  }
  // The first card I/O of a burst.
  void startBurst() {
    // Not needed for burst 1: DoAuditLogHeader has already written its tag, so tests go from the
    // header straight to the records or to endBurst. The count still holds the ended bursts here,
    // so after one of them the new tag says 2.
    if (run->nBurstLogLevel != 0 || run->dwDataAuditLevel != 0) DoBurstHeader(&vector);
  }
  void engineWrites(const std::string& text) {
    // Stands for the data records the engine puts into the audit during a burst. They go in at the
    // handle's current position, after the burst tag.
    vector.vespWrite(&context, run->hAudit, text.data(), static_cast<uint32_t>(text.size()));
  }

  // The document with its variable parts replaced by the marks of the golden
  // files, and the golden file with its resource texts filled in.
  std::string normalized(std::string doc) const {
    replaceValues(doc, "StartTime=\"", "", "\"", "@T@");
    // Only the elapsed time of a burst log is masked. The one in the summary is passed to finish
    // by the test and is compared as it is.
    replaceValues(doc, "<ExecutionLog   burstreturn=\"", "ElapsedSec=\"", "\"", "@E@");
    replaceValues(doc, "<TimeStamp>", "", "</TimeStamp>", "@TS@");
    replaceValues(doc, "TimeStamp=\"", "", "\"", "@TS@");
    return doc;
  }
  std::string expected(const char* name) const { return filled(golden(name)); }
  std::string filled(std::string want) const {
    // Replaces until no mark is left, so a text must not contain its own mark or the loop would
    // not end.
    auto put = [&](const std::string& mark, const std::string& text) {
      for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, mark.size(), text);
    };
    put("@TITLE@", "Test Platform");
    put("@VERSION@", "9.1");
    put("@TMP@", env.tmpDir());
    put("@MAP@", run->szMapPath);
    for (int code : {12, 14, 30}) {
      char text[60];
      GetStatusString(code, text, sizeof text);
      // An empty status text would fit an empty message in the document and hide a failed lookup.
      EXPECT_NE(text[0], '\0');
      put("@STATUS:" + std::to_string(code) + "@", text);
    }
    for (const char* key : {"SourceNotAvailable", "DataWrittenSuccessfully", "DataReadSuccessfully"}) {
      char text[100] = "";
      GetStringFromResource(0, key, text, sizeof text);
      put(std::string("@") + key + "@", text);
    }
    return want;
  }
  // Keeps the order of a run's end: the summary, the two settings sections, then the trailer. The
  // trailer must be last, because it ends the document, closes the handle and decides what becomes
  // of the shadow.
  void finish(uint16_t code, uint32_t mask, const char* elapsed) {
    run->dwWarningMask = mask;
    if (run->nExecSummaryLevel != 0) WriteAuditMsg(&vector, elapsed, code, mask);
    if (run->nMapSettingsLevel != 0) DoMapSettings(&vector);
    if (run->nDataSettingsLevel != 0) DoCardSettings(&vector);
    DoAuditLogTrailer(&vector);
  }
};

TEST_F(AuditRunTest, AllBurstsRolledBackLeaveTheAuditFileUntouched) {
  vesptest::writeFile(run->szAuditFile, "OLD CONTENT\n");
  // At level 2 a burst log and a summary are kept for a failure but not for code 0. Both bursts
  // succeed and so does the run, so nothing is left to promote and the shadow has to go.
  run->nBurstLogLevel = 2;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  endBurst(0);
  startBurst();
  endBurst(0);
  finish(0, 0, "0.100");
  EXPECT_EQ(vesptest::readFile(run->szAuditFile), "OLD CONTENT\n");
  EXPECT_FALSE(vesptest::fileExists(shadowPath()));
  EXPECT_EQ(run->pszAuditShadow, nullptr);
  EXPECT_EQ(run->hAudit, -1);
}

TEST_F(AuditRunTest, ConditionalAuditWithNothingLoggedCreatesNoFile) {
  run->dwDataAuditLevel = 3;
  run->nExecSummaryLevel = 3;
  // The map settings are asked for as well, yet they do not count as something logged: the
  // conditional audit still leaves no file.
  run->nMapSettingsLevel = 2;
  run->bConditionalAudit = 1;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  engineWrites("<R/>");
  endBurst(0); // success: the data records of level 3 are dropped, no log
  finish(0, 0, "0.100");
  EXPECT_FALSE(vesptest::fileExists(run->szAuditFile));
  EXPECT_FALSE(vesptest::fileExists(shadowPath()));
}

TEST_F(AuditRunTest, FailingSecondBurstWithBurstLogAlways) {
  run->nBurstLogLevel = 1;
  run->nExecSummaryLevel = 1;
  useShadow();
  makeCards(1, 1);
  strcpy(cards[0].szCommand, "/in/orders.txt");
  std::string out = env.tmpPath("out.txt");
  vesptest::writeFile(out, std::string(80, 'o'));
  strcpy(cards[1].szCommand, out.c_str());
  snprintf(run->szWorkPrefix, sizeof run->szWorkPrefix, "%s/orders.", env.tmpDir().c_str());
  vesptest::writeFile(env.tmpPath("orders.I01"), "work");
  // The work area's size comes from this field; the work file itself holds only the 4 bytes of
  // "work".
  states[0].nWorkAreaSize = 42;
  char echoArgs[] = "orders.vmc -AEB";
  run->pszEchoArgs = echoArgs;
  uint32_t start = 0;
  GetMSTick(&start);
  // Puts the start 7000 ms back, so burst 1 must show at least 7.0 seconds, while burst 2 counts
  // from the log before it and stays under 5. Should the unsigned subtraction wrap, the later
  // difference is still right.
  run->dwStartTick = start - 7000;

  openAudit();
  DoAuditLogHeader(&vector);
  cardHandle(0).dwEndCardCount = 100;
  cardHandle(1).dwEndCardCount = 80;
  endBurst(0);
  startBurst();
  // The second burst gets nothing from the input: its count drops to 0, and the result and status
  // of the failure are set before the burst ends.
  cardHandle(0).dwEndCardCount = 0;
  cardHandle(0).nResult = -99996;
  cardHandle(0).wCardStatus = 12;
  endBurst(65535);
  // The size expected in the card's record is this 160, not the 80 bytes the output file has on
  // disk.
  cardHandle(1).dwBaseOffset = 160;
  finish(12, 0, "1.234");

  EXPECT_FALSE(vesptest::fileExists(shadowPath()));
  std::string doc = vesptest::readFile(run->szAuditFile);
  EXPECT_EQ(normalized(doc), expected("run_burst2_fails.txt"));
  // Burst 1 counts from the start of the run, burst 2 from burst 1's log.
  EXPECT_GE(burstElapsed(doc, "0"), 7.0);
  EXPECT_GE(burstElapsed(doc, "65535"), 0.0);
  EXPECT_LT(burstElapsed(doc, "65535"), 5.0);
  // The card bookkeeping reached the cards' ERRORSTATINFO.
  uint32_t size = cards[1].esi.stat.dwSize; // packed record: copy before comparing
  uint32_t time = cards[1].esi.stat.dwTime;
  EXPECT_EQ(size, 160u);
  EXPECT_NE(time, 0u);
}

TEST_F(AuditRunTest, KeptDataRecordsCloseWithoutALog) {
  // Level 1 keeps the data records of a burst that succeeds. The burst log level stays 0, so the
  // burst closes right after the records, without an ExecutionLog.
  run->dwDataAuditLevel = 1;
  run->nExecSummaryLevel = 2;
  openAudit();
  DoAuditLogHeader(&vector);
  engineWrites("<R/>");
  endBurst(0);
  finish(0, 0, "0.100");
  std::string doc = vesptest::readFile(run->szAuditFile);
  EXPECT_NE(doc.find("</Platform>\n\n<Burst count=\"1\">\n<R/>\n</Burst>\n\n</MapAudit>\n"), std::string::npos);
}

TEST_F(AuditRunTest, RolledBackBurstLeavesAGapInTheNumbers) {
  run->nBurstLogLevel = 2;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  makeCards(1, 0);
  cards[0].wAdapterType = ADAPTER_ECHO;
  uint32_t start = 0;
  GetMSTick(&start);
  // Three seconds back: the failing burst must show at least 3.0, although burst 1 ended in
  // between, because burst 1 left no log to count from.
  run->dwStartTick = start - 3000;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  endBurst(0);
  startBurst();
  endBurst(12);
  finish(12, 0, "0.100");
  std::string doc = vesptest::readFile(run->szAuditFile);
  EXPECT_EQ(doc.find("<Burst count=\"1\">"), std::string::npos);
  EXPECT_NE(doc.find("</Platform>\n\n<Burst count=\"2\">\n\n<ExecutionLog   burstreturn=\"12\""), std::string::npos);
  // No earlier burst had its log written: the elapsed time runs from the start.
  EXPECT_GE(burstElapsed(doc, "12"), 3.0);
}

TEST_F(AuditRunTest, DroppedDataRecordsAreOverwrittenAndCut) {
  run->dwDataAuditLevel = 2;
  run->nBurstLogLevel = 1;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  useShadow();
  makeCards(1, 0);
  cards[0].wAdapterType = ADAPTER_ECHO;
  openAudit();
  DoAuditLogHeader(&vector);
  // At data level 2 these 1000 bytes are dropped when the burst succeeds. The burst log, which
  // level 1 always writes, starts where they began, and whatever of them reaches past the new end
  // must be cut off.
  engineWrites(std::string(1000, 'R'));
  cardHandle(0).dwEndCardCount = 5;
  endBurst(0);
  finish(0, 0, "0.010");
  EXPECT_EQ(normalized(vesptest::readFile(run->szAuditFile)), expected("run_data_drop.txt"));
}

struct SummaryCase {
  uint16_t code;
  uint32_t mask;
  const char* golden;
};

class AuditSummaryTest : public AuditRunTest, public ::testing::WithParamInterface<SummaryCase> {};

// Code 14 is a warning and the mask decides what it becomes. Bit 0, in the low half, makes it
// fatal, and the same bit sixteen places higher makes it ignored. The golden file shows how the
// summary opens in each case.
TEST_P(AuditSummaryTest, OpeningByEffectiveCode) {
  const SummaryCase& c = GetParam();
  run->nExecSummaryLevel = 1;
  char failText[] = "Field X bad and more";
  run->pszFailText = failText;
  // The text counts by length, not by its terminator: 11 characters end after "Field X bad", and "
  // and more" must not appear.
  run->dwFailTextLen = 11;
  openAudit();
  DoAuditLogHeader(&vector);
  finish(c.code, c.mask, "0.500");
  EXPECT_EQ(normalized(vesptest::readFile(run->szAuditFile)), expected(c.golden));
}

INSTANTIATE_TEST_SUITE_P(Codes, AuditSummaryTest,
                         ::testing::Values(SummaryCase{14, 1, "run_warning_fatal.txt"},
                                           SummaryCase{14, 1u << 16, "run_warning_ignored.txt"},
                                           SummaryCase{30, 0, "run_code30.txt"}));

TEST_F(AuditRunTest, ObjectCountsFollowTheCommandLine) {
  dwObjectsFound = 3;
  // A count of 0 is still written when the other one is not 0.
  dwObjectsBuilt = 0;
  run->nExecSummaryLevel = 1;
  openAudit();
  DoAuditLogHeader(&vector);
  finish(0, 0, "0.500");
  EXPECT_NE(vesptest::readFile(run->szAuditFile)
                .find("<CommandLine>/maps/orders.vmc</CommandLine>\n   <ObjectsFound>3</ObjectsFound>\n"
                      "   <ObjectsBuilt>0</ObjectsBuilt>\n\n<"),
            std::string::npos);
}

TEST_F(AuditRunTest, PlainWarningOpensWithTheWarningTemplate) {
  // At level 3 a warning is still reported, although a plain success is not. With mask 0 the
  // warning is neither raised to a failure nor ignored.
  run->nExecSummaryLevel = 3;
  openAudit();
  DoAuditLogHeader(&vector);
  finish(14, 0, "0.500");
  EXPECT_NE(vesptest::readFile(run->szAuditFile).find("MapStatus=\"Warning\" mapreturn=\"14\""), std::string::npos);
}

TEST_F(AuditRunTest, Code30WithoutFailureTextWritesNothingAfterTheColon) {
  run->nExecSummaryLevel = 1;
  char status[60];
  GetStatusString(30, status, sizeof status);
  char shortText[] = "abc";
  // The three cases are a null pointer with a length, a text with length 0, and a length past the
  // terminator. The last one must stop after "abc" instead of running on to 50 characters.
  for (auto [text, length] : {std::pair<char*, uint32_t>{nullptr, 40}, {shortText, 0}, {shortText, 50}}) {
    SCOPED_TRACE(length);
    unlink(run->szAuditFile);
    run->pszFailText = text;
    run->dwFailTextLen = length;
    openAudit();
    DoAuditLogHeader(&vector);
    finish(30, 0, "0.500");
    std::string want = std::string("<Message>") + status + ":" + (length == 50 ? "abc" : "") + "</Message>";
    EXPECT_NE(vesptest::readFile(run->szAuditFile).find(want), std::string::npos);
  }
}

TEST_F(AuditRunTest, AppendAddsTheDocumentToTheExistingFile) {
  vesptest::writeFile(run->szAuditFile, "PREVIOUS RUN\n");
  run->bAppendAudit = 1;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  run->wAuditJournalSlot = 4;
  // Points at no real record and is only compared with what the journal call received, so code
  // that read through it would crash.
  THREADPARAM* launcherRun = reinterpret_cast<THREADPARAM*>(0x1000);
  run->pThreadParam = launcherRun;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  finish(12, 0, "0.500");
  std::string doc = vesptest::readFile(run->szAuditFile);
  ASSERT_EQ(doc.rfind("PREVIOUS RUN\n<MapAudit StartTime=", 0), 0u);
  // The last 13 characters are the closing tag with a line feed on both sides.
  EXPECT_EQ(doc.substr(doc.size() - 13), "\n</MapAudit>\n");
  EXPECT_NE(doc.find("mapreturn=\"12\""), std::string::npos);
  EXPECT_FALSE(vesptest::fileExists(shadowPath()));
  auto journal = launchdouble::CallsOf("UpdateK4FileJournal");
  // An append makes one journal call, with 6. The promotion by rename, in
  // ShadowPromotionIsJournaled, makes two, 5 and then 6.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].a, 6u);
  EXPECT_EQ(journal[0].b, 4u);
  EXPECT_EQ(journal[0].run, launcherRun);
}

TEST_F(AuditRunTest, LongDocumentIsAppendedWhole) {
  vesptest::writeFile(run->szAuditFile, "PREVIOUS RUN\n");
  run->bAppendAudit = 1;
  run->dwDataAuditLevel = 1;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  std::string records;
  // More than 300,000 bytes, so that a copy which stops after its first buffer shows. The running
  // numbers make every record different, and a lost, repeated or swapped piece fails the
  // comparison.
  for (int i = 0; records.size() < 300000; ++i) records += "<Record n=\"" + std::to_string(i) + "\"/>\n";
  engineWrites(records);
  endBurst(0);
  finish(0, 0, "0.500");
  std::string doc = vesptest::readFile(run->szAuditFile);
  size_t at = doc.find("<Burst count=\"1\">\n");
  ASSERT_EQ(doc.rfind("PREVIOUS RUN\n<MapAudit StartTime=", 0), 0u);
  ASSERT_NE(at, std::string::npos);
  // The burst tag with its line feed is 18 characters long, so the comparison starts at the first
  // record.
  EXPECT_EQ(doc.substr(at + 18), records + "\n</Burst>\n\n</MapAudit>\n");
  EXPECT_FALSE(vesptest::fileExists(shadowPath()));
}

TEST_F(AuditRunTest, AppendThatCannotOpenTheAuditFileKeepsItAndTheShadow) {
  vesptest::writeFile(run->szAuditFile, "PREVIOUS RUN\n");
  run->bAppendAudit = 1;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  useShadow();
  // Fails only the opens of kind 21. The audit itself is of kind 20 and still reaches its shadow,
  // so the failure comes as late as the append, when the finished document exists nowhere but in
  // the shadow.
  io.failPlainOpen = true;
  openAudit();
  DoAuditLogHeader(&vector);
  finish(12, 0, "0.500");
  EXPECT_EQ(vesptest::readFile(run->szAuditFile), "PREVIOUS RUN\n");
  std::string kept = vesptest::readFile(shadowPath());
  EXPECT_EQ(kept.rfind("<MapAudit StartTime=", 0), 0u);
  EXPECT_EQ(kept.substr(kept.size() - 13), "\n</MapAudit>\n");
}

TEST_F(AuditRunTest, AppendWithoutAnAuditFileRenamesTheShadow) {
  // Appending is asked for but there is no file to append to, so the shadow itself has to become
  // the audit file.
  run->bAppendAudit = 1;
  run->nBurstLogLevel = 2;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  endBurst(0); // rolled back: the trailer overwrites the burst tag
  finish(12, 0, "0.500");
  std::string doc = vesptest::readFile(run->szAuditFile);
  EXPECT_EQ(doc.find("<Burst"), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 13), "\n</MapAudit>\n");
  EXPECT_FALSE(vesptest::fileExists(shadowPath()));
}

TEST_F(AuditRunTest, ShadowPromotionIsJournaled) {
  run->nExecSummaryLevel = 1;
  run->wAuditJournalSlot = 2;
  THREADPARAM* launcherRun = reinterpret_cast<THREADPARAM*>(0x1000);
  run->pThreadParam = launcherRun;
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  finish(0, 0, "0.500");
  EXPECT_TRUE(vesptest::fileExists(run->szAuditFile));
  auto journal = launchdouble::CallsOf("UpdateK4FileJournal");
  ASSERT_EQ(journal.size(), 2u);
  // The order matters: 5 comes first and 6 follows, both for one promotion.
  EXPECT_EQ(journal[0].a, 5u);
  EXPECT_EQ(journal[1].a, 6u);
  EXPECT_EQ(journal[1].b, 2u);
  // A RUN child leaves the journal alone.
  launchdouble::Reset();
  run->bStartedByRun = 1;
  // The first promotion released the shadow's name, so this second run on the same record needs a
  // new one. The journal slot is still set, which leaves bStartedByRun as the reason for the
  // missing calls.
  useShadow();
  openAudit();
  DoAuditLogHeader(&vector);
  finish(0, 0, "0.500");
  EXPECT_TRUE(launchdouble::CallsOf("UpdateK4FileJournal").empty());
}

TEST_F(AuditRunTest, InMemoryAuditHoldsOnlyTheDocument) {
  run->bAuditInMemory = 1;
  run->nBurstLogLevel = 2;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  openAudit();
  DoAuditLogHeader(&vector);
  endBurst(0); // rolled back
  finish(0, 0, "0.500");
  ASSERT_NE(run->pbMemAudit, nullptr);
  // Built from pointer and length, because the block has no terminator. The handle's bytes still
  // hold the rest of the rolled-back burst, which dwMemAuditLen must leave out.
  std::string doc(reinterpret_cast<char*>(run->pbMemAudit), run->dwMemAuditLen);
  EXPECT_EQ(normalized(doc),
            filled("<MapAudit StartTime=\"@T@\">\n\n<Platform>@TITLE@ - Version @VERSION@</Platform>\n\n</MapAudit>\n"));
  EXPECT_FALSE(vesptest::fileExists(run->szAuditFile));
}

// ---- Card reports and work areas -------------------------------------------
class AuditCardsTest : public AuditRunTest {
protected:
  // Runs the card part of the audit alone and returns what it wrote. There is no trailer to close
  // the audit, so that is done here, and a second call starts again with an empty file. With write
  // at 0 only the cards' records are updated.
  std::string reports(uint32_t write = 1) {
    openAudit();
    DoAuditPlus(&vector, write);
    vector.vespClose(&context, run->hAudit, 0);
    run->hAudit = -1;
    return vesptest::readFile(run->szAuditFile);
  }
  std::string text(const char* key) {
    char buffer[100] = "";
    GetStringFromResource(0, key, buffer, sizeof buffer);
    return buffer;
  }
};

TEST_F(AuditCardsTest, FileCardsOnDisk) {
  makeCards(1, 2);
  strcpy(cards[0].szCommand, env.tmpPath("gone.txt").c_str()); // removed before the summary
  strcpy(cards[1].szCommand, env.tmpPath("never.txt").c_str());
  states[1].wAction = ACTION_DELETE_EMPTY;                      // not created without content
  // The same absence as on the card before, but without the delete-when-empty action it counts as
  // a failure: -1 instead of 0.
  strcpy(cards[2].szCommand, env.tmpPath("missing.txt").c_str());
  std::string doc = reports();
  EXPECT_NE(doc.find("<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"0\"   adapterreturn=\"-1\">\n   <Message>" +
                     text("SourceNotAvailable") + "</Message>\n   <Settings>" + env.tmpPath("gone.txt") +
                     "</Settings>\n</SourceReport>\n"),
            std::string::npos);
  EXPECT_NE(doc.find("<TargetReport   card=\"1\"   adapter=\"File\"   bytes=\"0\"   adapterreturn=\"0\">\n   <Message>" +
                     text("DataWrittenSuccessfully") + "</Message>\n   <Settings>"),
            std::string::npos);
  EXPECT_NE(doc.find("<TargetReport   card=\"2\"   adapter=\"File\"   bytes=\"0\"   adapterreturn=\"-1\">\n   <Message>" +
                     text("TargetNotAvailable") + "</Message>"),
            std::string::npos);
  // The result found on disk is also stored in the card's handle, where it was 0 before.
  EXPECT_EQ(cardHandle(0).nResult, -1);
}

// A commit or backup failure of a file card reaches its report with its
// result and its text, although the file exists.
TEST_F(AuditCardsTest, CommitFailuresShowTheirResultAndText) {
  const struct {
    bool input;
    const char* key;
    int32_t result;
  } cases[] = {{false, "AdptShadowRenameFail", RESULT_RENAME_FAILED},
               {false, "AdptBackupFail", RESULT_OPEN_FAILED},
               {true, "AdptBackupFail", RESULT_OPEN_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    makeCards(c.input ? 1 : 0, c.input ? 0 : 1);
    const std::string file = env.tmpPath("old.txt");
    ASSERT_TRUE(vesptest::writeFile(file, "old\n"));
    strcpy(cards[0].szCommand, file.c_str());
    // Set as a failed commit would leave it. The file exists, so its presence alone would look
    // like success and must not replace this result.
    cardHandle(0).nResult = c.result;
    GetStringFromResource(0, c.key, cardHandle(0).szMessage, sizeof cardHandle(0).szMessage);
    ASSERT_FALSE(text(c.key).empty());
    std::string doc = reports();
    // The file holds the 4 bytes of "old" and a line feed. A source report shows that size, while
    // the target report shows 0 for the same file.
    const std::string report = c.input ? "<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"4\""
                                       : "<TargetReport   card=\"1\"   adapter=\"File\"   bytes=\"0\"";
    EXPECT_NE(doc.find(report + "   adapterreturn=\"" + std::to_string(c.result) + "\">\n   <Message>" + text(c.key) +
                       "</Message>"),
              std::string::npos)
        << doc;
    // The next pass calls makeCards again, which would lose these arrays. They are set to null so
    // that TearDown cannot free them twice if an assertion ends the test before then.
    unlink(run->szAuditFile);
    free(cards);
    free(states);
    cards = nullptr;
    states = nullptr;
  }
}

TEST_F(AuditCardsTest, AdapterWordsSettingsAndDisplayTexts) {
  makeCards(1, 2);
  cards[0].wAdapterType = ADAPTER_DATABASE;
  strcpy(cards[0].szCommand, "-DBNAME orders");
  char display[] = "SHOWN AS ALIAS";
  CardDisplayPair pair = {display, nullptr};
  cards[0].pDisplay = &pair;
  cardHandle(0).dwBaseOffset = 77;
  cards[1].wAdapterType = 113;
  // This command must not show: the expected report goes from the message straight to the time
  // stamp, without a Settings line.
  strcpy(cards[1].szCommand, "-QN hidden");
  // Not the number in the report, which stays at 0: it goes to dwRecordedSize. The bytes of a card
  // like this come from dwBaseOffset, as the 77 of the first card show.
  cardHandle(1).dwSize = 12;
  cards[2].wAdapterType = ADAPTER_ECHO;
  std::string doc = reports();
  EXPECT_NE(doc.find("<SourceReport   card=\"1\"   adapter=\"DB\"   bytes=\"77\"   adapterreturn=\"0\">\n   <Message>"
                     "</Message>\n   <Settings>SHOWN AS ALIAS</Settings>\n   <TimeStamp>"),
            std::string::npos);
  char name[40] = "";
  GetAdptString(name, 113, 0, sizeof name, nullptr);
  EXPECT_NE(doc.find(std::string("<TargetReport   card=\"1\"   adapter=\"") + name +
                     "\"   bytes=\"0\"   adapterreturn=\"0\">\n   <Message></Message>\n   <TimeStamp>"),
            std::string::npos);
  EXPECT_EQ(cardHandle(1).dwRecordedSize, 12u);
  EXPECT_NE(doc.find("<TargetReport   card=\"2\"   adapter=\"Echo\"   bytes=\"0\"   adapterreturn=\"0\">\n   <Message>" +
                     text("DataPutSuccessfully") + "</Message>\n   <TimeStamp>"),
            std::string::npos);
}

TEST_F(AuditCardsTest, ReportsEndAtTheFirstUnopenedCardButTheWorkAreaListsAll) {
  makeCards(3, 0);
  for (uint32_t i = 0; i < 3; ++i) cards[i].wAdapterType = ADAPTER_ECHO;
  // The reports stop here, so the third card gets none either, although it is open. Its work file
  // is still listed.
  states[1].bOpened = 0;
  snprintf(run->szWorkPrefix, sizeof run->szWorkPrefix, "%s/map.", env.tmpDir().c_str());
  vesptest::writeFile(env.tmpPath("map.I03"), "w");
  states[2].nWorkAreaSize = 9;
  char workText[] = "WORKDIR";
  run->pszWorkDirText = workText;
  std::string doc = reports();
  EXPECT_NE(doc.find("card=\"1\""), std::string::npos);
  EXPECT_EQ(doc.find("<SourceReport   card=\"2\""), std::string::npos);
  EXPECT_EQ(doc.find("<SourceReport   card=\"3\""), std::string::npos);
  size_t at = doc.find("\n<WorkArea type=\"File\">\n<inputarea  card=\"3\"   Path=\"WORKDIR/map.I03\" TimeStamp=\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(doc.find("\" bytes=\"9\"/>\n</WorkArea>\n", at), std::string::npos);
}

TEST_F(AuditCardsTest, MemoryWorkAreasWithNothingInThem) {
  makeCards(1, 1);
  cards[0].wAdapterType = ADAPTER_ECHO;
  cards[1].wAdapterType = ADAPTER_ECHO;
  run->bWorkInMemory = 1;
  std::string doc = reports();
  // With both sizes at 0 the section is empty but still there.
  EXPECT_EQ(doc.substr(doc.find("\n<WorkArea")), "\n<WorkArea type=\"Memory\">\n</WorkArea>\n");
  // The same cards are reported once more, now with sizes. Areas in memory have no file, so their
  // lines carry neither a path nor a time.
  states[0].nWorkAreaSize = 5;
  states[1].nWorkAreaSize = 6;
  doc = reports();
  EXPECT_EQ(doc.substr(doc.find("\n<WorkArea")), "\n<WorkArea type=\"Memory\">\n<inputarea  card=\"1\"   bytes=\"5\"/>"
                                                "\n<outputarea card=\"1\"   bytes=\"6\"/>\n</WorkArea>\n");
}

TEST_F(AuditCardsTest, BookkeepingWithoutWriting) {
  makeCards(1, 1);
  std::string in = env.tmpPath("in.txt");
  vesptest::writeFile(in, "12345");
  strcpy(cards[0].szCommand, in.c_str());
  cards[1].wAdapterType = 31;
  // Size and base offset differ, so that a mix-up shows: 44 must end in dwRecordedSize and 40 in
  // the card's own record.
  cardHandle(1).dwSize = 44;
  cardHandle(1).dwBaseOffset = 40;
  cardHandle(1).tTime = 1700000000;
  // No text is written, yet the checks below find the handles and the cards' records filled in.
  EXPECT_EQ(reports(0), "");
  EXPECT_EQ(cardHandle(0).nResult, 0);
  EXPECT_EQ(cardHandle(0).dwBaseOffset, 5u);
  EXPECT_EQ(std::string(cardHandle(0).szMessage), text("DataReadSuccessfully"));
  EXPECT_EQ(cardHandle(1).dwRecordedSize, 44u);
  uint32_t size = cards[0].esi.stat.dwSize; // packed record: copy before comparing
  uint32_t time = cards[1].esi.stat.dwTime;
  uint32_t base = cards[1].esi.stat.dwSize;
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(time, 1700000000u);
  EXPECT_EQ(base, 40u);
}

TEST_F(AuditRunTest, FindIOindexNumbersOutputsAfterInputs) {
  makeCards(2, 2);
  EXPECT_EQ(FindIOindex(&vector, 0), states[0].nHandle);
  EXPECT_EQ(FindIOindex(&vector, 3), states[3].nHandle);
  // Two inputs and two outputs make the cards 0 to 3, so 4 is the first number out of range and
  // gives 0, the index of the dummy entry.
  EXPECT_EQ(FindIOindex(&vector, 4), 0u);
  states[1].nHandle = 999; // outside the table
  EXPECT_EQ(FindIOindex(&vector, 1), 0u);
}

} // namespace

// ---- Through the virtual file layer ----------------------------------------
// The same writers on a vector made by InitVespIO, as the run loop drives them.
class AuditVespIoTest : public vesptest::VespTest {
protected:
  EngineIoVector* vector = nullptr;
  std::unique_ptr<MAPSTORUN> runRecord{new MAPSTORUN()};
  MAPSTORUN* run = runRecord.get();
  MapRunList list{};

  void SetUp() override {
    ASSERT_EQ(1, init_kovaICU());
    memset(run, 0, sizeof *run);
    // Brings its own context, so the run and the list are attached to that one afterwards.
    // FreeVespIO gives it all back.
    vector = InitVespIO();
    ASSERT_NE(vector, nullptr);
    vector->pContext->pRun = run;
    vector->pContext->pRunList = &list;
    run->pRunList = &list;
    run->hAudit = -1;
    run->wAuditJournalSlot = 65535;
    strcpy(run->szMapPath, "/maps/orders.vmc");
    snprintf(run->szAuditFile, sizeof run->szAuditFile, "%s/orders.log", env.tmpDir().c_str());
  }
  void TearDown() override {
    FreeVespIO(&vector);
    free(run->pszAuditShadow);
    free(run->pbMemAudit);
    close_kovaICU();
  }
  // Header, one burst rolled back, the summary of code and the trailer.
  void runOnce(uint16_t code) {
    // The run loop names the shadow when there is one.
    const char* name = run->pszAuditShadow != nullptr ? run->pszAuditShadow : run->szAuditFile;
    run->hAudit = vector->vespCreat(vector->pContext, name, 20, 0);
    // A handle of 1 would be the first table entry, so a real audit file must get a higher one.
    ASSERT_GT(run->hAudit, 1);
    DoAuditLogHeader(vector);
    // The steps of a burst that succeeds, in the order endBurst uses. The level is not tested
    // here, so callers set a burst log level; at level 2 this burst is rolled back.
    ++vector->pContext->dwBurstCount;
    run->wReturnCode = 0;
    DoBurstStatus(vector, 0);
    vector->pContext->bBurstSectionOpen = 0;
    WriteAuditMsg(vector, "0.250", code, 0);
    DoAuditLogTrailer(vector);
  }
};

TEST_F(AuditVespIoTest, InMemoryAuditIsHandedToTheRunWithoutLeftovers) {
  run->bAuditInMemory = 1;
  run->nBurstLogLevel = 2;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  runOnce(0); // no summary: the trailer is shorter than the rolled-back burst tag
  ASSERT_NE(run->pbMemAudit, nullptr);
  std::string doc(reinterpret_cast<char*>(run->pbMemAudit), run->dwMemAuditLen);
  EXPECT_EQ(doc.rfind("<MapAudit StartTime=\"", 0), 0u);
  // These 25 characters run from the end of the platform line to the end of the document, so
  // nothing of the burst is left between them or after the trailer.
  EXPECT_EQ(doc.substr(doc.size() - 25), "</Platform>\n\n</MapAudit>\n");
  EXPECT_FALSE(vesptest::fileExists(run->szAuditFile));
}

TEST_F(AuditVespIoTest, ShadowIsCutAndPromotedOverTheAuditFile) {
  // Longer than the new document, so if that were written over the old file instead of replacing
  // it, a tail of x would show at the end.
  vesptest::writeFile(run->szAuditFile, std::string(5000, 'x'));
  std::string shadow = env.tmpPath("orders.log.tmp");
  run->pszAuditShadow = strdup(shadow.c_str());
  run->nBurstLogLevel = 2;
  run->nExecSummaryLevel = 2;
  run->bConditionalAudit = 1;
  // The run's code 12 brings a summary at level 2, while its only burst succeeded and is rolled
  // back, so the document has a summary but no burst tag.
  runOnce(12);
  std::string doc = vesptest::readFile(run->szAuditFile);
  EXPECT_EQ(doc.rfind("<MapAudit StartTime=\"", 0), 0u);
  EXPECT_EQ(doc.find("<Burst"), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 34), "\n</ExecutionSummary>\n\n</MapAudit>\n");
  EXPECT_FALSE(vesptest::fileExists(shadow));
  EXPECT_EQ(run->pszAuditShadow, nullptr);
}
