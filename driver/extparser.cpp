// External validators: the fixed table of validator rows, loaded on first
// use. Loading a library, its one "InitiateLibrary" call and the look-up of
// an entry happen under one lock, so that concurrent validations of many
// maps load and initialise each library once; the validator itself is
// called outside the lock.
#include "extparser.h"

#include <pthread.h>

#include <cstring>

#include "platform/ezrsys.h"

extern "C" {

const ValidatorRow validators[VALIDATOR_ROWS] = {
    {"halvxml", "VespExternalParser"},
    {"varezarezaded", "ValidateXMLInput"},
    {"varezarezaded", "HandleItemData"},
    {"varezarezaded", "HandleGroupStart"},
    {"varezarezaded", "HandleGroupEnd"},
    {"varezarezaded", "TerminateMap"},
    {"varezarezaded", "GetXmlSyntax"},
    {"varezarezaded", "InitiateLibrary"},
    {"varezarezaded", "TerminateLibrary"},
    {"zonlc", "ValidateXMLInput"},
    {"zonlc", "HandleItemData"},
    {"zonlc", "HandleGroupStart"},
    {"zonlc", "HandleGroupEnd"},
    {"varezarezaded", "HandleXMLFreeInstance"},
    {"varezarezaded", "GetXMLCardErrorMsg"},
    {"zonlc", "ValidateXDSInput"},
    {"zonlc", "GetXmlSyntax"},
    {"zonlc", "TerminateMap"},
    {"varezarezaded", "HandleXMLFreeInstance"},
};

void* externalModules[VALIDATOR_ROWS];
ValidatorEntry externalProcs[VALIDATOR_ROWS];
int initialized = 0;

}  // extern "C"

namespace {

pthread_mutex_t gmtValidators = PTHREAD_MUTEX_INITIALIZER;

// The entry of row n, loading its library (and initialising a library of
// rows 1 to 6 once) when needed; null when it cannot be found. The caller
// holds gmtValidators.
ValidatorEntry ResolveRow(unsigned n)
{
  if (!initialized) {
    memset(externalModules, 0, sizeof externalModules);
    memset(externalProcs, 0, sizeof externalProcs);
    initialized = 1;
  }
  if (externalProcs[n] != nullptr) return externalProcs[n];

  if (externalModules[n] == nullptr) {
    void* module = ezrLoadLibrary(validators[n].pszLibrary, 0, 0, 0, 0);
    if (module == nullptr) return nullptr;
    externalModules[n] = module;
    if (n >= 1 && n <= 6 && externalProcs[VALIDATOR_ROW_INITIATE] == nullptr) {
      externalModules[VALIDATOR_ROW_INITIATE] = module;
      auto initiate = reinterpret_cast<ValidatorEntry>(ezrGetProcAddress(module, "InitiateLibrary"));
      if (initiate == nullptr) return nullptr;  // the module stays loaded: the next call looks up the entry
      externalProcs[VALIDATOR_ROW_INITIATE] = initiate;
      initiate(nullptr);
    }
  }

  auto entry = reinterpret_cast<ValidatorEntry>(ezrGetProcAddress(externalModules[n], validators[n].pszEntry));
  if (entry != nullptr) externalProcs[n] = entry;
  return entry;
}

}  // namespace

extern "C" void InvokeExternalParser(RunParmBlock* block)
{
  if (block == nullptr) return;
  const uint16_t* record = static_cast<const uint16_t*>(block->pContext);
  unsigned n = record != nullptr ? *record : VALIDATOR_ROWS;
  if (n >= VALIDATOR_ROWS) {
    block->nReturn = RESULT_NOT_FOUND;
    return;
  }
  pthread_mutex_lock(&gmtValidators);
  ValidatorEntry entry = ResolveRow(n);
  pthread_mutex_unlock(&gmtValidators);
  if (entry != nullptr) entry(block);
}
