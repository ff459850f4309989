// The exit-library registry and the exit procedure, with real libraries
// loaded through the dynamic loader.
#include "vespexit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/alias.h"
#include "launchsvc.h"
#include "vespioex.h"
#include "vesptest.h"

namespace {

const std::string kDir = VESP_EXIT_FIXTURE_DIR;
const std::string kLib = kDir + "/libvespexitfix.so";

// The same library under another name: the loader gives the same handle.
std::string Spelling(int n)
{
  std::string path = kDir;
  for (int i = 0; i < n; ++i) path += "/.";
  return path + "/libvespexitfix.so";
}

class ExitRegistry : public vesptest::VespTest {
 protected:
  void SetUp() override { InitLibExit(); }
  void TearDown() override { FreeLibExit(); }
};

TEST(ExitRecords, Layout)
{
  VESP_EXPECT_LAYOUT(ExitLibEntry, 320,
                     {VESP_FIELD(ExitLibEntry, lpfnExit, 0), VESP_FIELD(ExitLibEntry, hLibrary, 8),
                      VESP_FIELD(ExitLibEntry, bBorrowed, 16), VESP_FIELD(ExitLibEntry, szLibrary, 20),
                      VESP_FIELD(ExitLibEntry, szFunction, 280)});
  VESP_EXPECT_LAYOUT(DeferredCleanupEntry, 88,
                     {VESP_FIELD(DeferredCleanupEntry, pMapObject, 0),
                      VESP_FIELD(DeferredCleanupEntry, pCardObject, 8),
                      VESP_FIELD(DeferredCleanupEntry, pAdapterObject, 16),
                      VESP_FIELD(DeferredCleanupEntry, pTempCard, 24),
                      VESP_FIELD(DeferredCleanupEntry, pAdapterContext, 32),
                      VESP_FIELD(DeferredCleanupEntry, pAdapterData1, 40),
                      VESP_FIELD(DeferredCleanupEntry, pAdapterData2, 48),
                      VESP_FIELD(DeferredCleanupEntry, bInput, 56),
                      VESP_FIELD(DeferredCleanupEntry, bFromFunction, 60),
                      VESP_FIELD(DeferredCleanupEntry, dwLevel, 64), VESP_FIELD(DeferredCleanupEntry, bDone, 68),
                      VESP_FIELD(DeferredCleanupEntry, dwKindWord, 72),
                      VESP_FIELD(DeferredCleanupEntry, wExitIndex, 76),
                      VESP_FIELD(DeferredCleanupEntry, wAdapterType, 78)});
}

TEST_F(ExitRegistry, TwoFunctionsOfOneLibraryShareOneHandleClosedOnce)
{
  int first = FindExit(kLib.c_str(), "EchoExit");
  int second = FindExit(kLib.c_str(), "OtherExit");
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 1);
  ExitLibEntry* a = GetExitEntry(first);
  ExitLibEntry* b = GetExitEntry(second);
  EXPECT_EQ(a->bBorrowed, 0u);
  EXPECT_EQ(b->bBorrowed, 1u);
  EXPECT_EQ(a->hLibrary, b->hLibrary);
  EXPECT_STREQ(b->szLibrary, kLib.c_str());
  EXPECT_STREQ(b->szFunction, "OtherExit");

