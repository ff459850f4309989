// The RUN map function: the child map's path and options become a command
// line for the RUN entry in the block's own input, the child shares the
// caller's resources through a RunParmExtension on this call's stack, its
// card information is loaded once per calling map into the caller's RUN
// sub-maps, and it runs on the caller's thread one nesting level deeper in
// the shared deferred clean-up list.
#include "runexit.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/engine.h"
#include "platform/enginealloc.h"
#include "platform/ezrobj.h"
#include "launchsvc.h"
#include "mapset.h"
#include "mprintf.h"
#include "runmapcache.h"
#include "runvespex.h"
#include "success.h"
#include "threadparam.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesputil.h"
#include "vthread.h"

namespace {

constexpr const char* kTag = "vespexit";

// Map properties handed down to the child.
constexpr uint32_t PROP_RUN_TEXT = 168;
constexpr uint32_t PROP_RUN_NUMBER = 169;

// Codes of the failures found here.
constexpr int32_t RUNEXIT_NO_MAP = 3;        // the map file is missing or its path does not fit
constexpr int32_t RUNEXIT_NO_MEMORY = 50;    // the sub-map array cannot grow
constexpr int32_t RUNEXIT_NO_VECTOR = 52;    // no I/O vector for the card information

// The run interface's own failure codes, reported in resource-manager mode.
constexpr int32_t kInterfaceFirst = 101;
constexpr int32_t kInterfaceLast = 191;

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// White space the command-line parser ends an unquoted map name at.
bool IsParserWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Debug(int line, int errnum, const char* message, const char* info)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// A failure before the child runs: the code, its message and the code as
// decimal text as the output. Result 0.
int Fail(RunParmBlock* block, int32_t code)
{
  block->nReturn = code;
  DoReturnMsg(block, 0, "");
  char text[16];
  int length = snprintf(text, sizeof text, "%d", static_cast<int>(code));
  char* output = static_cast<char*>(GlobalAllocPtr(1, static_cast<size_t>(length) + 1));
  if (output != nullptr) {
    memcpy(output, text, static_cast<size_t>(length));
    block->pOutput = output;
    block->dwOutputLen = static_cast<uint32_t>(length);
  } else {
    block->pOutput = nullptr;
    block->dwOutputLen = 0;
  }
  return 0;
}

// The caller's RUN sub-map entry of path, or null.
MapSet* FindSubMap(MAPSTORUN* map, const char* path)
{
  for (uint32_t i = 0; map->pSubMaps != nullptr && i < map->wSubMapCount; ++i)
    if (strcmp(map->pSubMaps[i].szPath, path) == 0) return &map->pSubMaps[i];
  return nullptr;
}

// A new sub-map entry of path with the child's card information; counted
// only once loaded. Null with *code on failure.
MapSet* LoadSubMap(MAPSTORUN* map, const char* path, int32_t* code)
{
  const uint16_t count = map->wSubMapCount;
  if (count == UINT16_MAX) {
    *code = RUNEXIT_NO_MEMORY;
    return nullptr;
  }
  const size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(MapSet);
  MapSet* grown = static_cast<MapSet*>(map->pSubMaps != nullptr ? UGlobalReAllocPtr(map->pSubMaps, bytes, 1)
                                                                : GlobalAllocPtr(1, bytes));
  if (grown == nullptr) {
    *code = RUNEXIT_NO_MEMORY;
    return nullptr;
  }
  map->pSubMaps = grown;
  MapSet* entry = &grown[count];
  memset(entry, 0, sizeof *entry);

  uint16_t cards = 0;
  uint16_t error = 0;
  RunMapLookupFn lookup = lpfnRunMapTableFn;
  if (__atomic_load_n(&gbUseRunMapCache, __ATOMIC_ACQUIRE) != 0 && lookup != nullptr) {
    uint32_t index = 0;
    entry->hLoadedMap = lookup(path, &cards, &entry->exeOpts, &entry->pCards, &index, &error);
    if (entry->hLoadedMap == nullptr) {
      Debug(__LINE__, errno, "GETMAPTABLE FAILED\n", path);
      free(entry->pCards);
      entry->pCards = nullptr;
      *code = error != 0 ? error : RUNEXIT_NO_MAP;
      return nullptr;
    }
    entry->dwCacheIndex = index;
  } else {
    EngineIoVector* vector = InitVespIO();
    if (vector == nullptr) {
      *code = RUNEXIT_NO_VECTOR;
      return nullptr;
    }
    entry->pCards = GetCardInfo(path, &cards, vector, &entry->exeOpts, &error);
    FreeVespIO(&vector);
    if (entry->pCards == nullptr) {
      *code = error != 0 ? error : RUNEXIT_NO_MAP;
      return nullptr;
    }
  }
  entry->dwCardCount = cards;
  entry->hMapObject = nullptr;
  snprintf(entry->szPath, sizeof entry->szPath, "%s", path);
  map->wSubMapCount = static_cast<uint16_t>(count + 1);
  return entry;
}

// Properties 169 and 168 of the calling map object into the caller's RUN
// property fields (the text cut to the field), handed to the child.
void ReadRunProperties(MAPSTORUN* map, RunParmExtension* extension)
{
  map->dwRunPropNum = 0;
  if (map->hMapObject != nullptr) {
    int32_t number = 0;
    if (ezrPropertyGetInteger(map->hMapObject, PROP_RUN_NUMBER, 0, &number) == EZR_OK)
      map->dwRunPropNum = static_cast<uint32_t>(number);
    const char* text = nullptr;
    if (ezrPropertyGetText(map->hMapObject, PROP_RUN_TEXT, 0, &text) == EZR_OK && text != nullptr)
      snprintf(map->szRunProp, sizeof map->szRunProp, "%s", text);
  }
  extension->pszRunProp = map->szRunProp;
  extension->dwRunPropNum = map->dwRunPropNum;
}

}  // namespace

