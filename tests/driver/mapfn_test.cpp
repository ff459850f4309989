// Map functions called through the dispatcher: library and program EXIT,
// plain-file GET and PUT, named-adapter GET and PUT and the database
// functions through temporary cards on a live map object, DDE and the
// kinds that are refused.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/engine/enginetest.h"
#include "platform/adpt.h"
#include "platform/ezrobj.h"
#include "launchdouble.h"
#include "mapfn.h"
#include "platform/rmclient.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// The library tests pass this path to the dispatcher and SeenReturn opens the same path, so both
// reach the same loaded library and its state.
const std::string kLib = std::string(VESP_EXIT_FIXTURE_DIR) + "/libmapfnfix.so";

// Tests compare against the text read from the resource at run time, so a change of its wording
// needs no change here. A longer text has to fit the 100 bytes given.
std::string NotFoundText()
{
  char text[100];
  GetStringFromResource(0, "AdptAdaptNotFound", text, sizeof text);
  return text;
}

// One running map with its run list and the engine's parameter block.
class MapFunction : public vesptest::VespTest {
 protected:
  // Builds by hand what the run loop would supply: a zeroed map and run list that point at each
  // other, an I/O context naming both, and a parameter block that carries data in and results out.
  // Tests set fields on these, go through Call and then look at the block and at the list's
  // clean-up entries.
  void SetUp() override
  {
    launchdouble::Reset();
    map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
    list = static_cast<MapRunList*>(calloc(1, sizeof(MapRunList)));
    map->pRunList = list;
    // A value unlike zero, so that the adapter GET test can tell that the block's instance was
    // taken from the map.
    map->dwInstance = 41;
    snprintf(map->szMapDir, sizeof map->szMapDir, "%s", env.tmpDir().c_str());
    strcpy(map->szMapName, "orders");
    snprintf(map->szMapPath, sizeof map->szMapPath, "%s/orders.vmc", env.tmpDir().c_str());
    // The list points at its own clean-up list. Entries that a function leaves therefore land in
    // localCleanup, where the tests count them and TearDown settles them.
    list->pCleanup = &list->localCleanup;
    context.pRun = map;
    context.pRunList = list;
    memset(&block, 0, sizeof block);
    block.dwSize = RUNPARMBLOCK_SIZE;
    // The temporary directory is a process-wide buffer, so its old value is kept here and put back
    // in TearDown. Without that, later tests would use a directory belonging to this one.
    snprintf(savedTmp, sizeof savedTmp, "%s", gszVespTmpDir);
    snprintf(gszVespTmpDir, sizeof gszVespTmpDir, "%s", env.tmpPath("scratch").c_str());
    // The scratch directory starts empty, which lets the file-mode tests demand that it is empty
    // again after the call.
    ASSERT_EQ(mkdir(gszVespTmpDir, 0700), 0);
  }

  // Settles what the test left open, in dependency order: final adapter calls first, then the
  // cards, then the map object, and last the map and list that hold the pointers. The loop needs
  // both the adapter objects and the map object alive.
  void TearDown() override
  {
    free(block.pOutput);
    DeferredCleanupList& cleanup = list->localCleanup;
    for (uint16_t i = 0; i < cleanup.wEntryCount; ++i) {
      // The owed final call, as the end-of-run clean-up makes it.
      uint8_t mode = RM_MODE_FINAL;
      ezrPropertySetInteger(cleanup.pEntries[i].pMapObject, 0, 0, 0);
      // The entry's bInput picks the side: a resource left by a GET is finished through
      // RMGetResource, one left by a PUT through RMPutResource.
      if (cleanup.pEntries[i].bInput)
        RMGetResource(nullptr, cleanup.pEntries[i].pAdapterObject, &mode);
      else
        RMPutResource(nullptr, cleanup.pEntries[i].pAdapterObject, &mode);
      // The card is detached before its description is freed, so no attached card is left with a
      // freed pTempCard.
      ezrMapDetachCard(cleanup.pEntries[i].pMapObject, cleanup.pEntries[i].pCardObject);
      free(cleanup.pEntries[i].pTempCard);
    }
    free(cleanup.pEntries);
    // Entries hold the map object's pointer too, so it may go only after the loop. A test that
    // destroys it early must set the handle to null, or it would be destroyed twice here.
    if (map->hMapObject != nullptr) ezrObjectDestroy(map->hMapObject);
    free(map);
    free(list);
    snprintf(gszVespTmpDir, sizeof gszVespTmpDir, "%s", savedTmp);
    FreeLibExit();
  }

