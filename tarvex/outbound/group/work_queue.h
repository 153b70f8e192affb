#pragma once

// A queue of coroutine tasks that runs at most a given number at a time on one executor, and
// can be waited for until it is idle. Tasks may be added while others run (probe tasks add IP
// look-ups to a second queue).
//
// Thread safety: `Push` and `Wait` may be called from any thread; the tasks run on the executor
// given at construction, up to `limit` at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tarvex/common/channel.h"
#include "tarvex/common/context.h"

namespace tarvex::outbound::group {

namespace asio = boost::asio;

class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
 public:
  using Task = std::function<asio::awaitable<void>()>;

  // Tasks still queued when `ctx` is done are dropped without running.
  static std::shared_ptr<WorkQueue> New(asio::any_io_executor executor, Context ctx, size_t limit);

  void Push(Task task);
  // Completes once no task runs and none is queued.
  asio::awaitable<void> Wait();

 private:
  WorkQueue(asio::any_io_executor executor, Context ctx, size_t limit)
      : executor_(std::move(executor)), ctx_(std::move(ctx)), limit_(limit) {}
  asio::awaitable<void> Runner(Task first);

  const asio::any_io_executor executor_;
  const Context ctx_;
  const size_t limit_;
  std::mutex mu_;
  std::deque<Task> pending_;                                    // guarded by mu_
  size_t active_ = 0;                                           // guarded by mu_
  std::vector<std::shared_ptr<common::Channel<int>>> waiters_;  // guarded by mu_
};

}  // namespace tarvex::outbound::group
