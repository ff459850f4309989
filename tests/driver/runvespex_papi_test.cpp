// The in-process map interface: set-up counting, map sets from files and
// memory images, echo inputs and outputs, instances, and the status callback.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../driver/runvespex_papi_int.h"
#include "../../platform/engine/enginetest.h"
#include "platform/ezrobj.h"
#include "runvespex.h"
#include "runvespex_papi.h"
#include "vesprun.h"
#include "vesptest.h"

namespace {

// Two inputs, three outputs: x = a upper-cased, y = b, z = a lower-cased;
// ends with `code`. `head` holds options.
std::string EchoMap(int code, const std::string& head = "")
{
  // Declaration order numbers the cards for the script: a is 1, b is 2, x 3, y 4 and z 5. Echo
  // output pieces count the outputs on their own, so there card 1 is x, 2 is y and 3 is z. The two
  // status lines feed the status callback: the first has three inputs in phase 1, the second four
  // outputs in phase 0.
  return "VSPEXEC.MAP 1\n" + head +
         "input  a 0 \"a.txt\"\n"
         "input  b 0 \"b.txt\"\n"
         "output x 0 \"x.txt\"\n"
         "output y 0 \"y.txt\"\n"
         "output z 0 \"z.txt\"\n"
         "script\n"
         "open a card 1\nopen b card 2\nopen x card 3\nopen y card 4\nopen z card 5\n"
         "read a all as da\nread b all as db\n"
         "status 3 0 0 0 phase 1\n"
         "write x da upper\nwrite y db\nwrite z da lower\n"
         "status 3 4 0 0 phase 0\n"
         "endcard a auto\nendcard b auto\nendcard x auto\nendcard y auto\nendcard z auto\n"
         "close a\nclose b\nclose x\nclose y\nclose z\n"
         "endburst 0\n"
         "return " +
         std::to_string(code) + "\n";
}

std::string Text(const EchoPiece& p)
{
  return p.pData != nullptr ? std::string(static_cast<const char*>(p.pData), p.dwLength) : "<none>";
}

class Papi : public vesptest::VespTest {
protected:
  void SetUp() override { ASSERT_EQ(0, chdir(env.tmpDir().c_str())); }
  void TearDown() override
  {
    // Failed loads are kept in sets_ too, so FreeMapSet also gets null handles with null options
    // here.
    for (auto& s : sets_) FreeMapSet(s.handle, s.options, nullptr);
  }

  struct Loaded {
    RunParmExtension* handle = nullptr;
    EXEOPTS* options = nullptr;
    CARDINFO* cards = nullptr;
    uint16_t count = 0;
    uint16_t error = 0;
  };

  std::string Write(const std::string& name, const std::string& data)
  {
    const std::string path = env.tmpPath(name);
    EXPECT_TRUE(vesptest::writeFile(path, data));
    return path;
  }

  // Loads a map set (kept until the end of the test).
  Loaded& Load(const char* path, const std::string* image = nullptr)
  {
    // The reference points into sets_, and the next Load may move the elements. Callers with
    // several sets therefore finish with one before loading the next, as the loops below do.
    Loaded s;
    s.handle = LoadMapSet(path, &s.options, &s.cards, &s.count, &s.error, image ? image->data() : nullptr,
                          image ? static_cast<uint32_t>(image->size()) : 0);
    sets_.push_back(s);
    return sets_.back();
  }

  // Runs the set with inputs a and b and the output pieces asked for.
  uint16_t Run(Loaded& s, std::vector<EchoPiece>& outputs, EchoDescriptor& echoOut, char* message = nullptr,
               uint16_t size = 0)
  {
    // The lengths of 5 leave the terminators out, which would otherwise become part of the map's
    // input.
    static char a[] = "Hello", b[] = "World";
    EchoPiece inputs[2] = {{a, 5, 1, 0}, {b, 5, 2, 0}};
    EchoDescriptor echoIn{nullptr, inputs, 2, {}};
    // The descriptor borrows the vector's storage: the vector must not grow or go away until
    // FreeEchoData has been called, since that call still writes to the pieces.
    echoOut = EchoDescriptor{nullptr, outputs.data(), static_cast<uint16_t>(outputs.size()), {}};
    return RunMapSet(s.handle, s.options, s.cards, s.count, &echoIn, &echoOut, message, size);
  }

