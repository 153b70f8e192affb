#include "tarvex/common/bufio/internal/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvex::common::bufio::internal {

namespace {

// Larger than the default 64 KiB so that one splice moves more per wake-up; the kernel may
// refuse (pipe-user-pages limits), and then the default stays.
constexpr int kPipeSize = 256 * 1024;

void ClosePipe(const Pipe& pipe) {
  close(pipe.read_fd);
  close(pipe.write_fd);
}

}  // namespace

PipePool::~PipePool() {
  for (const auto& pipe : free_) ClosePipe(pipe);
}

PipePool& PipePool::Default() {
  // Never destroyed: relays may still return pipes while the process exits.
  // Bounded so that idle pipes hold few descriptors even under a low descriptor limit.
  static PipePool* pool = new PipePool(32);
  return *pool;
}

Result<Pipe> PipePool::Acquire() {
  {
    std::lock_guard lock(mu_);
    ++acquired_;
    if (!free_.empty()) {
      Pipe pipe = free_.back();
      free_.pop_back();
      return pipe;
    }
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Error::Wrap("pipe", Error::FromCode(std::error_code(errno, std::system_category())));
  }
  (void)fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  return Pipe{fds[0], fds[1]};
}

void PipePool::Release(Pipe pipe, bool empty) {
  if (empty) {
    std::lock_guard lock(mu_);
    if (free_.size() < max_free_) {
      free_.push_back(pipe);
      return;
    }
  }
  ClosePipe(pipe);
}

size_t PipePool::acquired() {
  std::lock_guard lock(mu_);
  return acquired_;
}

size_t PipePool::free_count() {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace tarvex::common::bufio::internal
