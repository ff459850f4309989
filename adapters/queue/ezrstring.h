// CEzrString<char>: NUL-terminated text on an allocator; CEzrArray<unsigned
// char>: a byte array on an allocator.
#pragma once

#include <cstring>

#include "ezralloc.h"

// Copies at most len characters of text (fewer at a NUL of text, the rest
// filled with NULs) and writes a NUL at index len.
inline void _ezrcopyn(char* data, const char* text, uint64_t len) {
  const size_t n = strnlen(text, static_cast<size_t>(len));
  std::memcpy(data, text, n);
  std::memset(data + n, 0, static_cast<size_t>(len) - n + 1);
}

template <typename T>
class CEzrString {
public:
  explicit CEzrString(uint64_t size = 0, uint64_t growBy = 1) : m_Alloc(0, growBy, 0) {
    if (size != 0) SetSize(size);
  }
  CEzrString(const char* text, uint64_t len, uint64_t growBy) : m_Alloc() {
    m_Alloc.SetGrowBy(growBy);
    if (text) {
      _ezrcopyn(SetSize(len + 1), text, len);
    }
  }
  CEzrString(const CEzrString& other) : m_Alloc(other.m_Alloc) {}
  ~CEzrString() {}

  // Never null: a string without a buffer gains a one-character one.
  T* GetPtr() {
    if (!m_Alloc.GetData()) SetSize(1);
    return m_Alloc.GetData();
  }
  const T* GetPtr() const { return const_cast<CEzrString*>(this)->GetPtr(); }
  operator T*() { return GetPtr(); }
  operator const T*() const { return GetPtr(); }

  // No bounds check: i must lie inside the buffer.
  T& GetAt(uint64_t i) { return GetPtr()[i]; }
  T& operator[](uint64_t i) { return GetPtr()[i]; }
  uint64_t GetLen() const { return std::strlen(GetPtr()); }
  uint64_t GetSize() const { return m_Alloc.GetSizeAllocated(); }

  // n 0 counts as 1. The NUL goes at n - 1 when there was a buffer, else
  // at 0: growing keeps the text, shrinking cuts it.
  T* SetSize(uint64_t n) {
    if (n == 0) n = 1;
    const bool hadBuffer = m_Alloc.GetSizeAllocated() != 0;
    T* data = m_Alloc.SetSize(n, nullptr);
    data[hadBuffer ? n - 1 : 0] = '\0';
    return data;
  }

  CEzrString& operator=(const char* text) {
    if (!text) {
      SetSize(1)[0] = '\0';
      return *this;
    }
    const size_t n = std::strlen(text);
    const char* start = m_Alloc.GetData();
    if (start && text >= start && text < start + m_Alloc.GetSizeAllocated()) {
      // A piece of this very text: move it down before the buffer shrinks.
      std::memmove(m_Alloc.GetData(), text, n + 1);
      SetSize(n + 1);
      return *this;
    }
    SetSize(n + 1);
    std::memcpy(m_Alloc.GetData(), text, n + 1);
    return *this;
  }
  CEzrString& operator=(const CEzrString& other) {
    m_Alloc = other.m_Alloc;
    return *this;
  }

  CEzrAllocator<T>& Allocator() { return m_Alloc; }
  const CEzrAllocator<T>& Allocator() const { return m_Alloc; }

private:
  CEzrAllocator<T> m_Alloc;
};

// True when p points into the buffer of str.
template <typename T>
inline bool _ezrInside(const CEzrString<T>& str, const char* p) {
  const char* start = str.Allocator().GetData();
  return start && p >= start && p < start + str.Allocator().GetSizeAllocated();
}

// At most len characters of text (fewer at a NUL of text), NUL at len.
template <typename T>
inline void Copy(CEzrString<T>& str, const char* text, uint64_t len) {
  if (!text) {
    str.SetSize(1)[0] = '\0';
    return;
  }
  if (_ezrInside(str, text)) {
    CEzrString<T> copy(text, len, 1);
    Copy(str, copy.GetPtr(), len);
    return;
  }
  _ezrcopyn(str.SetSize(len + 1), text, len);
}

