// Reader of the ".vmc" compiled-map text format (README.md).
#include "vmc.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "platform/engine.h"

namespace vmc {
namespace {

// Turns the text of a compiled map into a Map in one forward pass. parse cuts the text into lines
// and tokenize cuts a line into tokens; a header line comes first, then declarations that fill raw
// option and card records through offset tables, then, after "script", actions that ScriptParser
// appends as Stmt entries. Cards must precede the script, since actions check card numbers against
// those already declared. Errors travel as a thrown Failure that parse turns into a code and
// message, and the caller's Map is assigned only when the whole text was accepted.
struct Token {
  std::string text;
  bool quoted = false;  // the whole token was a quoted string
};

// Thrown by fail and caught in parse. It never leaves this reader, whose interface is the returned
// code and message.
struct Failure {
  uint16_t code;
  std::string message;
};

// Never returns, so callers use the checked value right after the test, as parseCard does with the
// result of findField. The code defaults to the general bad-map error; unknown versions and card
// numbers pass their own.
[[noreturn]] void fail(int line, const std::string& what, uint16_t code = ENGINE_ERR_BAD_MAP) {
  throw Failure{code, "line " + std::to_string(line) + ": " + what};
}

// Gives -1 for a character that is no hex digit, so callers can test for a negative result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a line into tokens: blanks separate, double quotes enclose text
// with the escapes \n \r \t \0 \\ \" and \xHH; '#' outside quotes at the
// start of a token begins a comment.
std::vector<Token> tokenize(const std::string& line, int lineNo) {
  // An empty or comment-only line gives an empty vector, which parse skips. A pair of quotes with
  // nothing between them still gives a token, empty but marked quoted.
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // Tested only where a token starts, so a#b stays one token.
    if (i >= line.size() || line[i] == '#') break;
    Token token;
    // Decided by the first character alone. key="a b" is therefore one unquoted token with the
    // text key=a b, which lets card values contain blanks while the key is still recognised.
    token.quoted = line[i] == '"';
    bool inQuotes = false;
    // Blanks end a token only outside quotes. A quote in mid-token merely switches the mode, so
    // quoted and bare pieces that touch are joined.
    while (i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t' && line[i] != '\r'))) {
      char c = line[i++];
      if (c == '"') {
        inQuotes = !inQuotes;
        continue;
      }
      // Outside quotes a backslash is an ordinary character, so a bare path needs no doubling.
      if (inQuotes && c == '\\') {
        if (i >= line.size()) fail(lineNo, "unfinished escape");
        char e = line[i++];
        switch (e) {
          case 'n': token.text += '\n'; break;
          case 'r': token.text += '\r'; break;
          case 't': token.text += '\t'; break;
          case '0': token.text += '\0'; break;
          case '\\': token.text += '\\'; break;
          case '"': token.text += '"'; break;
          case 'x': {
            // Both digits must lie within the line before either is read. \x41 gives 4 * 16 + 1 =
            // 65, the letter A; a single digit is refused.
            int h = i + 1 < line.size() ? hexValue(line[i]) : -1;
            int l = i + 1 < line.size() ? hexValue(line[i + 1]) : -1;
            if (h < 0 || l < 0) fail(lineNo, "bad \\x escape");
            token.text += static_cast<char>(h * 16 + l);
            i += 2;
            break;
          }
          default: fail(lineNo, std::string("unknown escape \\") + e);
        }
        continue;
      }
      token.text += c;
    }
    if (inQuotes) fail(lineNo, "unterminated string");
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Quoted tokens are refused even when they hold digits, so "5" in quotes is text and 5 is a
// number.
int64_t number(const Token& token, int line) {
  if (token.quoted || token.text.empty()) fail(line, "number expected, got '" + token.text + "'");
  // Decimal, or hexadecimal after "0x": a leading zero is no octal prefix.
  const char* text = token.text.c_str();
  // Looks past the sign only to choose the base; strtoll still gets the whole text. 010 gives 10,
  // 0x10 gives 16 and -0x10 gives -16.
  const char* digits = text[0] == '-' ? text + 1 : text;
  const int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for a bad number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, base);
  // Anything left after the digits, as in 12ab, fails here, as does a value beyond 64 bits.
  if (errno != 0 || *end != '\0') fail(line, "number expected, got '" + token.text + "'");
  return value;
}

// For values cut out of a key=value token or passed on as plain text: the quoted mark is dropped,
// so option NAME "5" is accepted as a number.
int64_t number(const std::string& text, int line) {
  Token t;
  t.text = text;
  return number(t, line);
}

// Letters, digits and underscore, not starting with a digit. Handles and buffers must pass this,
// which keeps them distinct from counts and quoted texts.
bool isName(const Token& token) {
  if (token.quoted || token.text.empty()) return false;
  for (char c : token.text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(token.text[0]));
}

// ---- Declarations ----

struct Field {
  const char* name;
  // Byte offset into the record that store writes to. It must match the layout of the structure,
  // as nothing is checked against the structure's size at run time.
  size_t offset;
  int width;  // 1, 2, 4 or -n for a text of n bytes
};

// Offsets are into EXEOPTS. Text fields take their full width, so auditpath at 160 with 264 bytes
// ends where tracepath starts, at 424.
const Field kOptions[] = {
    {"inputtracekind", 0, 2},       {"outputtracekind", 2, 2},     {"tracefirst", 4, 4},
    {"tracelast", 8, 4},            {"warningmask", 12, 4},        {"workfilemode", 16, 4},
    {"audit", 20, 4},               {"uniqueaudit", 24, 4},        {"dataaudit", 28, 4},
    {"appendaudit", 32, 4},         {"execsummary", 36, 4},        {"mapsettings", 40, 4},
    {"datasettings", 44, 4},        {"burstlog", 48, 4},           {"auditinmapdir", 52, 4},
    {"trace", 56, 4},               {"traceinmapdir", 60, 4},      {"defaultauditname", 64, 4},
    {"traceinputs", 72, 4},         {"traceoutputs", 76, 4},       {"tracesummary", 80, 4},
    {"validatefirsterror", 84, 4},  {"ignorerestrictions", 88, 4}, {"ignorepresentation", 92, 4},
    {"ignoresize", 96, 4},          {"deletework", 100, 4},        {"workinmapdir", 104, 4},
    {"burstrestart", 108, 4},       {"auditinmemory", 112, 4},     {"sizedmemaudit", 116, 4},
    {"retry", 120, 4},              {"validation", 124, 4},        {"century", 128, 4},
    {"warnings", 132, 4},           {"defaulttracename", 140, 4},  {"centuryyear", 144, 2},
    {"traceinputcard", 146, 2},     {"traceoutputcard", 148, 2},   {"retrycount", 150, 2},
    {"retryinterval", 152, 2},      {"pagesize", 154, 2},          {"pagecount", 156, 2},
    {"burstrestartsetting", 158, 2}, {"auditpath", 160, -264},     {"tracepath", 424, -264},
    {"workdir", 688, -264},
};

// Offsets are into CARDINFO. The name, adapter type and command are positional and have no key
// here; parseCard fills them itself.
const Field kCardKeys[] = {
    {"flags", 4, 1},           {"noburst", 2112, 4},       {"launcher", 2116, 4},
    {"backup", 2120, 4},       {"backupalways", 2124, 4},  {"backupmapdir", 2128, 4},
    {"backupappend", 2132, 4}, {"rollback", 2136, 4},      {"retrygiven", 2140, 4},
    {"warningsallowed", 2144, 4}, {"action", 2148, 2},     {"scope", 2150, 2},
    {"retrycount", 2152, 2},   {"retryinterval", 2154, 2}, {"fetch", 2156, 4},
    {"uniquebackup", 2160, 4}, {"backupkind", 2164, 2},    {"setting", 2168, 1},
    {"backuppath", 2176, -256}, {"maptext", 2432, -5632},
};

// Exact, case-sensitive search; null for an unknown name, which both callers turn into an error.
template <size_t N>
const Field* findField(const Field (&table)[N], const std::string& name) {
  for (const Field& f : table)
    if (name == f.name) return &f;
  return nullptr;
}

// The record must be of the type the field's table describes, since the address is computed from
// the raw offset.
void store(void* record, const Field& field, const std::string& value, int line) {
  unsigned char* at = static_cast<unsigned char*>(record) + field.offset;
  if (field.width < 0) {
    size_t capacity = static_cast<size_t>(-field.width);
    // One byte is kept for the terminating NUL: a field of 264 bytes takes at most 263 characters.
    // Clearing the whole field first also removes the rest of a longer value set earlier on the
    // same record.
    if (value.size() >= capacity) fail(line, std::string(field.name) + " is longer than " + std::to_string(capacity - 1));
    std::memset(at, 0, capacity);
    std::memcpy(at, value.data(), value.size());
    return;
  }
  int64_t v = number(value, line);
  // Four-byte fields accept both signed and unsigned notation, from -2147483648 to 4294967295, so
  // -1 is stored as 0xFFFFFFFF. Narrower fields refuse negatives: two bytes hold 0 to 65535, one
  // byte 0 to 255.
  const int64_t limit = field.width == 4 ? INT64_C(0xFFFFFFFF) : field.width == 2 ? 0xFFFF : 0xFF;
  if (v < (field.width == 4 ? INT64_C(-2147483648) : 0) || v > limit)
    fail(line, std::string(field.name) + " out of range");
  uint32_t u = static_cast<uint32_t>(v);
  if (field.width == 1) {
    uint8_t b = static_cast<uint8_t>(u);
    std::memcpy(at, &b, 1);
  } else if (field.width == 2) {
    uint16_t w = static_cast<uint16_t>(u);
    std::memcpy(at, &w, 2);
  } else {
    std::memcpy(at, &u, 4);
  }
}

void parseCard(const std::vector<Token>& t, int line, bool input, Map& map) {
  // input|output NAME TYPE COMMAND [key=value...]
  if (t.size() < 4) fail(line, "card: " + t[0].text + " NAME TYPE COMMAND [key=value...]");
  // While only inputs have been declared both counts are equal; the first output makes them differ
  // for good. Inputs therefore fill the first inputCount places of the card list.
  if (input && map.cards.size() != map.inputCount) fail(line, "input cards must come before the outputs");
  CARDINFO card;
  std::memset(&card, 0, sizeof card);
  if (t[1].text.size() > 32) fail(line, "card name longer than 32 characters");
  std::memcpy(card.szCardName, t[1].text.data(), t[1].text.size());
  int64_t type = number(t[2], line);
  if (type < 0 || type > 0xFFFF) fail(line, "adapter type out of range");
  card.wAdapterType = static_cast<uint16_t>(type);
  if (t[3].text.size() > 2050) fail(line, "command longer than 2050 characters");
  std::memcpy(card.szCommand, t[3].text.data(), t[3].text.size());
  // Defaults, set before the keys are read so that action= and scope= can replace them. A key
  // given twice keeps its last value.
  card.wAction = CARDINFO_ACTION_KEEP;
  card.wScope = SCOPE_MAP;
  for (size_t i = 4; i < t.size(); ++i) {
    // Splits at the first equals sign, so the value may contain further ones.
    size_t eq = t[i].text.find('=');
    if (t[i].quoted || eq == std::string::npos) fail(line, "key=value expected, got '" + t[i].text + "'");
    std::string k = t[i].text.substr(0, eq);
    const Field* f = findField(kCardKeys, k);
    if (!f) fail(line, "unknown card key '" + k + "'");
    store(&card, *f, t[i].text.substr(eq + 1), line);
  }
  // Applied after the keys, so a flags= value cannot contradict the declaration: the input bit
  // follows the keyword and the other bits stay as given.
  if (input)
    card.bFlags |= CARD_FLAG_INPUT;
  else
    card.bFlags &= static_cast<uint8_t>(~CARD_FLAG_INPUT);
  // Card numbers start at 1 and run on from inputs into outputs. Card 65536 would wrap to 0 here,
  // but parse refuses a map with more than 65535 cards.
  card.wCardNumber = static_cast<uint16_t>(map.cards.size() + 1);
  map.cards.push_back(card);
  if (input) ++map.inputCount;
}

// ---- Script ----

class ScriptParser {
public:
  // Keeps a reference to the map, which must outlive the parser. The handle "audit" is known from
  // the start, so actions can use it without an open.
  explicit ScriptParser(Map& map) : map_(map) { handles_.insert("audit"); }

