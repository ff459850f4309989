// The adapter framework: the table of adapter types with their names, exit
// libraries, get and put functions and conditions.
#ifndef VESP_ADPT_H
#define VESP_ADPT_H

#include <cstdint>

#include "maprun.h"

// Fields of GetAdptString.
constexpr int ADPT_FIELD_NAME = 0;
constexpr int ADPT_FIELD_SHORT_NAME = 2;
constexpr int ADPT_FIELD_LIBRARY = 5;
constexpr int ADPT_FIELD_GET = 8;
constexpr int ADPT_FIELD_PUT = 9;

// Conditions of AdptTestCondition.
constexpr int ADPT_COND_RM_STREAM = 6;   // served by the resource manager through an engine stream
constexpr int ADPT_COND_KEEP_DATA = 7;   // the card's data stays in place over bursts
constexpr int ADPT_COND_WILDCARD = 8;    // a wildcard source name is the arrival's name itself
constexpr int ADPT_COND_PLUGIN = 9;      // a plug-in library (include/platform/adptplug.h) serves the type

// The built-in test adapter: a directory message store (see platform/adapters/README.md).
constexpr uint16_t ADPT_TYPE_ALIAS = 30;
constexpr uint16_t ADPT_TYPE_VDIR = 120;
// The Oracle Advanced Queuing adapter, the plug-in library k4aq.
constexpr uint16_t ADPT_TYPE_ORACLE_AQ = 140;

// An adapter's get or put function: the exit-call convention.
typedef void (*AdptFunction)(RunParmBlock* block);

extern "C" {

// Copies the field of an adapter type into buffer (at most size - 1
// characters, cut when longer). Non-zero on success; 0 for an unknown type
// or field. *status (may be null) is 0 on success, 1 otherwise.
int GetAdptString(char* buffer, uint16_t type, int field, int size, int* status = nullptr);
// The type of the adapter whose short name (field 2; field 0 the name) is
// name, compared without regard to case; 0 when no adapter has that name.
uint16_t GetAdptFromString(const char* name, int field);
// Non-zero when the condition holds for the type.
int AdptTestCondition(uint16_t type, int condition);
// The get (input non-zero) or put function of a type: a built-in adapter's
// own, else the function named in its exit library. Null when there is none.
AdptFunction AdptGetFunction(uint16_t type, int input);

}  // extern "C"

#endif
