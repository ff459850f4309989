// The map command line through the RUN entry, "@" command files included.
// The input is the command text, then (after the first NUL, when there is
// one) the text of the command file "f" of the sandbox, so "@f" reads it.
// No map exists in the sandbox and inputs with a '/' are passed over, so no
// map outside it is named: only the parser and the checks before a run work.
#include <cstdint>
#include <cstring>

#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (std::memchr(data, '/', size)) return 0;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, '\0', size));
  const size_t textLength = nul ? static_cast<size_t>(nul - data) : size;
  fuzzsandbox::Clear();
  if (nul && !fuzzsandbox::Write("f", nul + 1, size - textLength - 1)) return 0;
  fuzzsandbox::RunCommand(reinterpret_cast<const char*>(data), textLength);
  return 0;
}
