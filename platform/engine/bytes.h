// A run's byte buffers: grown in place (large blocks move without a copy),
// handed on by moving, and, when a run is over, kept for the next run on the
// same thread (at most a few small ones), so that a run that reads in pieces
// does not make the heap shrink and grow again on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace engine {

class Bytes {
public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& other) noexcept { swap(other); }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~Bytes() { release(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

  // Room for at least `room` bytes behind the data; grows by doubling.
  // Throws std::bad_alloc when it cannot.
  void reserveMore(size_t room);
  // The size after bytes were put into the room.
  void grow(size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  void assign(std::string_view bytes) {
    clear();
    reserveMore(bytes.size());
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }

private:
  void swap(Bytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Frees the block, or keeps it for the thread's next buffer.
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  friend struct SparePool;
};

}  // namespace engine
