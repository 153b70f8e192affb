#pragma once

// A clock for tests: time stands still until `Advance` runs it forward, firing the due timers in
// the order of their due times (timers started while advancing fire too when they fall due).

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/utils/clock.h"

namespace app::testing {

class ManualClock : public utils::Clock {
 public:
  std::chrono::microseconds Now() const override { return now_; }
  std::unique_ptr<Timer> Start(std::chrono::microseconds delay,
                               std::function<void()> action) override;

  void Advance(std::chrono::microseconds by);
  // Timers started and not yet fired or cancelled.
  int PendingTimers() const;

 private:
  struct Entry {
    std::chrono::microseconds due;
    uint64_t order;
    std::function<void()> action;
    bool cancelled = false;
  };
  class Handle;

  std::chrono::microseconds now_{0};
  uint64_t next_order_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace app::testing
