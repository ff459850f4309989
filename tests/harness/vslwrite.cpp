// Writer of system-definition files: the description is read into native
// (layout-25) records, which are then stored in the section's layout.
#include "vslwrite.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "launchio.h"

namespace vslwrite {
namespace {

// One named field of a native record.
struct FieldDef {
  const char* name;
  size_t offset;
  size_t size;
  bool text;
  uint16_t minLayout;  // the oldest layout that stores the field
};

// sizeof does not evaluate its operand, so the null pointer is never followed. Offset and size
// come from the struct; only the key and the layout are written by hand.
#define VSL_NUM(n, T, m, layout) FieldDef{n, offsetof(T, m), sizeof(((T*)nullptr)->m), false, layout}
#define VSL_TEXT(n, T, m, layout) FieldDef{n, offsetof(T, m), sizeof(((T*)nullptr)->m), true, layout}
#define VSL_W(n, m) VSL_NUM(n, EVENT_TRIGGER, m, 22)
// The prefix is joined to the key as adjacent literals, so VSL_T("on", bOn) answers to time.on.
#define VSL_T(n, m) VSL_NUM("time." n, EVENT_TRIGGER, timeTrigger.m, 22)
#define VSL_O(n, m) VSL_NUM("opt." n, EVENT_TRIGGER, exeOpts.m, 22)

const FieldDef kWatchFields[] = {
    VSL_W("retrycount", nRetryCount),
    VSL_W("retryinterval", nRetryInterval),
    VSL_W("startdelay", dwStartDelay),
    VSL_W("timeoutcount", wTimeoutCount),
    VSL_W("timeoutunit", wTimeoutUnit),
    VSL_W("flags", dwFlags),
    VSL_W("priority", wPriority),
    VSL_W("maxruns", wMaxRuns),
    VSL_TEXT("map", EVENT_TRIGGER, szMapPath, 22),
    VSL_TEXT("component", EVENT_TRIGGER, szComponent, 22),
    VSL_NUM("pendinghigh", EVENT_TRIGGER, dwPendingHigh, 23),
    VSL_NUM("pendinglow", EVENT_TRIGGER, dwPendingLow, 23),
    VSL_T("excludedhours", dwExcludedHours),
    VSL_T("skipifbusy", bSkipIfBusy),
    VSL_T("on", bOn),
    VSL_T("options", dwOptions),
    VSL_T("interval", wIntervalCount),
    VSL_T("unit", wIntervalUnit),
    VSL_T("starthours", wStartHours),
    VSL_T("startminutes", wStartMinutes),
    VSL_T("startseconds", wStartSeconds),
    VSL_T("onthehour", wOnTheHour),
    VSL_T("ontheminute", wOnTheMinute),
    VSL_T("onthesecond", wOnTheSecond),
    VSL_T("excludeddays", wExcludedDays),
    VSL_O("inputtracekind", wInputTraceKind),
    VSL_O("outputtracekind", wOutputTraceKind),
    VSL_O("tracefirst", dwTraceFirst),
    VSL_O("tracelast", dwTraceLast),
    VSL_O("warningmask", dwWarningMask),
    VSL_O("workfilemode", dwWorkFileMode),
    VSL_O("audit", bAuditOn),
    VSL_O("uniqueaudit", bUniqueAudit),
    VSL_O("dataaudit", dwDataAuditLevel),
    VSL_O("appendaudit", bAppendAudit),
    VSL_O("execsummary", dwExecSummaryLevel),
    VSL_O("mapsettings", dwMapSettingsLevel),
    VSL_O("datasettings", dwDataSettingsLevel),
    VSL_O("burstlog", dwBurstLogLevel),
    VSL_O("auditinmapdir", bAuditInMapDir),
    VSL_O("trace", bTraceOn),
    VSL_O("traceinputs", bTraceInputs),
    VSL_O("traceoutputs", bTraceOutputs),
    VSL_O("tracesummary", bTraceSummary),
    VSL_O("validatefirsterror", bValidateFirstError),
    VSL_O("validationoption", dwIgnoreRestrictions),
    VSL_O("ignorepresentation", bIgnorePresentation),
    VSL_O("ignoresize", bIgnoreSize),
    VSL_O("deletework", bDeleteWork),
    VSL_O("workinmapdir", bWorkInMapDir),
    VSL_O("auditinmemory", bAuditInMemory),
    VSL_O("sizedmemaudit", bSizedMemAudit),
    VSL_O("retry", bRetryOn),
    VSL_O("validation", bValidationApplies),
    VSL_O("century", bCenturyOn),
    VSL_O("centuryyear", wCenturyYear),
    VSL_O("traceinputcard", wTraceInputCard),
    VSL_O("traceoutputcard", wTraceOutputCard),
    VSL_O("retrycount", wRetryCount),
    VSL_O("retryinterval", wRetryInterval),
    VSL_O("pagesize", wPageSizeKB),
    VSL_O("pagecount", wPageCount),
    VSL_TEXT("opt.auditpath", EVENT_TRIGGER, exeOpts.szAuditPath, 22),
    VSL_TEXT("opt.tracepath", EVENT_TRIGGER, exeOpts.szTracePath, 22),
    VSL_TEXT("opt.workdir", EVENT_TRIGGER, exeOpts.szWorkDir, 22),
    VSL_TEXT("opt.enginetext", EVENT_TRIGGER, exeOpts.szEngineText, 25),
    VSL_NUM("opt.adaptertracemode", EVENT_TRIGGER, exeOpts.wAdapterTraceMode, 25),
};

#define VSL_CARD_FIELDS(T)                                                                               \
  VSL_NUM("retrycount", T, nRetryCount, 22), VSL_NUM("retryinterval", T, nRetryInterval, 22),             \
      VSL_NUM("rollback", T, bRollback, 22), VSL_NUM("action", T, wAction, 22),                          \
      VSL_NUM("type", T, wType, 22), VSL_TEXT("name", T, szName, 22), VSL_TEXT("backup", T, szBackup, 22), \
      VSL_NUM("adapteroption", T, dwAdapterOption, 22), VSL_NUM("transaction", T, bTransaction, 22),     \
      VSL_NUM("adapterfailure", T, bAdapterFailure, 22), VSL_NUM("scope", T, wScope, 22),                \
      VSL_NUM("backupbits", T, wBackupBits, 22), VSL_NUM("option", T, wOptionByte, 23)

const FieldDef kInputFields[] = {
    VSL_CARD_FIELDS(MAPINPUTCARDS),
    VSL_NUM("trigger", MAPINPUTCARDS, bTrigger, 22),
    VSL_NUM("keepwork", MAPINPUTCARDS, bKeepWork, 22),
};

const FieldDef kOutputFields[] = {
    VSL_CARD_FIELDS(MAPOUTPUTCARDS),
    VSL_NUM("append", MAPOUTPUTCARDS, bAppend, 22),
};

struct Watch {
  EVENT_TRIGGER record{};
  std::vector<MAPINPUTCARDS> inputs;
  std::vector<MAPOUTPUTCARDS> outputs;
};

// A section as described. The has flags tell a given 0 from a missing line, so that Build works
// out next and count only when the description is silent.
struct Section {
  uint16_t version = 0;
  std::string name;
  std::string magic = VSL_MAGIC;
  bool hasNext = false;
  uint32_t next = 0;
  bool hasCount = false;
  uint32_t count = 0;
  std::vector<Watch> watches;
};

// Ends the parse by exception, which WriteFile turns into its error text. Being noreturn, it lets
// Value end without a return statement after its last call.
[[noreturn]] void Fail(int line, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// The value of a line: a quoted text or the rest of the line, trimmed.
std::string Value(const std::string& rest, int line) {
  // A blank rest gives an empty value, not an error; Number refuses it later, while a text field
  // accepts it and is cleared.
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  if (rest[start] != '"') {
    size_t end = rest.find_last_not_of(" \t\r");
    return rest.substr(start, end - start + 1);
  }
  std::string text;
  for (size_t i = start + 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return text;
    if (c == '\\' && i + 1 < rest.size()) c = rest[++i];
    text += c;
  }
  Fail(line, "unterminated text");
}

uint64_t Number(const std::string& text, uint64_t max, int line) {
  if (text.empty()) Fail(line, "a number is missing");
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts 0x10 as 16 and 010 as 8. errno is cleared beforehand because strtoull does not
  // reset it on success, and end must reach the terminator, so 12x is refused.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // strtoull takes a minus sign and wraps the value round, hence the separate test of the first
  // character.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) Fail(line, "'" + text + "' is not a number that fits");
  return v;
}

template <size_t N>
const FieldDef* Find(const FieldDef (&table)[N], const std::string& key) {
  for (const FieldDef& f : table)
    if (key == f.name) return &f;
  return nullptr;
}

void Store(void* record, const FieldDef& f, const std::string& value, uint16_t version, int line) {
  // Refused rather than dropped: pendinghigh, for example, has minLayout 23 and fails in a
  // layout-22 section.
  if (version < f.minLayout) Fail(line, std::string(f.name) + " is not stored in layout " + std::to_string(version));
  auto* at = static_cast<uint8_t*>(record) + f.offset;
  if (f.text) {
    if (value.size() >= f.size) Fail(line, std::string(f.name) + " is longer than " + std::to_string(f.size - 1));
    // Clears what an earlier line for the same key may have left beyond a shorter new text.
    memset(at, 0, f.size);
    memcpy(at, value.data(), value.size());
    return;
  }
  // The limit follows the field's width, so 65536 fits a 4-byte field but is an error in a 2-byte
  // one.
  const uint64_t v = Number(value, f.size == 4 ? 0xFFFFFFFFull : 0xFFFFull, line);
  if (f.size == 4) {
    uint32_t u = static_cast<uint32_t>(v);
    memcpy(at, &u, 4);
  } else {
    uint16_t u = static_cast<uint16_t>(v);
    memcpy(at, &u, 2);
  }
}

// Each line that is not blank or a comment either opens a section, watch or card, or sets a value
// in the item opened last, whose kind is held in the variable in. A refused line throws, so no
// partial list is returned.
std::vector<Section> Parse(const std::string& description) {
  std::vector<Section> sections;
  enum class In { Nothing, Section, Watch, Input, Output } in = In::Nothing;
  std::istringstream lines(description);
  std::string text;
  int line = 0;
  while (std::getline(lines, text)) {
    ++line;
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos || text[start] == '#') continue;
    size_t keyEnd = text.find_first_of(" \t\r", start);
    std::string key = text.substr(start, keyEnd == std::string::npos ? std::string::npos : keyEnd - start);
    std::string value = keyEnd == std::string::npos ? "" : Value(text.substr(keyEnd), line);

    if (key == "section") {
      Section s;
      // For "section 25 Demo" the value is "25 Demo": blank is 2, the first part gives version 25,
      // and the remainder goes through Value again, so the name may be quoted too.
      size_t blank = value.find_first_of(" \t");
      s.version = static_cast<uint16_t>(Number(value.substr(0, blank), 0xFFFF, line));
      if (blank != std::string::npos) s.name = Value(value.substr(blank), line);
      if (s.name.size() >= sizeof(SystemFileHeader::szSystem)) Fail(line, "the system name is too long");
      sections.push_back(s);
      in = In::Section;
      continue;
    }
    if (sections.empty()) Fail(line, "'" + key + "' before the first section");
    // Fetched anew for each line, as adding sections can move the vector's elements.
    Section& s = sections.back();
    if (key == "watch") {
      s.watches.emplace_back();
      in = In::Watch;
      continue;
    }
    if (key == "input" || key == "output") {
      if (s.watches.empty()) Fail(line, "a card before the first watch");
      Watch& w = s.watches.back();
      if (key == "input") {
        // Inputs are stored ahead of outputs in the file, and the description has to keep the same
        // order.
        if (!w.outputs.empty()) Fail(line, "input cards come before output cards");
        w.inputs.emplace_back();
        in = In::Input;
      } else {
        w.outputs.emplace_back();
        in = In::Output;
      }
      continue;
    }
    // Section keys are accepted only before the section's first watch; after that, this state
    // returns only with a new section line.
    if (in == In::Section) {
      if (key == "magic") {
        s.magic = value;
      } else if (key == "next") {
        s.hasNext = true;
        s.next = static_cast<uint32_t>(Number(value, 0xFFFFFFFFull, line));
      } else if (key == "count") {
        s.hasCount = true;
        s.count = static_cast<uint32_t>(Number(value, 0xFFFFFFFFull, line));
      } else {
        Fail(line, "unknown section key '" + key + "'");
      }
      continue;
    }
    const FieldDef* f = nullptr;
    void* record = nullptr;
    // A watch must exist here: a section line sets the state to Section, and it leaves that state
    // only once a watch is added.
    Watch& w = s.watches.back();
    if (in == In::Watch) {
      f = Find(kWatchFields, key);
      record = &w.record;
    } else if (in == In::Input) {
      f = Find(kInputFields, key);
      record = &w.inputs.back();
    } else {
      f = Find(kOutputFields, key);
      record = &w.outputs.back();
    }
    if (!f) Fail(line, "unknown field '" + key + "'");
    Store(record, *f, value, s.version, line);
  }
  return sections;
}

void Append(std::string& out, const void* bytes, size_t size) { out.append(static_cast<const char*>(bytes), size); }

// A native card's texts in a layout-22/23 card, refused when they do not fit.
template <typename Old, typename New>
void OldTexts(Old& old, const New& card) {
  if (strlen(card.szName) >= sizeof old.szName) throw std::runtime_error("a card name is too long for layout 22/23");
  // The terminator is not copied; old must arrive zeroed, as AppendWatch ensures with o{}.
  memcpy(old.szName, card.szName, strlen(card.szName));
  memcpy(old.szBackup, card.szBackup, sizeof old.szBackup);
}

// Members are copied by name, so the two structs need not place them alike; the template serves
// both the input and the output pair.
template <typename Old, typename New>
void OldCardWords(Old& old, const New& card) {
  old.nRetryCount = card.nRetryCount;
  old.nRetryInterval = card.nRetryInterval;
  old.bRollback = card.bRollback;
  old.wAction = card.wAction;
  old.wType = card.wType;
  old.dwAdapterOption = card.dwAdapterOption;
  old.bTransaction = card.bTransaction;
  old.bAdapterFailure = card.bAdapterFailure;
  old.wScope = card.wScope;
  old.wBackupBits = card.wBackupBits;
  old.wOptionByte = card.wOptionByte;
}

void AppendWatch(std::string& out, uint16_t version, const Watch& w) {
  // A copy, so that the card counts can be filled in from the vectors. They must be set before any
  // bytes are taken from et below.
  EVENT_TRIGGER et = w.record;
  et.wInputs = static_cast<uint16_t>(w.inputs.size());
  et.wOutputs = static_cast<uint16_t>(w.outputs.size());
  // Four zero bytes go in front of each watch record, whatever the layout.
  const uint32_t lead = 0;
  Append(out, &lead, sizeof lead);
  // These sizes, not sizeof, decide how many bytes are written from each record. The result is not
  // tested here because Build refuses watches in a layout the lookup does not know.
  VslRecordSizes sizes{};
  VslLayoutSizes(version, &sizes);
  if (version == VSL_LAYOUT_25) {
    Append(out, &et, sizes.dwWatch);
    for (const MAPINPUTCARDS& c : w.inputs) Append(out, &c, sizes.dwInput);
    for (const MAPOUTPUTCARDS& c : w.outputs) Append(out, &c, sizes.dwOutput);
    return;
  }
  if (version == VSL_LAYOUT_24) {
    // Layout 24 holds the native records up to its own sizes.
    EVENT_TRIGGER81 old{};
    memcpy(old.bHead, &et, sizeof old.bHead);
    memcpy(old.bExeOpts, &et.exeOpts, sizeof old.bExeOpts);
    old.dwPendingHigh = et.dwPendingHigh;
    old.dwPendingLow = et.dwPendingLow;
    Append(out, &old, sizes.dwWatch);
    for (const MAPINPUTCARDS& c : w.inputs) Append(out, &c, sizes.dwInput);
    for (const MAPOUTPUTCARDS& c : w.outputs) Append(out, &c, sizes.dwOutput);
    return;
  }
  // Reached by the remaining layouts that Build lets through. The head and the options are copied
  // as raw blocks, and only the pending pair is placed by name.
  EVENT_TRIGGER75 old{};
  memcpy(old.bHead, &et, sizeof old.bHead);
  memcpy(old.bExeOpts, &et.exeOpts, sizeof old.bExeOpts);
  old.dwPendingHigh = et.dwPendingHigh;
  old.dwPendingLow = et.dwPendingLow;
  Append(out, &old, sizes.dwWatch);
  for (const MAPINPUTCARDS& c : w.inputs) {
    MAPINPUTCARDS75 o{};
    OldCardWords(o, c);
    OldTexts(o, c);
    o.bTrigger = c.bTrigger;
    o.bKeepWork = c.bKeepWork;
    o.wReserved2352 = c.wReserved2352;
    Append(out, &o, sizes.dwInput);
  }
  for (const MAPOUTPUTCARDS& c : w.outputs) {
    MAPOUTPUTCARDS75 o{};
    OldCardWords(o, c);
    OldTexts(o, c);
    o.bAppend = c.bAppend;
    o.wReserved2348 = c.wReserved2348;
    Append(out, &o, sizes.dwOutput);
  }
}

}  // namespace

// Appends the sections first, with dwNextSection still 0, and fills in the offsets afterwards,
// since a section's end is known only once its watches are written. An empty description gives an
// empty result.
std::string Build(const std::string& description) {
  std::vector<Section> sections = Parse(description);
  std::string out;
  std::vector<size_t> headers;
  for (const Section& s : sections) {
    VslRecordSizes sizes{};
    const bool known = VslLayoutSizes(s.version, &sizes) != 0;
    if (!known && !s.watches.empty()) throw std::runtime_error("watches in a section of unknown layout");
    headers.push_back(out.size());
    SystemFileHeader h{};
    // A shorter magic is padded with the zeros of h{}, a longer one is cut at the field's size.
    memcpy(h.szMagic, s.magic.data(), std::min(s.magic.size(), sizeof h.szMagic));
    // A given count is stored as it stands, even when it differs from the number of watches that
    // follow.
    h.dwWatches = s.hasCount ? s.count : static_cast<uint32_t>(s.watches.size());
    h.wVersion = s.version;
    memcpy(h.szSystem, s.name.data(), s.name.size());
    Append(out, &h, sizeof h);
    for (const Watch& w : s.watches) AppendWatch(out, s.version, w);
  }
  // Each next offset is where the following section starts (the file's
  // length for the last), unless the description gives one.
  for (size_t i = 0; i < sections.size(); ++i) {
    // With two sections without watches and a header of H bytes, headers holds 0 and H: the first
    // next is H, the second 2H, the file's length.
    uint32_t next = static_cast<uint32_t>(i + 1 < sections.size() ? headers[i + 1] : out.size());
    if (sections[i].hasNext) next = sections[i].next;
    memcpy(&out[headers[i] + offsetof(SystemFileHeader, dwNextSection)], &next, sizeof next);
  }
  return out;
}

bool WriteFile(const std::string& description, const std::string& path, std::string* error) {
  std::string bytes;
  try {
    // Built fully before the file is opened, so a refused description leaves an existing output
    // file untouched.
    bytes = Build(description);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test below also catches a write that fails only at this
  // point, such as on a full disk.
  file.close();
  if (!file) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace vslwrite
