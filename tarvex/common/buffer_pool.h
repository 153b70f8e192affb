#pragma once

// Pooled byte buffers for relays, sniffing and protocol records. A `PooledBuffer` is a move-only
// handle that gives its memory back to its pool when destroyed; each pool keeps a bounded free
// list, so memory that a burst took is released again beyond that bound, and `Trim` frees what
// the free list holds beyond the need of the last interval, so an idle pool holds nothing. The
// contents of a buffer taken from a pool are unspecified (old bytes are not cleared).
//
// Thread safety: pools may be used from any thread; a buffer may be returned on a thread other
// than the one that took it. A pool's memory lives as long as its last buffer, whatever happens
// to the `BufferPool` object.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace tarvex::common {

namespace internal {
struct PoolState;
}

class PooledBuffer;
PooledBuffer GetBuffer(size_t size);
size_t TrimBufferPools();

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  ~PooledBuffer();

  uint8_t* data() const { return data_.get(); }
  // The size asked for.
  size_t size() const { return size_; }
  // The size of the memory (at least `size()`).
  size_t capacity() const { return capacity_; }
  std::span<uint8_t> span() const { return {data_.get(), size_}; }
  bool empty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // Gives the memory back now; the handle becomes empty.
  void Reset();

 private:
  friend class BufferPool;
  friend PooledBuffer GetBuffer(size_t size);
  PooledBuffer(std::shared_ptr<internal::PoolState> pool, std::unique_ptr<uint8_t[]> data,
               size_t size, size_t capacity);

  std::shared_ptr<internal::PoolState> pool_;  // null for an unpooled buffer
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Buffers of one size.
class BufferPool {
 public:
  // Buffers of `buffer_size` bytes (at least 1); at most `max_free` are kept for reuse.
  BufferPool(size_t buffer_size, size_t max_free);

  // A buffer of `buffer_size()` bytes, reused when one is free.
  PooledBuffer Get() { return Get(buffer_size_); }
  // A buffer whose `size()` is `size` (at most `buffer_size()`; larger sizes are clamped).
  PooledBuffer Get(size_t size);

  size_t buffer_size() const { return buffer_size_; }
  // Buffers waiting for reuse.
  size_t free_count() const;

  // Frees the free buffers that no `Get` has needed since the previous `Trim` (the fewest the
  // free list held in that time); returns the bytes freed. Called at a steady interval, it
  // gives a burst's buffers back once an interval has passed without their use.
  size_t Trim();

 private:
  friend size_t TrimBufferPools();

  size_t buffer_size_;
  std::shared_ptr<internal::PoolState> state_;
};

// A buffer of exactly `size` bytes from the process-wide pools: sizes up to 65536 come from
// pools of powers of two (each keeping at most about 2 MiB free); larger ones are allocated
// on their own and freed when returned. `size` 0 gives an empty handle.
PooledBuffer GetBuffer(size_t size);

// Trims every process-wide pool (`BufferPool::Trim`). When that freed memory, or when the
// pools were used in the previous interval and not in this one (a burst has ended), asks the
// C library to return its free heap memory to the system (malloc_trim). Returns the bytes the
// pools freed.
size_t TrimBufferPools();

// Bytes waiting for reuse in the process-wide pools.
size_t BufferPoolsFreeBytes();

// How often an engine trims the process-wide pools.
inline constexpr std::chrono::milliseconds kBufferPoolTrimInterval = std::chrono::seconds(15);

// Calls `TrimBufferPools` every `interval` on a thread of its own (the heap trim can take a
// while on a large heap; no I/O loop waits for it), until destroyed.
class BufferPoolTrimmer {
 public:
  explicit BufferPoolTrimmer(std::chrono::milliseconds interval = kBufferPoolTrimInterval);
  ~BufferPoolTrimmer();
  BufferPoolTrimmer(const BufferPoolTrimmer&) = delete;
  BufferPoolTrimmer& operator=(const BufferPoolTrimmer&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The size of the sniffing buffers.
inline constexpr size_t kSniffBufferSize = 16384;

}  // namespace tarvex::common
