// Adapter command line, properties, trace set-up, checks and the adapter
// information block.
#include "kaq_cmdline.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ezrutil.h"
#include "platform/qadrel.h"
#include "pwmask.h"

namespace {

// The map trace file name is kept in a path buffer of this size; a longer
// name cannot be a file, so nothing is traced for it.
constexpr size_t KAQ_PATH_SIZE = PATH_MAX;
// The information block's copy of the command line: 299 characters.
constexpr size_t KAQ_INFO_LINE_SIZE = 300;

// The match is exact and case-sensitive, so "Console" counts as a file name. Callers that find a
// match pass a null file name to Open instead of the text.
bool isConsole(const char* name) { return std::strcmp(name, "console") == 0; }

// The length comes from strlen, so value must not be null.
CEzrString<char> text(const char* value) { return CEzrString<char>(value, std::strlen(value), 128); }

}  // namespace

// ---- Tokenizer ----

CKaqCommandLine::CKaqCommandLine(const char* text, CEzrTrace* trace)
    : m_pStart(text ? text : ""), m_pCur(m_pStart), m_pEnd(m_pStart + std::strlen(m_pStart)),
      m_pTrace(trace ? trace : &gDebugTrace) {}

// Only these four characters separate tokens; a form feed or a vertical tab belongs to the token
// around it.
int CKaqCommandLine::_IsWhite(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void CKaqCommandLine::_SkipWhiteSpace() {
  while (m_pCur < m_pEnd && _IsWhite(*m_pCur)) ++m_pCur;
}

// Measures from m_pCur without moving it, so m_pCur must already stand on the token's first
// character. For the text -PW'a b'x it returns 8: the blank lies inside the quotes, the closing
// quote ends the token, and x starts the next one.
size_t CKaqCommandLine::_GetTokenSize() {
  char quote = 0;
  size_t n = 0;
  for (const char* p = m_pCur; p < m_pEnd; ++p, ++n) {
    if (!quote) {
      if (_IsWhite(*p)) break;
      // A quote may open in the middle of a token. Until the same character comes again, the other
      // kind of quote is ordinary text.
      if (*p == '\'' || *p == '"') quote = *p;
    } else if (*p == quote) {
      return n + 1;  // the closing quote ends the token and stays in it
    }
  }
  return n;
}

// At the end of the text out keeps its old value. That is a normal result and no error, which is
// why the guard's code is set to 0 before the end is tested.
int CKaqCommandLine::_GetToken(CEzrString<char>& out, int peek) {
  CEzrTraceFunc guard(m_pTrace, "CKaqCommandLine::_GetToken", KAQ_E_UNKNOWN);
  _SkipWhiteSpace();
  guard.SetRC(0);
  if (m_pCur >= m_pEnd) return 0;
  size_t n = _GetTokenSize();
  out = CEzrString<char>(m_pCur, n, 128);
  if (!peek) m_pCur += n;
  return 1;
}

// A leading '-' alone decides, so a negative number has to be quoted to count as a value. After -E
// the word -1 would be read as an option, while '-1' starts with a quote, passes as an argument
// and loses its quotes later.
int CKaqCommandLine::_IsCommand(const char* token) { return token && token[0] == '-'; }

// The token is taken before it is tested, so after the exception the position is already behind
// the offending word.
int CKaqCommandLine::GetCommand(CEzrString<char>& out) {
  CEzrTraceFunc guard(m_pTrace, "CKaqCommandLine::GetCommand", KAQ_E_UNKNOWN);
  if (!_GetToken(out, 0)) {
    guard.SetRC(0);
    return 0;
  }
  if (!_IsCommand(out)) {
    guard.SetRC(KAQ_E_INVALID_ARGUMENT);
    _kaqThrow(KAQ_E_INVALID_ARGUMENT, "CKaqCommandLine::GetCommand");
  }
  guard.SetRC(0);
  return 1;
}

// Looks ahead first and takes the token only if it is no option. A word with a leading '-' thus
// stays in place for the next GetCommand, which is how options with optional values find their
// end.
int CKaqCommandLine::GetArgument(CEzrString<char>& out) {
  CEzrTraceFunc guard(m_pTrace, "CKaqCommandLine::GetArgument", KAQ_E_UNKNOWN);
  guard.SetRC(0);
  // The look-ahead goes into its own string, so that out is left alone when there is no argument.
  CEzrString<char> next(0, 128);
  if (!_GetToken(next, 1) || _IsCommand(next)) return 0;
  _GetToken(out, 0);
  return 1;
}

// ---- Path and text helpers ----

void CKaqAdapter::_RemoveQuotes(CEzrString<char>& value) {
  size_t n = value.GetLen();
  // Below two characters there is no pair to remove, and n - 2 would wrap around because the
  // length is unsigned. The text '' has length 2 and becomes empty.
  if (n < 2 || (value[0] != '\'' && value[0] != '"')) return;
  // A separate string is built because the source characters lie in the buffer of value itself.
  CEzrString<char> inner(value.GetPtr() + 1, n - 2, 128);
  value = inner;
}

int CKaqAdapter::_IsAbsolutePath(const char* path) { return path && path[0] == '/'; }

// Cuts path down to its directory: /maps/a.map becomes /maps/. Without a slash it returns 0 and
// leaves path as it was.
int CKaqAdapter::_GetMapDir(CEzrString<char>& path) {
  const char* slash = std::strrchr(path.GetPtr(), '/');
  if (!slash) return 0;
  // The + 1 keeps the slash, so that _ExpandPath can append a relative name directly.
  CEzrString<char> dir(path.GetPtr(), static_cast<uint64_t>(slash - path.GetPtr() + 1), 128);
  path = dir;
  return 1;
}

// Makes a relative path relative to the directory of the map and not to the working directory:
// with the map /maps/a.map, log/x.txt becomes /maps/log/x.txt. The path stays unchanged when there
// is no card or map, when it is absolute already, or when the map's own path has no slash.
void CKaqAdapter::_ExpandPath(CEzrString<char>& path) {
  CEzrCard* card = dynamic_cast<CEzrCard*>(Property(EZR_ADPROP_CARD).GetObject());
  CEzrMap* map = card ? card->GetMap() : nullptr;
  if (!map || _IsAbsolutePath(path)) return;
  CEzrString<char> dir = text(map->Property(KAQ_MAPPROP_PATH).GetText());
  if (!_GetMapDir(dir)) return;
  Append(dir, path.GetPtr());
  path = dir;
}

void CKaqAdapter::_MaskThePassword(char* line, size_t size, const char* option, const char* otherOption) {
  // Every password option is masked whole, whichever names were asked for:
  // the system has one rule for password values in the texts it writes.
  (void)option;
  (void)otherOption;
  vesp::maskPasswordsInto(line, line, size);
}

// ---- Properties and the command line ----

void CKaqAdapter::_SetDefaultProperties() {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::_SetDefaultProperties", KAQ_E_UNKNOWN);
  Property(KAQ_PROP_PRIORITY) = 0;
  Property(KAQ_PROP_DELAY) = 0;
  Property(KAQ_PROP_EXPIRATION) = -1;
  Property(KAQ_PROP_IMMEDIATE) = 0;
  Property(KAQ_PROP_HEADER) = 0;
  Property(KAQ_PROP_TRACE_LEVEL) = 0;
  m_pTrace = &gDebugTrace;
  m_bBackup = 0;
  m_nErrorsOnly = 0;
  guard.SetRC(0);
}

// Call this right before writing an error line. With errors-only tracing (1 for -TE, 2 for -TE+)
// the file is not opened while the options are read but here, so a line printed earlier would miss
// it. With m_nErrorsOnly 0 the trace is left as it is.
void CKaqAdapter::_ErrorTraceStep() {
  if (m_nErrorsOnly == 0) return;
  m_pTrace->Close();
  const char* file = Property(KAQ_PROP_TRACE_FILE).GetText();
  if (*file)
    m_pTrace->Open(isConsole(file) ? nullptr : file, m_nErrorsOnly == 2 ? 1 : 0,
                   Property(KAQ_PROP_TRACE_LEVEL).GetInt());
}

// The map's trace mode is applied before any option is read. Mode 3 traces to the map's file at
// the highest level, mode 2 selects m_Trace in its closed state, and mode 1 leaves the choice to
// the -T options, which are read but have no effect in the other modes.
void CKaqAdapter::_ParseCommandLine() {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::_ParseCommandLine", KAQ_E_UNKNOWN);
  // The tokenizer keeps pointers into this text, so the string is declared before it and lives
  // longer.
  CEzrString<char> commandLine = text(Property(EZR_ADPROP_COMMAND).GetText());
  // The tokenizer holds on to the trace given here; later changes of m_pTrace do not reach it.
  CKaqCommandLine line(commandLine, m_pTrace);
  CEzrCard* card = dynamic_cast<CEzrCard*>(Property(EZR_ADPROP_CARD).GetObject());
  CEzrMap* map = card ? card->GetMap() : nullptr;
  int mode = map ? map->Property(KAQ_MAPPROP_TRACE_MODE).GetInt() : 0;
  if (mode == 3) {
    m_nErrorsOnly = 0;
    // The map cannot be null here, because without one mode is 0.
    const char* name = map->Property(KAQ_MAPPROP_TRACE_FILE).GetText();
    char path[KAQ_PATH_SIZE];
    // The comparison is strict to leave room for the terminating zero: a buffer of 4096 bytes
    // takes a name of at most 4095 characters.
    bool fits = std::strlen(name) < sizeof path;
    std::snprintf(path, sizeof path, "%s", fits ? name : "");
    Property(KAQ_PROP_TRACE_FILE) = name;
    Property(KAQ_PROP_TRACE_LEVEL) = INT_MAX;
    m_Trace.Close();
    if (fits) m_Trace.Open(path, 1, INT_MAX);
    m_pTrace = &m_Trace;
  } else if (mode == 2) {
    m_nErrorsOnly = 0;
    m_Trace.Close();
    m_pTrace = &m_Trace;
  }
  // Declared outside the try block so that the handler can still name the word that failed.
  CEzrString<char> command(0, 128);
  try {
    while (line.GetCommand(command)) _ParseCommand(line, command, mode);
  } catch (const CEzrException& e) {
    // The word may be a password option with its value attached.
    m_pTrace->Printf("*ERR: %s: '%s'", e.GetText(), vesp::maskPasswords(command.GetPtr()).c_str());
    guard.SetRC(e.GetRC());
    throw;
  }
  guard.SetRC(0);
}

// Handles one option and takes its values from line. Names are compared whole and without regard
// to case, so -q equals -Q but -QTY is a different option, and a value attached to its option
// makes an unknown one. When an option is repeated, the later value replaces the earlier.
void CKaqAdapter::_ParseCommand(CKaqCommandLine& line, CEzrString<char>& command, int traceMode) {
  static const char kName[] = "CKaqAdapter::_ParseCommand";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  CEzrString<char> value(0, 128);
  auto fail = [&](int rc) {
    guard.SetRC(rc);
    _kaqThrow(rc, kName);
  };
  // A value that must follow; quotes removed unless raw.
  auto required = [&](bool removeQuotes) {
    // The argument is missing at the end of the line and also when another option follows: -Q -I
    // fails on -Q.
    if (!line.GetArgument(value)) fail(KAQ_E_MISSING_ARGUMENT);
    if (removeQuotes) _RemoveQuotes(value);
  };
  // This points into the buffer of command, which must not change until the last comparison;
  // values are therefore read into a string of their own.
  const char* c = command.GetPtr();
  auto is = [c](const char* option) { return strcasecmp(c, option) == 0; };
  static const struct {
    const char* option;
    int property;
  } texts[] = {{"-VDQ", KAQ_PROP_VDQ},         {"-DBNAME", KAQ_PROP_DBNAME}, {"-C", KAQ_PROP_CONNECT},
               {"-EQ", KAQ_PROP_EXCEPTION_QUEUE}, {"-CID", KAQ_PROP_CORRELATION}, {"-R", KAQ_PROP_RECIPIENTS},
               {"-S", KAQ_PROP_SENDER}};
  static const struct {
    const char* option;
    int property;
  } numbers[] = {{"-P", KAQ_PROP_PRIORITY}, {"-D", KAQ_PROP_DELAY}, {"-E", KAQ_PROP_EXPIRATION}};
  // Errors-only tracing carries its append choice in the number itself, 1 or 2, because
  // _ErrorTraceStep opens the file later and looks only at m_nErrorsOnly.
  static const struct {
    const char* option;
    int errorsOnly, append;
  } traces[] = {{"-T", 0, 0}, {"-T+", 0, 1}, {"-TE", 1, 0}, {"-TE+", 2, 1}};
  for (const auto& t : texts)
    if (is(t.option)) {
      required(true);
      Property(t.property) = value.GetPtr();
      guard.SetRC(0);
      return;
    }
  for (const auto& n : numbers)
    if (is(n.option)) {
      required(true);
      // atoi reports no error: 10x gives 10, and a word without leading digits gives 0.
      Property(n.property) = std::atoi(value);
      guard.SetRC(0);
      return;
    }
  for (const auto& t : traces)
    if (is(t.option)) {
      _SetTraceProperty(line, t.errorsOnly, t.append, traceMode);
      guard.SetRC(0);
      return;
    }
  if (is("-US") || is("-Q")) {
    required(true);
    // Upper case matches the way Oracle stores names that were created without quotes.
    _strupr(value);
    Property(is("-US") ? KAQ_PROP_USER : KAQ_PROP_QUEUE) = value.GetPtr();
  } else if (is("-PW")) {
    required(true);
    // A leading '@' marks the name of a password file, which _CheckPasswordProperty opens later.
    // Its case must be kept, since file names are case-sensitive.
    if (value[0] != '@') _strupr(value);
    Property(KAQ_PROP_PASSWORD) = value.GetPtr();
  } else if (is("-LSN") || is("-QTY") || is("-0X")) {
    required(false);  // taken so that it is no option, and ignored
  } else if (is("-I")) {
    Property(KAQ_PROP_IMMEDIATE) = 1;
  } else if (is("-HDR")) {
    Property(KAQ_PROP_HEADER) = 1;
  } else if (is("-NODATA")) {
    // The header is switched on as well, because without the payload it is all that _ProcessObject
    // has to write between its tags.
    Property(KAQ_PROP_NODATA) = 1;
    Property(KAQ_PROP_HEADER) = 1;
  } else if (is("-GTX")) {
    Property(EZR_ADPROP_GLOBAL_TRANS) = 1;
  } else if (is("-BAK")) {
    // The file name is optional. The flag is set either way, and without a name the property keeps
    // its value.
    m_bBackup = 1;
    if (line.GetArgument(value)) {
      _RemoveQuotes(value);
      _ExpandPath(value);
      Property(KAQ_PROP_BACKUP) = value.GetPtr();
    }
  } else {
    fail(KAQ_E_INVALID_OPTION);
  }
  guard.SetRC(0);
}

// Accepts a level and a file name in either order, both optional: -T 5 k.log and -T k.log 5 mean
// the same. The first character of the first value decides, and a digit makes it the level.
void CKaqAdapter::_SetTraceProperty(CKaqCommandLine& line, int errorsOnly, int append, int traceMode) {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::_SetTraceProperty", KAQ_E_UNKNOWN);
  // The values are taken in every mode, so that they are not read as
  // options; only map trace mode 1 lets them take effect.
  const bool apply = traceMode == 1;
  // The default name is set first, so that the option without values has a file to trace to.
  if (apply) {
    m_nErrorsOnly = errorsOnly;
    m_bTraceAppend = append;
    Property(KAQ_PROP_TRACE_FILE) = "k4aq.log";
  }
  CEzrString<char> first(0, 128), second(0, 128);
  auto setFile = [&](CEzrString<char>& file) {
    _RemoveQuotes(file);
    if (!isConsole(file)) _ExpandPath(file);
    if (apply) Property(KAQ_PROP_TRACE_FILE) = file.GetLen() ? file.GetPtr() : "k4aq.log";
  };
  if (line.GetArgument(first)) {
    _RemoveQuotes(first);
    if (std::isdigit(static_cast<unsigned char>(first[0]))) {
      if (apply) Property(KAQ_PROP_TRACE_LEVEL) = std::atoi(first);
      if (line.GetArgument(second)) setFile(second);
    } else {
      // An empty name is settled here, because _ExpandPath would turn it into the directory of the
      // map.
      if (first.GetLen() == 0) {
        if (apply) Property(KAQ_PROP_TRACE_FILE) = "k4aq.log";
      } else {
        setFile(first);
      }
      if (line.GetArgument(second)) {
        _RemoveQuotes(second);
        if (apply) Property(KAQ_PROP_TRACE_LEVEL) = std::atoi(second);
      }
    }
  }
  guard.SetRC(0);
  if (!apply) return;
  m_Trace.Close();
  const char* file = Property(KAQ_PROP_TRACE_FILE).GetText();
  if (*file) {
    // For errors only, the file stays closed until _ErrorTraceStep opens it.
    if (m_nErrorsOnly == 0)
      m_Trace.Open(isConsole(file) ? nullptr : file, m_bTraceAppend, Property(KAQ_PROP_TRACE_LEVEL).GetInt());
    // This switch is needed even while the file is closed, since _ErrorTraceStep opens whatever
    // trace m_pTrace points to.
    m_pTrace = &m_Trace;
  }
}

// ---- Checks ----

void CKaqAdapter::_CheckVdqProperty() {
  static const char kName[] = "CKaqAdapter::_CheckVdqProperty";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  auto fail = [&](int rc, const char* line) {
    // This comes before the Printf, because an errors-only file is opened only here.
    _ErrorTraceStep();
    m_pTrace->Printf("%s", line);
    guard.SetRC(rc);
    _kaqThrow(rc, kName);
  };
  CEzrString<char> file = text(Property(KAQ_PROP_VDQ).GetText());
  CEzrString<char> database = text(Property(KAQ_PROP_DBNAME).GetText());
  bool haveFile = file.GetLen() > 0, haveDatabase = database.GetLen() > 0;
  // The two options are valid together or not at all.
  if (haveFile != haveDatabase) {
    m_pTrace->Printf("%s", haveDatabase ? "*ERR: -DBNAME is invalid without -VDQ option" : "*ERR: Missing -DBNAME option");
    fail(KAQ_E_COMMAND_LINE, "*ERR: -DBNAME error");
  }
  if (haveFile) {
    // The expansion works on a copy, so the messages below show the file name as it was given.
    CEzrString<char> path = file;
    _ExpandPath(path);
    char *user = nullptr, *password = nullptr, *connect = nullptr;
    int rc = ExtractDBParms(path, database, &user, &password, &connect);
    if (rc == QADREL_NO_FILE) {
      m_pTrace->Printf("*ERR: Failed to open VDQ file: %s", file.GetPtr());
      fail(KAQ_E_VDQ_FILE, "*ERR: Failed to open VDQ file");
    }
    if (rc != 0) {
      m_pTrace->Printf("*ERR: Failed to find database %s in VDQ file: %s", database.GetPtr(), file.GetPtr());
      fail(KAQ_E_VDQ_DATABASE, "*ERR: Failed to find database");
    }
    // The file only fills gaps: a user given with -US stays, while an empty password or connect
    // string is taken from the file.
    const struct {
      int property;
      const char* value;
    } from[] = {{KAQ_PROP_USER, user}, {KAQ_PROP_PASSWORD, password}, {KAQ_PROP_CONNECT, connect}};
    for (const auto& f : from)
      if (!*Property(f.property).GetText()) Property(f.property) = f.value;
    FreeExtractDBParms(user, password, connect);
  }
  guard.SetRC(0);
}

// A password starting with '@' is replaced by the first line of the file named after it; any other
// value is left as it is.
void CKaqAdapter::_CheckPasswordProperty() {
  static const char kName[] = "CKaqAdapter::_CheckPasswordProperty";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  const char* value = Property(KAQ_PROP_PASSWORD).GetText();
  if (value[0] == '@') {
    // The name is not expanded against the map's directory, so fopen takes a relative one from the
    // working directory.
    CEzrString<char> name = text(value + 1);
    FILE* f = std::fopen(name, "r");
    if (!f) {
      m_pTrace->Printf("*ERR: Failed to open password file: %s", name.GetPtr());
      _ErrorTraceStep();
      m_pTrace->Printf("*ERR: Failed to open password file");
      guard.SetRC(KAQ_E_COMMAND_LINE);
      _kaqThrow(KAQ_E_COMMAND_LINE, kName);
    }
    char password[128] = "";
    // At most 127 characters of the first line are read. An empty file gives an empty password.
    if (!std::fgets(password, sizeof password, f)) password[0] = 0;
    std::fclose(f);
    // fgets leaves the line end in the buffer, and it must not become part of the password.
    ezr_strtrim(password, " \t\n\r", 0);
    Property(KAQ_PROP_PASSWORD) = password;
    // Unlike a memset of a variable that is no longer used, this call is not optimized away.
    explicit_bzero(password, sizeof password);
  }
  guard.SetRC(0);
}

// The order matters. The VDQ file may supply the user and the password, that password may in turn
// name a password file, and only then can a missing user be judged. The connect string and the
// password may stay empty.
void CKaqAdapter::_CheckProperties() {
  static const char kName[] = "CKaqAdapter::_CheckProperties";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  _CheckVdqProperty();
  _CheckPasswordProperty();
  const struct {
    int property;
    const char* line;
  } needed[] = {{KAQ_PROP_USER, "*ERR: No user name provided"}, {KAQ_PROP_QUEUE, "*ERR: No queue name provided"}};
  for (const auto& n : needed)
    if (!*Property(n.property).GetText()) {
      _ErrorTraceStep();
      m_pTrace->Printf("%s", n.line);
      guard.SetRC(KAQ_E_COMMAND_LINE);
      _kaqThrow(KAQ_E_COMMAND_LINE, kName);
    }
  guard.SetRC(0);
}

// ---- Information block ----

void CKaqAdapter::_DumpAdapterInfo() {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::_DumpAdapterInfo", KAQ_E_UNKNOWN);
  char line[KAQ_INFO_LINE_SIZE];
  // Masked before it is cut, so that no part of a password is left over.
  vesp::maskPasswordsInto(Property(EZR_ADPROP_COMMAND).GetText(), line, sizeof line);
  // With errors-only tracing the whole block is left out.
  if (m_nErrorsOnly == 0) {
    CEzrString<char> now(0, 64);
    m_pTrace->Printf("Oracle AQ adapter version %s", szVersion);
    m_pTrace->Printf("Adapter command line: %s", line);
    m_pTrace->Printf("Time stamp: %s", _kaqGetDateTime(now));
  }
  CEzrCard* card = dynamic_cast<CEzrCard*>(Property(EZR_ADPROP_CARD).GetObject());
  // Without a card all three values are 0, and the line below shows OUTPUT, 0 and BURST.
  int direction = card ? card->Property(KAQ_CARDPROP_DIRECTION).GetInt() : 0;
  int number = card ? card->Property(KAQ_CARDPROP_NUMBER).GetInt() : 0;
  int mode = card ? card->Property(KAQ_CARDPROP_MODE).GetInt() : 0;
  int scope = Property(EZR_ADPROP_SCOPE).GetInt();
  const char* scopeText = scope == 1 ? "MAP" : scope == 2 ? "BURST" : scope == 4 ? "CARD" : "UNKNOWN";
  if (m_nErrorsOnly == 0) {
    m_pTrace->Printf("Card: Direction = %s, Number = %d, Mode = %s, Scope = %s", direction == 1 ? "INPUT" : "OUTPUT",
                     number, mode == 1 ? "INTEGRAL" : "BURST", scopeText);
    if (Property(EZR_ADPROP_GLOBAL_TRANS).GetInt())
      m_pTrace->Printf("The card is being executed as part of a global transaction.");
  }
  guard.SetRC(0);
}
