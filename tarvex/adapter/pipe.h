#pragma once

// An in-memory connected pair of streams, for tests of layers and for in-process hand-over.
// Bytes written on one end are read on the other; CloseWrite on one end gives ErrEOF on the
// other after the buffered bytes; Close ends both directions. Both ends keep read deadlines.
// Close and SetReadDeadline may be called from any thread; reads and writes run on `executor`,
// which must be a strand or a single-threaded context.

#include <utility>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

// `capacity` bounds the bytes buffered in each direction; a writer waits while it is full.
std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, size_t capacity = 1 << 16,
                                         Destination a_addr = {}, Destination b_addr = {});

}  // namespace tarvex::adapter