  std::vector<Loaded> sets_;
};

// ---- Memory image callbacks ----

TEST_F(Papi, ImageSeekAndReadStayWithinTheImage)
{
  std::string image(100, 'x');
  // Each byte holds its own offset, so a read from a wrong position gives different bytes and
  // fails the comparison below.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
  EngineIoVector* vector = InitVespIO();
  ASSERT_NE(nullptr, vector);
  EngineIoContext* c = vector->pContext;
  c->pHandles[0].pFlatData = reinterpret_cast<uint8_t*>(image.data());
  c->pHandles[0].dwSize = 100;
  ASSERT_EQ(1, runvespOpen(c, "anything", 1, 0));

  // The steps share one handle, so the position that one leaves is where the next begins; changing
  // or reordering a step shifts the expected values after it.
  struct Step {
    char op;           // 's' seek, 'r' read
    uint32_t value;    // offset or count
    uint16_t whence;
    int32_t result;
    uint32_t position;  // afterwards
  };
  // With 100 bytes, a seek of 10 from the end gives 100 - 10 = 90. A seek to 80 then leaves 20
  // bytes, so a read of 50 returns 20 and stops at 100, and the next read returns 0. Seeking to
  // 100 itself is allowed; 101 is not. Whence 0 counts from the start, 1 from the current
  // position.
  const Step steps[] = {
      {'s', 10, 2, 90, 90},     // from the end: size minus offset
      {'s', 80, 0, 80, 80},
      {'r', 50, 0, 20, 100},    // only what is left
      {'r', 50, 0, 0, 100},     // at the end
      {'s', 1, 1, -1, 100},     // past the end fails, position kept
      {'s', 101, 0, -1, 100},
      {'s', 101, 2, -1, 100},   // before the start
      {'s', 0, 7, -1, 100},     // no such whence
      {'s', 0, 2, 100, 100},
      {'s', 5, 0, 5, 5},
      {'r', 3, 0, 3, 8},
  };
  for (const Step& s : steps) {
    char buffer[64];
    const int32_t r = s.op == 's' ? runvespSeek(c, 1, s.value, s.whence) : runvespRead(c, 1, buffer, s.value);
    EXPECT_EQ(s.result, r) << s.op << " " << s.value << " " << s.whence;
    EXPECT_EQ(s.position, c->pHandles[0].dwPosition) << s.op << " " << s.value;
    if (s.op == 'r' && r > 0) {
      const uint32_t start = s.position - static_cast<uint32_t>(r);
      EXPECT_EQ(0, memcmp(buffer, image.data() + start, static_cast<size_t>(r)));
    }
  }
  EXPECT_EQ(0, runvespClose(c, 1, 0));
  c->pHandles[0].pFlatData = nullptr;
  FreeVespIO(&vector);
}

TEST_F(Papi, ImageIsNamedAfterTheMapPathOrTheWorkingDirectory)
{
  const std::string image = EchoMap(0);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  const std::string dir = env.tmpPath("maps");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
  // A bare file name gives way to the working directory, as a null path does; an existing
  // directory is used itself. With /tmp/maps the name would be /tmp/maps/_in_memory_.
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"relative.vmc", std::string(cwd) + "/_in_memory_"},
      {nullptr, std::string(cwd) + "/_in_memory_"},
      {dir.c_str(), dir + "/_in_memory_"},
  };
  for (const Case& c : cases) {
    Loaded& s = Load(c.path, &image);
    ASSERT_NE(nullptr, s.handle) << (c.path ? c.path : "null");
    EXPECT_EQ(c.expected, s.handle->pMapSet->szPath);
    EXPECT_EQ(5, s.count);
    EXPECT_EQ(s.cards, s.handle->pMapSet->pCards);
    EXPECT_NE(nullptr, s.handle->pMapSet->hLoadedMap);
  }
  // No file of that name exists: the image was read only through the callbacks.
  EXPECT_FALSE(vesptest::fileExists(std::string(cwd) + "/_in_memory_"));
}

