#pragma once

// Waiting in tests for work that other threads or processes hand to the Qt event loop.

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace app::testing {

// Runs the event loop until `done` holds; false after `limit`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  return true;
}

}  // namespace app::testing