  // Parses one action and appends it to the script. It takes the tokens by value because it cuts
  // off the "or" suffix, and the options then point into this copy.
  void statement(std::vector<Token> t, int line) {
    Stmt s;
    // The suffix comes off before the action sees its arguments: "read in 10 or 5" leaves three
    // tokens and fail code 5. At least three tokens are needed so that a verb remains. A quoted
    // "or" is an ordinary argument.
    s.line = line;
    // A trailing "or CODE" / "or continue".
    if (t.size() >= 3 && !t[t.size() - 2].quoted && t[t.size() - 2].text == "or") {
      const Token& what = t.back();
      if (!what.quoted && what.text == "continue") {
        s.onFail = OnFail::Continue;
      } else {
        s.onFail = OnFail::Code;
        s.failCode = number(what, line);
        if (s.failCode < 0 || s.failCode > 0xFFFF) fail(line, "code out of range");
      }
      t.resize(t.size() - 2);
    }
    const std::string& verb = t[0].text;
    if (t[0].quoted) fail(line, "action expected");
    // Must be built after the suffix is removed. Each action with options then calls from with the
    // first token after its positional arguments, asks for what it knows, and ends with done.
    Options opts(t, line);
    if (verb == "open" || verb == "create") {
      s.op = verb == "open" ? Op::Open : Op::Create;
      s.handle = defineHandle(t, 1, line);
      const std::string what = word(t, 2, line);
      size_t next = 3;
      if (what == "card") {
        s.target = Target::Card;
        s.number = number(at(t, 3, line), line);
        // The cards are complete by now, as no declaration is accepted after "script". Numbers are
        // 1-based, so 0 is refused too, with the card error code.
        if (s.number < 1 || s.number > static_cast<int64_t>(map_.cards.size()))
          fail(line, "no card " + t[3].text, ENGINE_ERR_BAD_CARD);
        next = 4;
      } else if (what == "work") {
        s.target = Target::Work;
        s.name = at(t, 3, line).text;
        next = 4;
      } else if (what == "trace") {
        s.target = Target::Trace;
      } else if (what == "file") {
        s.target = Target::File;
        s.number = number(at(t, 3, line), line);
        if (s.number < 0 || s.number > 0xFFFF) fail(line, "kind out of range");
        s.name = at(t, 4, line).text;
        next = 5;
      } else {
        fail(line, "open/create of card, work, trace or file");
      }
      opts.from(next);
      // hasFlags keeps an explicit flags 0 apart from no flags at all.
      if (opts.has("flags")) {
        s.hasFlags = true;
        s.flags = opts.number("flags");
        if (s.flags < 0 || s.flags > 0xFFFF) fail(line, "flags out of range");
      }
      opts.done();
      need(s.op == Op::Open ? 0 : 1);
      need(5);  // what is left open is closed at the end
    } else if (verb == "read") {
      s.op = Op::Read;
      s.handle = useHandle(t, 1, line);
      const Token& n = at(t, 2, line);
      // Only the bare word all means everything; otherwise a count from 0 to 4294967295 is
      // required.
      if (!n.quoted && n.text == "all")
        s.all = true;
      else
        s.number = checkedCount(n, line);
      opts.from(3);
      s.buffer = opts.has("as") ? opts.name("as") : "data";
      // Registers the buffer for later lines. The order is that of the text, not of execution:
      // inside a repeat, a write placed before the first read of its buffer is refused.
      buffers_.insert(s.buffer);
      opts.done();
      need(3);
    } else if (verb == "write") {
      s.op = Op::Write;
      s.handle = useHandle(t, 1, line);
      source(s, at(t, 2, line), line);
      size_t next = 3;
      if (t.size() > 3 && !t[3].quoted && (t[3].text == "upper" || t[3].text == "lower")) {
        s.transform = t[3].text == "upper" ? 1 : 2;
        next = 4;
      }
      opts.from(next);
      opts.done();
      need(4);
    } else if (verb == "seek" || verb == "seek64") {
      s.op = verb == "seek" ? Op::Seek : Op::Seek64;
      s.handle = useHandle(t, 1, line);
      s.number = number(at(t, 2, line), line);
      s.number2 = number(at(t, 3, line), line);
      // The same range serves both seeks: negative offsets down to -2147483648 and positive ones
      // up to 4294967295.
      if (s.number < INT64_C(-2147483648) || s.number > INT64_C(0xFFFFFFFF)) fail(line, "offset out of range");
      if (s.number2 < 0 || s.number2 > 0xFFFF) fail(line, "whence out of range");
      opts.from(4);
      opts.done();
      need(s.op == Op::Seek ? 2 : 14);
    } else if (verb == "close") {
      s.op = Op::Close;
      s.handle = useHandle(t, 1, line);
      // keep is a bare word and not a key with a value, so it is taken out before the options are
      // paired.
      if (t.size() > 2 && !t[2].quoted && t[2].text == "keep") {
        s.keep = true;
        opts.from(3);
      } else {
        opts.from(2);
      }
      opts.done();
      need(5);
    } else if (verb == "endcard") {
      s.op = Op::EndCard;
      s.handle = useHandle(t, 1, line);
      const Token& n = at(t, 2, line);
      if (!n.quoted && n.text == "auto")
        s.all = true;
      else
        s.number = checkedCount(n, line);
      opts.from(3);
      s.number2 = opts.has("burst") ? opts.number("burst") : 0;
      s.number3 = opts.has("code") ? opts.number("code") : 0;
      if (s.number3 < 0 || s.number3 > 0xFFFF) fail(line, "code out of range");
      opts.done();
      need(8);
    } else if (verb == "endburst") {
      s.op = Op::EndBurst;
      s.number = number(at(t, 1, line), line);
      if (s.number < 0 || s.number > 0xFFFF) fail(line, "code out of range");
      opts.from(2);
      s.number2 = opts.has("restart") ? opts.number("restart") : 0;
      opts.done();
      need(9);
    } else if (verb == "rename") {
      s.op = Op::Rename;
      s.name = at(t, 1, line).text;
      s.name2 = at(t, 2, line).text;
      opts.from(3);
      opts.done();
      need(6);
    } else if (verb == "remove") {
      s.op = Op::Remove;
      s.name = at(t, 1, line).text;
      size_t next = 2;
      if (t.size() > 2) {
        s.number = number(t[2], line);
        next = 3;
      }
      opts.from(next);
      opts.done();
      need(7);
    } else if (verb == "lock" || verb == "unlock" || verb == "reset") {
      s.op = verb == "lock" ? Op::Lock : verb == "unlock" ? Op::Unlock : Op::Reset;
      opts.from(1);
      opts.done();
      need(verb == "lock" ? 10 : verb == "unlock" ? 11 : 22);
    } else if (verb == "exit") {
      s.op = Op::Exit;
      s.number = number(at(t, 1, line), line);
      if (s.number < 0 || s.number > 0xFFFF) fail(line, "kind out of range");
      const Token& a = at(t, 2, line);
      const Token& b = at(t, 3, line);
      // A bare - marks the text as null, while a quoted "-" is a text of one character. The name
      // fields receive the character either way, so the marks have to be tested first.
      s.nullText1 = !a.quoted && a.text == "-";
      s.nullText2 = !b.quoted && b.text == "-";
      s.name = a.text;
      s.name2 = b.text;
      opts.from(4);
      // Checked before the result buffer is registered, so an exit cannot name its own new buffer
      // as input unless an earlier line filled one of that name.
      if (opts.has("input")) source(s, opts.token("input"), line);
      s.buffer = opts.has("as") ? opts.name("as") : "result";
      buffers_.insert(s.buffer);
      opts.done();
      map_.callsExit = true;
    } else if (verb == "status") {
      s.op = Op::Status;
      s.number = number(at(t, 1, line), line);
      s.number2 = number(at(t, 2, line), line);
      s.number3 = number(at(t, 3, line), line);
      s.number4 = number(at(t, 4, line), line);
      opts.from(5);
      // The assignments in these conditions are intended: has also marks the option as used, and
      // the has fields tell an absent option from one given as 0 or empty.
      if ((s.hasPhase = opts.has("phase"))) s.phase = opts.number("phase");
      if ((s.hasInterval = opts.has("interval"))) s.interval = opts.number("interval");
      if ((s.hasText = opts.has("text"))) s.name = opts.token("text").text;
      opts.done();
    } else if (verb == "event") {
      s.op = Op::Event;
      s.number = number(at(t, 1, line), line);
      s.number2 = number(at(t, 2, line), line);
      s.number3 = number(at(t, 3, line), line);
      opts.from(4);
      opts.done();
    } else if (verb == "repeat") {
      s.op = Op::Repeat;
      s.handle = useHandle(t, 1, line);
      opts.from(2);
      if (opts.has("max")) {
        int64_t m = opts.number("max");
        if (m < 1 || m > 1000000) fail(line, "max out of range");
        s.max = static_cast<uint32_t>(m);
      }
      opts.done();
      // The statement is appended only at the end of this method, so the present size is the index
      // it will get.
      open_.push_back(map_.script.size());
    } else if (verb == "end") {
      s.op = Op::End;
      if (t.size() != 1) fail(line, "end takes nothing");
      if (open_.empty()) fail(line, "end without repeat");
      // Links both ends. With the repeat at index 3 and its end at index 5, the end gets match 3
      // and the repeat gets match 5. The last opened repeat is closed first, which makes nesting
      // work.
      s.match = open_.back();
      map_.script[open_.back()].match = map_.script.size();
      open_.pop_back();
    } else if (verb == "return") {
      s.op = Op::Return;
      s.number = number(at(t, 1, line), line);
      if (s.number < 0 || s.number > 0xFFFF) fail(line, "code out of range");
      // The text is positional and may be quoted or bare; return and end take no options and check
      // their token count themselves.
      if (t.size() > 2) s.name = t[2].text;
      if (t.size() > 3) fail(line, "return CODE [TEXT]");
    } else {
      fail(line, "unknown action '" + verb + "'");
    }
    // These actions accept no "or" suffix. A new action that should refuse it has to be added
    // here.
    if (s.onFail != OnFail::Default &&
        (s.op == Op::Status || s.op == Op::Event || s.op == Op::Repeat || s.op == Op::End ||
         s.op == Op::Return || s.op == Op::Reset))
      fail(line, "'or' does not apply to " + verb);
    map_.script.push_back(std::move(s));
  }

