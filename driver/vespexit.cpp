// The engine's exit procedure: every map function of a running map and every
// external validation comes through VespExitProc. It resolves aliases,
// reports the call to the run's status, turns function-library names into
// library paths, checks the length limits and hands the call on to the
// map-function dispatcher or to the validator table.
#include "vespexit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adpt.h"
#include "platform/enginealloc.h"
#include "extparser.h"
#include "success.h"
#include "vespioex.h"
#include "vesputil.h"

namespace {

// Longest path the dispatcher accepts for a plain-file GET or PUT and for a
// function library, in characters.
constexpr size_t kMaxPath = 260;

struct CallReport {
  uint32_t operation;
  uint16_t adapterType;
};

CallReport ReportFor(uint16_t kind, const char* command)
{
  switch (kind) {
    case EXITKIND_EXIT:
    case EXITKIND_REFUSED:
    case EXITKIND_FUNCTION_LIB:
      return {ADPT_OP_WRITE, 6};
    case EXITKIND_DDE:
      return {ADPT_OP_READ, 6};
    case EXITKIND_RUN:
      return {ADPT_OP_RUN, 0};
    case EXITKIND_DBQUERY:
      return {ADPT_OP_DBQUERY, 5};
    case EXITKIND_DBLOOKUP:
      return {ADPT_OP_DBLOOKUP, 5};
    case EXITKIND_GET:
      return {ADPT_OP_READ, GetAdptFromString(command, ADPT_FIELD_SHORT_NAME)};
    case EXITKIND_PUT:
      return {ADPT_OP_WRITE, GetAdptFromString(command, ADPT_FIELD_SHORT_NAME)};
    default:
      return {0, 0};
  }
}

// The output of a failed validation as a NUL-terminated text without its
// trailing line ends and blanks; the length field is left as it was.
void TrimValidatorOutput(RunParmBlock* block)
{
  uint32_t length = block->dwOutputLen;
  if (length == 0 || block->pOutput == nullptr) return;
  char* copy = static_cast<char*>(GlobalAllocPtr(0, static_cast<size_t>(length) + 1));
  if (copy == nullptr) return;
  memcpy(copy, block->pOutput, length);
  copy[length] = '\0';
  size_t end = length;
  while (end > 0) {
    char c = copy[end - 1];
    if (c == '\n' || c == '\r' || (c == ' ' && end > 1))
      copy[--end] = '\0';
    else
      break;
  }
  free(block->pOutput);
  block->pOutput = copy;
}

int ValidatorPath(EngineIoContext* context, uint16_t kind, char* arguments, RunParmBlock* block)
{
  if (kind != EXITKIND_VALIDATOR) DoResAliasExits(context, kind, nullptr, arguments, block);
  InvokeExternalParser(block);
  int result = block->nReturn >= 0 ? 1 : 0;
  if (block->nReturn != 0) TrimValidatorOutput(block);
  return result;
}

void FailPlainFile(RunParmBlock* block)
{
  block->nReturn = RESULT_NOT_FOUND;
  snprintf(block->szMessage, sizeof block->szMessage, "%s", "Adapter not found");
}

}  // namespace

extern "C" int SplitFunctionLibraryText(const char* text, char* parts, char* library, char** function)
{
  if (strlen(text) >= kMaxPath) return -1;
  strcpy(parts, text);
  char* save = nullptr;
  char* name = strtok_r(parts, "->", &save);
  if (name == nullptr) return 0;
  char* second = strtok_r(nullptr, "->", &save);
  if (second == nullptr) return -1;
  const char* home = getenv("VRN_HOME_DIR");
  int length = snprintf(library, kMaxPath, "%s/function_libs/lib%s.so", home != nullptr ? home : "", name);
  if (length < 0 || static_cast<size_t>(length) >= kMaxPath) return -1;
  *function = second;
  return 1;
}

extern "C" void SetExitNotFound(RunParmBlock* block)
{
  if (block == nullptr) return;
  block->nReturn = RESULT_NOT_FOUND;
  GetStringFromResource(0, "AdptAdaptNotFound", block->szMessage, sizeof block->szMessage);
}

extern "C" int VespExitProc(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                            RunParmBlock* block)
{
  if (block == nullptr) return 0;
  if (kind == EXITKIND_VALIDATOR || command == nullptr) return ValidatorPath(context, kind, arguments, block);

  MAPSTORUN* map = context != nullptr ? context->pRun : nullptr;

  // 1. A working copy with room for alias resolution to grow it in place.
  size_t commandLength = strlen(command);
  char* copy = static_cast<char*>(GlobalAllocPtr(1, commandLength + 256));
  if (copy == nullptr) return 0;
  memcpy(copy, command, commandLength + 1);

  // 2. Aliases in the copy, the arguments and the input.
  DoResAliasExits(context, kind, copy, arguments, block);

  // 3. What the status is told.
  CallReport report = ReportFor(kind, copy);

  // 4. name->function of the installation's function libraries.
  char* target = copy;
  char parts[kMaxPath];
  char library[kMaxPath];
  if (kind == EXITKIND_FUNCTION_LIB) {
    char* function = nullptr;
    int split = SplitFunctionLibraryText(copy, parts, library, &function);
    if (split < 0) {
      SetExitNotFound(block);
      free(copy);
      return 0;
    }
    if (split > 0) {
      target = library;
      arguments = function;
    }
  }

  // 5. The called map's name must fit the RUN record.
  if (kind == EXITKIND_RUN && commandLength > kMaxPath) {
    block->nReturn = 3;
    free(copy);
    return 0;
  }

  // 6. The start of the call.
  const char* name = kind == EXITKIND_RUN ? copy : nullptr;
  ReportAdapterEvent(report.operation, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 1, report.adapterType, 0, name,
                     map);

  // 7. A plain-file GET or PUT: a relative path lies in the map's directory.
  char joined[kMaxPath + 1];
  if ((kind == EXITKIND_GET || kind == EXITKIND_PUT) && report.adapterType == 0 && arguments != nullptr) {
    if (strlen(arguments) > kMaxPath) {
      FailPlainFile(block);
      free(copy);
      return 0;
    }
    if (arguments[0] != '/' && map != nullptr) {
      int length = snprintf(joined, sizeof joined, "%s/%s", map->szMapDir, arguments);
      if (length < 0 || static_cast<size_t>(length) > kMaxPath) {
        FailPlainFile(block);
        free(copy);
        return 0;
      }
      arguments = joined;
    }
  }

  // 8. The dispatcher; 9. the end of the call.
  int result = VespExitProcEx(context, kind, target, arguments, block);
  ReportAdapterEvent(report.operation, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 1, report.adapterType,
                     block->nReturn, name, map);
  free(copy);
  return result;
}
