// The framework trace: lines into a file or onto the console, one lock per
// trace so that lines of different threads never mix.
#include <cstdio>
#include <mutex>

#include "platform/ezradpt.h"

// Writes trace lines and raw bytes to a file or to stdout. Open selects the target and the level,
// the Printf overloads and WriteBin write to it, and Close or the destructor ends it. While no
// target is open, writes are dropped silently, so callers need not test IsOpen first.
CEzrTrace::CEzrTrace() : CEzrBase(EZR_OBJ_TRACE), m_pFile(nullptr), m_bConsole(false), m_nLevel(0) {}

CEzrTrace::~CEzrTrace() { Close(); }

int CEzrTrace::Open(const char* file, int append, int level) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // The old file is closed before the new one is tried, so a failed open leaves the trace closed,
  // with the new level already set. stdout is never closed, as it belongs to the process.
  if (m_pFile && !m_bConsole) std::fclose(static_cast<FILE*>(m_pFile));
  m_pFile = nullptr;
  m_bConsole = false;
  m_nLevel = level;
  if (!file) {
    m_pFile = stdout;
    m_bConsole = true;
    return 0;
  }
  FILE* f = std::fopen(file, append ? "ae" : "we");
  if (!f) return -1;
  m_pFile = f;
  return 0;
}

void CEzrTrace::Close() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_pFile && !m_bConsole) std::fclose(static_cast<FILE*>(m_pFile));
  m_pFile = nullptr;
  m_bConsole = false;
}

int CEzrTrace::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_pFile ? 1 : 0;
}

int CEzrTrace::GetLevel() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nLevel;
}

void CEzrTrace::vline(const char* format, va_list args) {
  // The caller holds the lock.
  FILE* f = static_cast<FILE*>(m_pFile);
  std::vfprintf(f, format, args);
  std::fputc('\n', f);
  // Flushed per line, so that lines already written survive an abrupt end of the process.
  std::fflush(f);
}

void CEzrTrace::Printf(const char* format, ...) {
  if (!format) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_pFile) return;
  va_list args;
  va_start(args, format);
  vline(format, args);
  va_end(args);
}

void CEzrTrace::Printf(int level, const char* format, ...) {
  if (!format) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  // With level 2 set, messages of level 2 or lower are written and level 3 is dropped.
  if (!m_pFile || level > m_nLevel) return;
  va_list args;
  va_start(args, format);
  vline(format, args);
  va_end(args);
}

void CEzrTrace::WriteBin(const void* data, size_t count) {
  if (!data || count == 0) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_pFile) return;
  std::fwrite(data, 1, count, static_cast<FILE*>(m_pFile));
  std::fflush(static_cast<FILE*>(m_pFile));
}