  // Called once after the last line; a repeat still open has no end to jump to.
  void finish(int line) {
    if (!open_.empty()) fail(line, "repeat without end");
  }

private:
  // Keyword options after the positional arguments: "key value" pairs.
  class Options {
  public:
    // Holds a reference to the tokens and later pointers into them, so the vector must not change
    // or go away while this object is in use.
    Options(const std::vector<Token>& t, int line) : t_(t), line_(line) {}
    // Reads key and value alternately up to the end of the line. A wrong starting index would
    // shift the pairs, so callers pass the index just past their last positional argument.
    void from(size_t first) {
      for (size_t i = first; i < t_.size(); i += 2) {
        if (t_[i].quoted) fail(line_, "option name expected, got \"" + t_[i].text + "\"");
        if (i + 1 >= t_.size()) fail(line_, "option '" + t_[i].text + "' needs a value");
        if (values_.count(t_[i].text)) fail(line_, "option '" + t_[i].text + "' given twice");
        values_[t_[i].text] = &t_[i + 1];
      }
    }
    // Marks the key as used, which done relies on. Call it before token, number or name: those
    // throw std::out_of_range for an absent key, which parse does not catch.
    bool has(const std::string& k) {
      if (!values_.count(k)) return false;
      used_.insert(k);
      return true;
    }
    const Token& token(const std::string& k) { return *values_.at(k); }
    int64_t number(const std::string& k) { return vmc::number(*values_.at(k), line_); }
    std::string name(const std::string& k) {
      if (!isName(*values_.at(k))) fail(line_, "name expected after '" + k + "'");
      return values_.at(k)->text;
    }
    // Reports options the action never asked about, so a misspelt key is an error and not silently
    // ignored.
    void done() {
      for (const auto& [k, v] : values_)
        if (!used_.count(k)) fail(line_, "unknown option '" + k + "'");
    }

