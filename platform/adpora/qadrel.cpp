// The database-definition reader: sections of databases with their user,
// password and connect string.
#include "platform/qadrel.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Looks up one database section in a text file and returns its user, password and connect string.
// ExtractDBParms joins and trims lines, and reads keys only while inside the wanted section. The
// three results are separate heap copies, to be released with FreeExtractDBParms.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

extern "C" {

// The outputs are set only on QADREL_OK; a key missing from the section gives an empty string.
int ExtractDBParms(const char* file, const char* database, char** user, char** password, char** connect) {
  if (!file || !database || !user || !password || !connect) return QADREL_BAD_ARGUMENT;
  FILE* f = std::fopen(file, "r");
  if (!f) return QADREL_NO_FILE;
  std::string u, p, c, line;
  bool inSection = false, found = false;
  int rc = QADREL_NO_DATABASE;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, f)) {
    line += buffer;
    if (!line.empty() && line.back() != '\n' && !std::feof(f)) continue;  // a longer line goes on
    std::string t = trim(line);
    line.clear();
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      if (t.back() != ']') {
        rc = QADREL_BAD_FILE;
        break;
      }
      // Lines after the wanted section are not read, so errors there go unnoticed.
      if (found) break;  // the first section of that name wins
      inSection = strcasecmp(trim(t.substr(1, t.size() - 2)).c_str(), database) == 0;
      found = inSection;
      continue;
    }
    // Only the first "=" splits: "Password=a=b" gives "a=b".
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      rc = QADREL_BAD_FILE;
      break;
    }
    if (!inSection) continue;
    std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    if (strcasecmp(key.c_str(), "User") == 0)
      u = value;
    else if (strcasecmp(key.c_str(), "Password") == 0)
      p = value;
    else if (strcasecmp(key.c_str(), "Connect") == 0)
      c = value;
  }
  std::fclose(f);
  explicit_bzero(buffer, sizeof buffer);
  // A malformed line outranks a section already found.
  if (rc != QADREL_BAD_FILE && found) rc = QADREL_OK;
  if (rc == QADREL_OK) {
    *user = strdup(u.c_str());
    *password = strdup(p.c_str());
    *connect = strdup(c.c_str());
  }
  explicit_bzero(p.data(), p.size());
  return rc;
}

void FreeExtractDBParms(char* user, char* password, char* connect) {
  std::free(user);
  // explicit_bzero is not optimised away before the free, as a plain memset could be.
  if (password) explicit_bzero(password, std::strlen(password));
  std::free(password);
  std::free(connect);
}

}  // extern "C"
