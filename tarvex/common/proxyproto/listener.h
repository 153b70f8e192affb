#pragma once

// A listener wrapper that reads the PROXY protocol header (versions 1 and 2) off every accepted
// connection and presents the header's client as the connection's remote address and the
// header's destination as its local address.
//
// Headers are read on a task per connection, so a client that connects and sends nothing does
// not hold up the others; each read has a time limit. At most kMaxPendingHeaders connections
// are read at once; beyond that the wrapper stops accepting from the wrapped listener until one
// finishes.

#include <chrono>
#include <cstddef>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::common::proxyproto {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kHeaderTimeout{5000};
inline constexpr size_t kMaxPendingHeaders = 256;

// The failure of a header read, reported by `Accept` of the wrapper. Its text is the cause's
// text; it reports itself as temporary (the connection is gone, the listener is fine).
Error NewError(const Error& cause);
// Whether `error` (or anything it wraps or joins) is such a failure.
bool IsTemporary(const Error& error);

// Reads the header at the start of `conn` (taking ownership) within `timeout`, through a
// 4096-byte read buffer (a version 2 header longer than that is read in full). On success
// returns the connection with the header removed: bytes read beyond it come first, and for a
// proxied header `RemoteAddr`/`LocalAddr` are the header's source and destination. A
// connection without a header fails unless `accept_no_header`, in which case it is returned
// with its first bytes intact and its own addresses. On failure `conn` is closed and the
// failure is returned as it is (not yet wrapped by `NewError`).
asio::awaitable<Result<adapter::StreamPtr>> ReadHeader(adapter::StreamPtr conn,
                                                       bool accept_no_header,
                                                       std::chrono::milliseconds timeout);

// Wraps `inner`. `Accept` returns connections whose header has been read, and the failures of
// header reads as `NewError` values (after closing that connection); errors of `inner` pass
// unchanged. `Close` closes `inner` and every connection whose header is still being read.
// `LocalAddr` and `GetExecutor` are those of `inner`.
adapter::ListenerPtr NewListener(adapter::ListenerPtr inner, bool accept_no_header,
                                 std::chrono::milliseconds header_timeout = kHeaderTimeout);

}  // namespace tarvex::common::proxyproto