  private:
    const std::vector<Token>& t_;
    int line_;
    std::map<std::string, const Token*> values_;
    std::set<std::string> used_;
  };

  static const Token& at(const std::vector<Token>& t, size_t i, int line) {
    if (i >= t.size()) fail(line, "'" + t[0].text + "' needs more arguments");
    return t[i];
  }
  static std::string word(const std::vector<Token>& t, size_t i, int line) {
    const Token& w = at(t, i, line);
    if (w.quoted) fail(line, "word expected");
    return w.text;
  }
  static int64_t checkedCount(const Token& n, int line) {
    int64_t v = number(n, line);
    if (v < 0 || v > INT64_C(0xFFFFFFFF)) fail(line, "count out of range");
    return v;
  }
  // The same name may be opened again, but the preset "audit" cannot be redefined.
  std::string defineHandle(const std::vector<Token>& t, size_t i, int line) {
    const Token& h = at(t, i, line);
    if (!isName(h) || h.text == "audit") fail(line, "handle name expected");
    handles_.insert(h.text);
    return h.text;
  }
  // Checks only that an earlier line defined the name. Handles are not removed on close, so
  // whether one is open at this point is not known here.
  std::string useHandle(const std::vector<Token>& t, size_t i, int line) {
    const Token& h = at(t, i, line);
    if (!isName(h) || !handles_.count(h.text)) fail(line, "unknown handle '" + h.text + "'");
    return h.text;
  }
  void source(Stmt& s, const Token& token, int line) {
    // Set even for an empty literal, so an empty text differs from no source.
    s.hasSource = true;
    s.sourceLiteral = token.quoted;
    s.source = token.text;
    if (!token.quoted && (!isName(token) || !buffers_.count(token.text)))
      fail(line, "unknown buffer '" + token.text + "' (texts are quoted)");
  }
  // Collects the vector slots the script depends on as a bit set: slots 0 and 5 give 0x21. Slots
  // must stay below 32.
  void need(int slot) { map_.slotsNeeded |= 1u << slot; }

