// Adapter card data through exit functions of a real library and through
// the resource manager: the card text, the parameter block byte for byte,
// results, result files and the deferred clean-up list.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/adpt.h"
#include "cardrunstate.h"
#include "platform/ezrobj.h"
#include "launchdouble.h"
#include "platform/rmclient.h"
#include "vesperan.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

const std::string kLib = std::string(VESP_EXIT_FIXTURE_DIR) + "/libvespexitfix.so";

const RunParmBlock* LastBlock()
{
  void* handle = dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<const RunParmBlock* (*)()>(dlsym(handle, "ExitLastBlock"));
  dlclose(handle);  // the registry keeps it loaded
  return fn != nullptr ? fn() : nullptr;
}

std::string NotFoundText()
{
  char text[100];
  GetStringFromResource(0, "AdptAdaptNotFound", text, sizeof text);
  return text;
}

// One run with one card (handle entry 1, card index 0) and its records.
class CardRun : public vesptest::VespTest {
 protected:
  void SetUp() override
  {
    launchdouble::Reset();
    map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
    list = static_cast<MapRunList*>(calloc(1, sizeof(MapRunList)));
    cards = static_cast<CARDINFO*>(calloc(1, sizeof(CARDINFO)));
    states = static_cast<CardRunState*>(calloc(1, sizeof(CardRunState)));
    handles = static_cast<IoHandle*>(calloc(2, sizeof(IoHandle)));
    map->pRunList = list;
    map->pCardState = states;
    map->opts.pCardInfo = cards;
    map->opts.dwCardCount = 1;
    map->dwInstance = 77;
    strcpy(map->szMapPath, "/maps/orders.vmc");
    list->pCleanup = &list->localCleanup;
    context.pRun = map;
    context.pRunList = list;
    context.pHandles = handles;
    context.wHandleCount = 2;
    h = &handles[1];
    h->wKind = 150;
    h->wCurrentKind = IOKIND_MEMORY;
    h->bInput = 1;
    h->wCardIndex = 0;
    cards[0].wAdapterType = 150;
    states[0].bInput = 1;
    states[0].wScope = SCOPE_MAP;
  }

  void TearDown() override
  {
    if (h->bFlatCopy) free(h->pFlatData);
    free(h->pSegments);
    if (h->wCurrentKind == IOKIND_FILE && h->nDescriptor > 0) close(h->nDescriptor);
    free(list->localCleanup.pEntries);
    free(states[0].pszText);
    free(map);
    free(list);
    free(cards);
    free(states);
    free(handles);
    FreeLibExit();
  }

  void SetText(const std::string& text)
  {
    free(states[0].pszText);
    states[0].pszText = strdup(text.c_str());
    h->pszText = states[0].pszText;
  }

  int Get() { return GetInputBuffer(h->pszText, &context, 1); }
  int Put() { return SetOutputBuffer(h->pszText, &context, 1); }

  // The data placed behind the handle.
  std::string Data() const
  {
    if (h->nSegments == 0 || h->pSegments[0].pData == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(h->pSegments[0].pData), h->pSegments[0].dwLength);
  }

  // Releases what a fetch placed, as the reads of the next burst do.
  void NextBurst()
  {
    if (h->bFlatCopy) free(h->pFlatData);
    h->pFlatData = nullptr;
    h->bFlatCopy = 0;
    free(h->pSegments);
    h->pSegments = nullptr;
    h->nSegments = 0;
    ++context.dwBurstCount;
  }

  MAPSTORUN* map = nullptr;
  MapRunList* list = nullptr;
  CARDINFO* cards = nullptr;
  CardRunState* states = nullptr;
  IoHandle* handles = nullptr;
  IoHandle* h = nullptr;
  EngineIoContext context{};
};

struct TextCase {
  const char* text;  // "LIB" stands for the fixture library's path
  int result;
  const char* data;  // the command the exit saw
};

class CardText : public CardRun, public ::testing::WithParamInterface<TextCase> {};