extern "C" int RunExitMapPath(const char* mapName, const char* mapDir, char* out, size_t outSize)
{
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  if (mapName == nullptr) return 0;
  while (IsSpace(*mapName)) ++mapName;
  size_t nameLength = strlen(mapName);
  while (nameLength > 0 && IsSpace(mapName[nameLength - 1])) --nameLength;

  size_t length = 0;
  if (mapName[0] != '/') {
    const char* dir = mapDir != nullptr ? mapDir : "";
    const size_t dirLength = strlen(dir);
    if (dirLength + 1 >= outSize) return 0;
    memcpy(out, dir, dirLength);
    out[dirLength] = '/';
    length = dirLength + 1;
  }
  if (length + nameLength >= outSize) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out + length, mapName, nameLength);
  length += nameLength;
  out[length] = '\0';

  // The last component decides: searched from the end, never at the first
  // character, stopping at the first '/' or '.'.
  bool extend = false;
  for (size_t i = length; i > 1; --i) {
    const char c = out[i - 1];
    if (c == '.') break;
    if (c == '/') {
      extend = true;
      break;
    }
  }
  if (extend) {
    if (length + 4 >= outSize) {
      out[0] = '\0';
      return 0;
    }
    memcpy(out + length, ".vmc", 5);
  }
  return 1;
}

extern "C" int RunExitCommand(RunParmBlock* block, const char* path)
{
  if (block == nullptr || path == nullptr || block->pInput == nullptr || block->dwInputLen < RUN_INPUT_RESERVED)
    return 0;
  bool quote = false;
  for (const char* p = path; *p != '\0'; ++p)
    if (IsParserWhite(*p) || *p == '\'') quote = true;

  // The path as the parser reads it back, and one blank.
  char prefix[2 * RUN_PATH_SIZE + 4];
  size_t n = 0;
  if (quote) prefix[n++] = '\'';
  for (const char* p = path; *p != '\0'; ++p) {
    if (n + 4 > sizeof prefix) return 0;
    if (quote && *p == '\'') prefix[n++] = '\'';
    prefix[n++] = *p;
  }
  if (quote) prefix[n++] = '\'';
  prefix[n++] = ' ';

  // The command and its terminator stay within the input: the path part
  // must fit in the reserved bytes, one byte left for the terminator.
  const size_t inputLength = block->dwInputLen;
  const size_t optionLength = inputLength - RUN_INPUT_RESERVED;
  if (n + optionLength + 1 > inputLength) return 0;

  char* input = static_cast<char*>(block->pInput);
  memmove(input + n, input + RUN_INPUT_RESERVED, optionLength);
  memcpy(input, prefix, n);
  input[n + optionLength] = '\0';
  memset(input + n + optionLength + 1, 0, inputLength - (n + optionLength + 1));
  return 1;
}

