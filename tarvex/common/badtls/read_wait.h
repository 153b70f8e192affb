#pragma once

// Read waiting: a connection that hands out its received data in buffers it allocates itself,
// shaped for the layer above (room in front for the headers that layer prepends, room behind
// for a trailer it appends), so that the data lands once, straight where the next layer wants
// it, instead of being copied from the reader's buffer into such a buffer.
//
// The engine's streams already read into the caller's memory (`ReadSome` decrypts a TLS record
// straight into the span it is given), so a connection kind offers read waiting by reading into
// a buffer of the asked shape (`ReadIntoBuffer`); no other copy is made. Connections that can do
// it implement `ReadWaiter` themselves (the standard TLS connections do); `NewReadWaitConn`
// tells them from those that cannot.
//
// A reader of a connection either waits for buffers or calls `ReadSome`, never both at once:
// both are the connection's one pending read.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::badtls {

namespace asio = boost::asio;

using ::tarvex::ErrInvalidArgument;

// The buffer size when the reader sets no MTU.
inline constexpr size_t kDefaultReadBufferSize = 32768;

// The shape of the buffers a reader asks for.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  // The most data one buffer carries; 0: a buffer of kDefaultReadBufferSize bytes in all,
  // headrooms included.
  size_t mtu = 0;
};

// One piece of received data in a pooled buffer, with the headrooms around it.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  // `memory` holds `front` bytes of room, then `length` bytes of data, then room to its end.
  ReadBuffer(PooledBuffer memory, size_t front, size_t length)
      : memory_(std::move(memory)), start_(front), length_(length) {}

  std::span<uint8_t> Data() const { return {memory_.data() + start_, length_}; }
  // The room before the data, for a header.
  std::span<uint8_t> Front() const { return {memory_.data(), start_}; }
  // The room after the data, for a trailer.
  std::span<uint8_t> Rear() const {
    return {memory_.data() + start_ + length_, memory_.size() - start_ - length_};
  }
  // Takes `n` bytes of the front room into the data (a header written there).
  void Prepend(size_t n) {
    start_ -= n;
    length_ += n;
  }
  // Takes `n` bytes of the rear room into the data (a trailer written there).
  void Append(size_t n) { length_ += n; }
  size_t capacity() const { return memory_.size(); }

 private:
  PooledBuffer memory_;
  size_t start_ = 0;
  size_t length_ = 0;
};

// A connection that hands out its data in buffers of its own.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;

  // Sets the shape of the buffers that `WaitReadBuffer` gives from now on. Answers whether the
  // caller must still copy the data into buffers of its own: never, here.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // The next received data in a new buffer; ErrEOF() at the end of the stream.
  virtual asio::awaitable<Result<ReadBuffer>> WaitReadBuffer() = 0;
};

// Reads once from `stream` into a new buffer of the shape `options` asks for: MTU + both
// headrooms when an MTU is set, else kDefaultReadBufferSize bytes; the data after the front
// headroom, the rear headroom kept free behind it. Fails with ErrInvalidArgument() when the
// headrooms leave no room for data.
asio::awaitable<Result<ReadBuffer>> ReadIntoBuffer(adapter::Stream& stream,
                                                   const ReadWaitOptions& options);

// `conn` as a read-waiting connection: the connection itself when its kind reads into buffers of
// its own (it is a `ReadWaiter`), else ErrInvalidArgument(), on which callers keep `conn` as it
// is.
template <class ConnType>
Result<std::shared_ptr<ConnType>> NewReadWaitConn(std::shared_ptr<ConnType> conn) {
  if (dynamic_cast<ReadWaiter*>(conn.get()) == nullptr) return ErrInvalidArgument();
  return conn;
}

}  // namespace tarvex::common::badtls
