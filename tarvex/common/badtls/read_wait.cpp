/*
 * Performs one read from a stream straight into a pooled buffer, leaving the asked headrooms free
 * around the data.
 */
#include "tarvex/common/badtls/read_wait.h"

namespace tarvex::common::badtls {

asio::awaitable<Result<ReadBuffer>> ReadIntoBuffer(adapter::Stream& stream,
                                                   const ReadWaitOptions& options) {
  const size_t headrooms = options.front_headroom + options.rear_headroom;
  const size_t capacity = options.mtu > 0 ? options.mtu + headrooms : kDefaultReadBufferSize;
  // Keeps the subtraction below above zero. Headrooms 5 and 3 with an MTU of 4 give capacity 12
  // and a 4-byte span at offset 5.
  if (capacity <= headrooms) co_return ErrInvalidArgument();
  PooledBuffer memory = GetBuffer(capacity);
  auto data = memory.span().subspan(options.front_headroom, capacity - headrooms);
  auto n = co_await stream.ReadSome(data);
  if (!n.ok()) co_return n.error();
  co_return ReadBuffer(std::move(memory), options.front_headroom, *n);
}

}  // namespace tarvex::common::badtls
