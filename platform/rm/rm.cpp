// The resource manager, driver side: serves an adapter object's data by
// calling the adapter's get or put function (found through the adapter
// framework) with a parameter block built from the card and adapter
// objects.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <new>
#include <string>

#include "../wholefile.h"
#include "platform/adpt.h"
#include "platform/adptplug.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"

namespace {

// Adapter properties where the manager keeps what the adapter returned in
// its context and two words, handed back to its next call.
constexpr uint32_t kPropContext = 9000;
constexpr uint32_t kPropWord1 = 9001;
constexpr uint32_t kPropWord2 = 9002;
// Read before each direct adapter call: kinds 17 to 20 set bFunction in the parameter block, other
// kinds leave it 0.
constexpr uint32_t kPropCallKind = 305;
constexpr uint32_t kPropRetryOn = 308;
constexpr uint32_t kPropRetryCount = 309;
constexpr uint32_t kPropRetryInterval = 310;

// Per thread, so calls on two threads do not overwrite each other's text; RMGetLastError must run
// on the thread whose call it asks about.
thread_local std::string tLastError;
constexpr size_t RM_MESSAGE_SIZE = 256;

// Records the text and hands the code back, so an error exit is a single return statement.
int32_t failed(int32_t code, const char* text) {
  tLastError = text;
  return code;
}

// A property that cannot be read counts as 0, so callers cannot tell it from a stored 0. serve
// relies on this: retry settings stay off and a map result reads as success.
int32_t intProp(EzrObject* object, uint32_t id) {
  int32_t value = 0;
  if (ezrPropertyGetInteger(object, id, 0, &value) != EZR_OK) return 0;
  return value;
}

void* ptrProp(EzrObject* object, uint32_t id) {
  void* value = nullptr;
  if (ezrPropertyGetPtr(object, id, 0, &value) != EZR_OK) return nullptr;
  return value;
}

std::string textProp(EzrObject* object, uint32_t id) {
  const char* text = nullptr;
  if (ezrPropertyGetText(object, id, 0, &text) != EZR_OK || !text) return std::string();
  return text;
}

// Reads the whole stream from its start and then puts the position back, even after a failed read.
// A short read counts as failure; an empty stream succeeds with an empty string.
bool streamBytes(EzrObject* stream, std::string& out) {
  uint32_t size = 0;
  if (ezrStreamGetSize(stream, &size) != EZR_OK) return false;
  out.resize(size);
  uint32_t position = 0, read = 0;
  if (ezrStreamTell(stream, &position) != EZR_OK || ezrStreamSeek(stream, 0, 0) != EZR_OK) return false;
  int rc = ezrStreamRead(stream, out.data(), size, &read);
  ezrStreamSeek(stream, position, 0);
  return rc == EZR_OK && read == size;
}

// Setting the size to 0 first keeps the tail of longer old content from surviving; the final seek
// lets the next reader start at the first byte.
bool fillStream(EzrObject* stream, const void* data, uint32_t size) {
  return ezrStreamSetSize(stream, 0) == EZR_OK && ezrStreamWrite(stream, data, size) == EZR_OK &&
         ezrStreamSeek(stream, 0, 0) == EZR_OK;
}

// Common path of get (input true) and put (input false). Plug-in adapters are handed over whole;
// for others it fills a parameter block, calls the function, stores the adapter's state and, for a
// get, fills the input stream. A null mode pointer counts as mode 0.
int32_t serve(EzrObject* adapter, uint8_t* modeInOut, bool input) {
  tLastError.clear();
  const uint8_t mode = modeInOut ? *modeInOut : 0;
  EzrObject* card = nullptr;
  if (EzrCheckObjectValid(adapter, EZR_KIND_ADAPTER) != EZR_OK ||
      ezrPropertyGetObject(adapter, EZR_PROP_PARENT, 0, &card) != EZR_OK)
    return failed(RESULT_NOT_FOUND, "not the adapter object of a card");
  CARDINFO info;
  if (ezrCardGetCardInfo(card, &info) != EZR_OK) return failed(RESULT_NOT_FOUND, "not the adapter object of a card");
  if (AdptTestCondition(info.wAdapterType, ADPT_COND_PLUGIN)) {
    // A plug-in adapter works on the adapter object's streams itself; a
    // commit call commits when the map succeeded or the card keeps its
    // output on failure.
    EzrObject* owner = nullptr;
    ezrPropertyGetObject(card, EZR_PROP_PARENT, 0, &owner);
    const int commitOk = !owner || intProp(owner, EZR_PROP_RESULT) == 0 || !info.bRollback;
    char message[RM_MESSAGE_SIZE];
    const int32_t rc = static_cast<int32_t>(AdptPluginServe(adapter, input ? 1 : 0, modeInOut, commitOk, message, sizeof message));
    tLastError = message;
    return rc;
  }
  AdptFunction function = AdptGetFunction(info.wAdapterType, input ? 1 : 0);
  if (!function) return failed(RESULT_NOT_FOUND, "adapter function not found");
  EzrObject* map = nullptr;
  ezrPropertyGetObject(card, EZR_PROP_PARENT, 0, &map);
  EzrObject* inputStream = nullptr;
  EzrObject* outputStream = nullptr;
  if (ezrPropertyGetObject(adapter, EZR_PROP_INPUT_STREAM, 0, &inputStream) != EZR_OK ||
      ezrPropertyGetObject(adapter, EZR_PROP_OUTPUT_STREAM, 0, &outputStream) != EZR_OK)
    return failed(RESULT_NOT_FOUND, "the adapter has no streams");

  std::string command = textProp(adapter, EZR_PROP_COMMAND);
  // The adapter's own command wins over the card's. strnlen bounds the copy in case the card's
  // array is full and has no terminator.
  if (command.empty()) command.assign(info.szCommand, strnlen(info.szCommand, sizeof info.szCommand));
  std::string mapPath = map ? textProp(map, EZR_PROP_MAP_PATH) : std::string();
  // This bit on entry makes the call a commit or rollback: no data is read from the output stream
  // and none is written to the input stream.
  const bool commit = (mode & RM_MODE_KEEP_OPEN) != 0;
  std::string data;
  if (!commit && !streamBytes(outputStream, data)) return failed(RESULT_NOT_FOUND, "the output stream cannot be read");

  RunParmBlock block;
  // Zeroing matters after the call too: an adapter that sets no output leaves a null pOutput,
  // which free accepts, and an empty message.
  std::memset(&block, 0, sizeof block);
  block.dwSize = RUNPARMBLOCK_SIZE;
  block.dwInstance = map ? static_cast<uint32_t>(intProp(map, EZR_PROP_MAP_INSTANCE)) : 0;
  block.pContext = ptrProp(adapter, kPropContext);
  block.pData1 = ptrProp(adapter, kPropWord1);
  block.pData2 = ptrProp(adapter, kPropWord2);
  // Points into a local string, as pszMapPath and pInput do, so these pointers are valid only
  // until serve returns.
  block.pszCommand = command.data();
  if (intProp(adapter, kPropRetryOn)) {
    block.nRetryCount = static_cast<uint32_t>(intProp(adapter, kPropRetryCount));
    block.nRetryInterval = static_cast<uint32_t>(intProp(adapter, kPropRetryInterval));
  } else {
    block.nRetryCount = info.wRetryCount;
    block.nRetryInterval = info.wRetryInterval;
  }
  block.bRollback = info.bRollback;
  block.pszMapPath = mapPath.data();
  // The card number counts from 1 and the block from 0: 3 becomes 2. A missing number reads as 0
  // and is held at 0 instead of wrapping to 65535.
  block.wNumber = static_cast<uint16_t>(std::max(intProp(card, EZR_PROP_CARD_NUMBER) - 1, 0));
  block.wAction = info.wAction;
  block.wScope = info.wScope;
  block.dwFetchUnit = info.dwFetchUnit;
  const int32_t callKind = intProp(adapter, kPropCallKind);
  block.bFunction = callKind >= 17 && callKind <= 20 ? 1 : 0;
  block.bRead = input ? 1 : 0;
  if (commit) {
    // A commit or rollback of what the adapter keeps open, judged by the
    // map's code; mode 1 commits a burst while the map goes on.
    block.bKeepOpen = 1;
    block.nReturn = map ? intProp(map, EZR_PROP_RESULT) : 0;
    block.bBurst = mode == RM_MODE_BURST_COMMIT ? 1 : 0;
  } else {
    // Set here to ask for a burst; if a get finds it cleared after the call, the adapter has no
    // further bursts.
    block.bBurst = (mode & RM_MODE_FETCH) ? 1 : 0;
    if (!data.empty()) {
      block.pInput = data.data();
      block.dwInputLen = static_cast<uint32_t>(data.size());
    }
  }

  function(&block);

  // Stored before the result is looked at, so a failing adapter's state also reaches its next
  // call.
  ezrPropertySetPtr(adapter, kPropContext, 0, block.pContext);
  ezrPropertySetPtr(adapter, kPropWord1, 0, block.pData1);
  ezrPropertySetPtr(adapter, kPropWord2, 0, block.pData2);
  tLastError.assign(block.szMessage, strnlen(block.szMessage, sizeof block.szMessage));
  int32_t result = block.nReturn;
  // A negative result leaves the input stream untouched; zero and positive codes deliver data. A
  // result file takes precedence over pOutput.
  if (input && !commit && result >= 0) {
    bool ok;
    if (block.szResultFile[0]) {
      std::string file;
      ok = standin::readWholeFile(block.szResultFile, file) && fillStream(inputStream, file.data(), static_cast<uint32_t>(file.size()));
    } else {
      ok = fillStream(inputStream, block.pOutput, block.pOutput ? block.dwOutputLen : 0);
    }
    if (!ok) result = failed(RESULT_NOT_FOUND, "the input stream cannot be filled");
  }
  // Frees the adapter's buffer on puts and commits too, so it must come from malloc or a relative.
  // It has to follow fillStream, which reads from it.
  std::free(block.pOutput);
  if (modeInOut) {
    // The caller's mode is replaced, not merged. A commit enters with bKeepOpen at 1, so the
    // adapter must clear it to report that nothing stays open. A fetching get that ends with
    // bKeepOpen set and bBurst cleared returns both bits.
    uint8_t out = block.bKeepOpen ? RM_MODE_KEEP_OPEN : 0;
    if (input && !commit && (mode & RM_MODE_FETCH) && !block.bBurst) out |= RM_MODE_NO_MORE_BURSTS;
    *modeInOut = out;
  }
  return result;
}

}  // namespace

extern "C" {

// The handle is ignored. Running out of memory becomes a result code here, so that exception does
// not cross the C interface.
int32_t RMGetResource(void*, EzrObject* adapter, uint8_t* mode) {
  try {
    return serve(adapter, mode, true);
  } catch (const std::bad_alloc&) {
    return failed(RESULT_NO_MEMORY, "out of memory");
  }
}

int32_t RMPutResource(void*, EzrObject* adapter, uint8_t* mode) {
  try {
    return serve(adapter, mode, false);
  } catch (const std::bad_alloc&) {
    return failed(RESULT_NO_MEMORY, "out of memory");
  }
}

// Gives an empty string, not null, when there is no text. The pointer holds until this thread's
// next get or put, which clears the string; an adapter's message may be present after a success as
// well.
const char* RMGetLastError(void) { return tLastError.c_str(); }

}  // extern "C"
