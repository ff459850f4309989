// Inside the map command-line parser: the parse state shared by the map-name,
// option and card-override handlers, and the small scanners they use.
#ifndef VESP_PARSEARG_INT_H
#define VESP_PARSEARG_INT_H

#include <cstddef>
#include <cstdint>

#include "maprun.h"

namespace parsearg {

// Parse statuses (MapReturnCode).
constexpr uint16_t kNoCmdLine = 54;
constexpr uint16_t kRecursiveCmdFile = 55;
constexpr uint16_t kBadCmdLine = 56;
constexpr uint16_t kBadW = 57;
constexpr uint16_t kBadR = 59;
constexpr uint16_t kBadA = 60;
constexpr uint16_t kBadP = 61;
constexpr uint16_t kBadY = 62;
constexpr uint16_t kBadT = 63;
constexpr uint16_t kBadG = 64;
constexpr uint16_t kBadI = 65;
constexpr uint16_t kBadEchoSize = 66;
constexpr uint16_t kBadO = 68;
constexpr uint16_t kMemFail = 70;
constexpr uint16_t kBadD = 71;
constexpr uint16_t kBadF = 72;
constexpr uint16_t kBadZ = 74;
constexpr uint16_t kBadMapName = 77;

// Directory texts of -A, -T and -W hold at most this many characters.
constexpr size_t kDirMax = 259;

struct State {
  const char* text = nullptr;  // start of the command text
  const char* p = nullptr;     // next character
  const char* end = nullptr;   // end of the command text when the caller knows it
  MapRunList* list = nullptr;
  MAPSTORUN* map = nullptr;      // the current map: the scratch record or the last one named
  MAPSTORUN* scratch = nullptr;  // receives the options given before any map name
  bool inCommandFile = false;
  bool interactive = false;
  bool stopped = false;

  // A map has been named by this call: options act on a real record.
  bool named() const { return map != scratch; }
};

// Stops parsing with a status (0 for the stops that reject nothing).
inline void Fail(State& s, uint16_t status) {
  s.list->wStatus = status;
  s.stopped = true;
}

// Interactive lists only: "\n", the message, "\n", the application title, "\n".
void PrintMemFailure(const State& s, const char* message);
// Shows the general help in an interactive list.
void ShowGeneralHelp(const State& s);

// Appends an echo piece to the current map's echoed arguments when a map has
// been named; false (parsing stopped with 70) when the text cannot grow.
bool Echo(State& s, const char* piece);
bool EchoF(State& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Releases what a map record owns from the parse: echoed arguments, override
// records, card information and echo entries (data not marked as not owned).
void ReleaseParsedData(MAPSTORUN* map);

// ---- Scanners ----
inline bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// An option ends at white space or at the end of the text.
inline bool AtOptionEnd(char c) { return c == '\0' || IsWhite(c); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline void SkipWhite(const char*& p) {
  while (IsWhite(*p)) ++p;
}

// Reads at most maxDigits decimal digits at p into value; returns how many
// were read (0: value 0, p unchanged).
int ReadDigits(const char*& p, int maxDigits, uint64_t& value);

// A text read at p: in single quotes up to the closing quote ('' is one
// quote; without a closing quote it runs to the end of the text), or else up
// to white space (or, with stopAtDigit, a digit) or the end. At most cap - 1
// characters are copied into out (always terminated when cap > 0); length is
// the full length of the text, so length > cap - 1 means it did not fit.
struct TextRead {
  size_t length = 0;
  bool quoted = false;
  bool closed = false;  // a quoted text had its closing quote
};
TextRead ReadText(const char*& p, char* out, size_t cap, bool stopAtDigit = false);

// The map name token reader (GetParseArgFile); *cut tells that the token went
// on past PARSE_TOKEN_MAX characters, where the reader stopped.
const char* ReadMapToken(const char* text, char* tokenOut, char* quoteOut, bool* cut);

// The handlers of the options that change a map's run settings, and of the
// card overrides. p is just past the option letter, which is given as typed.
void OptionAudit(State& s, char letter);
void OptionCentury(State& s, char letter);
void OptionWarnings(State& s, char letter);
void OptionValidationIgnore(State& s, char letter);
void OptionList(State& s, char letter);
void OptionPaging(State& s, char letter);
void OptionRate(State& s, char letter);
void OptionTrace(State& s, char letter);
void OptionBurstRestart(State& s, char letter);
void OptionValidate(State& s, char letter);
void OptionWorkFiles(State& s, char letter);
void OptionRetry(State& s, char letter);
void OptionHelp(State& s);
void OptionOverride(State& s, char letter);
void OptionEdit(State& s, char letter);

}  // namespace parsearg

#endif
