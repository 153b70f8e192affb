#pragma once

// Pipes for splice(2), kept for reuse: making a pipe costs two descriptors and a system call.
// A relay holds one per direction only while that direction moves bytes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tarvex/common/error.h"

namespace tarvex::common::bufio::internal {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};

class PipePool {
 public:
  // Keeps at most `max_free` idle pipes.
  explicit PipePool(size_t max_free, size_t max_open = SIZE_MAX)
      : max_free_(max_free), max_open_(max_open) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  static PipePool& Default();

  // A non-blocking, close-on-exec pipe, reused when one is idle. Fails with EMFILE (as the
  // kernel would) when `max_open` pipes are open already.
  Result<Pipe> Acquire();
  // Takes the pipe back; `empty` says that it holds no bytes. A pipe that is not empty, or one
  // beyond the bound, is closed.
  void Release(Pipe pipe, bool empty);

  // Bounds the pipes open at once (handed out and idle), so that relays leave the descriptors
  // to connections: beyond it, relays copy.
  void SetMaxOpen(size_t max_open);
  size_t max_open();

  size_t free_count();
  // Pipes handed out so far (tests use it to see that splice ran).
  size_t acquired();
  // Pipes handed out and not yet taken back.
  size_t in_use();

 private:
  const size_t max_free_;
  std::mutex mu_;
  std::vector<Pipe> free_;  // guarded by mu_
  size_t acquired_ = 0;     // guarded by mu_
  size_t in_use_ = 0;       // guarded by mu_
  size_t max_open_;         // guarded by mu_
};

}  // namespace tarvex::common::bufio::internal
