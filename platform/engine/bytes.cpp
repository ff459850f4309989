// Byte buffers of runs and their per-thread spares (bytes.h).
#include "bytes.h"

namespace engine {

// Blocks of at most kSpareMax bytes kept per thread when their buffers go.
struct SparePool {
  static constexpr size_t kSpareMax = 1u << 20;
  static constexpr int kSpares = 4;
  struct Block {
    char* data;
    size_t capacity;
  };
  Block blocks[kSpares] = {};
  int count = 0;
  ~SparePool() {
    for (int i = 0; i < count; ++i) std::free(blocks[i].data);
  }
};

namespace {
thread_local SparePool tSpares;
}  // namespace

void Bytes::reserveMore(size_t room) {
  if (room <= capacity_ - size_) return;
  if (room > SIZE_MAX - size_) throw std::bad_alloc();
  const size_t need = size_ + room;
  if (!data_) {
    // A spare block of the thread that is big enough, else a new one.
    SparePool& pool = tSpares;
    for (int i = pool.count - 1; i >= 0; --i) {
      if (pool.blocks[i].capacity < need) continue;
      data_ = pool.blocks[i].data;
      capacity_ = pool.blocks[i].capacity;
      pool.blocks[i] = pool.blocks[--pool.count];
      return;
    }
  }
  size_t capacity = capacity_ ? capacity_ : 256;
  while (capacity < need) capacity = capacity > SIZE_MAX / 2 ? need : capacity * 2;
  char* grown = static_cast<char*>(std::realloc(data_, capacity));
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
}

void Bytes::release() noexcept {
  if (!data_) return;
  SparePool& pool = tSpares;
  if (capacity_ <= SparePool::kSpareMax && pool.count < SparePool::kSpares) {
    pool.blocks[pool.count++] = {data_, capacity_};
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace engine
