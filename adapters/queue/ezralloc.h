// CEzrAllocator: a growable element buffer that changes its allocation in
// whole steps of its grow-by value.
#pragma once

#include <cstdint>

#include "ezrutil.h"

template <typename T>
class CEzrAllocator {
public:
  static constexpr uint8_t kZeroFill = 1;
  static constexpr uint8_t kFixed = 2;

  CEzrAllocator() : m_nAllocated(0), m_nUsed(0), m_nGrowBy(1), m_bFlags(0), m_pData(nullptr) {}
  CEzrAllocator(uint64_t size, uint64_t growBy, int zeroFill)
      : m_nAllocated(0), m_nUsed(0), m_nGrowBy(growBy), m_bFlags(zeroFill & kZeroFill), m_pData(nullptr) {
    _Alloc(size, nullptr);
  }
  CEzrAllocator(const CEzrAllocator& other)
      : m_nAllocated(0),
        m_nUsed(0),
        m_nGrowBy(other.m_nGrowBy),
        m_bFlags(other.m_bFlags & kZeroFill),
        m_pData(nullptr) {
    _Alloc(other.m_nUsed, nullptr);
    if (other.m_nUsed && other.m_pData) _ezrbcpy(m_pData, other.m_pData, other.m_nUsed);
  }
  CEzrAllocator& operator=(const CEzrAllocator& other) {
    if (this == &other) return *this;
    _Alloc(other.m_nUsed, nullptr);
    if (other.m_nUsed && other.m_pData) _ezrbcpy(m_pData, other.m_pData, other.m_nUsed);
    return *this;
  }
  ~CEzrAllocator() {
    DetachBuffer();
    _Free();
  }

  T* GetData() const { return m_pData; }
  uint64_t GetSizeAllocated() const { return m_nAllocated; }
  uint64_t GetSizeUsed() const { return m_nUsed; }
  uint64_t GetGrowBy() const { return m_nGrowBy; }
  void SetGrowBy(uint64_t n) { m_nGrowBy = n; }
  T* SetSize(uint64_t n, T* p) { return _Alloc(n, p); }

  // Lends a caller's buffer of size elements (never resized beyond it, never
  // released).
  void AttachBuffer(T* buffer, uint64_t size) {
    DetachBuffer();
    _Free();
    m_pData = buffer;
    m_nAllocated = size;
    m_nUsed = 0;
    m_bFlags |= kFixed;
  }
  void DetachBuffer() {
    if (!(m_bFlags & kFixed)) return;
    m_bFlags &= static_cast<uint8_t>(~kFixed);
    m_pData = nullptr;
    m_nAllocated = 0;
    m_nUsed = 0;
  }
  void _Free() {
    if (m_pData && !(m_bFlags & kFixed)) _ezrfree(m_pData);
    if (!(m_bFlags & kFixed)) {
      m_pData = nullptr;
      m_nAllocated = 0;
      m_nUsed = 0;
    }
  }

  // Sets the buffer to hold n elements (rounded to grow-by steps away from
  // the current allocation); p, a pointer into the buffer, comes back moved
  // with it. Throws CEzrException(-10) when memory runs out, the allocator
  // then unchanged; -25 when a lent buffer is asked for more than it holds.
  T* _Alloc(uint64_t n, T* p) {
    if (m_bFlags & kFixed) {
      if (n > m_nAllocated) throw CEzrException(-25, "CEzrAllocator<>::Alloc");
      m_nUsed = n;
      return p ? p : m_pData;
    }
    if (m_nGrowBy == 0) m_nGrowBy = 1;
    const uint64_t g = m_nGrowBy;
    const uint64_t current = m_nAllocated;
    uint64_t size;
    if (n >= current) {
      const uint64_t steps = (n - current) / g + ((n - current) % g ? 1 : 0);
      if (steps > (UINT64_MAX - current) / g) throw CEzrException(-10, "CEzrAllocator<>::Alloc");
      size = current + steps * g;
    } else {
      size = current - ((current - n) / g) * g;
    }
    const uint64_t offset = p && m_pData ? static_cast<uint64_t>(p - m_pData) : 0;
    T* data = m_pData;
    if (size != current) {
      if (size == 0) {
        _ezrfree(m_pData);
        data = nullptr;
      } else {
        if (size > SIZE_MAX / sizeof(T)) throw CEzrException(-10, "CEzrAllocator<>::Alloc");
        data = _ezrrealloc(m_pData, static_cast<size_t>(current), static_cast<size_t>(size));
        if (!data) throw CEzrException(-10, "CEzrAllocator<>::Alloc");
        if ((m_bFlags & kZeroFill) && size > current)
          _ezrset(data + current, _ezrzero(T()), static_cast<size_t>(size - current));
      }
    }
    m_nAllocated = size;
    m_pData = data;
    m_nUsed = n;
    if (p && size != 0) return data + offset;
    return data;
  }

private:
  uint64_t m_nAllocated;
  uint64_t m_nUsed;
  uint64_t m_nGrowBy;
  uint8_t m_bFlags;
  T* m_pData;
};