TEST_F(Papi, LoadFailuresReleaseEverythingAndReportTheError)
{
  const std::string bad = "VSPEXEC.MAP 1\nnot a card\n";
  const std::string longName(300, 'n');
  struct Case {
    const char* name;
    const char* path;
    const std::string* image;
    bool engineError;
  } cases[] = {
      {"missing file", "missing.vmc", nullptr, true},
      {"malformed image", "x", &bad, true},
      {"path too long", longName.c_str(), nullptr, false},
  };
  for (const Case& c : cases) {
    Loaded& s = Load(c.path, c.image);
    EXPECT_EQ(nullptr, s.handle) << c.name;
    EXPECT_EQ(nullptr, s.options) << c.name;
    EXPECT_EQ(nullptr, s.cards) << c.name;
    if (c.engineError)
      EXPECT_TRUE(s.error != 0 && s.error != 65535) << c.name << " " << s.error;
    else
      EXPECT_EQ(65535, s.error) << c.name;
  }
}

// ---- Runs with echo data ----

TEST_F(Papi, OutputPiecesGetTheirDataFromTheReturnBuffer)
{
  Write("map.vmc", EchoMap(0));
  Write("fail.vmc", EchoMap(12));
  Write("audit.vmc", EchoMap(0, "option audit 1\noption execsummary 1\noption auditinmemory 1\n"));
  // Text i belongs to piece i, whatever order the cards are asked in: {3, 2, 1} gives z, y, x.
  // Card 9 leaves its piece without data while the other is still filled. Card 0 asks for the
  // audit, which audit.vmc keeps in memory through its options. A failing map fills no piece.
  struct Case {
    const char* map;
    std::vector<uint16_t> cards;
    uint16_t code;
    std::vector<std::string> data;  // per piece
  } cases[] = {
      {"map.vmc", {1, 3}, 0, {"HELLO", "hello"}},
      {"map.vmc", {3, 2, 1}, 0, {"hello", "World", "HELLO"}},
      {"map.vmc", {2, 9}, 0, {"World", "<none>"}},  // no card 9: ignored
      {"fail.vmc", {1, 3}, 12, {"<none>", "<none>"}},
      {"audit.vmc", {1, 0}, 0, {"HELLO", "<audit>"}},
  };
  for (const Case& c : cases) {
    Loaded& s = Load(env.tmpPath(c.map).c_str());
    ASSERT_NE(nullptr, s.handle) << c.map;
    std::vector<EchoPiece> pieces;
    for (uint16_t card : c.cards) pieces.push_back({nullptr, 0, card, 0});
    EchoDescriptor out{};
    char message[100] = "";
    EXPECT_EQ(c.code, Run(s, pieces, out, message, sizeof message)) << c.map;
    EXPECT_NE('\0', message[0]);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (c.data[i] == "<audit>")
        EXPECT_NE(std::string::npos, Text(pieces[i]).find("<MapAudit")) << Text(pieces[i]);
      else
        EXPECT_EQ(c.data[i], Text(pieces[i])) << c.map << " piece " << i;
    }
    // After a failure the return buffer holds the code as text, "12", instead of length-prefixed
    // data, so there is nothing to split among the pieces. Two bytes are compared, since no
    // terminator is assumed.
    if (c.code != 0) {
      ASSERT_NE(nullptr, out.pBuffer);
      EXPECT_EQ(0, memcmp(out.pBuffer, "12", 2));
    }
    // Freeing releases the buffer that the pieces point into, so the pointers and the count are
    // cleared with it. The piece array stays with the caller and can be used again in a new
    // descriptor.
    EXPECT_EQ(1, FreeEchoData(&out));
    EXPECT_EQ(nullptr, out.pBuffer);
    EXPECT_EQ(0, out.wCount);
    EXPECT_EQ(nullptr, pieces[0].pData);
  }
  // Output cards without a piece keep their own targets.
  EXPECT_EQ("World", vesptest::readFile(env.tmpPath("y.txt")));
}

