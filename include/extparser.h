// External validators: a fixed table of 19 (library, entry) rows of three
// validator libraries of the installation, loaded on first use and called
// by row number. A validator follows the exit-call convention and reports
// only through the block (return code, message, output).
#ifndef VESP_EXTPARSER_H
#define VESP_EXTPARSER_H

#include <cstddef>
#include <cstdint>

#include "maprun.h"

constexpr unsigned VALIDATOR_ROWS = 19;
constexpr unsigned VALIDATOR_ROW_INITIATE = 7;   // "InitiateLibrary" of the rows 1 to 6
constexpr unsigned VALIDATOR_ROW_TERMINATE = 8;  // "TerminateLibrary": only when named

// One row of the validator table.
struct ValidatorRow {
  const char* pszLibrary;  // given to ezrLoadLibrary as it stands
  const char* pszEntry;
};

// A validator entry (the exit-call convention).
typedef void (*ValidatorEntry)(RunParmBlock* block);

extern "C" {

// The table and its process-wide state: the module and the entry address of
// each row (null until loaded or found) and whether both were cleared.
extern const ValidatorRow validators[VALIDATOR_ROWS];
extern void* externalModules[VALIDATOR_ROWS];
extern ValidatorEntry externalProcs[VALIDATOR_ROWS];
extern int initialized;

// Calls the validator entry of the row named by the first u16 of the record
// at byte 16 of the block. A library or entry that cannot be found is not
// called and the block keeps its return code. A null block record or a row
// outside the table sets the return code to -99999.
void InvokeExternalParser(RunParmBlock* block);

}  // extern "C"

#endif
