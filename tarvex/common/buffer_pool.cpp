/*
 * Hands out byte buffers from per-size free lists and takes pooled ones back when their handles
 * are reset or destroyed. GetBuffer picks a power-of-two class, its BufferPool takes memory from
 * the PoolState, and the PooledBuffer holds a shared reference to that state so Reset can give the
 * memory back. The periodic trim relies on two figures kept under the state's mutex, the low-water
 * mark and the take count.
 */
#include "tarvex/common/buffer_pool.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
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
      // Counted even when the list is empty, so a take that must allocate still marks the pool as
      // used.
      ++takes;
      if (!free.empty()) {
        // Newest first: the oldest buffers gather at the front, where Trim frees them.
        auto out = std::move(free.back());
        free.pop_back();
        low_water = std::min(low_water, free.size());
        return out;
      }
    }
    // Default-initialised: the bytes are written by the user before they are read.
    return std::unique_ptr<uint8_t[]>(new uint8_t[buffer_size]);
  }

  void Give(std::unique_ptr<uint8_t[]> data) {
    std::lock_guard lock(mu);
    // When the list is full, `data` keeps the buffer and frees it as the parameter is destroyed,
    // after the lock is released.
    if (free.size() < max_free) free.push_back(std::move(data));
  }

  // Frees the `low_water` oldest free buffers (the memory goes after the lock is let go).
  size_t Trim() {
    std::vector<std::unique_ptr<uint8_t[]>> freed;
    {
      std::lock_guard lock(mu);
      size_t n = std::min(low_water, free.size());
      auto first = free.begin();
      freed.assign(std::make_move_iterator(first), std::make_move_iterator(first + n));
      free.erase(first, first + n);
      // A new interval starts from what is left: with 50 free and a mark of 40, 40 go and the mark
      // becomes 10, so an idle interval frees those too.
      low_water = free.size();
    }
    return freed.size() * buffer_size;
  }

  // `Take` calls since the previous call.
  uint64_t TakeTakes() {
    std::lock_guard lock(mu);
    return std::exchange(takes, 0);
  }

  const size_t buffer_size;
  const size_t max_free;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<uint8_t[]>> free;
  // The fewest buffers `free` held since the last trim: those no one needed meanwhile.
  size_t low_water = 0;
  uint64_t takes = 0;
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
    // Must come before pool_ is replaced, so the old memory returns to the pool it came from.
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

// state_ is built from buffer_size_, so that member has to stay declared first.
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

size_t BufferPool::Trim() { return state_->Trim(); }

namespace {

constexpr size_t kMinClassShift = 6;   // 64 bytes
constexpr size_t kMaxClassShift = 16;  // 65536 bytes
constexpr size_t kFreeBytesPerClass = 2 << 20;

std::vector<BufferPool>& SharedPools() {
  // Never destroyed: buffers may be returned during static destruction.
  static auto* pools = [] {
    auto* p = new std::vector<BufferPool>();
    for (size_t s = kMinClassShift; s <= kMaxClassShift; ++s) {
      size_t size = size_t{1} << s;
      p->emplace_back(size, kFreeBytesPerClass / size);
    }
    return p;
  }();
  return *pools;
}

BufferPool& SharedPool(size_t shift) { return SharedPools()[shift - kMinClassShift]; }

// Whether the pools were used in the previous trim interval; for the trimmer thread.
std::atomic<bool> used_before{false};

}  // namespace

PooledBuffer GetBuffer(size_t size) {
  if (size == 0) return PooledBuffer();
  if (size > (size_t{1} << kMaxClassShift)) {
    return PooledBuffer(nullptr, std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, size);
  }
  // Rounds up to a power of two: 65 gives bit_width(64) = 7, so 128 bytes, while 64 gives 6 and
  // stays at 64.
  size_t shift = std::bit_width(size - 1);
  if (shift < kMinClassShift) shift = kMinClassShift;
  return SharedPool(shift).Get(size);
}


size_t TrimBufferPools() {
  size_t freed = 0;
  uint64_t takes = 0;
  for (BufferPool& pool : SharedPools()) {
    freed += pool.Trim();
    takes += pool.state_->TakeTakes();
  }
  // The exchange stands first so that it runs on every call; behind `takes == 0` a busy interval
  // would not be recorded.
  bool burst_ended = used_before.exchange(takes > 0) && takes == 0;
  if (freed > 0 || burst_ended) ::malloc_trim(0);
  return freed;
}

size_t BufferPoolsFreeBytes() {
  size_t bytes = 0;
  for (const BufferPool& pool : SharedPools()) bytes += pool.free_count() * pool.buffer_size();
  return bytes;
}

BufferPoolTrimmer::BufferPoolTrimmer(std::chrono::milliseconds interval)
    : thread_([this, interval] {
        std::unique_lock lock(mu_);
        // The lock is let go while trimming so the destructor can set stop_ meanwhile; the
        // predicate is tested before each wait, so that wake-up is not lost.
        while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
          lock.unlock();
          TrimBufferPools();
          lock.lock();
        }
      }) {}

BufferPoolTrimmer::~BufferPoolTrimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace tarvex::common
