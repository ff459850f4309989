// Thin wrappers over the C string and memory routines, the inline
// accessors of CEzrException and the function trace guard CEzrTraceFunc.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ezradpt.h"

inline int CEzrException::GetRC() const { return m_nRC; }
inline const char* CEzrException::GetText() const { return m_pszText; }
inline const char* CEzrException::GetFunc() const { return m_pszFunc; }

inline char* _ezrtrm(char* p) {
  *p = '\0';
  return p;
}
inline size_t _ezrlen(const char* s) { return std::strlen(s); }
inline char* _ezrset(char* p, int c, size_t n) { return static_cast<char*>(std::memset(p, c, n)); }
inline char* _ezrcpy(char* d, const char* s) { return std::strcpy(d, s); }
inline char* _ezrncpy(char* d, const char* s, size_t n) { return std::strncpy(d, s, n); }
inline char* _ezrcat(char* d, const char* s) { return std::strcat(d, s); }
inline void* _ezrbcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
inline void* _ezrmove(void* d, const void* s, size_t n) { return std::memmove(d, s, n); }
inline int _ezrcmp(const char* a, const char* b) { return std::strcmp(a, b); }
inline int _ezrcasecmp(const char* a, const char* b) { return strcasecmp(a, b); }

// The C heap for char buffers; old is not needed by realloc.
inline char* _ezrrealloc(char* p, size_t, size_t n) {
  return static_cast<char*>(p ? std::realloc(p, n) : std::malloc(n));
}
inline void _ezrfree(char* p) { std::free(p); }

template <typename T>
inline T _ezrzero(const T&) {
  return T(0);
}

// Element templates: fill, copy, resize and free element by element with
// array new and delete. A resize that cannot allocate gives null and
// leaves p alone.
template <typename T>
inline T* _ezrset(T* p, const T& v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = v;
  return p;
}
template <typename T>
inline T* _ezrbcpy(T* d, const T* s, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return d;
}
template <typename T>
inline T* _ezrrealloc(T* p, size_t old, size_t n) {
  T* fresh = new (std::nothrow) T[n];
  if (fresh && p) {
    _ezrbcpy(fresh, p, old < n ? old : n);
    delete[] p;
  }
  return fresh;
}
template <typename T>
inline void _ezrfree(T* p) {
  delete[] p;
}

// Removes n characters at pos; pos + n must not pass the end of s.
inline char* _ezrdel(char* s, size_t pos, size_t n) {
  std::memmove(s + pos, s + pos + n, std::strlen(s) - pos - n + 1);
  return s;
}
// Inserts t at pos (pos at most strlen(s)); s must have room for t.
inline char* _ezrins(char* s, size_t pos, const char* t) {
  const size_t tn = std::strlen(t);
  std::memmove(s + pos + tn, s + pos, std::strlen(s) - pos + 1);
  std::memcpy(s + pos, t, tn);
  return s;
}

// The 40-byte lock block of a container, allocated apart; throws
// CEzrException(-10, function) when it cannot be had.
inline EzrCriticalSection* _ezrNewLock(const char* function) {
  EzrCriticalSection* lock = new (std::nothrow) EzrCriticalSection;
  if (!lock) throw CEzrException(-10, function);
  if (ezrCriticalSectionInitialize(lock) != 0) {
    delete lock;
    throw CEzrException(-10, function);
  }
  return lock;
}
inline void _ezrFreeLock(EzrCriticalSection* lock) {
  if (!lock) return;
  ezrCriticalSectionDestroy(lock);
  delete lock;
}

// Function trace guard: built with the function's name and rc -2; a
// function that returns normally sets its rc first. Left with a negative
// rc, the guard traces one line.
class CEzrTraceFunc {
public:
  CEzrTraceFunc(CEzrTrace* trace, const char* function, int rc) : m_pszFunc(function), m_nRC(rc), m_pTrace(trace) {}
  CEzrTraceFunc(CEzrTrace& trace, const char* function, int rc) : CEzrTraceFunc(&trace, function, rc) {}
  ~CEzrTraceFunc() {
    if (m_pTrace && m_nRC < 0) m_pTrace->Printf("*ERR: in %s (%d)", m_pszFunc, m_nRC);
  }
  void SetRC(int rc) { m_nRC = rc; }
  int GetRC() const { return m_nRC; }
  CEzrTraceFunc(const CEzrTraceFunc&) = delete;
  CEzrTraceFunc& operator=(const CEzrTraceFunc&) = delete;

private:
  const char* m_pszFunc;
  int m_nRC;
  CEzrTrace* m_pTrace;
};
