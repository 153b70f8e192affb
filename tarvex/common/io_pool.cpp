#include "tarvex/common/io_pool.h"

#include <cstdio>
#include <exception>

namespace tarvex::common {

IoPool::IoPool(size_t threads)
    : io_(static_cast<int>(threads == 0 ? 1 : threads)),
      work_(asio::make_work_guard(io_)),
      size_(threads == 0 ? 1 : threads) {
  threads_.reserve(size_);
  for (size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Run(); });
}

IoPool::~IoPool() { Stop(); }

void IoPool::Stop() {
  io_.stop();
  // On a pool thread: stopping is all it can do; joining is left to the owner.
  if (io_.get_executor().running_in_this_thread()) return;
  std::lock_guard lock(mu_);
  work_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IoPool::Run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A handler's exception must not end the process's event loop; the faulty task is gone,
      // the others go on.
      std::fprintf(stderr, "io pool: handler threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "io pool: handler threw\n");
    }
  }
}

}  // namespace tarvex::common