extern "C" int DoRunExit(EngineIoContext* context, const char* mapName, const char* /*arguments*/,
                         RunParmBlock* block)
{
  if (block == nullptr) return 0;
  MAPSTORUN* map = context != nullptr ? context->pRun : nullptr;
  if (map == nullptr) return Fail(block, RUNEXIT_NO_MAP);
  MapRunList* list = context->pRunList != nullptr ? context->pRunList : map->pRunList;

  // 1, 2. The child's path and its command line in the block's input; a
  // path that does not fit fails like a missing map.
  char path[RUN_PATH_SIZE];
  if (RunExitMapPath(mapName, map->szMapDir, path, sizeof path) != 1 || RunExitCommand(block, path) != 1)
    return Fail(block, RUNEXIT_NO_MAP);

  // 3. The header and the extension.
  RunParmExtension extension;
  memset(&extension, 0, sizeof extension);
  block->dwSize = RUNPARMBLOCK_SIZE;
  block->bFlags = RUNFLAG_FROM_MAP | RUNFLAG_MAP_SET;
  extension.bInteractive = 0;

  // 4. The properties handed down.
  ReadRunProperties(map, &extension);

  // 5. Instance and engine table.
  block->dwInstance = map->dwInstance;
  block->pData2 = hpt;

  // 6. The launcher's context, and the clean-up list the child shares.
  THREADPARAM* run = map->pThreadParam != nullptr ? map->pThreadParam
                                                  : (list != nullptr ? list->pThreadParam : nullptr);
  const bool rmMode = list != nullptr && list->bRMMode != 0 && run != nullptr;
  const bool interactive = list != nullptr && list->pExtension != nullptr && list->pExtension->bInteractive != 0;
  if (rmMode) {
    run->hpt = hpt;
    run->hrm = hrm;
    run->lpfnLogMsg = QZLogMsg;
    block->bFlags |= RUNFLAG_LAUNCHER;
    extension.pThreadParam = run;
  }
  if (run != nullptr && run->pszSystemFile != nullptr) extension.pszSystemFile = run->pszSystemFile;
  DeferredCleanupList* cleanup = FindCleanupList(context);

  // 7. The alias table.
  extension.hAliasTable = mrah;

  // 8. The map file.
  if (access(path, F_OK) != 0) return Fail(block, RUNEXIT_NO_MAP);

  // 9. The child's card information, once per calling map.
  MapSet* entry = FindSubMap(map, path);
  if (entry == nullptr) {
    int32_t code = 0;
    entry = LoadSubMap(map, path, &code);
    if (entry == nullptr) return Fail(block, code);
  }

  // 10. What the child shares.
  extension.lpfnCacheLookup = lpfnRunMapTableFn;
  extension.lpfnCacheRelease = lpfnDecUsageRunMapTableFn;
  extension.pMapSet = entry;
  extension.pParentContext = context;
  extension.pValidationPool = prvt;

  // 11. The child run, one level deeper.
  if (cleanup != nullptr) ++cleanup->wLevel;
  block->pData1 = cleanup;
  block->pContext = &extension;
  RunMap(block);
  if (cleanup != nullptr) --cleanup->wLevel;
  block->pContext = nullptr;  // the extension ends with this call

  // 12. Back to the caller's map directory.
  if (chdir(map->szMapDir) != 0) {
    const int err = errno;
    char text[RUN_PATH_SIZE + 64];
    snprintf(text, sizeof text, "Error: [%ld], Unable To Change Directory To: %s", static_cast<long>(err),
             map->szMapDir);
    Debug(__LINE__, err, text, nullptr);
  }

  // 13. The run interface's own failures.
  const int32_t code = block->nReturn;
  if (rmMode && code >= kInterfaceFirst && code <= kInterfaceLast) {
    char message[sizeof block->szMessage + 1];
    snprintf(message, sizeof message, "%.*s", static_cast<int>(sizeof block->szMessage), block->szMessage);
    char text[sizeof message + 48];
    snprintf(text, sizeof text, "Run Command Returns: %ld; %s", static_cast<long>(code), message);
    Debug(__LINE__, errno, text, nullptr);
    if (interactive) {
      char line[sizeof message + 4];
      snprintf(line, sizeof line, "%s%s%s", "\n", message, "\n");
      vesp_printf(line);
    }
  }

  // 14. Every warning counts as success.
  int16_t effective = 0;
  return IsSuccess(&effective, 0, code);
}
