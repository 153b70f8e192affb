#include "tarvex/common/buffer_pool.h"

#include <array>
#include <bit>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvex::common {

namespace internal {

struct PoolState {
  PoolState(size_t size, size_t max) : buffer_size(size), max_free(max) {}

  std::unique_ptr<uint8_t[]> Take() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        auto out = std::move(free.back());
        free.pop_back();
        return out;
      }
    }
    // Default-initialised: the bytes are written by the user before they are read.
    return std::unique_ptr<uint8_t[]>(new uint8_t[buffer_size]);
  }

  void Give(std::unique_ptr<uint8_t[]> data) {
    std::lock_guard lock(mu);
    if (free.size() < max_free) free.push_back(std::move(data));
  }

  const size_t buffer_size;
  const size_t max_free;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> free;
};

}  // namespace internal

using internal::PoolState;

PooledBuffer::PooledBuffer(std::shared_ptr<PoolState> pool, std::unique_ptr<uint8_t[]> data,
                           size_t size, size_t capacity)
    : pool_(std::move(pool)), data_(std::move(data)), size_(size), capacity_(capacity) {}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::move(other.pool_)),
      data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = std::move(other.pool_);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { Reset(); }

void PooledBuffer::Reset() {
  if (data_ && pool_) pool_->Give(std::move(data_));
  data_.reset();
  pool_.reset();
  size_ = 0;
  capacity_ = 0;
}

BufferPool::BufferPool(size_t buffer_size, size_t max_free)
    : buffer_size_(buffer_size == 0 ? 1 : buffer_size),
      state_(std::make_shared<PoolState>(buffer_size_, max_free)) {}

PooledBuffer BufferPool::Get(size_t size) {
  if (size > buffer_size_) size = buffer_size_;
  return PooledBuffer(state_, state_->Take(), size, buffer_size_);
}

size_t BufferPool::free_count() const {
  std::lock_guard lock(state_->mu);
  return state_->free.size();
}

namespace {

constexpr size_t kMinClassShift = 6;   // 64 bytes
constexpr size_t kMaxClassShift = 16;  // 65536 bytes
constexpr size_t kFreeBytesPerClass = 2 << 20;

BufferPool& SharedPool(size_t shift) {
  // Never destroyed: buffers may be returned during static destruction.
  static auto* pools = [] {
    auto* p = new std::vector<BufferPool>();
    for (size_t s = kMinClassShift; s <= kMaxClassShift; ++s) {
      size_t size = size_t{1} << s;
      p->emplace_back(size, kFreeBytesPerClass / size);
    }
    return p;
  }();
  return (*pools)[shift - kMinClassShift];
}

}  // namespace

PooledBuffer GetBuffer(size_t size) {
  if (size == 0) return PooledBuffer();
  if (size > (size_t{1} << kMaxClassShift)) {
    return PooledBuffer(nullptr, std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, size);
  }
  size_t shift = std::bit_width(size - 1);
  if (shift < kMinClassShift) shift = kMinClassShift;
  return SharedPool(shift).Get(size);
}

}  // namespace tarvex::common
