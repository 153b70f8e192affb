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
//
// For tests that cut an exchange at every step, a pipe can be made with a fault (`PipeFault`):
// an end's operations fail from a given one on. A pipe made without one does no counting.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

// What the failing operations of a pipe end with a fault answer (tarvex/common/errors.h).
using ::tarvex::ErrPipeFault;

// Fail-after-N for one pipe. Each end counts its own `ReadSome`, `Write` and `CloseWrite`
// calls from 0, in the order they begin (the other end's calls do not count); the call whose
// number is the end's `*_fails_at`, and every later one, returns `ErrPipeFault()` at once and
// leaves the pipe as it was. `Close` is not counted and always works, so the peer still learns
// that the end is gone; `SetReadDeadline` is not counted either.
struct PipeFault {
  // The first failing call of the first end (`a`) and of the second; none: the end works.
  std::optional<size_t> a_fails_at;
  std::optional<size_t> b_fails_at;
  // When set, counts the calls that failed, on both ends.
  std::shared_ptr<std::atomic<size_t>> failed;
};

// `capacity` bounds the bytes buffered in each direction; a writer waits while it is full.
std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, size_t capacity = 1 << 16,
                                         Destination a_addr = {}, Destination b_addr = {});

// A pipe whose ends fail as `fault` says; otherwise the same as above.
std::pair<StreamPtr, StreamPtr> MakePipe(Executor executor, const PipeFault& fault,
                                         size_t capacity = 1 << 16, Destination a_addr = {},
                                         Destination b_addr = {});

}  // namespace tarvex::adapter
