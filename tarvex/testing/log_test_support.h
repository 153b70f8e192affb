#pragma once

// A logger for tests that keeps what it is given.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/log/logger.h"

namespace tarvex::testing {

// Keeps every message at every level. Safe to use from several threads.
class RecordingLogger final : public log::ContextLogger {
 public:
  RecordingLogger() : log::ContextLogger(&gate_) {}

  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // How many messages contain `needle`.
  size_t Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& m : messages_) n += m.find(needle) != std::string::npos;
    return n;
  }

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }

 private:
  std::atomic<int> gate_{log::kLevelTrace};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace tarvex::testing
