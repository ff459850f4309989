// The map command-line parser: map names with their options, card overrides
// and echo data, turned into the MAPSTORUN records of a MapRunList.
#ifndef VESP_PARSEARG_H
#define VESP_PARSEARG_H

#include <cstdint>

struct MAPSTORUN;
struct MapRunList;

// Characters a map name token holds at most (tokenOut of GetParseArgFile
// holds PARSE_TOKEN_MAX + 1 bytes).
constexpr int PARSE_TOKEN_MAX = 261;
// Capacity step of a map's echoed arguments.
constexpr uint32_t ECHO_ARGS_STEP = 256;
// The source text of an echo card's override record.
constexpr const char* ECHO_DATA_MARKER = "%lt;data;%gt;";
// Input echo cards are numbered 1 to this.
constexpr uint32_t ECHO_CARD_MAX = 360;

extern "C" {

// Process-wide switches set by the options (shared without a lock).
// nInterval: console progress display rate (-R; 0 no display).
// bHasInterval: -R was given with digits. bListCardInfo: -L. bEditCards: -E.
// Naming a map clears the last three (InitStuff), so they count only when
// given after the last map name.
extern int nInterval;
extern int bHasInterval;
extern int bListCardInfo;
extern int bEditCards;

// Parses a command text (null: status 54) into the run list. inCommandFile is
// 1 while the text is the contents of an "@" command file. On a rejection the
// list's abort field is 1 and its status the MapReturnCode of the rejection
// (0 after -?); the records named so far keep no allocations then.
void ParseArgs(const char* text, MapRunList* runList, int inCommandFile);

// Appends piece to the map's echoed arguments; 1, or 0 with the list's status
// 70 when the text cannot grow (the text is then unchanged).
int AppendArg(MAPSTORUN* map, MapRunList* runList, const char* piece);

// Reads one map name token at text into tokenOut (PARSE_TOKEN_MAX + 1 bytes)
// and its quote ("'" or "") into quoteOut (2 bytes). A token in single quotes
// runs to the closing quote ('' stands for one quote; without a closing quote
// it runs to the end of the text); otherwise to white space or the end. A
// longer token is cut after PARSE_TOKEN_MAX characters. Returns the position
// after the token (after the closing quote when there is one).
const char* GetParseArgFile(const char* text, char* tokenOut, char* quoteOut);

}  // extern "C"

#endif