  // Keeps the bytes in a member because the block stores just a pointer to them; they stay valid
  // until the next Input. Empty data becomes a null pointer with length zero, not a pointer to an
  // empty string.
  void Input(const std::string& data)
  {
    input = data;
    block.pInput = input.empty() ? nullptr : input.data();
    block.dwInputLen = static_cast<uint32_t>(input.size());
  }

  // The dispatcher takes writable text, so both strings are copied first. A null argument pointer
  // is passed on as null, while "" becomes a one-byte buffer holding the terminator; the two are
  // different inputs. The command copy is a member, so it outlives the call and block.pszCommand
  // can still be read afterwards.
  int Call(uint16_t kind, const std::string& command, const char* arguments)
  {
    commandText = command;
    std::vector<char> args;
    if (arguments != nullptr) args.assign(arguments, arguments + strlen(arguments) + 1);
    return VespExitProcEx(&context, kind, commandText.data(), arguments != nullptr ? args.data() : nullptr, &block);
  }

  // Uses the reported length instead of a terminator, so output with NUL bytes compares whole. A
  // null output reads as an empty string; tests that care about the difference check block.pOutput
  // itself.
  std::string Output() const
  {
    return block.pOutput != nullptr ? std::string(static_cast<const char*>(block.pOutput), block.dwOutputLen) : "";
  }

  // A shell script in the temporary directory.
  std::string Script(const std::string& name, const std::string& body)
  {
    std::string path = env.tmpPath(name);
    EXPECT_TRUE(vesptest::writeFile(path, "#!/bin/sh\n" + body));
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
  }

  // A live map object for adapter-served functions.
  void MapObject()
  {
    CARDINFO info;
    memset(&info, 0, sizeof info);
    info.bFlags = CARD_FLAG_INPUT;
    EzrObject* object = nullptr;
    ASSERT_EQ(ezrMapCreateAllObjects(&object, map->szMapPath, nullptr, &info, 1, nullptr, nullptr), EZR_OK);
    // From here the map owns the object and TearDown destroys it.
    map->hMapObject = object;
  }

  // The shared outcome for requests that could not be served: result 0 together with the fixed
  // code and the resource text. An adapter's own failure also returns 0 but keeps its own code and
  // message, so the result alone does not tell them apart.
  void ExpectNotFound(int result)
  {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(block.nReturn, RESULT_NOT_FOUND);
    EXPECT_EQ(std::string(block.szMessage), NotFoundText());
  }

  MAPSTORUN* map = nullptr;
  MapRunList* list = nullptr;
  EngineIoContext context{};
  RunParmBlock block;
  std::string input;
  std::string commandText;
  char savedTmp[VESP_MAX_PATH];
};

// ---- EXIT of a library function --------------------------------------------

int32_t SeenReturn()
{
  // RTLD_NOLOAD yields a handle only if the library is already loaded. A fresh load would start
  // with fresh state and hide what the exit saw; with no library loaded the answer is -12345, a
  // value no test expects.
  void* handle = dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -12345;
  auto fn = reinterpret_cast<int32_t (*)()>(dlsym(handle, "MapFnSeenReturn"));
  // This drops just the reference taken above. The function is still callable because the
  // dispatcher's own load keeps the library in memory.
  dlclose(handle);
  return fn != nullptr ? fn() : -12345;
}

TEST_F(MapFunction, LibraryExitSeesReturnCodeOnePreset)
{
  // Stale values on purpose: the code must go from 55 to 1 and the message must be cleared before
  // the library function runs, since LeaveAsItIs changes neither.
  block.nReturn = 55;
  strcpy(block.szMessage, "stale");
  EXPECT_EQ(Call(EXITKIND_EXIT, kLib, "LeaveAsItIs"), 1);
  EXPECT_EQ(SeenReturn(), 1);
  EXPECT_EQ(block.nReturn, 1);
  EXPECT_STREQ(block.szMessage, "");
}

