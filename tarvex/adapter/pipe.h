#pragma once

// An in-memory connected pair of streams, for tests of layers and for in-process hand-over.
// Bytes written on one end are read on the other, copied in bulk through a bounded buffer per
// direction. CloseWrite on one end gives ErrEOF on the other after the buffered bytes. Close
// behaves like a socket's: the peer still reads what this end wrote, then ErrEOF, while the
// peer's writes and this end's own operations end with ErrClosed. Both ends keep read deadlines.
//
// Thread safety: every operation may run on any executor and any thread (one reader and one
// writer per end at a time, as for every stream); a parked operation resumes on the executor
// of its own coroutine. `executor` is what `GetExecutor` answers and what deadline timers use.

#include <utility>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

// `capacity` bounds the bytes buffered in each direction; a writer waits while it is full.
std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, size_t capacity = 1 << 16,
                                         Destination a_addr = {}, Destination b_addr = {});

}  // namespace tarvex::adapter