std::string WithLib(const char* text)
{
  std::string out = text;
  size_t at = out.find("LIB");
  if (at != std::string::npos) out.replace(at, 3, kLib);
  return out;
}

TEST_P(CardText, LibraryFunctionAndCommand)
{
  const TextCase& c = GetParam();
  std::string text = WithLib(c.text);
  SetText(text);
  EXPECT_EQ(Get(), c.result);
  // The card's stored text is left as it was, so the next burst reads it alike.
  EXPECT_EQ(std::string(states[0].pszText), text);
  if (c.result == 1) {
    EXPECT_EQ(h->nResult, 0);
    EXPECT_EQ(Data(), c.data);
    NextBurst();
    h->bEndOfData = 0;
    EXPECT_EQ(Get(), 1);
    EXPECT_EQ(Data(), c.data);
  } else {
    EXPECT_EQ(h->nResult, RESULT_NOT_FOUND);
    EXPECT_EQ(std::string(h->szMessage), NotFoundText());
    EXPECT_EQ(states[0].bInCall, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CardText,
    ::testing::Values(TextCase{"LIB,EchoExit,-X 1", 1, "-X 1"}, TextCase{"'LIB,EchoExit ,-X 1'", 1, "-X 1"},
                      TextCase{"  LIB  extra,  EchoExit  tail,cmd,with,commas", 1, "cmd,with,commas"},
                      TextCase{"LIB,EchoExit", 1, ""}, TextCase{"LIB", 0, ""}, TextCase{"LIB,NoSuchExit,x", 0, ""},
                      TextCase{"", 0, ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(CardRun, OverLongLibraryNameIsNotFound)
{
  SetText(std::string(300, 'l') + ",EchoExit,x");
  EXPECT_EQ(Get(), 0);
  EXPECT_EQ(h->nResult, RESULT_NOT_FOUND);
  EXPECT_EQ(nExitCnt, 0);
}

TEST_F(CardRun, KindWithoutDataReturnsAtOnce)
{
  h->wKind = 113;
  SetText("not,even,looked,at");
  EXPECT_EQ(Get(), 1);
  EXPECT_TRUE(launchdouble::Calls().empty());
  EXPECT_EQ(nExitCnt, 0);
}

template <typename T>
T At(const RunParmBlock* block, size_t offset)
{
  T value;
  memcpy(&value, reinterpret_cast<const uint8_t*>(block) + offset, sizeof value);
  return value;
}

// The block an exit receives, read at the offsets the outside libraries use.
TEST_F(CardRun, InputBlockIsFilledByteForByte)
{
  SetText(WithLib("LIB,RecordBlock,the command"));
  int contextWord = 0, word1 = 0, word2 = 0;
  states[0].pAdapterContext = &contextWord;
  states[0].pAdapterData1 = &word1;
  states[0].pAdapterData2 = &word2;
  states[0].nRetryCount = 3;
  states[0].nRetryInterval = 9;
  states[0].bRollback = 1;
  states[0].nNumber = 2;
  states[0].wAction = ACTION_DELETE_EMPTY;
  states[0].wScope = SCOPE_BURST;
  states[0].nFetchUnit = 12;
  states[0].bBurst = 1;
  cards[0].bFlags = CARD_FLAG_APPEND;
  ASSERT_EQ(Get(), 1);
  const RunParmBlock* b = LastBlock();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(At<uint32_t>(b, 0), 808u);
  EXPECT_EQ(At<uint32_t>(b, 4), 0u);
  EXPECT_EQ(At<uint32_t>(b, 12), 77u);
  EXPECT_EQ(At<void*>(b, 16), &contextWord);
  EXPECT_EQ(At<char*>(b, 24), states[0].pszText + states[0].nCommandOffset);
  EXPECT_STREQ(states[0].pszText + states[0].nCommandOffset, "the command");
  EXPECT_EQ(At<void*>(b, 32), nullptr);
  EXPECT_EQ(At<uint32_t>(b, 48), 3u);
  EXPECT_EQ(At<uint32_t>(b, 52), 9u);
  EXPECT_EQ(At<uint32_t>(b, 56), 1u);
  EXPECT_EQ(At<int32_t>(b, 64), 0);
  EXPECT_EQ(At<void*>(b, 432), nullptr);
  EXPECT_EQ(At<void*>(b, 456), &word1);
  EXPECT_EQ(At<void*>(b, 464), &word2);
  EXPECT_EQ(At<void*>(b, 480), reinterpret_cast<void*>(&MapStatusProc));
  EXPECT_EQ(At<void*>(b, 488), &ms);
  EXPECT_EQ(At<const char*>(b, 504), map->szMapPath);
  EXPECT_EQ(At<uint16_t>(b, 512), 2u);
  EXPECT_EQ(At<uint16_t>(b, 514), 4u | 8u);
  EXPECT_EQ(At<uint16_t>(b, 516), SCOPE_BURST);
  EXPECT_EQ(At<uint32_t>(b, 520), 12u);
  EXPECT_EQ(At<uint32_t>(b, 524), 1u);
  EXPECT_EQ(At<uint32_t>(b, 528), 0u);
  EXPECT_EQ(At<uint32_t>(b, 532), 1u);
  EXPECT_EQ(Data(), "recorded");
  EXPECT_EQ(h->dwRecordedSize, 8u);
  EXPECT_EQ(states[0].nExitIndex, 0u);
  EXPECT_EQ(states[0].nCommandOffset, static_cast<int32_t>(kLib.size() + strlen(",RecordBlock,")));
  // A burst card is not at its end after the fetch.
  EXPECT_EQ(h->bEndOfData, 0u);
}

// Byte 514: each action through the one coding table.
TEST_F(CardRun, ActionCoding)
{
  SetText(WithLib("LIB,RecordBlock,x"));
  struct {
    uint16_t action;
    uint8_t flags;
    uint16_t byte514;
  } cases[] = {{ACTION_KEEP, 0, 1}, {ACTION_DELETE, 0, 2}, {ACTION_DELETE_EMPTY, 0, 4}, {ACTION_KEEP, 4, 9}};
  for (const auto& c : cases) {
    states[0].wAction = c.action;
    cards[0].bFlags = c.flags;
    NextBurst();
    ASSERT_EQ(Get(), 1);
    EXPECT_EQ(At<uint16_t>(LastBlock(), 514), c.byte514) << c.action << "/" << int(c.flags);
  }
}

TEST_F(CardRun, OutputBlockCarriesTheCollectedData)
{
  SetText(WithLib("LIB,RecordBlock,out"));
  h->bInput = 0;
  states[0].bInput = 0;
  char data[] = "collected output";
  h->pFlatData = reinterpret_cast<uint8_t*>(data);
  h->dwEndCardCount = 16;
  h->dwSize = 16;
  ASSERT_EQ(Put(), 1);
  const RunParmBlock* b = LastBlock();
  EXPECT_EQ(At<uint32_t>(b, 4), 16u);
  EXPECT_EQ(At<void*>(b, 32), data);
  EXPECT_EQ(At<uint32_t>(b, 532), 0u);
  EXPECT_EQ(h->dwRecordedSize, 16u);
  h->pFlatData = nullptr;
}

TEST_F(CardRun, WarningSucceedsUnlessWarningsFail)
{
  SetText(WithLib("LIB,WarnExit,x"));
  EXPECT_EQ(Get(), 1);
  EXPECT_EQ(h->nResult, 5);
  EXPECT_STREQ(h->szMessage, "exit warning");
  NextBurst();
  states[0].bWarningFails = 1;
  EXPECT_EQ(Get(), 0);
  EXPECT_EQ(h->nResult, 5);
}

TEST_F(CardRun, FailureKeepsTheExitsOwnMessage)
{
  SetText(WithLib("LIB,FailExit,x"));
  EXPECT_EQ(Get(), 0);
  EXPECT_EQ(h->nResult, -3);
  EXPECT_STREQ(h->szMessage, "exit failed");
  EXPECT_EQ(states[0].bInCall, 0u);
}

TEST_F(CardRun, ResultFileIsReadBehindTheHandle)
{
  std::string file = env.tmpPath("result.dat");
  ASSERT_TRUE(vesptest::writeFile(file, "from the file"));
  SetText(WithLib("LIB,ResultFileExit,") + file);
  ASSERT_EQ(Get(), 1);
  EXPECT_EQ(h->wCurrentKind, IOKIND_FILE);
  EXPECT_EQ(h->dwRecordedSize, 13u);
  char buffer[32] = {};
  ASSERT_EQ(read(h->nDescriptor, buffer, sizeof buffer), 13);
  EXPECT_STREQ(buffer, "from the file");
}

TEST_F(CardRun, NonBurstCardIsFetchedOnce)
{
  SetText(WithLib("LIB,EchoExit,x"));
  states[0].bBurst = 0;
  ASSERT_EQ(Get(), 1);
  EXPECT_EQ(h->bEndOfData, 1u);
}

TEST_F(CardRun, KeepOpenInARunChildMakesOneEntryOverManyBursts)
{
  SetText(WithLib("LIB,KeepExit,more"));
  list->localCleanup.wLevel = 1;  // a RUN child one level down
  states[0].bBurst = 1;
  states[0].nFetchUnit = 4;
  for (int burst = 0; burst < 4; ++burst) {
    if (burst > 0) NextBurst();
    ASSERT_EQ(Get(), 1);
    EXPECT_EQ(states[0].bTransactionOpen, 0u);
    EXPECT_EQ(h->bEndOfData, 0u);
  }
  ASSERT_EQ(list->localCleanup.wEntryCount, 1u);
  const DeferredCleanupEntry& e = list->localCleanup.pEntries[0];
  EXPECT_EQ(e.bInput, 1u);
  EXPECT_EQ(e.bFromFunction, 0u);
  EXPECT_EQ(e.dwLevel, 0u);
  EXPECT_EQ(e.bDone, 0u);
  EXPECT_EQ(e.dwKindWord, 4u);
  EXPECT_EQ(e.wExitIndex, 0u);
  EXPECT_EQ(e.wAdapterType, 150u);
  EXPECT_EQ(e.pTempCard, nullptr);
  EXPECT_NE(e.pAdapterContext, nullptr);
  EXPECT_EQ(map->bKeepMapObject, 1u);
  EXPECT_EQ(states[0].pAdapterContext, e.pAdapterContext);
}

TEST_F(CardRun, KeepOpenInATopLevelRunLeavesTheTransactionToTheCard)
{
  SetText(WithLib("LIB,KeepExit,last"));
  states[0].bBurst = 1;
  ASSERT_EQ(Get(), 1);
  EXPECT_EQ(list->localCleanup.wEntryCount, 0u);
  EXPECT_EQ(states[0].bTransactionOpen, 1u);
  EXPECT_EQ(h->dwSize, 5u);
  // The exit said no burst is left.
  EXPECT_EQ(h->bEndOfData, 1u);
}

TEST_F(CardRun, CallsAreLoggedAsMessages114And115)
{
  SetText(WithLib("LIB,EchoExit,x"));
  states[0].nNumber = 1;
  ASSERT_EQ(Get(), 1);
  // No launcher run hook is set: run_QZLogMsg passes nothing on, the
  // launcher's log is not called directly outside an interactive run.
  EXPECT_TRUE(launchdouble::CallsOf("QZLogMsg").empty());

  RunParmExtension extension{};
  extension.bInteractive = 1;
  list->pExtension = &extension;
  NextBurst();
  ASSERT_EQ(Get(), 1);
  auto calls = launchdouble::CallsOf("QZLogMsg");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a, 114u);
  EXPECT_EQ(calls[0].text, "get: adpt=150 crd=2");
  EXPECT_EQ(calls[0].b, UINT32_MAX);
  EXPECT_EQ(calls[0].source, "vespexit");
  EXPECT_EQ(calls[1].a, 115u);
  EXPECT_EQ(calls[1].text, "get: adpt=150 crd=2 rc=0");
  list->pExtension = nullptr;
}

// ---------------------------------------------------------------------------
// Cards served by the resource manager: the directory-store adapter.

class ManagedCard : public CardRun {
 protected:
  void SetUp() override
  {
    CardRun::SetUp();
    dir = env.tmpPath("store");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    CARDINFO info[2];
    memset(info, 0, sizeof info);
    info[0].wAdapterType = ADPT_TYPE_VDIR;
    info[0].bFlags = CARD_FLAG_INPUT;
    info[1].wAdapterType = ADPT_TYPE_VDIR;
    snprintf(info[0].szCommand, sizeof info[0].szCommand, "%s -NT", dir.c_str());
    snprintf(info[1].szCommand, sizeof info[1].szCommand, "%s -NT", dir.c_str());
    ASSERT_EQ(ezrMapCreateAllObjects(&object, "/maps/orders.vmc", nullptr, info, 2, nullptr, nullptr), EZR_OK);
    map->hMapObject = object;
    h->wKind = ADPT_TYPE_VDIR;
    cards[0].wAdapterType = ADPT_TYPE_VDIR;
    states[0].bRMServed = 1;
    SetText("vespvdir,VdirGet," + dir + " -NT");  // library,function,command
  }
  void TearDown() override
  {
    ezrObjectDestroy(object);
    CardRun::TearDown();
  }
  // Uses the input (true) or output card object of the map.
  void UseCard(bool input)
  {
    EzrObject* card = nullptr;
    ASSERT_EQ(input ? ezrMapGetInputCardObject(object, 1, &card) : ezrMapGetOutputCardObject(object, 1, &card),
              EZR_OK);
    EzrObject* adapter = nullptr;
    ASSERT_EQ(ezrCardGetAdapterObject(card, &adapter), EZR_OK);
    states[0].pCard = card;
    states[0].pAdapter = adapter;
    states[0].bInput = input ? 1 : 0;
    h->bInput = input ? 1 : 0;
  }
  int Messages()
  {
    int n = 0;
    for (const char* name : {"0000000001.msg", "0000000002.msg"}) n += vesptest::fileExists(dir + "/" + name);
    return n;
  }

  std::string dir;
  EzrObject* object = nullptr;
};

TEST_F(ManagedCard, GetLeavesTheDataInTheStreamAndTakesItsSize)
{
  UseCard(true);
  ASSERT_TRUE(vesptest::writeFile(dir + "/a.msg", "twelve bytes"));
  ASSERT_EQ(Get(), 1);
  EXPECT_EQ(h->nResult, 0);
  EXPECT_EQ(h->dwSize, 12u);
  EXPECT_EQ(h->dwRecordedSize, 12u);
  EXPECT_EQ(states[0].nExitIndex, UINT32_MAX);
  EXPECT_EQ(nExitCnt, 0);
  // The manager's text of the call is the handle's message.
  EXPECT_EQ(std::string(h->szMessage), RMGetLastError());
  EXPECT_EQ(h->bEndOfData, 1u);
  const char* command = nullptr;
  ASSERT_EQ(ezrPropertyGetText(static_cast<EzrObject*>(states[0].pAdapter), 318, 0, &command), EZR_OK);
  EXPECT_EQ(std::string(command), dir + " -NT") << states[0].nCommandOffset << " [" << states[0].pszText << "]";
  int32_t kind = 0;
  ASSERT_EQ(ezrPropertyGetInteger(static_cast<EzrObject*>(states[0].pAdapter), 305, 0, &kind), EZR_OK);
  EXPECT_EQ(kind, 14);
}

TEST_F(ManagedCard, PutDeliversTheCollectedData)
{
  UseCard(false);
  char data[] = "out";
  h->pFlatData = reinterpret_cast<uint8_t*>(data);
  h->dwEndCardCount = 3;
  states[0].nRetryCount = 2;
  states[0].nRetryInterval = 7;
  ASSERT_EQ(Put(), 1);
  h->pFlatData = nullptr;
  EXPECT_EQ(Messages(), 1);
  int32_t value = 0;
  auto* adapter = static_cast<EzrObject*>(states[0].pAdapter);
  ASSERT_EQ(ezrPropertyGetInteger(adapter, 305, 0, &value), EZR_OK);
  EXPECT_EQ(value, 16);
  ASSERT_EQ(ezrPropertyGetInteger(adapter, 309, 0, &value), EZR_OK);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(ezrPropertyGetInteger(adapter, 310, 0, &value), EZR_OK);
  EXPECT_EQ(value, 7);
}

TEST_F(ManagedCard, EmptyOutputThatIsDeletedWhenEmptyMakesNoCall)
{
  UseCard(false);
  states[0].wAction = ACTION_DELETE_EMPTY;
  h->dwEndCardCount = 0;
  ASSERT_EQ(Put(), 1);
  EXPECT_EQ(h->nResult, 0);
  EXPECT_EQ(Messages(), 0);
}

// The manager cannot serve an object that is no adapter, and there is no
// input stream to take the size of: the call still ends as every call does.
TEST_F(ManagedCard, MissingInputStreamEndsTheCallAndKeepsTheFailure)
{
  UseCard(true);
  states[0].pAdapter = object;  // the map object: properties, but no streams
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(h->nResult, RESULT_NOT_FOUND);
  EXPECT_EQ(std::string(h->szMessage), NotFoundText());
  EXPECT_EQ(states[0].bInCall, 0u);
  EXPECT_NE(map->dwRunState, RUNSTATE_INPUT_ADAPTER);  // the end was reported
}

TEST_F(ManagedCard, MissingAdapterObjectFailsAsNotFound)
{
  states[0].pAdapter = nullptr;
  EXPECT_EQ(Get(), 0);
  EXPECT_EQ(h->nResult, RESULT_NOT_FOUND);
  EXPECT_EQ(std::string(h->szMessage), NotFoundText());
  EXPECT_EQ(states[0].bInCall, 0u);
}

// ---------------------------------------------------------------------------
// The deferred clean-up list of a run.

TEST(CleanupList, RunFindsItsList)
{
  auto* map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  MapRunList list{};
  THREADPARAM launcherRun{};
  DeferredCleanupList parent{};
  RunParmExtension extension{};
  EngineIoContext context{};
  context.pRun = map;
  context.pRunList = &list;
  map->pRunList = &list;

  list.pCleanup = &parent;  // a RUN child outside the launcher
  EXPECT_EQ(FindCleanupList(&context), &parent);
  list.pCleanup = nullptr;
  EXPECT_EQ(FindCleanupList(&context), &list.localCleanup);

  list.bRMMode = 1;  // inside the launcher
  map->pThreadParam = &launcherRun;
  list.pCleanup = &parent;
  EXPECT_EQ(FindCleanupList(&context), &launcherRun.cleanup);

  list.pExtension = &extension;  // an interactive console run
  extension.bInteractive = 1;
  EXPECT_EQ(FindCleanupList(&context), &list.localCleanup);

  EXPECT_EQ(FindCleanupList(nullptr), nullptr);
  free(map);
}

TEST(CleanupList, AppendGrowsByOneEntry)
{
  DeferredCleanupList list{};
  for (uint16_t i = 0; i < 5; ++i) {
    DeferredCleanupEntry entry{};
    entry.wAdapterType = static_cast<uint16_t>(100 + i);
    ASSERT_EQ(AppendCleanupEntry(&list, &entry), 1);
    EXPECT_EQ(list.wEntryCount, i + 1);
  }
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(list.pEntries[i].wAdapterType, 100 + i);
  EXPECT_EQ(AppendCleanupEntry(nullptr, &list.pEntries[0]), 0);
  free(list.pEntries);
}

}  // namespace
