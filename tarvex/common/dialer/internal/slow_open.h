#pragma once

// A TCP fast-open connection: made without any I/O, and opened by its first write, whose bytes
// go out with the connection request.

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/dialer/dialer.h"

namespace tarvex::common::dialer::internal {

// The first `Write` dials (once; writes are one at a time by the stream contract): on success
// it writes through the new connection; on failure it returns the dial error and keeps
// "dial tcp fast open: " + that error for every later read and write. Reads before the first
// write wait until it has finished, or fail with the error of `ctx` (the dial context) when
// that ends first. `Close` before the dial has finished closes the connection it makes.
// Until the dial has finished it reports that it needs its first write (adapter::EarlyConn);
// afterwards addresses, deadlines, half-close and `NativeHandle` are the connection's.
adapter::StreamPtr NewSlowOpenConn(Context ctx, adapter::Executor executor, SocketSettings settings,
                                   Destination destination);

}  // namespace tarvex::common::dialer::internal
