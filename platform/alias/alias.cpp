// Resource-name alias tables (file format in README.md) and their
// resolution: every %NAME% of a text whose NAME is an alias of the context's
// section or of the common section is replaced by the alias's value.
#include "platform/alias.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "platform/adpt.h"

namespace {

// Loads alias tables from a sectioned text file and replaces %NAME% references in command lines.
// load parses into a fresh map that becomes visible only when the whole file was good; an update
// swaps it in under the exclusive lock, while ResolveCommandLineAlias searches under the shared
// lock and so sees either the old table or the new one. The handle belongs to the caller until
// FreeResourceAliasTable, which takes no lock, so no other call may still be using it.
struct Alias {
  std::string value;
  uint16_t adapterType = 0;  // 0: the alias names no adapter
};

using Section = std::map<std::string, Alias>;
using Sections = std::map<std::string, Section>;  // "" is the common section

struct Table {
  std::shared_mutex lock;
  Sections sections;
};

// Leaving out "%" matters: a name containing it could never be matched between two percent signs.
bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// out is assigned only at the end, so a failed load leaves it as it was.
uint16_t load(const char* file, Sections& out) {
  if (!file) return ALIAS_ERR_FILE;
  std::ifstream in(file);
  if (!in) return ALIAS_ERR_FILE;
  Sections sections;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return ALIAS_ERR_SYNTAX;
      section = trim(line.substr(1, line.size() - 2));
      // "[*]" goes back to the common section, where lines before the first header also land.
      if (section == "*") section.clear();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return ALIAS_ERR_SYNTAX;
    std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Quotes keep outer blanks that trim would remove; a single '"' is left as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    Alias alias;
    alias.value = value;
    size_t at = name.find('@');
    // The adapter is split off before validName, which would refuse the "@".
    if (at != std::string::npos) {
      std::string adapter = trim(name.substr(at + 1));
      name = trim(name.substr(0, at));
      alias.adapterType = GetAdptFromString(adapter.c_str(), 2);
      if (alias.adapterType == 0) return ALIAS_ERR_SYNTAX;
    }
    if (!validName(name)) return ALIAS_ERR_SYNTAX;
    // A later line with the same section and name replaces the earlier one.
    sections[section][name] = alias;
  }
  // getline stops at the end of the file and on a read error alike; without this check a table cut
  // short would be accepted.
  if (in.bad()) return ALIAS_ERR_FILE;
  out = std::move(sections);
  return ALIAS_ERR_NONE;
}

// The context's section goes before the common one, and names match with case. The pointer leads
// into the table, so it is valid only while the lock is held.
const Alias* find(const Sections& sections, const char* context, const std::string& name) {
  if (context && *context) {
    auto s = sections.find(context);
    if (s != sections.end()) {
      auto a = s->second.find(name);
      if (a != s->second.end()) return &a->second;
    }
  }
  auto s = sections.find("");
  if (s == sections.end()) return nullptr;
  auto a = s->second.find(name);
  return a == s->second.end() ? nullptr : &a->second;
}

void setError(uint16_t* error, uint16_t value) {
  if (error) *error = value;
}

}  // namespace

extern "C" {

void* LoadResourceNameAliases(const char* file, int, uint16_t* error, int) {
  Table* table = new (std::nothrow) Table;
  if (!table) {
    setError(error, ALIAS_ERR_MEMORY);
    return nullptr;
  }
  uint16_t rc;
  try {
    rc = load(file, table->sections);
  } catch (const std::bad_alloc&) {
    // The exception is turned into a code here so that it does not leave the C interface.
    rc = ALIAS_ERR_MEMORY;
  }
  setError(error, rc);
  if (rc != ALIAS_ERR_NONE) {
    delete table;
    return nullptr;
  }
  return table;
}

int UpdateResourceAliasTable(void* handle, const char* file, uint16_t* error) {
  Table* table = static_cast<Table*>(handle);
  if (!table) {
    setError(error, ALIAS_ERR_TABLE);
    return ALIAS_ERR_TABLE;
  }
  // The file is parsed before the lock is taken, so lookups do not wait for reading. On failure
  // the current table stays in use.
  Sections fresh;
  uint16_t rc;
  try {
    rc = load(file, fresh);
  } catch (const std::bad_alloc&) {
    rc = ALIAS_ERR_MEMORY;
  }
  if (rc == ALIAS_ERR_NONE) {
    std::unique_lock<std::shared_mutex> lock(table->lock);
    // fresh now holds the old entries, which are destroyed after the lock has been released.
    table->sections.swap(fresh);
  }
  setError(error, rc);
  return rc;
}

int FreeResourceAliasTable(void* handle, uint16_t* error) {
  Table* table = static_cast<Table*>(handle);
  if (!table) {
    setError(error, ALIAS_ERR_TABLE);
    return ALIAS_ERR_TABLE;
  }
  delete table;
  setError(error, ALIAS_ERR_NONE);
  return ALIAS_ERR_NONE;
}

// *limit is the capacity in bytes of out and display and also bounds how much of text is read.
// Returns 0 even when nothing was replaced; out then gets a plain copy.
int ResolveCommandLineAlias(void* handle, const char* context, const char* text, char* out, char* display,
                            uint32_t* limit, uint16_t* adapterType, uint16_t* failed) {
  if (failed) *failed = 0;
  Table* table = static_cast<Table*>(handle);
  if (!table || !text || !out || !limit || *limit == 0) {
    if (failed) *failed = 1;
    return 1;
  }
  const uint32_t capacity = *limit;
  if (display) display[0] = '\0';
  // Working on a copy lets out be the same buffer as text.
  std::string original(text, strnlen(text, capacity));
  std::string result;
  bool replaced = false;
  uint16_t newType = 0;
  try {
    std::shared_lock<std::shared_mutex> lock(table->lock);
    size_t i = 0;
    while (i < original.size()) {
      size_t close;
      if (original[i] == '%' && (close = original.find('%', i + 1)) != std::string::npos) {
        const Alias* alias = find(table->sections, context, original.substr(i + 1, close - i - 1));
        if (alias) {
          // Values go straight to the result and are not searched again, so a %NAME% inside a
          // value stays as it is.
          result += alias->value;
          // The first replaced alias that names an adapter decides the type.
          if (alias->adapterType != 0 && newType == 0) newType = alias->adapterType;
          replaced = true;
          i = close + 1;
          continue;
        }
      }
      // After an unknown name only one character is copied, so its closing "%" may open the next
      // reference: with Q=abc, "50%x%Q%" becomes "50%xabc".
      result += original[i++];
    }
  } catch (const std::bad_alloc&) {
    if (failed) *failed = 1;
    return ALIAS_ERR_MEMORY;
  }
  // The terminator needs a byte too: a capacity of 8 takes at most 7 characters. A longer result
  // leaves out unchanged.
  if (result.size() >= capacity) {
    if (failed) *failed = 1;
    return 1;
  }
  std::memcpy(out, result.c_str(), result.size() + 1);
  // display gets the text before replacement, and stays empty when no alias was used.
  if (replaced && display) {
    size_t n = std::min<size_t>(original.size(), capacity - 1);
    std::memcpy(display, original.data(), n);
    display[n] = '\0';
  }
  if (newType != 0 && adapterType) *adapterType = newType;
  return 0;
}

}  // extern "C"