template <typename T>
inline void Append(CEzrString<T>& str, const char* text) {
  if (!text) return;
  if (_ezrInside(str, text)) {
    CEzrString<T> copy(text, std::strlen(text), 1);
    Append(str, copy.GetPtr());
    return;
  }
  const uint64_t len = str.GetLen();
  std::strcat(str.SetSize(len + std::strlen(text) + 1), text);
}

template <typename T>
inline void Append(CEzrString<T>& str, const CEzrString<T>& other) {
  if (&str == &other) {
    CEzrString<T> copy(other);
    Append(str, copy);
    return;
  }
  const uint64_t len = str.GetLen();
  std::strcat(str.SetSize(len + other.GetLen() + 1), other.GetPtr());
}

// pos must not pass the end of the text.
template <typename T>
inline void Insert(CEzrString<T>& str, uint64_t pos, const CEzrString<T>& other) {
  if (&str == &other) {
    CEzrString<T> copy(other);
    Insert(str, pos, copy);
    return;
  }
  const uint64_t len = str.GetLen();
  _ezrins(str.SetSize(len + other.GetLen() + 1), static_cast<size_t>(pos), other.GetPtr());
}

// pos + count must not pass the end of the text.
template <typename T>
inline void Delete(CEzrString<T>& str, uint64_t pos, uint64_t count) {
  const uint64_t len = str.GetLen();
  _ezrdel(str.GetPtr(), static_cast<size_t>(pos), static_cast<size_t>(count));
  str.SetSize(len - count + 1);
}

template <typename T>
inline int Compare(const CEzrString<T>& str, const char* text) {
  return text ? std::strcmp(str.GetPtr(), text) : 1;
}
template <typename T>
inline int CompareNoCase(const CEzrString<T>& str, const char* text) {
  return text ? strcasecmp(str.GetPtr(), text) : 1;
}
template <typename T>
inline int operator==(const CEzrString<T>& str, const char* text) {
  return std::strcmp(str.GetPtr(), text) == 0 ? 1 : 0;
}
template <typename T>
inline int operator==(const CEzrString<T>& a, const CEzrString<T>& b) {
  return std::strcmp(a.GetPtr(), b.GetPtr()) == 0 ? 1 : 0;
}
template <typename T>
inline int operator<(const CEzrString<T>& a, const CEzrString<T>& b) {
  return std::strcmp(a.GetPtr(), b.GetPtr()) < 0 ? 1 : 0;
}
template <typename T>
inline int operator>(const CEzrString<T>& a, const CEzrString<T>& b) {
  return std::strcmp(a.GetPtr(), b.GetPtr()) > 0 ? 1 : 0;
}

// A property read as a text copy.
inline CEzrProperty::operator CEzrString<char>() const {
  const char* text = GetText();
  return CEzrString<char>(text, std::strlen(text), 1);
}

template <typename T>
class CEzrArray {
public:
  explicit CEzrArray(uint64_t size = 0, uint64_t growBy = 1, int zeroFill = 0) : m_Alloc(size, growBy, zeroFill) {}
  CEzrArray(const CEzrArray& other) : m_Alloc(other.m_Alloc) {}
  CEzrArray& operator=(const CEzrArray& other) {
    m_Alloc = other.m_Alloc;
    return *this;
  }
  ~CEzrArray() {}
  T* GetPtr() const { return m_Alloc.GetData(); }
  T* SetSize(uint64_t n, T* p) { return m_Alloc.SetSize(n, p); }
  uint64_t GetSize() const { return m_Alloc.GetSizeUsed(); }
  CEzrAllocator<T>& Allocator() { return m_Alloc; }

private:
  CEzrAllocator<T> m_Alloc;
};

template <typename T>
inline void Copy(CEzrArray<T>& array, const T* bytes, uint64_t len) {
  T* data = array.SetSize(len, nullptr);
  if (len) _ezrbcpy(data, bytes, static_cast<size_t>(len));
}
