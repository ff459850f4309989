// Resource-name alias resolution of map-function calls, in place: the engine
// hands each text with 256 spare bytes behind it, and the block's input
// length counts those spare bytes, which this step takes off again.
#include <cstring>

#include "platform/adpt.h"
#include "platform/alias.h"
#include "runvespex.h"
#include "threadparam.h"
#include "vespexit.h"
#include "vespioex.h"

namespace {

void DropSpareBytes(uint16_t kind, RunParmBlock* block)
{
  if (kind != EXITKIND_RUN && block->dwInputLen != 0)
    block->dwInputLen = block->dwInputLen >= 256 ? block->dwInputLen - 256 : 0;
}

}  // namespace

extern "C" int DoResAliasExits(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                               RunParmBlock* block)
{
  if (block == nullptr) return 1;
  MAPSTORUN* map = context != nullptr ? context->pRun : nullptr;
  MapRunList* list = context != nullptr ? context->pRunList : nullptr;
  if (list == nullptr && map != nullptr) list = map->pRunList;

  // 1. The table and the system-definition file in force.
  void* table = nullptr;
  const char* systemFile = nullptr;
  GetAliasTableInForce(list, map, &table, &systemFile);

  // 2. Nothing to resolve with.
  if (table == nullptr) {
    DropSpareBytes(kind, block);
    return 1;
  }

  // 3. The command.
  uint16_t type = 0;
  uint16_t failed = 0;
  if (command != nullptr) {
    uint32_t capacity = static_cast<uint32_t>(strlen(command)) + 256;
    type = 0;
    ResolveCommandLineAlias(table, systemFile, command, command, nullptr, &capacity, &type, &failed);
  }

  // 4. The arguments; an alias adapter's arguments may name another adapter.
  if (arguments != nullptr) {
    uint32_t capacity = static_cast<uint32_t>(strlen(arguments)) + 256;
    bool alias = command != nullptr && GetAdptFromString(command, ADPT_FIELD_SHORT_NAME) == ADPT_TYPE_ALIAS;
    type = alias ? ADPT_TYPE_ALIAS : 0;
    ResolveCommandLineAlias(table, systemFile, arguments, arguments, nullptr, &capacity, &type, &failed);
    if (alias) GetAdptString(command, type, ADPT_FIELD_SHORT_NAME, 128, nullptr);
  }

  // 5. The query text of a database function and the DDE input.
  if ((kind == EXITKIND_DBLOOKUP || kind == EXITKIND_DBQUERY || kind == EXITKIND_DDE) && block->pInput != nullptr &&
      block->dwInputLen != 0) {
    char* input = static_cast<char*>(block->pInput);
    // Resolved only when it is a text within its length.
    if (memchr(input, '\0', block->dwInputLen) != nullptr) {
      uint32_t capacity = block->dwInputLen;
      type = 0;
      ResolveCommandLineAlias(table, systemFile, input, input, nullptr, &capacity, &type, &failed);
      block->dwInputLen = static_cast<uint32_t>(strlen(input));
      return 1;
    }
  }

  // 6. The spare bytes of every other kind's input.
  DropSpareBytes(kind, block);
  return 1;
}
