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
// Pipes open at once in the shared pool: bulk directions beyond it copy instead, and the
// descriptors stay with connections.
constexpr size_t kMaxOpenPipes = 1024;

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
  static PipePool* pool = new PipePool(32, kMaxOpenPipes);
  return *pool;
}

Result<Pipe> PipePool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Pipe pipe = free_.back();
      free_.pop_back();
      ++acquired_;
      ++in_use_;
      return pipe;
    }
    if (in_use_ >= max_open_) {
      return Error::Wrap("pipe",
                         Error::FromCode(std::make_error_code(std::errc::too_many_files_open)));
    }
    // Counted before it is made, so that concurrent callers stay within the bound.
    ++in_use_;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    int err = errno;
    std::lock_guard lock(mu_);
    --in_use_;
    return Error::Wrap("pipe", Error::FromCode(std::error_code(err, std::system_category())));
  }
  (void)fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  std::lock_guard lock(mu_);
  ++acquired_;
  return Pipe{fds[0], fds[1]};
}

void PipePool::Release(Pipe pipe, bool empty) {
  {
    std::lock_guard lock(mu_);
    --in_use_;
    if (empty && free_.size() < max_free_) {
      free_.push_back(pipe);
      return;
    }
  }
  ClosePipe(pipe);
}

void PipePool::SetMaxOpen(size_t max_open) {
  std::lock_guard lock(mu_);
  max_open_ = max_open;
}

size_t PipePool::max_open() {
  std::lock_guard lock(mu_);
  return max_open_;
}

size_t PipePool::in_use() {
  std::lock_guard lock(mu_);
  return in_use_;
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
