/*
 * Holds the process-wide logger in one atomic slot, which StdLogger loads and SetStdLogger
 * replaces; a caller's shared pointer keeps a replaced logger alive until it is dropped.
 */
#include "tarvex/log/std_logger.h"

#include <atomic>

#include "tarvex/log/factory.h"

namespace tarvex::log {

namespace {

// Taken during static initialisation, as close to process start as the library gets.
const Time kProcessStart = Clock::now();

// Built once and kept, so a reset with null brings back the same object that the slot started
// with.
std::shared_ptr<ContextLogger> InitialLogger() {
  static const std::shared_ptr<ContextLogger> logger = [] {
    Formatter formatter;
    formatter.base_time = kProcessStart;
    return NewDefaultFactory(Context(), formatter, StderrWriter(), "", nullptr, false)->Logger();
  }();
  return logger;
}

std::atomic<std::shared_ptr<ContextLogger>>& Slot() {
  static std::atomic<std::shared_ptr<ContextLogger>> slot{InitialLogger()};
  return slot;
}

}  // namespace

std::shared_ptr<ContextLogger> StdLogger() { return Slot().load(std::memory_order_acquire); }

void SetStdLogger(std::shared_ptr<ContextLogger> logger) {
  Slot().store(logger != nullptr ? std::move(logger) : InitialLogger(), std::memory_order_release);
}

}  // namespace tarvex::log
