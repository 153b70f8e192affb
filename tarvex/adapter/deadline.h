#pragma once

// Read deadlines for streams that cannot keep them themselves.

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

// A stream that keeps read deadlines over `inner`, which does not. A read races the inner read
// against the deadline; when the deadline wins, the read ends with ErrTimeout() and the inner
// read goes on: whatever it brings is kept and returned by the next read, so no byte is lost.
// At most one inner read is pending at any time. An inner failure (ErrEOF() included) is
// returned after the bytes read before it, and again on every later read.
//
// Reads run on `inner`'s executor, which must be a strand or a single-threaded context.
// `SetReadDeadline` and `Close` may be called from any thread; a new deadline applies to a read
// that is already waiting. Everything else passes to `inner`; `NativeHandle` is -1.
// Takes ownership of `inner`: destroying the wrapper closes it (a pending inner read would
// otherwise keep it open).
StreamPtr NewDeadlineStream(StreamPtr inner);

// `stream` itself when it keeps read deadlines, otherwise `NewDeadlineStream(stream)`. The
// probe clears any read deadline set on `stream` before.
StreamPtr WithReadDeadline(StreamPtr stream);

}  // namespace tarvex::adapter