  // One reference of the test's own: closing the library twice at exit
  // would take it away and unload the library.
  void* own = dlopen(kLib.c_str(), RTLD_NOW);
  ASSERT_NE(own, nullptr);
  FreeLibExit();
  EXPECT_EQ(nExitCnt, 0);
  EXPECT_EQ(pExit, nullptr);
  void* still = dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still != nullptr) dlclose(still);
  dlclose(own);
  EXPECT_EQ(dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(ExitRegistry, RepeatedLookupsGiveOneIndex)
{
  int index = FindExit(kLib.c_str(), "EchoExit");
  ASSERT_GE(index, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(FindExit(kLib.c_str(), "EchoExit"), index);
  EXPECT_EQ(nExitCnt, 1);
  ExitFunction fn = GetExitFunction(kLib.c_str(), "EchoExit");
  EXPECT_EQ(fn, GetExitEntry(index)->lpfnExit);
  EXPECT_EQ(nExitCnt, 1);
}

TEST_F(ExitRegistry, SecondInitialisationKeepsEntriesInUse)
{
  int index = FindExit(kLib.c_str(), "EchoExit");
  ASSERT_EQ(index, 0);
  ExitLibEntry* entry = GetExitEntry(index);
  EXPECT_EQ(InitLibExit(), 1);
  EXPECT_EQ(nExitCnt, 1);
  EXPECT_EQ(GetExitEntry(index), entry);
  EXPECT_EQ(FindExit(kLib.c_str(), "EchoExit"), index);
}

TEST_F(ExitRegistry, MatchIsExactOnLibraryAndFunction)
{
  int index = FindExit(kLib.c_str(), "EchoExit");
  // Another spelling of the same file is another library name.
  int other = FindExit(Spelling(1).c_str(), "EchoExit");
  EXPECT_NE(index, other);
  EXPECT_EQ(GetExitEntry(other)->bBorrowed, 0u);
  EXPECT_EQ(FindExit(kLib.c_str(), "echoexit"), -1);
  EXPECT_EQ(nExitCnt, 2);
}

TEST_F(ExitRegistry, MissingFunctionOrLibraryIsNotFound)
{
  int index = FindExit(kLib.c_str(), "EchoExit");
  ASSERT_EQ(index, 0);
  EXPECT_EQ(FindExit(kLib.c_str(), "NoSuchFunction"), -1);
  EXPECT_EQ(FindExit(kLib.c_str(), ""), -1);
  EXPECT_EQ(FindExit((kDir + "/libnothere.so").c_str(), "EchoExit"), -1);
  EXPECT_EQ(GetExitFunction(kLib.c_str(), "NoSuchFunction"), nullptr);
  EXPECT_EQ(nExitCnt, 1);
  // The earlier entry still works.
  RunParmBlock block{};
  block.pszCommand = const_cast<char*>("still here");
  GetExitEntry(index)->lpfnExit(&block);
  ASSERT_EQ(block.dwOutputLen, 10u);
  EXPECT_EQ(memcmp(block.pOutput, "still here", 10), 0);
  free(block.pOutput);
}

TEST_F(ExitRegistry, OverLongOrNullNamesAreNotFound)
{
  std::string longLibrary = kDir + "/" + std::string(300, 'x') + ".so";
  EXPECT_EQ(FindExit(longLibrary.c_str(), "EchoExit"), -1);
  EXPECT_EQ(FindExit(kLib.c_str(), std::string(40, 'F').c_str()), -1);
  EXPECT_EQ(FindExit(nullptr, "EchoExit"), -1);
  EXPECT_EQ(FindExit(kLib.c_str(), nullptr), -1);
  EXPECT_EQ(nExitCnt, 0);
  EXPECT_EQ(GetExitEntry(0), nullptr);
  EXPECT_EQ(GetExitEntry(-1), nullptr);
}

// Threads add entries while others read entries by the indices they were
// given: the entries never move under a reader.
TEST_F(ExitRegistry, EntriesStayPutWhileOtherThreadsAdd)
{
  constexpr int kThreads = 8;
  constexpr int kNames = 40;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bad, t] {
      std::vector<std::pair<int, ExitLibEntry*>> seen;
      for (int n = 0; n < kNames; ++n) {
        std::string name = Spelling((n * kThreads + t) % kNames);
        int index = FindExit(name.c_str(), (n & 1) ? "EchoExit" : "OtherExit");
        if (index < 0) {
          ++bad;
          continue;
        }
        seen.emplace_back(index, GetExitEntry(index));
        for (auto& [i, entry] : seen)
          if (GetExitEntry(i) != entry || entry->lpfnExit == nullptr) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Every distinct pair once.
  EXPECT_LE(nExitCnt, 2 * kNames);
  for (int i = 0; i < nExitCnt; ++i)
    for (int j = i + 1; j < nExitCnt; ++j)
      EXPECT_FALSE(strcmp(pExit[i].szLibrary, pExit[j].szLibrary) == 0 &&
                   strcmp(pExit[i].szFunction, pExit[j].szFunction) == 0);
}

TEST_F(ExitRegistry, FreeLibExitWaitsForRunningMaps)
{
  ASSERT_GE(FindExit(kLib.c_str(), "EchoExit"), 0);
  __atomic_store_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], 1u, __ATOMIC_RELEASE);
  std::atomic<bool> done{false};
  std::thread waiter([&done] {
    FreeLibExit();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(nExitCnt, 1);
  __atomic_store_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], 0u, __ATOMIC_RELEASE);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(nExitCnt, 0);
}

// ---------------------------------------------------------------------------
// The exit procedure.

struct FunctionLibraryCase {
  const char* text;
  const char* home;  // null: VRN_HOME_DIR unset
  int result;
  const char* library;
  const char* function;
};

class ExitFunctionLibrary : public ::testing::TestWithParam<FunctionLibraryCase> {};

TEST_P(ExitFunctionLibrary, TextBecomesLibraryPathAndFunction)
{
  const FunctionLibraryCase& c = GetParam();
  if (c.home != nullptr)
    setenv("VRN_HOME_DIR", c.home, 1);
  else
    unsetenv("VRN_HOME_DIR");
  char parts[260];
  char library[260];
  char* function = nullptr;
  ASSERT_EQ(SplitFunctionLibraryText(c.text, parts, library, &function), c.result);
  if (c.result == 1) {
    EXPECT_STREQ(library, c.library);
    EXPECT_STREQ(function, c.function);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ExitFunctionLibrary,
    ::testing::Values(FunctionLibraryCase{"calc->Total", "/opt/x", 1, "/opt/x/function_libs/libcalc.so", "Total"},
                      FunctionLibraryCase{"calc->Total", nullptr, 1, "/function_libs/libcalc.so", "Total"},
                      FunctionLibraryCase{"->", "/opt/x", 0, "", ""},
                      FunctionLibraryCase{"calc", "/opt/x", -1, "", ""},
                      FunctionLibraryCase{"calc->", "/opt/x", -1, "", ""}),
    [](const ::testing::TestParamInfo<FunctionLibraryCase>& info) { return "Case" + std::to_string(info.index); });

TEST(ExitFunctionLibraryLimits, OverLongTextOrPathIsRefused)
{
  setenv("VRN_HOME_DIR", std::string(240, 'h').c_str(), 1);
  char parts[260];
  char library[260];
  char* function = nullptr;
  EXPECT_EQ(SplitFunctionLibraryText("calc->Total", parts, library, &function), -1);
  setenv("VRN_HOME_DIR", "/opt/x", 1);
  EXPECT_EQ(SplitFunctionLibraryText((std::string(270, 'a') + "->F").c_str(), parts, library, &function), -1);
}

// A map record with its I/O context, for the exit procedure's reports.
struct ExitRun {
  MAPSTORUN map{};
  MapRunList list{};
  EngineIoContext context{};
  ExitRun()
  {
    context.pRun = &map;
    context.pRunList = &list;
    map.pRunList = &list;
    strcpy(map.szMapDir, "/m");
  }
};

// A text with the engine's 256 spare bytes behind it.
std::vector<char> EngineText(const std::string& text)
{
  std::vector<char> buffer(text.size() + 257, '\0');
  memcpy(buffer.data(), text.data(), text.size());
  return buffer;
}

TEST(ExitProc, RunWithOverLongMapNameGivesCodeThreeWithoutReport)
{
  auto* run = new ExitRun;
  run->map.dwRunState = 0;
  std::vector<char> name = EngineText(std::string(261, 'm'));
  RunParmBlock block{};
  block.dwSize = RUNPARMBLOCK_SIZE;
  EXPECT_EQ(VespExitProc(&run->context, EXITKIND_RUN, name.data(), nullptr, &block), 0);
  EXPECT_EQ(block.nReturn, 3);
  EXPECT_EQ(run->map.dwRunState, 0u);  // no status report
  delete run;
}

// The exit function sees the state the report before the call set; the
// report after it puts the map back on its side of the burst.
TEST(ExitProc, CallsReachTheDispatcherBetweenTwoReports)
{
  auto* run = new ExitRun;
  run->map.dwRunState = 0;
  run->map.nInputCards = 1;
  std::vector<char> library = EngineText(kLib);
  std::vector<char> function = EngineText("RunStateExit");
  char address[32];
  snprintf(address, sizeof address, "%" PRIxPTR, reinterpret_cast<uintptr_t>(&run->map));
  std::vector<char> input = EngineText(address);
  RunParmBlock block{};
  block.dwSize = RUNPARMBLOCK_SIZE;
  block.pInput = input.data();
  block.dwInputLen = static_cast<uint32_t>(strlen(address)) + 256;
  EXPECT_EQ(VespExitProc(&run->context, EXITKIND_EXIT, library.data(), function.data(), &block), 1);
  EXPECT_EQ(block.nReturn, static_cast<int32_t>(RUNSTATE_PUT_FUNCTION));
  EXPECT_EQ(run->map.dwRunState, RUNSTATE_INPUT_SIDE);

  // Kind 10 reaches the dispatcher too, which refuses it as not found.
  run->map.dwRunState = 0;
  RunParmBlock refused{};
  std::vector<char> text = EngineText("anything");
  EXPECT_EQ(VespExitProc(&run->context, EXITKIND_REFUSED, text.data(), nullptr, &refused), 0);
  EXPECT_EQ(refused.nReturn, RESULT_NOT_FOUND);
  EXPECT_EQ(run->map.dwRunState, RUNSTATE_INPUT_SIDE);
  FreeLibExit();
  delete run;
}

TEST(ExitProc, InputLengthLosesTheSpareBytes)
{
  auto* run = new ExitRun;
  std::vector<char> command = EngineText("lib.so");
  std::vector<char> input = EngineText("abc");
  RunParmBlock block{};
  block.pInput = input.data();
  block.dwInputLen = 3 + 256;
  VespExitProc(&run->context, EXITKIND_EXIT, command.data(), nullptr, &block);
  EXPECT_EQ(block.dwInputLen, 3u);
  delete run;
}

// A RUN child resolves with its run list's alias table; the query text of a
// database function is resolved within its length and the length follows.
TEST(ExitProc, AliasesAreResolvedInPlace)
{
  vesptest::TempEnv env;
  std::string file = env.tmpPath("aliases.txt");
  ASSERT_TRUE(vesptest::writeFile(file, "LIBDIR = /opt/libs\nTABLE = orders_2026\n"));
  uint16_t error = 0;
  void* table = LoadResourceNameAliases(file.c_str(), 0, &error, 0);
  ASSERT_NE(table, nullptr) << error;
  auto* run = new ExitRun;
  run->list.bRunChild = 1;
  run->list.hAliasTable = table;

  std::vector<char> command = EngineText("%LIBDIR%/libx.so");
  std::vector<char> arguments = EngineText("Fn");
  std::vector<char> query = EngineText("select * from %TABLE%");
  RunParmBlock block{};
  block.pInput = query.data();
  block.dwInputLen = static_cast<uint32_t>(strlen("select * from %TABLE%")) + 256;
  DoResAliasExits(&run->context, EXITKIND_DBQUERY, command.data(), arguments.data(), &block);
  EXPECT_STREQ(command.data(), "/opt/libs/libx.so");
  EXPECT_STREQ(query.data(), "select * from orders_2026");
  EXPECT_EQ(block.dwInputLen, strlen("select * from orders_2026"));

  // Other kinds keep their input and lose the spare bytes.
  std::vector<char> input = EngineText("%TABLE%");
  RunParmBlock get{};
  get.pInput = input.data();
  get.dwInputLen = 7 + 256;
  DoResAliasExits(&run->context, EXITKIND_EXIT, nullptr, nullptr, &get);
  EXPECT_STREQ(input.data(), "%TABLE%");
  EXPECT_EQ(get.dwInputLen, 7u);
  delete run;
  FreeResourceAliasTable(table);
}

TEST(ExitProc, PlainFileTargetTooLongFails)
{
  auto* run = new ExitRun;
  std::vector<char> command = EngineText("");
  struct Case {
    std::string path;
  } cases[] = {{"/" + std::string(260, 'p')}, {std::string(258, 'p')}};
  for (const Case& c : cases) {
    std::vector<char> path = EngineText(c.path);
    RunParmBlock block{};
    EXPECT_EQ(VespExitProc(&run->context, EXITKIND_GET, command.data(), path.data(), &block), 0);
    EXPECT_EQ(block.nReturn, RESULT_NOT_FOUND);
    EXPECT_STREQ(block.szMessage, "Adapter not found");
  }
  delete run;
}

TEST(ExitProc, NullBlockFails)
{
  std::vector<char> command = EngineText("x");
  EXPECT_EQ(VespExitProc(nullptr, EXITKIND_EXIT, command.data(), nullptr, nullptr), 0);
}

}  // namespace