TEST_F(MapFunction, LibraryExitGetsTheDataAndFailsWithItsOwnCode)
{
  Input("abc");
  EXPECT_EQ(Call(EXITKIND_EXIT, kLib, "ReverseInput"), 1);
  EXPECT_EQ(Output(), "cba");
  EXPECT_EQ(block.nReturn, 0);

  // The block is reused as it stands. The code -7 and the text come from the library function and
  // must not be replaced by the not-found pair.
  EXPECT_EQ(Call(EXITKIND_EXIT, kLib, "FailOwn"), 0);
  EXPECT_EQ(block.nReturn, -7);
  EXPECT_STREQ(block.szMessage, "own failure");
}

TEST_F(MapFunction, LibraryExitNotFoundLeavesTheCodeUntouched)
{
  // A missing library or function gives result 0 but does not write nReturn, so 42 survives.
  // Callers have to test the result here, because the code may be left over from earlier.
  block.nReturn = 42;
  EXPECT_EQ(Call(EXITKIND_EXIT, kLib, "NoSuchFunction"), 0);
  EXPECT_EQ(block.nReturn, 42);
  EXPECT_EQ(Call(EXITKIND_FUNCTION_LIB, env.tmpPath("missing.so"), "F"), 0);
  EXPECT_EQ(block.nReturn, 42);
}

// ---- EXIT of a program -------------------------------------------------------

TEST_F(MapFunction, ProgramOutputBeyondOneBufferStepIsReadWhole)
{
  // The shell pipeline turns 204800 zero bytes into as many x characters, enough that the output
  // buffer has to grow while it is read.
  EXPECT_EQ(Call(EXITKIND_EXIT, "head -c 204800 /dev/zero | tr '\\000' x", ""), 1);
  EXPECT_EQ(block.nReturn, 0);
  ASSERT_EQ(block.dwOutputLen, 204800u);
  EXPECT_EQ(Output(), std::string(204800, 'x'));
  EXPECT_EQ(map->wExitCall, 0);
}

TEST_F(MapFunction, ProgramThatFailsKeepsItsPartialOutput)
{
  // The program's exit status 3 is not passed on: a status other than zero becomes the not-found
  // code. What was printed before the failure is still returned.
  EXPECT_EQ(Call(EXITKIND_EXIT, "printf partial; exit 3", nullptr), 0);
  EXPECT_EQ(block.nReturn, RESULT_NOT_FOUND);
  EXPECT_EQ(std::string(block.szMessage), NotFoundText());
  EXPECT_EQ(Output(), "partial");
}

TEST_F(MapFunction, ProgramThatCannotRunIsNotFound)
{
  ExpectNotFound(Call(EXITKIND_EXIT, env.tmpPath("no-such-program"), "x"));
  EXPECT_EQ(Output(), "");
}

TEST_F(MapFunction, DataWithShellMetacharactersReachesTheProgramVerbatim)
{
  // If the shell interpreted any of the quotes, substitutions or separators, one of the touch
  // commands would create the marker file.
  std::string marker = env.tmpPath("pwned");
  std::string data = "a'b\"c; touch " + marker + " $(touch " + marker + ") `touch " + marker +
                     "` | > < & \\ * ? ~ \n second line '";
  std::string script = Script("args.sh", "printf '%s|' \"$#\" \"$@\"\n");
  // Not NUL-terminated: the length bounds the data.
  std::string buffer = data + "TRAILING";
  block.pInput = buffer.data();
  block.dwInputLen = static_cast<uint32_t>(data.size());
  EXPECT_EQ(Call(EXITKIND_EXIT, script, "first second"), 1);
  // The count is 3 because the argument text is split at its blank into two words, while the data
  // stays one argument despite its blanks and newline. TRAILING is absent since the length ends
  // the data before it.
  EXPECT_EQ(Output(), "3|first|second|" + data + "|");
  EXPECT_FALSE(vesptest::fileExists(marker));
}

