#pragma once

// Runs a batch of functions in parallel, at most a given number at once, and reports every
// failure. The first failure cancels the context that the other tasks were given, and tasks not
// started yet are then not started at all. Used by start stages (rule sets start 5 at a time).
//
// Threading: `Run` starts its own threads (as many as the limit allows, at most one per task)
// and blocks until every started task has returned, so tasks may block; coroutine work inside a
// task runs on the I/O pool and is waited for there. Not for I/O threads. A `TaskGroup` is
// filled and run by one thread.

#include <cstddef>
#include <functional>
#include <vector>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace tarvex::common {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context& ctx)>;

  TaskGroup() = default;

  // At most `limit` tasks run at once; 0 (the default) means all at once.
  void Concurrency(size_t limit) { limit_ = limit; }
  void Append(Task task) { tasks_.push_back(std::move(task)); }
  size_t size() const { return tasks_.size(); }

  // Runs the appended tasks, each with a child of `ctx` that is cancelled when any task fails.
  // Returns success, or the failures joined with `Error::Join` in the order the tasks were
  // appended; when tasks were left unstarted because `ctx` itself was done, `ctx.Err()` joins
  // them. A task that throws counts as failed. Without tasks, returns at once and starts no
  // thread.
  Status Run(const Context& ctx);

 private:
  size_t limit_ = 0;
  std::vector<Task> tasks_;
};

}  // namespace tarvex::common
