#include "app/features/profile/update/periodic_scheduler.h"

#include <gtest/gtest.h>

#include "app/testing/manual_clock.h"
#include "app/utils/async_event.h"

namespace app::features::profile::update {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A task whose runs end when the test says, with the outcome it says; the begin times of its
// runs are kept in minutes.
class HeldTask {
 public:
  explicit HeldTask(testing::ManualClock& clock) : clock_(clock) {}
  PeriodicScheduler::Task task() {
    return [this]() -> QCoro::Task<tarvex::Status> { return Run(); };
  }
  // Ends the latest run.
  void End(bool ok) {
    ok_ = ok;
    events_.back()->Set();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Ends every run still held, abandoned ones too.
  void EndAll() {
    for (auto& event : events_) {
      if (!event->is_set()) event->Set();
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  std::vector<int64_t> begins;

 private:
  QCoro::Task<tarvex::Status> Run() {
    begins.push_back(std::chrono::duration_cast<minutes>(clock_.Now()).count());
    auto event = std::make_shared<utils::AsyncEvent>();
    events_.push_back(event);
    co_await event->Wait();
    co_return ok_ ? tarvex::Status() : tarvex::Status(tarvex::Error::New("failed"));
  }
  testing::ManualClock& clock_;
  std::vector<std::shared_ptr<utils::AsyncEvent>> events_;
  bool ok_ = true;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override { task_.EndAll(); }
  testing::ManualClock clock_;
  HeldTask task_{clock_};
  PeriodicScheduler scheduler_{{.name = "test worker"}, task_.task(), clock_};
};

TEST_F(SchedulerTest, RunsAtStartThenAboutOneIntervalAfterEachRun) {
  scheduler_.Start();
  clock_.Advance(seconds(0));
  EXPECT_EQ(task_.begins, std::vector<int64_t>{0});
  clock_.Advance(minutes(1));
  task_.End(true);
  // Checked every 7.5 minutes after the end: due at 16.
  clock_.Advance(minutes(20));
  EXPECT_EQ(task_.begins, (std::vector<int64_t>{0, 16}));
}

TEST_F(SchedulerTest, FailedAndTimedOutRunsAreRetriedAfterFiveMinutes) {
  scheduler_.Start();
  clock_.Advance(seconds(0));
  task_.End(false);
  clock_.Advance(minutes(5));
  EXPECT_EQ(task_.begins, (std::vector<int64_t>{0, 5}));
  // This run never ends: after its five-minute time-out it is no longer waited for.
  clock_.Advance(minutes(10));
  EXPECT_EQ(task_.begins, (std::vector<int64_t>{0, 5, 15}));
}

TEST_F(SchedulerTest, ForcedRunsAreDroppedAfterARecentUnfinishedRun) {
  scheduler_.Start();
  clock_.Advance(seconds(0));
  EXPECT_FALSE(scheduler_.RunNow());  // still running
  task_.End(false);
  clock_.Advance(minutes(2));
  EXPECT_FALSE(scheduler_.RunNow());  // failed two minutes after it began
  clock_.Advance(minutes(3));         // the retry at 5
  task_.End(true);
  clock_.Advance(minutes(1));
  EXPECT_TRUE(scheduler_.RunNow());  // the last run succeeded
  EXPECT_EQ(task_.begins, (std::vector<int64_t>{0, 5, 6}));
}

TEST_F(SchedulerTest, NothingRunsAfterStop) {
  scheduler_.Start();
  clock_.Advance(seconds(0));
  scheduler_.Stop();
  task_.End(true);
  clock_.Advance(minutes(60));
  EXPECT_FALSE(scheduler_.RunNow());
  EXPECT_EQ(task_.begins, std::vector<int64_t>{0});
}

}  // namespace
}  // namespace app::features::profile::update
