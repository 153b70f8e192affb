/*
 * Collects log messages in memory so that tests can compare them. Writes and reads share one
 * mutex, so lines may arrive from several threads.
 */
#pragma once

// For tests only: a logger that keeps its lines as "<level> <message>".

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/log/logger.h"

namespace tarvex::outbound::testing {

class RecordingLogger final : public log::ContextLogger {
 public:
  // The base class is constructed before the members, so the level it points to is a static and
  // not a member.
  RecordingLogger() : log::ContextLogger(&Gate()) {}

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 protected:
  void Write(const Context*, log::Level level, std::string message) override {
    // Indexed by the level's numeric value, so the order must match log::Level.
    static const char* kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kNames[level]) + " " + message);
  }

 private:
  static const std::atomic<int>& Gate() {
    static const std::atomic<int> gate{log::kLevelTrace};
    return gate;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarvex::outbound::testing
