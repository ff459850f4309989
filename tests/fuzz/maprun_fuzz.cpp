// A whole map run in the sandbox: the input is the text of the map "m.vmc",
// then (after the first NUL) the options of its command line. The sandbox
// holds the map and an input file "in.txt" and is the map's directory.
// Kept inside it: inputs with a '/' or a '\' (an escape could make a '/')
// are passed over, so every name the map or its options give is relative
// to the sandbox; and no library can be loaded (dlopen is refused in this
// program), so exits and adapters loaded by name do not run.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "sandbox.h"

extern "C" void* dlopen(const char*, int) { return nullptr; }
extern "C" char* dlerror(void) {
  static char text[] = "libraries are not loaded in the fuzz sandbox";
  return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (std::memchr(data, '/', size) || std::memchr(data, '\\', size)) return 0;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, '\0', size));
  const size_t mapLength = nul ? static_cast<size_t>(nul - data) : size;
  fuzzsandbox::Clear();
  static const char kInput[] = "line one\nline two\n";
  if (!fuzzsandbox::Write("m.vmc", data, mapLength) || !fuzzsandbox::Write("in.txt", kInput, sizeof kInput - 1))
    return 0;
  std::string command = "m.vmc";
  if (nul) {
    const char* options = reinterpret_cast<const char*>(nul + 1);
    command += " " + std::string(options, strnlen(options, size - mapLength - 1));
  }
  fuzzsandbox::RunCommand(command.data(), command.size());
  return 0;
}