TEST(PapiSplit, MalformedBuffersStopTheSplitWithinTheirBounds)
{
  // The buffer is a row of fields: a decimal length, one blank, then that many bytes. "2 ab3 cde1
  // Z" therefore yields ab, cde and Z. The split stops at the first field that breaks this form:
  // "5 ab" has 2 bytes for a length of 5. Fields before it keep their data, as ab does ahead of
  // the 20-digit length. In "0 0 " two lengths of 0 give empty pieces, not missing ones.
  struct Case {
    std::string buffer;
    std::vector<std::string> data;  // pieces for cards 1, 2 and 0
  } cases[] = {
      {"2 ab3 cde1 Z", {"ab", "cde", "Z"}},
      {"5 ab", {"<none>", "<none>", "<none>"}},     // runs past the end
      {"-14", {"<none>", "<none>", "<none>"}},      // no digits
      {"2 ab99999999999999999999 x", {"ab", "<none>", "<none>"}},
      {"", {"<none>", "<none>", "<none>"}},
      {"0 0 ", {"", "", "<none>"}},
  };
  for (const Case& c : cases) {
    // Exactly the buffer's bytes: a terminator is no part of it.
    std::vector<uint8_t> bytes(c.buffer.begin(), c.buffer.end());
    EchoPiece pieces[3] = {{nullptr, 0, 1, 0}, {nullptr, 0, 2, 0}, {nullptr, 0, 0, 0}};
    EchoDescriptor out{bytes.data(), pieces, 3, {}};
    papi::SplitReturn(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), &out, 2);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.data[static_cast<size_t>(i)], Text(pieces[i])) << c.buffer << " piece " << i;
      if (pieces[i].pData != nullptr) {
        // A filled piece points into the buffer and isn't a copy, so the whole of it must lie
        // between the buffer's ends. The end itself is allowed: the second empty piece of "0 0 "
        // starts right there.
        EXPECT_GE(static_cast<uint8_t*>(pieces[i].pData), bytes.data());
        EXPECT_LE(static_cast<uint8_t*>(pieces[i].pData) + pieces[i].dwLength, bytes.data() + bytes.size());
      }
    }
  }
}

TEST_F(Papi, TheCallersCardsAreTheSameAfterARun)
{
  Write("map.vmc", EchoMap(0));
  Loaded& s = Load(env.tmpPath("map.vmc").c_str());
  ASSERT_NE(nullptr, s.handle);
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(s.cards),
                                    reinterpret_cast<uint8_t*>(s.cards + s.count));
  std::vector<EchoPiece> pieces = {{nullptr, 0, 2, 0}};
  EchoDescriptor out{};
  EXPECT_EQ(0, Run(s, pieces, out));
  EXPECT_EQ("World", Text(pieces[0]));
  FreeEchoData(&out);
  EXPECT_EQ(0, memcmp(before.data(), s.cards, before.size()));
}

TEST_F(Papi, ARunWithoutSetOrInstanceDoesNothing)
{
  // "keep" shows whether a call wrote to the buffer. The first two calls pass its full size and
  // still leave it alone, as there is no set or instance to run.
  char message[8] = "keep";
  EXPECT_EQ(65535, RunMapSet(nullptr, nullptr, nullptr, 0, nullptr, nullptr, message, sizeof message));
  EXPECT_EQ(65535, RunMapInstance(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, message, sizeof message));
  EXPECT_STREQ("keep", message);
  // A message buffer of size 0 or none is never written.
  Write("map.vmc", EchoMap(0));
  Loaded& s = Load(env.tmpPath("map.vmc").c_str());
  ASSERT_NE(nullptr, s.handle);
  // (Without echo data the map's own input files are missing: code 12.)
  EXPECT_EQ(12, RunMapSet(s.handle, s.options, s.cards, s.count, nullptr, nullptr, message, 0));
  EXPECT_STREQ("keep", message);
  EXPECT_EQ(12, RunMapSet(s.handle, s.options, s.cards, s.count, nullptr, nullptr, nullptr, 100));
  EXPECT_EQ(1, FreeEchoData(nullptr));
}

// ---- Set-up ----

