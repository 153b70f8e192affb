#pragma once

// A read buffer in front of a stream, for the handshakes: bytes are read in blocks, parsed in
// place and consumed; what is left when a handshake ends goes in front of the stream that is
// handed on, so no byte the client sent early is lost.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/inbound/parse.h"

namespace tarvex::inbound::internal {

namespace asio = boost::asio;

// Leaves the bytes a vector grows by unset: a read fills them next, and zeroing a block first
// would cost every handshake's reads as much again.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT(runtime/explicit)
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class ReadBuffer {
 public:
  // Reads `conn` `block` bytes at a time and holds at most `limit` unconsumed bytes.
  explicit ReadBuffer(adapter::StreamPtr conn, size_t block = 4096, size_t limit = 4096)
      : conn_(std::move(conn)), block_(block), limit_(std::max(block, limit)) {}

  const adapter::StreamPtr& conn() const { return conn_; }
  std::span<const uint8_t> data() const { return std::span<const uint8_t>(bytes_).subspan(start_); }
  size_t size() const { return bytes_.size() - start_; }
  void Consume(size_t n) {
    start_ += std::min(n, size());
    if (start_ == bytes_.size()) {
      bytes_.clear();
      start_ = 0;
    }
  }

  // Reads once more: at least one byte, at most a block (less when the limit is near).
  // Fails with the stream's error, or "buffer full" when `limit` bytes are held already.
  asio::awaitable<Status> Fill() { co_return co_await FillUpTo(block_); }

  // Reads at most `max` bytes: held bytes first, else one read of the stream (of up to `max`
  // bytes, whatever the block size: bodies pass in large reads).
  asio::awaitable<Result<std::span<const uint8_t>>> ReadSome(size_t max) {
    if (size() == 0) {
      if (auto s = co_await FillUpTo(std::max(max, block_)); !s.ok()) co_return s.error();
    }
    auto out = data().first(std::min(max, size()));
    Consume(out.size());
    // Still valid: Consume only moves the start (or clears, which keeps the memory).
    co_return out;
  }

  // Reads until `parse` (a function of the held bytes giving a Parsed<T>) is done or
  // invalid; consumes the message.
  template <class Parse>
  auto ReadMessage(Parse parse)
      -> asio::awaitable<Result<decltype(parse(std::span<const uint8_t>()).value)>> {
    for (;;) {
      auto parsed = parse(data());
      if (parsed.status == ParseStatus::kDone) {
        Consume(parsed.consumed);
        co_return std::move(parsed.value);
      }
      if (parsed.status == ParseStatus::kInvalid) co_return parsed.error;
      if (auto s = co_await Fill(); !s.ok()) co_return s.error();
    }
  }

  // The unconsumed bytes. The block's memory goes with them: the handshake is over, and a
  // buffer kept would cost every held connection a block.
  std::vector<uint8_t> TakeRest() {
    std::vector<uint8_t> rest(bytes_.begin() + static_cast<ptrdiff_t>(start_), bytes_.end());
    decltype(bytes_)().swap(bytes_);
    start_ = 0;
    return rest;
  }

  // The stream with the unconsumed bytes in front.
  adapter::StreamPtr TakeStream() { return adapter::NewBufferedStream(conn_, TakeRest()); }

 private:
  asio::awaitable<Status> FillUpTo(size_t block) {
    if (start_ > 0) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    size_t room = std::max(limit_, block) - bytes_.size();
    if (room == 0) co_return Error::New("buffer full");
    size_t want = std::min(room, block);
    size_t old = bytes_.size();
    bytes_.resize(old + want);
    auto n = co_await conn_->ReadSome(std::span<uint8_t>(bytes_).subspan(old, want));
    bytes_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) co_return n.error();
    co_return Ok();
  }

  adapter::StreamPtr conn_;
  size_t block_;
  size_t limit_;
  std::vector<uint8_t, UninitializedAllocator<uint8_t>> bytes_;
  size_t start_ = 0;
};

}  // namespace tarvex::inbound::internal
