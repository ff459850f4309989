// The alias reader: the input is an alias file of the sandbox, then (after
// the first NUL) a text to resolve with it, in the common context and in
// one system-definition file's context; the table is loaded anew once.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/alias.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, '\0', size));
  const size_t fileLength = nul ? static_cast<size_t>(nul - data) : size;
  const std::string file = fuzzsandbox::Dir() + "/a.txt";
  if (!fuzzsandbox::Write("a.txt", data, fileLength)) return 0;
  uint16_t error = 0;
  void* table = LoadResourceNameAliases(file.c_str(), 0, &error, 0);
  if (!table) return 0;
  std::string text = nul ? std::string(reinterpret_cast<const char*>(nul + 1), size - fileLength - 1) : "%A%";
  text = text.substr(0, strnlen(text.c_str(), text.size()));
  for (const char* context : {static_cast<const char*>(nullptr), "/sys/one.vsl"}) {
    std::vector<char> out(text.size() + 257), display(out.size());
    uint32_t limit = static_cast<uint32_t>(out.size());
    uint16_t type = 0, failed = 0;
    ResolveCommandLineAlias(table, context, text.c_str(), out.data(), display.data(), &limit, &type, &failed);
  }
  UpdateResourceAliasTable(table, file.c_str(), &error);
  FreeResourceAliasTable(table, &error);
  return 0;
}
