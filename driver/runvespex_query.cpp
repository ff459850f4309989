// Queries of the run interface: the card and database information of a
// compiled map, the profile file and configuration file named at the start
// of a command line, and the resolution of resource-name aliases for a run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/alias.h"
#include "platform/engine.h"
#include "runvespex.h"
#include "runvespex_int.h"
#include "threadparam.h"
#include "vespioex.h"
#include "vespshm.h"
#include "vesputil.h"

using runvespex::FreshVector;
using runvespex::kTag;

namespace {

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// ---- Queries on compiled maps ----

// The set-up and the registry around one query; ok() false when the query
// must give 0.
class QueryScope {
public:
  explicit QueryScope(const char* name) : name_(name)
  {
    if (vespNewInitAPI(1) != 0) return;
    if (__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) {
      if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED) && !pthread_equal(pthread_self(), gtidNo))
        initThreadSpecificData(&gpnTsd);
      if (openShm() != 0) {
        Report("Error - %s(); Unable To Open Shared Memory.");
        return;
      }
      joined_ = true;
    }
    ok_ = true;
  }
  ~QueryScope()
  {
    if (joined_ && closeShm(0) != 0) Report("Error - %s(); Unable To Close Shared Memory.");
  }
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;

  bool ok() const { return ok_; }

private:
  void Report(const char* format) const
  {
    char text[96];
    snprintf(text, sizeof text, format, name_);
    Debug(__LINE__, 0, text);
  }

  const char* name_;
  bool ok_ = false;
  bool joined_ = false;
};

// ---- Options at the start of a command line ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of a leading option: in single quotes (two quotes standing for
// one; an unterminated value runs to the end) or up to the next blank.
// Returns the position after the value, or null when the text does not
// start with one of the options (after blanks).
const char* LeadingOption(const char* text, const char* const* options, std::string& value)
{
  while (*text == ' ' || *text == '\t') ++text;
  const char* p = nullptr;
  for (const char* const* o = options; *o != nullptr; ++o) {
    const size_t length = strlen(*o);
    if (strncmp(text, *o, length) == 0) {
      p = text + length;
      break;
    }
  }
  if (p == nullptr) return nullptr;
  value.clear();
  if (*p == '\'') {
    ++p;
    while (*p != '\0') {
      if (*p == '\'') {
        if (p[1] != '\'') {
          ++p;  // the closing quote
          break;
        }
        ++p;  // a doubled quote stands for one
      }
      value.push_back(*p++);
    }
  } else {
    while (*p != '\0' && !IsBlank(*p)) value.push_back(*p++);
  }
  return p;
}

// One line of the profile file; only its first `chars` characters count.
// False at the end of the file.
bool ReadProfileLine(FILE* file, size_t chars, std::string& line)
{
  line.clear();
  int c;
  bool any = false;
  while ((c = fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < chars) line.push_back(static_cast<char>(c));
  }
  return any;
}

// Reads the seven numbered keys and the "OUT=" line into the record; false
// when a line or key is missing.
bool ReadProfile(FILE* file, ProfileRecord* record)
{
  static const char* const kKeys[7] = {"FON=", "TON=", "FVAL=", "TVAL=", "FSON=", "TSON=", "DLM="};
  uint16_t* const words[6] = {&record->wFon, &record->wTon, &record->wFval,
                              &record->wTval, &record->wFson, &record->wTson};
  std::string line;
  for (int k = 0; k < 7; ++k) {
    if (!ReadProfileLine(file, 49, line)) return false;
    const size_t at = line.find(kKeys[k]);
    if (at == std::string::npos) return false;
    const int value = atoi(line.c_str() + at + strlen(kKeys[k]));
    if (k < 6)
      *words[k] = static_cast<uint16_t>(value);
    else
      record->dwDlm = static_cast<uint32_t>(value);
  }
  if (!ReadProfileLine(file, RUNMAP_PROF_OUT_SIZE - 1, line)) return false;
  const size_t at = line.find("OUT=");
  if (at == std::string::npos) return false;
  std::string out = line.substr(at + 4);
  while (!out.empty() && static_cast<unsigned char>(out.back()) < 0x20) out.pop_back();
  memcpy(szProfOutputFile, out.c_str(), out.size() + 1);
  record->pszOutFile = szProfOutputFile;
  return true;
}

}  // namespace