TEST_F(Papi, InitAndExitAreCountedAroundOneEngineTable)
{
  const std::string aliases = Write("aliases.txt", "");
  ASSERT_EQ(nullptr, hpt);
  ASSERT_EQ(0, InitPAPI(nullptr));
  void* table = hpt;
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(nullptr, mrah);
  // A later call without a file only counts; one with a file loads the aliases.
  EXPECT_EQ(0, InitPAPI(nullptr));
  EXPECT_EQ(table, hpt);
  EXPECT_EQ(0, InitPAPI(aliases.c_str()));
  void* aliasTable = mrah;
  EXPECT_NE(nullptr, aliasTable);
  EXPECT_EQ(0, InitPAPI(aliases.c_str()));  // refreshes the same table
  EXPECT_EQ(aliasTable, mrah);
  // A file that can't be loaded gives 1, yet the call counts: five calls make 5, and this one too
  // needs its ExitPAPI.
  EXPECT_EQ(1, InitPAPI(env.tmpPath("missing.txt").c_str()));
  EXPECT_EQ(5, cntInitPAPI);
  EXPECT_EQ(0, RefreshResourceNames(aliases.c_str()));
  // Four exits bring the count from 5 to 1 and the table stays; the fifth releases both the engine
  // table and the aliases.
  for (int i = 0; i < 4; ++i) {
    ExitPAPI();
    EXPECT_EQ(table, hpt);
  }
  ExitPAPI();
  EXPECT_EQ(nullptr, hpt);
  EXPECT_EQ(nullptr, mrah);
  EXPECT_EQ(0, bDidInitAPI);
  ExitPAPI();  // never below 0
  EXPECT_EQ(0, cntInitPAPI);
  EXPECT_EQ(1, RefreshResourceNames(aliases.c_str()));
  // The set-up runs again after the last stop.
  EXPECT_EQ(0, InitPAPI(nullptr));
  EXPECT_NE(nullptr, hpt);
  ExitPAPI();
  EXPECT_EQ(nullptr, hpt);
}

TEST_F(Papi, ARunWithoutInitUsesATableOfItsOwn)
{
  Write("map.vmc", EchoMap(0));
  Loaded& s = Load(env.tmpPath("map.vmc").c_str());
  ASSERT_NE(nullptr, s.handle);
  std::vector<EchoPiece> pieces = {{nullptr, 0, 1, 0}};
  EchoDescriptor out{};
  EXPECT_EQ(0, Run(s, pieces, out));
  EXPECT_EQ("HELLO", Text(pieces[0]));
  FreeEchoData(&out);
  EXPECT_EQ(nullptr, hpt);
}

// ---- Instances ----

TEST_F(Papi, InstancesNumberTheCallersMapObjectAndReportProgress)
{
  Write("map.vmc", EchoMap(0));
  Loaded& s = Load(env.tmpPath("map.vmc").c_str());
  ASSERT_NE(nullptr, s.handle);
  RunStatusProc proc = nullptr;
  void* statusContext = nullptr;
  MapInstance* instance = LoadMapInstanceEx(s.handle, &proc, &statusContext);
  ASSERT_NE(nullptr, instance);
  EXPECT_EQ(PAPIStatusProc, proc);
  EXPECT_EQ(static_cast<void*>(&instance->statusContext), statusContext);
  EXPECT_EQ(1u, s.handle->pMapSet->dwInstances);

  EzrObject* fresh = nullptr;
  EzrObject* numbered = nullptr;
  ASSERT_EQ(0, ezrMapCreateAllObjects(&fresh, s.handle->pMapSet->szPath, s.options, s.cards, s.count, nullptr,
                                      nullptr));
  ASSERT_EQ(0, ezrMapCreateAllObjects(&numbered, s.handle->pMapSet->szPath, s.options, s.cards, s.count, nullptr,
                                      nullptr));
  ASSERT_EQ(0, ezrPropertySetInteger(numbered, EZR_PROP_MAP_INSTANCE, 0, 77));
  static char a[] = "abc", b[] = "def";
  EchoPiece inputs[2] = {{a, 3, 1, 0}, {b, 3, 2, 0}};
  EchoPiece outputs[1] = {{nullptr, 0, 1, 0}};
  // fresh runs first and takes number 1, numbered keeps its 77, and the second run of fresh keeps
  // the 1 instead of taking a new number.
  for (EzrObject* object : {fresh, numbered, fresh}) {
    // The descriptors are built anew for each run, because FreeEchoData sets the count of the
    // output descriptor to 0.
    EchoDescriptor in{nullptr, inputs, 2, {}};
    EchoDescriptor out{nullptr, outputs, 1, {}};
    EXPECT_EQ(0, RunMapInstance(instance, object, s.options, s.cards, s.count, &in, &out, nullptr, 0));
    EXPECT_EQ("ABC", Text(outputs[0]));
    FreeEchoData(&out);
  }
  int32_t value = 0;
  ezrPropertyGetInteger(fresh, EZR_PROP_MAP_INSTANCE, 0, &value);
  EXPECT_EQ(1, value);  // the first number of the counter, kept by the second run
  ezrPropertyGetInteger(numbered, EZR_PROP_MAP_INSTANCE, 0, &value);
  EXPECT_EQ(77, value);
  // The instance lets go of its run at the end; with no run the callback reports nothing, as the
  // next test shows.
  EXPECT_EQ(nullptr, instance->statusContext.pRun);

  // The status callback told the caller's map object: progress once, then
  // the input and output counts, each once per change.
  EzrMapEventRecord events[64];
  uint32_t count = 0;
  ASSERT_EQ(0, ezrMapGetEvents(numbered, events, 64, &count));
  std::vector<uint32_t> progress;
  for (uint32_t i = 0; i < count && i < 64; ++i)
    if (events[i].event == EZR_EVENT_PROGRESS || events[i].event == EZR_EVENT_INPUT_PROGRESS ||
        events[i].event == EZR_EVENT_OUTPUT_PROGRESS)
      progress.push_back(events[i].event * 100 + events[i].b);
  // An event is coded as its number times 100 plus b: 16 with 1 gives 1601, 1 with three inputs
  // gives 103, and 4 with four outputs gives 404. The counts come from the two status lines of
  // EchoMap.
  EXPECT_EQ((std::vector<uint32_t>{1601, 103, 404}), progress);

  ezrObjectDestroy(fresh);
  ezrObjectDestroy(numbered);
  EXPECT_EQ(1, FreeMapInstance(instance));
  EXPECT_EQ(0u, s.handle->pMapSet->dwInstances);
  EXPECT_EQ(1, FreeMapInstance(nullptr));
}

