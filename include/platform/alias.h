// The resource-name alias library: tables of aliases loaded from alias files
// (format in platform/alias/README.md) and their resolution in texts.
#ifndef VESP_ALIAS_H
#define VESP_ALIAS_H

#include <cstdint>

// Errors of the table calls.
constexpr uint16_t ALIAS_ERR_NONE = 0;
constexpr uint16_t ALIAS_ERR_FILE = 1;    // the file cannot be read
constexpr uint16_t ALIAS_ERR_SYNTAX = 2;  // a line of the file is malformed
constexpr uint16_t ALIAS_ERR_MEMORY = 3;
constexpr uint16_t ALIAS_ERR_TABLE = 4;   // no table

extern "C" {

// A table loaded from file; null with *error (may be null) on failure. mode
// and flag are not used.
void* LoadResourceNameAliases(const char* file, int mode, uint16_t* error, int flag);
// Loads file anew into the table; on failure the table keeps its aliases.
// 0, or the error (also in *error when not null).
int UpdateResourceAliasTable(void* table, const char* file, uint16_t* error);
// Frees the table. 0, or ALIAS_ERR_TABLE for a null table.
int FreeResourceAliasTable(void* table, uint16_t* error = nullptr);

// Resolves the aliases of text into out (which may be text itself) within
// *limit bytes (terminator included), for the system-definition file context
// (may be null). display (may be null, *limit bytes) receives the text to
// show instead of the resolved one (the unresolved text when an alias was
// replaced, else empty). An alias that names an adapter sets *adapterType
// to that adapter's type. 0 on success (also when nothing was replaced);
// non-zero with *failed = 1 when the result does not fit or an argument is
// bad; out is then left unchanged.
int ResolveCommandLineAlias(void* table, const char* context, const char* text, char* out, char* display,
                            uint32_t* limit, uint16_t* adapterType, uint16_t* failed);

}  // extern "C"

#endif
