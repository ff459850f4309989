// The backtrace of a crash log: up to 64 frames of the calling thread, one
// symbolised line per frame as the C library writes them; with a signal
// context the fourth frame (the first below the handler's own frames) is
// replaced by the address of the faulting instruction.
#include <execinfo.h>
#include <ucontext.h>

#include "vespsignal_int.h"

namespace {

constexpr int kMaxFrames = 64;
constexpr int kFaultFrame = 3;

void* FaultAddress(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

}  // namespace

namespace vespsignal {

void writeBacktrace(int fd, void* context) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  if (context && n > kFaultFrame) {
    if (void* pc = FaultAddress(context)) frames[kFaultFrame] = pc;
  }
  if (n > 0) backtrace_symbols_fd(frames, n, fd);
}

void primeBacktrace() {
  // The first call loads the unwinder, which allocates: done here, at
  // installation, so a handler never allocates for it.
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace vespsignal
