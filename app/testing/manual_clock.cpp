/*
 * Start queues timers and Advance fires them on the caller's thread; the queue and the caller's
 * handle share each entry, so destroying the handle cancels a waiting timer.
 */
#include "app/testing/manual_clock.h"

#include <algorithm>

namespace app::testing {

class ManualClock::Handle : public utils::Clock::Timer {
 public:
  explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ~Handle() override { entry_->cancelled = true; }

 private:
  std::shared_ptr<Entry> entry_;
};

std::unique_ptr<utils::Clock::Timer> ManualClock::Start(std::chrono::microseconds delay,
                                                        std::function<void()> action) {
  auto entry = std::make_shared<Entry>(Entry{now_ + delay, next_order_++, std::move(action)});
  entries_.push_back(entry);
  return std::make_unique<Handle>(entry);
}

void ManualClock::Advance(std::chrono::microseconds by) {
  const auto end = now_ + by;
  for (;;) {
    std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      // Timers due at the same time fire in the order they were started.
      return a->due != b->due ? a->due < b->due : a->order < b->order;
    });
    if (next == entries_.end() || (*next)->due > end) break;
    std::shared_ptr<Entry> entry = *next;
    // Removed before the action runs, because the action may start timers and so change the list.
    entries_.erase(next);
    // A negative delay gives a due time in the past, which must not turn time back.
    now_ = std::max(now_, entry->due);
    entry->cancelled = true;
    entry->action();
  }
  now_ = end;
}

int ManualClock::PendingTimers() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                        [](const auto& e) { return !e->cancelled; }));
}

}  // namespace app::testing
