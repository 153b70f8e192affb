/*
 * Runs the monitor against a real logger and compares the lines that reach an in-memory writer.
 * The timer thread writes a warning while the test thread sleeps, so the collector is locked and
 * the checks come after `Finish` or after a sleep longer than the timeout. The sleeps are real,
 * with wide gaps between step length and timeout.
 */
#include "tarvex/common/taskmonitor/monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/log/factory.h"

namespace tarvex::common::taskmonitor {
namespace {

using std::chrono::milliseconds;

class LineCollector : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Colours and timestamps are off so that a line can be compared exactly. `collector` has a default
// initialiser and therefore exists before the constructor body passes it to the factory.
struct Fixture {
  Fixture() {
    log::Formatter formatter;
    formatter.disable_colors = true;
    formatter.disable_timestamp = true;
    factory = log::NewDefaultFactory(Context(), formatter, collector, "", nullptr, false);
  }
  std::shared_ptr<LineCollector> collector = std::make_shared<LineCollector>();
  std::shared_ptr<log::ObservableFactory> factory;
};

TEST(MonitorTest, WarnsOnceForASlowStepAndLetsItFinish) {
  Fixture f;
  Monitor monitor(f.factory->Logger(), milliseconds(50));
  monitor.Start("initialize outbound/", "direct", "[", 3, "]");
  std::this_thread::sleep_for(milliseconds(200));
  monitor.Finish();
  auto lines = f.collector->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN initialize outbound/direct[3] take too much time to finish!\n");
}

TEST(MonitorTest, QuickStepsAndRearmingLogNothing) {
  Fixture f;
  {
    Monitor monitor(f.factory->Logger(), milliseconds(80));
    for (int i = 0; i < 5; ++i) {
      monitor.Start("step ", i);
      std::this_thread::sleep_for(milliseconds(10));
    }
    monitor.Finish();
    monitor.Finish();
    monitor.Start("left armed");
  }  // the destructor finishes the armed step
  // Outlasts the 80 ms timeout, so a timer that survived rearming, the double `Finish` or the
  // destructor would have logged by now.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_TRUE(f.collector->Lines().empty());
}

TEST(MonitorTest, RunMonitoredReturnsTheStepsResult) {
  Fixture f;
  Monitor monitor(f.factory->Logger(), milliseconds(500));
  Status s = RunMonitored(
      monitor, [] { return Status(Error::New("boom")); }, "close router");
  EXPECT_EQ(s.error().message(), "boom");
  // The 1 ms timeout does expire here, which exercises the callback with a null logger.
  Monitor silent(nullptr, milliseconds(1));
  silent.Start("nobody hears");
  std::this_thread::sleep_for(milliseconds(20));
  silent.Finish();
}

}  // namespace
}  // namespace tarvex::common::taskmonitor