TEST_F(MapFunction, ProgramDataEndsAtItsFirstNulAndEmptyDataAddsNoArgument)
{
  std::string script = Script("args.sh", "printf '%s|' \"$#\" \"$@\"\n");
  // Nine bytes: four letters, a NUL and four letters. A program argument is a C string, so just
  // "text" can arrive, giving a count of 1.
  Input(std::string("text\0more", 9));
  EXPECT_EQ(Call(EXITKIND_EXIT, script, ""), 1);
  EXPECT_EQ(Output(), "1|text|");
  // The output belongs to the test. It is freed and cleared so that the second call starts without
  // a buffer and TearDown does not free it again.
  free(block.pOutput);
  block.pOutput = nullptr;
  Input("");
  EXPECT_EQ(Call(EXITKIND_EXIT, script, "only"), 1);
  EXPECT_EQ(Output(), "1|only|");
}

TEST_F(MapFunction, FileModeHandsTheDataInAPrivateFileThatIsGoneAfterwards)
{
  std::string seen = env.tmpPath("seen");
  // The script records the argument count and the ten-character mode of its first argument in a
  // side file, then prints that file's content. Output can then be compared with the data alone.
  std::string script =
      Script("file.sh", "printf '%s' \"$#\" > " + seen + "\nls -l \"$1\" | cut -c1-10 >> " + seen + "\ncat \"$1\"\n");
  // The 22 covers the embedded NUL: 6 + 1 + 15 bytes. File mode must carry all of them, unlike
  // data passed as an argument.
  std::string data("binary\0data'; rm -rf /", 22);
  Input(data);
  // Leading blanks before FILE= are skipped, and the word after it does not become an argument;
  // otherwise the recorded count would be 2.
  EXPECT_EQ(Call(EXITKIND_EXIT, script, " \tFILE=ignored"), 1);
  EXPECT_EQ(Output(), data);
  std::string what = vesptest::readFile(seen);
  // The count is written without a newline, so 1 and the mode run together. The mode shows that
  // only the owner can read or write the file.
  EXPECT_EQ(what, "1-rw-------\n");
  EXPECT_TRUE(vesptest::dirEntries(gszVespTmpDir).empty());
}

TEST_F(MapFunction, FileModeRemovesItsFileWhenTheProgramFails)
{
  Input("data");
  ExpectNotFound(Call(EXITKIND_EXIT, "false", "file= && exit 0"));
  EXPECT_TRUE(vesptest::dirEntries(gszVespTmpDir).empty());
}

// ---- Plain files -------------------------------------------------------------

TEST_F(MapFunction, PutReplacesTheTargetAndLeavesNoTemporary)
{
  std::string target = env.tmpPath("out.txt");
  ASSERT_TRUE(vesptest::writeFile(target, "old content"));
  Input("new");
  EXPECT_EQ(Call(EXITKIND_PUT, "", target.c_str()), 1);
  EXPECT_EQ(block.nReturn, 0);
  EXPECT_EQ(vesptest::readFile(target), "new");
  std::vector<std::string> files = vesptest::dirEntries(env.tmpDir());
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& n) { return n.find(".tmp") != std::string::npos; }),
            0);

  // A new file, and an empty one.
  std::string fresh = env.tmpPath("fresh.txt");
  // Empty data still creates the file. Reading an empty file back, by contrast, yields no output
  // buffer at all.
  Input("");
  EXPECT_EQ(Call(EXITKIND_PUT, "", fresh.c_str()), 1);
  EXPECT_TRUE(vesptest::fileExists(fresh));
  EXPECT_EQ(vesptest::readFile(fresh), "");
}

