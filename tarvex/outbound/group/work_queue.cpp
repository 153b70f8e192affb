/*
 * Runs coroutine tasks with a bounded number of runners. `Push` starts a runner while fewer than
 * `limit_` are active, and otherwise parks the task in `pending_`. A runner that finishes a task
 * takes the oldest parked one, and leaves when there is none. The last to leave wakes the callers
 * of `Wait`.
 */
#include "tarvex/outbound/group/work_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/common/context_asio.h"

namespace tarvex::outbound::group {

std::shared_ptr<WorkQueue> WorkQueue::New(asio::any_io_executor executor, Context ctx,
                                          size_t limit) {
  // With a limit of 0, `Push` would park tasks and no runner would ever start to take them.
  return std::shared_ptr<WorkQueue>(
      new WorkQueue(std::move(executor), std::move(ctx), limit == 0 ? 1 : limit));
}

void WorkQueue::Push(Task task) {
  {
    std::lock_guard lock(mu_);
    if (active_ >= limit_) {
      pending_.push_back(std::move(task));
      return;
    }
    ++active_;
  }
  asio::co_spawn(executor_, Runner(std::move(task)), asio::detached);
}

asio::awaitable<void> WorkQueue::Runner(Task first) {
  auto self = shared_from_this();
  Task task = std::move(first);
  for (;;) {
    if (!ctx_.Done()) {
      try {
        co_await task();
      } catch (...) {
        // A task's failure ends that task only.
      }
    }
    // Frees the finished task's captures before the lock is taken; a task still null after the
    // locked block tells the runner to leave.
    task = nullptr;
    std::vector<std::shared_ptr<common::Channel<int>>> wake;
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) {
        task = std::move(pending_.front());
        pending_.pop_front();
      } else {
        --active_;
        if (active_ == 0) wake.swap(waiters_);
      }
    }
    if (!task) {
      for (auto& w : wake) w->TryPush(1);
      co_return;
    }
  }
}

asio::awaitable<void> WorkQueue::Wait() {
  auto waiter = std::make_shared<common::Channel<int>>(1);
  {
    std::lock_guard lock(mu_);
    // The idle check and the registration share one lock, so the last runner cannot leave between
    // them and miss this waiter.
    if (active_ == 0 && pending_.empty()) co_return;
    waiters_.push_back(waiter);
  }
  co_await common::AsyncPop(*waiter);
}

}  // namespace tarvex::outbound::group
