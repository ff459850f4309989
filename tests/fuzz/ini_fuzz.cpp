// The INI reader: the input is a configuration file of the sandbox, opened
// and asked for the keys its own first line names and for fixed ones.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ini.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzsandbox::Write("c.ini", data, size)) return 0;
  void* profile = myOpenPrivateProfile((fuzzsandbox::Dir() + "/c.ini").c_str(), 512);
  if (!profile) return 0;
  // A section and a key taken from the input ("section key" before its
  // first line end), besides names every configuration has.
  std::string first(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  first = first.substr(0, first.find('\n'));
  const size_t blank = first.find(' ');
  const std::string section = first.substr(0, blank), key = blank == std::string::npos ? "" : first.substr(blank + 1);
  char out[64];
  myGetPrivateProfileString(profile, section.c_str(), key.c_str(), "d", out, sizeof out);
  myGetPrivateProfileString(profile, "Launcher", "MaxThreads", nullptr, out, 1);
  myGetPrivateProfileInt(profile, section.c_str(), key.c_str(), -1);
  myGetPrivateProfileInt(profile, "", "", 7);
  myClosePrivateProfile(profile);
  return 0;
}
