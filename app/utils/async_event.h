#pragma once

// A one-shot event that coroutines on the UI thread can wait for, and a sleep on the
// application clock built on it.

#include <QObject>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "app/utils/clock.h"

namespace app::utils {

class AsyncEvent : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Sets the event once; waiters resume on the next turn of the event loop.
  void Set();
  bool is_set() const { return set_; }
  // Returns at once when the event is set, else when it gets set.
  QCoro::Task<void> Wait();

 signals:
  void fired();

 private:
  bool set_ = false;
};

// Resumes after `delay` on `clock`.
QCoro::Task<void> SleepFor(Clock& clock, std::chrono::microseconds delay);

}  // namespace app::utils