TEST_F(Papi, StatusCallbackReportsOnlyChanges)
{
  Write("map.vmc", EchoMap(0));
  Loaded& s = Load(env.tmpPath("map.vmc").c_str());
  ASSERT_NE(nullptr, s.handle);
  EzrObject* object = nullptr;
  ASSERT_EQ(0, ezrMapCreateAllObjects(&object, "/m", s.options, s.cards, s.count, nullptr, nullptr));
  MAPSTORUN run{};
  run.hMapObject = object;
  PapiStatusContext head{};
  // A burst count of 2 comes out as 3 in the a field of the events below.
  head.dwBurstCount = 2;
  EngineStatusRecord record{};
  EXPECT_EQ(1, PAPIStatusProc(nullptr, nullptr, &record));
  EXPECT_EQ(1, PAPIStatusProc(&head, nullptr, &record));  // no run: nothing reported
  head.pRun = &run;
  // Phase 1 looks at the input count, phase 0 at the output count. The first call reports progress
  // and 5 inputs; the repeat reports nothing; 6 inputs are a change. In phase 0 the input count
  // falls to 0 without a report, 6 outputs are reported once, then 9.
  struct Call {
    uint32_t phase, in, out;
  } calls[] = {{1, 5, 0}, {1, 5, 0}, {1, 6, 0}, {0, 0, 6}, {0, 0, 6}, {0, 0, 9}};
  for (const Call& c : calls) {
    record.dwPhase = c.phase;
    record.dwInputCount = c.in;
    record.dwOutputCount = c.out;
    EXPECT_EQ(1, PAPIStatusProc(&head, nullptr, &record));
  }
  EzrMapEventRecord events[16];
  uint32_t count = 0;
  ASSERT_EQ(0, ezrMapGetEvents(object, events, 16, &count));
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < count && i < 16; ++i)
    seen.push_back(std::to_string(events[i].event) + ":" + std::to_string(events[i].a) + ":" +
                   std::to_string(events[i].b));
  EXPECT_EQ((std::vector<std::string>{"16:3:1", "1:3:5", "1:3:6", "4:3:6", "4:3:9"}), seen);
  ezrObjectDestroy(object);
}

