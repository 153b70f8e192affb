/*
 * Reads from a stream into the caller's buffer and, after each read, offers all bytes so far to
 * the sniffers in turn until one succeeds. It gives up when a read fails, the deadline passes or
 * the buffer is full; the bytes read stay in the buffer, counted by `length`.
 */
#include "tarvex/common/sniff/sniff.h"

#include <system_error>
#include <vector>

namespace tarvex::common::sniff {
namespace {

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (timeout == std::chrono::nanoseconds::zero()) timeout = kDefaultPeekTimeout;
  const Clock::time_point now = Clock::now();
  // A huge timeout must not overflow the clock.
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

boost::asio::awaitable<Status> PeekStream(Context ctx, adapter::InboundContext& metadata,
                                          adapter::Stream& conn, std::span<uint8_t> buffer,
                                          size_t& length, std::chrono::nanoseconds timeout,
                                          std::span<const StreamSniffer> sniffers) {
  // One deadline covers all passes, so a slow trickle of data cannot extend the wait.
  const auto deadline = DeadlineAfter(timeout);
  if (length > buffer.size()) length = buffer.size();
  std::vector<Error> errors;
  errors.reserve(sniffers.size());
  for (int pass = 0;; ++pass) {
    if (!conn.SetReadDeadline(deadline))
      co_return Error::Wrap("set read deadline", ErrNoDeadline());
    // A full buffer skips the read and ends the loop through the failure branch below, with
    // ErrShortBuffer.
    Result<size_t> n = ErrShortBuffer();
    if (length < buffer.size()) n = co_await conn.ReadSome(buffer.subspan(length));
    // The deadline must not remain on the stream for the caller's own reads.
    conn.SetReadDeadline(std::nullopt);
    if (!n.ok()) {
      if (pass == 0) co_return Error::Wrap("read payload", n.error());
      co_return Error::Join(errors);
    }
    length += *n;

    // Every sniffer sees all bytes from the first; the errors of earlier passes are stale.
    errors.clear();
    const std::span<const uint8_t> data = buffer.first(length);
    for (const StreamSniffer& sniffer : sniffers) {
      Status s = sniffer(ctx, metadata, data);
      if (s.ok()) co_return Ok();
      errors.push_back(s.error());
    }
  }
}

}  // namespace tarvex::common::sniff
