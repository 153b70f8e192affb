/*
 * Lets workers claim task indexes from one shared counter, so no two of them run the same task,
 * and reads the failures once every worker is joined. A failure goes into the slot of its task's
 * index, which needs no lock and keeps append order whatever order tasks end in. Cancelling does
 * not interrupt a running task; it has to watch its context itself.
 */
#include "tarvex/common/task_group.h"

#include <atomic>
#include <exception>
#include <string>
#include <thread>

namespace tarvex::common {

Status TaskGroup::Run(const Context& ctx) {
  if (tasks_.empty()) return Ok();
  auto [group_ctx, cancel] = WithCancel(ctx);
  std::vector<Error> failures(tasks_.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> skipped{false};

  auto worker = [&, cancel = cancel, group_ctx = group_ctx] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= tasks_.size()) return;
      if (group_ctx.Done()) {
        skipped = true;
        continue;
      }
      Status status;
      try {
        status = tasks_[i](group_ctx);
      } catch (const std::exception& e) {
        status = Error::New(std::string("task threw: ") + e.what());
      } catch (...) {
        status = Error::New("task threw");
      }
      if (!status.ok()) {
        failures[i] = status.error();
        cancel();
      }
    }
  };

  // With 3 tasks, a limit of 0 or 5 gives 3 threads and a limit of 2 gives 2.
  size_t threads = limit_ == 0 || limit_ > tasks_.size() ? tasks_.size() : limit_;
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  cancel();

  // Skipped after a failure: the failure is the story. Skipped because the caller gave up: say so.
  if (skipped && ctx.Done()) failures.push_back(ctx.Err());
  return Error::Join(failures);
}

}  // namespace tarvex::common