  Map& map_;
  std::set<std::string> handles_;
  std::set<std::string> buffers_;
  std::vector<size_t> open_;
};

}  // namespace

uint16_t parse(std::string_view text, Map& out, std::string& message) {
  try {
    // All work goes into a local map, so a failure leaves out as the caller had it.
    Map map;
    std::memset(&map.exeOpts, 0, sizeof map.exeOpts);
    ScriptParser script(map);
    bool header = false, inScript = false;
    int lineNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      std::string line(text.substr(pos, eol - pos));
      pos = eol + 1;
      ++lineNo;
      // Refuses raw NUL bytes only; the escapes \0 and \x00 are decoded later and remain possible
      // in quoted texts.
      if (line.find('\0') != std::string::npos) fail(lineNo, "NUL byte in the map");
      std::vector<Token> t = tokenize(line, lineNo);
      if (t.empty()) continue;
      if (!header) {
        // The first line that is not blank or a comment must be the header. The version is
        // compared as text, so 01 is not accepted for 1.
        if (t[0].quoted || t[0].text != "VSPEXEC.MAP" || t.size() != 2) fail(lineNo, "not a compiled map");
        if (t[1].text != "1") fail(lineNo, "format version " + t[1].text + " is not known", ENGINE_ERR_WRONG_VERSION);
        header = true;
        continue;
      }
      // There is no way back from the script: every later line with tokens is an action.
      if (inScript) {
        script.statement(std::move(t), lineNo);
        continue;
      }
      const std::string& kw = t[0].text;
      if (t[0].quoted) fail(lineNo, "declaration expected");
      if (kw == "option") {
        if (t.size() != 3) fail(lineNo, "option NAME VALUE");
        const Field* f = findField(kOptions, t[1].text);
        if (!f) fail(lineNo, "unknown option '" + t[1].text + "'");
        store(&map.exeOpts, *f, t[2].text, lineNo);
      } else if (kw == "input" || kw == "output") {
        parseCard(t, lineNo, kw == "input", map);
      } else if (kw == "database") {
        if (t.size() != 3) fail(lineNo, "database NAME INFO");
        // A name given twice keeps the later text.
        map.databases[t[1].text] = t[2].text;
      } else if (kw == "script") {
        if (t.size() != 1) fail(lineNo, "script takes nothing");
        inScript = true;
      } else {
        fail(lineNo, "unknown declaration '" + kw + "'");
      }
    }
    if (!header) fail(lineNo, "not a compiled map");
    if (map.cards.empty()) fail(lineNo, "the map has no cards");
    // Card numbers are 16 bits wide, so a larger map would contain repeated numbers.
    if (map.cards.size() > 0xFFFF) fail(lineNo, "too many cards");
    script.finish(lineNo);
    out = std::move(map);
    message.clear();
    return 0;
  } catch (const Failure& f) {
    message = f.message;
    return f.code;
  } catch (const std::bad_alloc&) {
    message = "out of memory";
    return ENGINE_ERR_NO_MEMORY;
  }
}

}  // namespace vmc