TEST_F(MapFunction, FailedPutLeavesTheOldTargetAndNoTemporary)
{
  std::string dir = env.tmpPath("put");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string target = dir + "/out.txt";
  ASSERT_TRUE(vesptest::writeFile(target, "old content"));
  // The write fails part-way: the file-size limit stops it.
  vesptest::ChildResult child = vesptest::runChild([&] {
    // Exceeding the file-size limit raises SIGXFSZ, which would kill the process. Ignored, it lets
    // the write fail with an error that the PUT can handle.
    signal(SIGXFSZ, SIG_IGN);
    // Only four of the hundred bytes fit. The limit is set in a child process because it would
    // otherwise hold for the rest of the tests. Exit code 2 means the limit could not be set, 1
    // that the PUT gave the wrong result.
    struct rlimit limit = {4, 4};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    Input(std::string(100, 'n'));
    int result = Call(EXITKIND_PUT, "", target.c_str());
    return result == 0 && block.nReturn == RESULT_NOT_FOUND ? 0 : 1;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 0);
  // The old content shows that the partial data never went into the target, and the directory
  // listing that its temporary was removed.
  EXPECT_EQ(vesptest::readFile(target), "old content");
  EXPECT_EQ(vesptest::dirEntries(dir), std::vector<std::string>{"out.txt"});

  // The rename fails: the target is a directory.
  std::string sub = dir + "/sub";
  // Here the data is written in full and the last step fails, so the temporary must be removed on
  // this path as well.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  Input("x");
  ExpectNotFound(Call(EXITKIND_PUT, "", sub.c_str()));
  EXPECT_EQ(vesptest::dirEntries(dir), (std::vector<std::string>{"out.txt", "sub"}));

  // A missing directory and a missing path.
  ExpectNotFound(Call(EXITKIND_PUT, "", (dir + "/none/out.txt").c_str()));
  ExpectNotFound(Call(EXITKIND_PUT, "", nullptr));
}

TEST_F(MapFunction, GetReadsAPlainFile)
{
  std::string path = env.tmpPath("in.txt");
  ASSERT_TRUE(vesptest::writeFile(path, std::string("some\0data", 9)));
  block.nReturn = 0;
  EXPECT_EQ(Call(EXITKIND_GET, "", path.c_str()), 1);
  EXPECT_EQ(Output(), std::string("some\0data", 9));
}

TEST_F(MapFunction, GetOfAnEmptyFileHasNoOutput)
{
  std::string path = env.tmpPath("empty.txt");
  ASSERT_TRUE(vesptest::writeFile(path, ""));
  // The code changes from 9 to 0: an empty file is a success. The output pointer stays null, so
  // callers must not take success to mean that there is a buffer.
  block.nReturn = 9;
  EXPECT_EQ(Call(EXITKIND_GET, "", path.c_str()), 1);
  EXPECT_EQ(block.nReturn, 0);
  EXPECT_EQ(block.pOutput, nullptr);
  EXPECT_EQ(block.dwOutputLen, 0u);
}

TEST_F(MapFunction, GetOfAMissingFileOrADirectoryIsNotFound)
{
  ExpectNotFound(Call(EXITKIND_GET, "", env.tmpPath("missing").c_str()));
  // On Linux a directory can be opened for reading and fails at the read, so this takes a
  // different path from the missing file.
  ExpectNotFound(Call(EXITKIND_GET, "", env.tmpDir().c_str()));
  EXPECT_EQ(block.pOutput, nullptr);
  EXPECT_EQ(block.dwOutputLen, 0u);
}

TEST_F(MapFunction, ExitProcedurePutsARelativePathInTheMapDirectory)
{
  ASSERT_TRUE(vesptest::writeFile(env.tmpPath("a.txt"), "in the map directory"));
  char command[256 + 1] = "";
  char arguments[5 + 256] = "a.txt";
  // The length 256 matches the room kept in both arrays: 257 bytes for an empty command, and the
  // five characters of a.txt plus 256. The relative name is found only if szMapDir, the temporary
  // directory, is put in front of it.
  block.dwInputLen = 256;  // the spare bytes only
  EXPECT_EQ(VespExitProc(&context, EXITKIND_GET, command, arguments, &block), 1);
  EXPECT_EQ(Output(), "in the map directory");
}

// ---- Refused kinds -------------------------------------------------------------

class RefusedKind : public MapFunction, public ::testing::WithParamInterface<uint16_t> {};

// The command and arguments are the same for all kinds, so the kind alone causes the refusal.
TEST_P(RefusedKind, IsNotFound)
{
  ExpectNotFound(Call(GetParam(), "server|topic", "item"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedKind,
                         ::testing::Values(EXITKIND_DDE, uint16_t{0}, EXITKIND_VALIDATOR, EXITKIND_REFUSED,
                                           uint16_t{11}));

// ---- Adapter-served functions on temporary cards -------------------------------

class AdapterFunction : public MapFunction {
 protected:
  // The base SetUp comes first because MapObject needs the map and its path.
  void SetUp() override
  {
    MapFunction::SetUp();
    MapObject();
    store = env.tmpPath("store");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  }
  std::string store;
};

TEST_F(AdapterFunction, GetThatKeepsItsResourceOpenLeavesOneDeferredEntry)
{
  ASSERT_TRUE(vesptest::writeFile(store + "/a.msg", "first;"));
  ASSERT_TRUE(vesptest::writeFile(store + "/b.msg", "second"));
  // Set before the call so that the entry's dwLevel of 2 can be seen to come from the clean-up
  // list.
  list->localCleanup.wLevel = 2;
  EXPECT_EQ(Call(EXITKIND_GET, "VDIR", store.c_str()), 1);
  EXPECT_EQ(block.nReturn, 0);
  // Both messages come back in one buffer, in name order.
  EXPECT_EQ(Output(), "first;second");
  EXPECT_EQ(block.bFunction, 1u);
  EXPECT_EQ(block.bRollback, 1u);
  EXPECT_EQ(block.bRead, 1u);
  // The map's bBurstCard is zero here, which gives map scope; the PUT test below sets it to 1 and
  // gets burst scope.
  EXPECT_EQ(block.wScope, SCOPE_MAP);
  EXPECT_EQ(block.dwInstance, 41u);
  EXPECT_EQ(map->wExitCall, 0);

  ASSERT_EQ(list->localCleanup.wEntryCount, 1);
  const DeferredCleanupEntry& e = list->localCleanup.pEntries[0];
  EXPECT_EQ(e.pMapObject, map->hMapObject);
  // Checked with ASSERT because the next lines read through the pointer.
  ASSERT_NE(e.pTempCard, nullptr);
  const CARDINFO* card = static_cast<const CARDINFO*>(e.pTempCard);
  EXPECT_EQ(card->wCardNumber, CARD_NUMBER_TEMPORARY);
  EXPECT_EQ(card->wAdapterType, ADPT_TYPE_VDIR);
  EXPECT_STREQ(card->szCardName, "GET");
  EXPECT_EQ(std::string(card->szCommand), store);
  EXPECT_EQ(card->bNoBurst, 1u);
  EXPECT_EQ(card->bRollback, 1u);
  EXPECT_EQ(card->wAction, CARDINFO_ACTION_DELETE);
  EXPECT_EQ(card->wScope, SCOPE_MAP);
  EXPECT_EQ(e.bInput, 1u);
  EXPECT_EQ(e.bFromFunction, 1u);
  EXPECT_EQ(e.dwLevel, 2u);
  EXPECT_EQ(e.bDone, 0u);
  EXPECT_EQ(e.dwKindWord, 0u);
  EXPECT_EQ(e.wExitIndex, EXIT_INDEX_NONE);
  EXPECT_EQ(e.wAdapterType, ADPT_TYPE_VDIR);
  // The card is still attached: its adapter object lives.
  EXPECT_EQ(EzrCheckObjectValid(e.pAdapterObject, EZR_KIND_ADAPTER), 0);
  int32_t callKind = 0;
  EXPECT_EQ(ezrPropertyGetInteger(e.pAdapterObject, MAPFN_PROP_CALL_KIND, 0, &callKind), 0);
  EXPECT_EQ(callKind, MAPFN_CALL_GET);
}

TEST_F(AdapterFunction, PutWithoutATransactionDetachesItsCard)
{
  map->bBurstCard = 1;
  Input("payload");
  // The lower-case name reaches the same adapter. With -NT nothing is kept open, so the card is
  // released at once and no entry is left; the same PUT without it leaves one.
  EXPECT_EQ(Call(EXITKIND_PUT, "vdir", (store + " -NT").c_str()), 1);
  EXPECT_EQ(block.nReturn, 0);
  EXPECT_EQ(block.bRead, 0u);
  EXPECT_EQ(block.wScope, SCOPE_BURST);
  EXPECT_EQ(list->localCleanup.wEntryCount, 0);
  EXPECT_EQ(vesptest::readFile(store + "/0000000001.msg"), "payload");
}

TEST_F(AdapterFunction, PutThatKeepsItsResourceOpenLeavesAnOutputEntry)
{
  Input("payload");
  EXPECT_EQ(Call(EXITKIND_PUT, "VDIR", store.c_str()), 1);
  ASSERT_EQ(list->localCleanup.wEntryCount, 1);
  EXPECT_EQ(list->localCleanup.pEntries[0].bInput, 0u);
  EXPECT_STREQ(static_cast<const CARDINFO*>(list->localCleanup.pEntries[0].pTempCard)->szCardName, "PUT");
}

TEST_F(AdapterFunction, AdapterFailureKeepsItsOwnCodeAndMessage)
{
  // The adapter was reached and failed by itself, so its code -1 and its message are kept. The
  // card must be released even so.
  EXPECT_EQ(Call(EXITKIND_GET, "VDIR", env.tmpPath("no-store").c_str()), 0);
  EXPECT_EQ(block.nReturn, -1);
  EXPECT_NE(std::string(block.szMessage), "");
  EXPECT_NE(std::string(block.szMessage), NotFoundText());
  EXPECT_EQ(list->localCleanup.wEntryCount, 0);
}

TEST_F(AdapterFunction, AdapterWithoutItsExitLibraryIsNotFound)
{
  // The database adapter is served by an exit library that is not installed.
  ExpectNotFound(Call(EXITKIND_GET, "DB", "connection"));
  EXPECT_EQ(list->localCleanup.wEntryCount, 0);
}

TEST_F(AdapterFunction, CardThatCannotBePreparedIsReleasedAsNotFound)
{
  // Each engine call used to prepare the card is made to fail in turn. Whichever fails, no entry
  // may be left, since TearDown would then make a final call on a card that was never finished.
  for (const char* call : {"ezrMapAttachCard", "ezrPropertySetInteger", "ezrPropertySetText"}) {
    SCOPED_TRACE(call);
    ASSERT_EQ(EngineTestFailNext(call, UINT32_MAX, 1), 0);
    ExpectNotFound(Call(EXITKIND_GET, "VDIR", store.c_str()));
    EXPECT_EQ(list->localCleanup.wEntryCount, 0);
  }
  // Without a map object there is nothing to attach to.
  ezrObjectDestroy(map->hMapObject);
  map->hMapObject = nullptr;
  ExpectNotFound(Call(EXITKIND_PUT, "VDIR", store.c_str()));
}

TEST_F(AdapterFunction, DatabaseFunctionWithoutResourceManagerCallsNothing)
{
  Input("select 1");
  block.nReturn = 0;
  // Success without a result: the block is filled in, but no data is fetched. The fetch unit
  // differs by kind, 2 for a query and 1 for a lookup.
  EXPECT_EQ(Call(EXITKIND_DBQUERY, "select * from t", "-DB test"), 1);
  EXPECT_EQ(block.nReturn, 0);
  EXPECT_EQ(block.dwFetchUnit, 2u);
  EXPECT_STREQ(block.pszCommand, "select * from t");
  EXPECT_EQ(block.bRead, 1u);
  EXPECT_EQ(block.dwOutputLen, 0u);
  EXPECT_EQ(list->localCleanup.wEntryCount, 0);

  EXPECT_EQ(Call(EXITKIND_DBLOOKUP, "select 2", "-DB test"), 1);
  EXPECT_EQ(block.dwFetchUnit, 1u);
}

// ---- Names ---------------------------------------------------------------------

TEST(DbTraceFileName, IsTheMapDirectoryAndNameWithDbl)
{
  // The name needs just the directory and the map name, so a zeroed record without the fixture is
  // enough: /maps and orders give /maps/orders.dbl.
  auto* map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  strcpy(map->szMapDir, "/maps");
  strcpy(map->szMapName, "orders");
  char out[MAPFN_DBTRACE_NAME_SIZE];
  EXPECT_EQ(GetDBTraceFileName(map, out), 1);
  EXPECT_STREQ(out, "/maps/orders.dbl");
  free(map);
}

}  // namespace
