/*
 * Implements the application clock with Qt: one elapsed timer, started at construction, gives the
 * time, and each Start wraps a QTimer that lives as long as the returned object.
 */
#include "app/utils/clock.h"

#include <QElapsedTimer>
#include <QTimer>

namespace app::utils {
namespace {

class QtTimer : public Clock::Timer {
 public:
  QtTimer(std::chrono::microseconds delay, std::function<void()> action) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    // The action is shared with the connection, so it lives on when the action itself destroys
    // this timer.
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    QObject::connect(&timer_, &QTimer::timeout, [shared] { (*shared)(); });
    // Rounded up to QTimer's milliseconds, so it isn't set short: 1500 µs becomes 2 ms.
    timer_.start(std::chrono::ceil<std::chrono::milliseconds>(delay));
  }

 private:
  QTimer timer_;
};

class SystemClock : public Clock {
 public:
  SystemClock() { elapsed_.start(); }
  std::chrono::microseconds Now() const override {
    return std::chrono::microseconds(elapsed_.nsecsElapsed() / 1000);
  }
  std::unique_ptr<Timer> Start(std::chrono::microseconds delay,
                               std::function<void()> action) override {
    return std::make_unique<QtTimer>(delay, std::move(action));
  }

 private:
  QElapsedTimer elapsed_;
};

}  // namespace

Clock& Clock::System() {
  // Never deleted, so references to it stay valid during static destruction.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace app::utils
