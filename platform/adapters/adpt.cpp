// The adapter framework's table of adapter types.
#include "platform/adpt.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

// Answers questions about adapter types from one constant table: their texts, their yes/no
// conditions, the type behind a name, and the get or put function. The lookups by type go through
// find, and an unknown type gives 0 or a null pointer. The table is never written, so reading it
// needs no lock. A function comes from a pointer linked into the program, such as the two declared
// here, or else from a library opened by name.
extern "C" void VdirGet(RunParmBlock* block);
extern "C" void VdirPut(RunParmBlock* block);

namespace {

struct AdapterType {
  uint16_t type;
  const char* name;       // field 0
  const char* shortName;  // field 2
  const char* library;    // field 5
  const char* get;        // field 8
  const char* put;        // field 9
  bool rmStream;          // condition 6
  bool keepData;          // condition 7
  bool wildcard;          // condition 8
  bool plugin;            // condition 9: the library is a plug-in with a "<library>_config" record
  AdptFunction builtinGet;
  AdptFunction builtinPut;
};

// An empty string marks a text the type does not have. No text may be null, because the lookups
// dereference them without a test.
const AdapterType kTypes[] = {
    {0, "File", "FILE", "k4file", "FileGet", "FilePut", false, false, false, false, nullptr, nullptr},
    {4, "Echo", "ECHO", "", "", "", false, false, false, false, nullptr, nullptr},
    {5, "Database", "DB", "vespdb", "DBGet", "DBPut", false, false, false, false, nullptr, nullptr},
    {6, "Application", "APP", "", "", "", false, false, false, false, nullptr, nullptr},
    {ADPT_TYPE_ALIAS, "Alias", "ALIAS", "", "", "", false, false, false, false, nullptr, nullptr},
    {31, "Resource", "RSRC", "", "", "", false, false, false, false, nullptr, nullptr},
    {32, "Stream", "STRM", "", "", "", false, false, false, false, nullptr, nullptr},
    {ADPT_TYPE_VDIR, "Directory Store", "VDIR", "vespvdir", "VdirGet", "VdirPut", true, false, true, false, VdirGet,
     VdirPut},
    {ADPT_TYPE_ORACLE_AQ, "Oracle AQ", "OAQ", "k4aq", "", "", true, false, false, true, nullptr, nullptr},
};

const AdapterType* find(uint16_t type) {
  for (const AdapterType& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace

extern "C" {

// Returns 1 with the text, cut to fit and terminated, or 0 with the buffer untouched; status runs
// the other way, 0 for success and 1 for failure. With size 5, "Database" is stored as "Data".
int GetAdptString(char* buffer, uint16_t type, int field, int size, int* status) {
  if (status) *status = 1;
  const AdapterType* t = find(type);
  if (!buffer || size <= 0 || !t) return 0;
  const char* text = nullptr;
  switch (field) {
    case ADPT_FIELD_NAME: text = t->name; break;
    case ADPT_FIELD_SHORT_NAME: text = t->shortName; break;
    case ADPT_FIELD_LIBRARY: text = t->library; break;
    case ADPT_FIELD_GET: text = t->get; break;
    case ADPT_FIELD_PUT: text = t->put; break;
    default: return 0;
  }
  if (!*text) return 0;
  size_t n = std::min(std::strlen(text), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  if (status) *status = 0;
  return 1;
}

uint16_t GetAdptFromString(const char* name, int field) {
  if (!name) return 0;
  while (std::isspace(static_cast<unsigned char>(*name))) ++name;
  size_t n = std::strlen(name);
  while (n > 0 && std::isspace(static_cast<unsigned char>(name[n - 1]))) --n;
  if (n == 0) return 0;
  for (const AdapterType& t : kTypes) {
    const char* candidate = field == ADPT_FIELD_NAME ? t.name : t.shortName;
    // The lengths must agree because strncasecmp alone would accept a prefix: " db " is trimmed to
    // two characters and finds "DB", while "D" finds nothing.
    if (std::strlen(candidate) == n && strncasecmp(candidate, name, n) == 0) return t.type;
  }
  return 0;
}

int AdptTestCondition(uint16_t type, int condition) {
  const AdapterType* t = find(type);
  if (!t) return 0;
  switch (condition) {
    case ADPT_COND_RM_STREAM: return t->rmStream ? 1 : 0;
    case ADPT_COND_KEEP_DATA: return t->keepData ? 1 : 0;
    case ADPT_COND_WILDCARD: return t->wildcard ? 1 : 0;
    case ADPT_COND_PLUGIN: return t->plugin ? 1 : 0;
    default: return 0;
  }
}

AdptFunction AdptGetFunction(uint16_t type, int input) {
  const AdapterType* t = find(type);
  if (!t) return nullptr;
  // A linked-in function wins, so the directory store never opens a library here.
  if (AdptFunction f = input ? t->builtinGet : t->builtinPut) return f;
  const char* function = input ? t->get : t->put;
  if (!*t->library || !*function) return nullptr;
  // For the library "k4file" this tries "libk4file.so" first and then the bare name. The handle is
  // not closed, since the returned function must stay mapped.
  void* library = dlopen((std::string("lib") + t->library + ".so").c_str(), RTLD_LAZY);
  if (!library) library = dlopen(t->library, RTLD_LAZY);
  if (!library) return nullptr;
  return reinterpret_cast<AdptFunction>(dlsym(library, function));
}

}  // extern "C"