TEST_F(Papi, TwoThreadsRunInstancesOfOneSetAtOnce)
{
  ASSERT_EQ(0, InitPAPI(nullptr));
  Write("map.vmc", EchoMap(0));
  Loaded& s = Load(env.tmpPath("map.vmc").c_str());
  ASSERT_NE(nullptr, s.handle);
  std::vector<std::string> failures[2];
  // A breakpoint table without breakpoints: the debug runs load, run and
  // unload the map themselves.
  uint8_t breakpoints[40] = {};
  // Thread 0 uses plain runs and thread 1 debug runs, each through an instance of its own on the
  // shared set. The handle and options are common to both, while the cards and descriptors belong
  // to the thread.
  auto work = [&](int t) {
    MapInstance* instance = LoadMapInstance(s.handle);
    if (instance == nullptr) {
      failures[t].push_back("no instance");
      return;
    }
    // Each thread runs with its own copy of the cards.
    std::vector<CARDINFO> cards(s.cards, s.cards + s.count);
    for (int n = 0; n < 20; ++n) {
      // The input names its thread and run, such as "t1n7", so data from another run can't pass
      // for the right answer. Output 1 must be "T1N7" and output 3 "t1n7".
      std::string a = "t" + std::to_string(t) + "n" + std::to_string(n);
      static char b[] = "-";
      EchoPiece inputs[2] = {{a.data(), static_cast<uint32_t>(a.size()), 1, 0}, {b, 1, 2, 0}};
      EchoPiece outputs[2] = {{nullptr, 0, 1, 0}, {nullptr, 0, 3, 0}};
      EchoDescriptor in{nullptr, inputs, 2, {}};
      EchoDescriptor out{nullptr, outputs, 2, {}};
      const uint16_t code = t == 0 ? RunMapInstance(instance, nullptr, s.options, cards.data(), s.count, &in, &out,
                                                    nullptr, 0)
                                   : DebugMapInstance(instance, nullptr, s.options, cards.data(), s.count, &in,
                                                      &out, nullptr, 0, breakpoints);
      std::string upper = a;
      for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      if (code != 0 || Text(outputs[0]) != upper || Text(outputs[1]) != a)
        failures[t].push_back(std::to_string(code) + " " + Text(outputs[0]) + " " + Text(outputs[1]));
      FreeEchoData(&out);
    }
    FreeMapInstance(instance);
  };
  std::thread first(work, 0), second(work, 1);
  first.join();
  second.join();
  // The text after the check is built just when the check fails, so front() isn't called on an
  // empty list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  EXPECT_EQ(nullptr, lpGlobalDebugCallBacks);
  ExitPAPI();
}

// ---- A program linked only against the driver ----

TEST_F(Papi, AProgramLoadsAndRunsAMapFromAFileAndAnImage)
{
  const std::string map = Write("copy.vmc",
                                "VSPEXEC.MAP 1\n"
                                "input  in 0 \"in.txt\"\n"
                                "output up 0 \"up.txt\"\n"
                                "output down 0 \"down.txt\"\n"
                                "script\n"
                                "open in card 1\nopen up card 2\nopen down card 3\n"
                                "read in all\nwrite up data upper\nwrite down data lower\n"
                                "endcard in auto\nendcard up auto\nendcard down auto\n"
                                "close in\nclose up\nclose down\nendburst 0\n");
  const std::string result = env.tmpPath("result.txt");
  const vesptest::ChildResult r = vesptest::runChild([&] {
    // execl returns only when the program can't be started; the 127 then fails the check for exit
    // code 0.
    execl(VESP_PAPI_PROGRAM, VESP_PAPI_PROGRAM, map.c_str(), result.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(0, r.code);
  // The program reports eight lines, four for the file and four for the image: runs 1 and 2
  // through the set, 3 and 4 through an instance. The first is "file-set 1 code=0 out1=RUN 1
  // out2=run 1" with the message.
  std::string expected;
  for (const char* how : {"file", "image"})
    for (int n = 1; n <= 4; ++n)
      expected += std::string(how) + (n > 2 ? "-instance " : "-set ") + std::to_string(n) + " code=0 out1=RUN " +
                  std::to_string(n) + " out2=run " + std::to_string(n) + " message=Map completed successfully.\n";
  EXPECT_EQ(expected, vesptest::readFile(result));
}

}  // namespace
