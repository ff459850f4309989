// The compiled-map format of the engine stand-in (a ".vmc" text file; see
// README.md): the map's execution options, cards, database information and
// the script of actions a run performs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cardinfo.h"

namespace vmc {

enum class Op {
  Open, Create, Read, Write, Seek, Seek64, Close, EndCard, EndBurst, Rename, Remove,
  Lock, Unlock, Reset, Exit, Status, Event, Repeat, End, Return
};

// What an open or create names.
enum class Target { Card, Work, Trace, File };

// How a failing action ends: with its default code, with a code of the
// script's, or not at all.
enum class OnFail { Default, Code, Continue };

struct Stmt {
  Op op = Op::Return;
  int line = 0;
  std::string handle;       // handle variable of the action
  Target target = Target::Card;
  int64_t number = 0;       // card number, kind, count, offset, code, ExitCallKind, event...
  int64_t number2 = 0;      // whence, burst flag, restart, mode, a...
  int64_t number3 = 0;      // card code, b...
  int64_t number4 = 0;      // status: objects built
  bool hasFlags = false;
  int64_t flags = 0;
  bool all = false;         // read all / endcard auto
  bool keep = false;        // close keep
  std::string name;         // work suffix, file name, rename source, text 1, status text, failure text
  std::string name2;        // rename target, text 2
  bool nullText1 = false, nullText2 = false;
  bool hasSource = false;   // write / exit input
  bool sourceLiteral = false;
  std::string source;       // literal bytes or buffer name
  int transform = 0;        // 1 upper, 2 lower
  std::string buffer;       // "as" buffer
  bool hasPhase = false, hasInterval = false, hasText = false;
  int64_t phase = 0, interval = 0;
  OnFail onFail = OnFail::Default;
  int64_t failCode = 0;
  uint32_t max = 1000;      // repeat limit
  size_t match = 0;         // repeat: index of its end; end: index of its repeat
};

struct Map {
  EXEOPTS exeOpts{};
  std::vector<CARDINFO> cards;
  uint32_t inputCount = 0;
  std::map<std::string, std::string> databases;
  std::vector<Stmt> script;
  uint32_t slotsNeeded = 0;  // bit n: vector slot n
  bool callsExit = false;
};

// Parses a compiled map. 0, or an engine error code with a message naming the line.
uint16_t parse(std::string_view text, Map& out, std::string& message);

}  // namespace vmc
