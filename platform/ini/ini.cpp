// The INI reader: the whole file is read at open into a list of section,
// key and value; the lookups then only read that list, so several threads
// may read one open handle at the same time.
#include "platform/ini.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string section;
  std::string key;
  std::string value;
};

struct Profile {
  std::vector<Entry> entries;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trim(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

// One line of the file: blank, a comment, a section header or a key with its
// value. Anything else is malformed: false, and the line is skipped.
bool ReadLine(Profile* profile, std::string* section, const char* line, size_t length) {
  const char* end = line + length;
  const char* p = line;
  while (p < end && IsBlank(*p)) ++p;
  if (p == end || *p == ';' || *p == '#') return true;
  if (*p == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', static_cast<size_t>(end - p)));
    if (close == nullptr) return false;
    *section = Trim(p + 1, close);
    return true;
  }
  const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
  if (equals == nullptr) return false;
  std::string key = Trim(p, equals);
  if (key.empty()) return false;
  profile->entries.push_back({*section, std::move(key), Trim(equals + 1, end)});
  return true;
}

// The first entry of key in section (names in either case), or null.
const Entry* Find(const void* handle, const char* section, const char* key) {
  if (handle == nullptr || section == nullptr || key == nullptr) return nullptr;
  for (const Entry& e : static_cast<const Profile*>(handle)->entries)
    if (strcasecmp(e.section.c_str(), section) == 0 && strcasecmp(e.key.c_str(), key) == 0) return &e;
  return nullptr;
}

}  // namespace

extern "C" {

void* myOpenPrivateProfile(const char* fileName, uint32_t /*bufferSize*/) {
  if (fileName == nullptr || fileName[0] == '\0') return nullptr;
  FILE* file = fopen(fileName, "r");
  if (file == nullptr) return nullptr;
  Profile* profile = new (std::nothrow) Profile;
  char* line = nullptr;
  size_t capacity = 0;
  bool ok = profile != nullptr;
  try {
    std::string section;
    ssize_t length;
    unsigned long number = 0;
    while (ok && (length = getline(&line, &capacity, file)) >= 0) {
      ++number;
      if (!ReadLine(profile, &section, line, static_cast<size_t>(length)))
        fprintf(stderr, "%s: line %lu is neither a section, a key nor a comment; skipped\n", fileName, number);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ferror(file)) ok = false;
  free(line);
  fclose(file);
  if (!ok) {
    delete profile;
    return nullptr;
  }
  return profile;
}

int myGetPrivateProfileInt(void* profile, const char* section, const char* key, int defaultValue) {
  const Entry* e = Find(profile, section, key);
  if (e == nullptr || e->value.empty()) return defaultValue;
  const char* text = e->value.c_str();
  char* stop = nullptr;
  errno = 0;
  long value = strtol(text, &stop, 10);
  if (stop == text || *stop != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return defaultValue;
  return static_cast<int>(value);
}

uint32_t myGetPrivateProfileString(void* profile, const char* section, const char* key, const char* defaultValue,
                                   char* out, uint32_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  const Entry* e = Find(profile, section, key);
  const char* value = e != nullptr ? e->value.c_str() : (defaultValue != nullptr ? defaultValue : "");
  size_t length = strnlen(value, outSize - 1);
  memmove(out, value, length);  // the default may be the caller's buffer itself
  out[length] = '\0';
  return static_cast<uint32_t>(length);
}

int myClosePrivateProfile(void* profile) {
  if (profile == nullptr) return 0;
  delete static_cast<Profile*>(profile);
  return 1;
}

}  // extern "C"