extern "C" int GetCardIOs(const char* mapPath, CARDINFO** cardInfos, uint16_t* cardCount, EXEOPTS* exeOpts,
                          uint16_t* error)
{
  if (cardInfos == nullptr || *cardInfos != nullptr || mapPath == nullptr) return 0;
  QueryScope scope("GetCardIOs");
  if (!scope.ok()) return 0;
  FreshVector fresh;
  if (fresh.vector() == nullptr) return 0;
  uint16_t count = 0;
  uint16_t code = 0;
  *cardInfos = GetCardInfo(mapPath, &count, fresh.vector(), exeOpts, &code);
  if (cardCount != nullptr) *cardCount = count;
  if (error != nullptr) *error = code;
  return *cardInfos != nullptr ? 1 : 0;
}

extern "C" int GetDatabaseInfo(const char* mapPath, const char* name, void** info)
{
  if (info == nullptr || *info != nullptr || mapPath == nullptr) return 0;
  QueryScope scope("GetDatabaseInfo");
  if (!scope.ok()) return 0;
  FreshVector fresh;
  if (fresh.vector() == nullptr) return 0;
  *info = GetDBInfoFromVMC(mapPath, name, fresh.vector());
  return *info != nullptr ? 1 : 0;
}

extern "C" const char* GetProfileFlags(const char* commandLine, ProfileRecord** profile)
{
  if (commandLine == nullptr) return nullptr;
  static const char* const kOptions[] = {"-prof=", nullptr};
  std::string name;
  const char* rest = LeadingOption(commandLine, kOptions, name);
  if (rest == nullptr) return commandLine;
  if (name.empty() || profile == nullptr) return rest;

  auto* record = static_cast<ProfileRecord*>(calloc(1, sizeof(ProfileRecord)));
  *profile = record;
  if (record == nullptr) return rest;
  FILE* file = fopen(name.c_str(), "r");
  if (file == nullptr) {
    Debug(__LINE__, errno, "Error - GetProfileFlags(); Unable To Open Profile File.", name.c_str());
    free(record);
    *profile = nullptr;
    return rest;
  }
  const bool complete = ReadProfile(file, record);
  fclose(file);
  if (!complete) {
    Debug(__LINE__, 0, "Error - GetProfileFlags(); Profile File Incomplete.", name.c_str());
    free(record);
    *profile = nullptr;
  }
  return rest;
}

extern "C" const char* GetINIFile(const char* commandLine, char* fileNameOut)
{
  if (commandLine == nullptr) return nullptr;
  static const char* const kOptions[] = {"-N=", "-n=", nullptr};
  std::string name;
  const char* rest = LeadingOption(commandLine, kOptions, name);
  if (rest == nullptr) return commandLine;
  if (fileNameOut != nullptr) {
    // A name that does not fit is not cut into another file's name.
    if (name.size() >= RUNMAP_INI_NAME_SIZE) {
      Debug(__LINE__, 0, "Error - GetINIFile(); File Name Too Long.", name.c_str());
      name.clear();
    }
    memcpy(fileNameOut, name.c_str(), name.size() + 1);
  }
  return rest;
}

extern "C" void GetAliasTableInForce(const MapRunList* list, const MAPSTORUN* map, void** table,
                                     const char** systemFile)
{
  *systemFile = nullptr;
  if (list != nullptr && list->bRunChild) {
    *table = list->hAliasTable;
    if (list->bRMMode) *systemFile = list->pszSystemFile;
  } else {
    *table = mrah;
    if (map != nullptr && map->pThreadParam != nullptr) *systemFile = map->pThreadParam->pszSystemFile;
  }
}

extern "C" int GetResourceAlias(const char* text, char* out, EngineIoContext* context)
{
  MAPSTORUN* run = context != nullptr ? context->pRun : nullptr;
  MapRunList* list = run != nullptr ? run->pRunList : (context != nullptr ? context->pRunList : nullptr);
  void* table;
  const char* systemFile;
  GetAliasTableInForce(list, run, &table, &systemFile);
  if (text == nullptr || out == nullptr) return 0;
  uint32_t limit[2] = {static_cast<uint32_t>(strlen(text) + 256), 0};
  uint16_t kind = 0;
  uint16_t extra = 0;
  return ResolveCommandLineAlias(table, systemFile, text, out, nullptr, limit, &kind, &extra);
}
