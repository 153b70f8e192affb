#pragma once

// Pipes for splice(2), kept for reuse: making a pipe costs two descriptors and a system call,
// and a busy relay makes two per connection.

#include <cstddef>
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
  explicit PipePool(size_t max_free) : max_free_(max_free) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  static PipePool& Default();

  // A non-blocking, close-on-exec pipe, reused when one is idle.
  Result<Pipe> Acquire();
  // Takes the pipe back; `empty` says that it holds no bytes. A pipe that is not empty, or one
  // beyond the bound, is closed.
  void Release(Pipe pipe, bool empty);

  size_t free_count();
  // Pipes handed out so far (tests use it to see that splice ran).
  size_t acquired();

 private:
  const size_t max_free_;
  std::mutex mu_;
  std::vector<Pipe> free_;  // guarded by mu_
  size_t acquired_ = 0;     // guarded by mu_
};

}  // namespace tarvex::common::bufio::internal
