/*
 * Checks the helper glue with fake sessions instead of a real helper. The fixture installs a
 * factory that counts and scripts each session, and a state tap that records what the core
 * publishes. Tests set a pending request, call the start, stop and close functions, then compare
 * counters, published states and error texts. The glue's state outlives a single test, so the
 * fixture has to leave it without a session.
 */
#include "core/v2/qcore/platform_helper.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/qcore/core.h"

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Status;

// What the fake sessions were asked, and how they answer.
struct Script {
  bool healthy = true;
  Status start = Ok();
  Status stop = Ok();
  Status close = Ok();
  // Counts of calls across all sessions made since the script was last reset, not per session.
  int made = 0, started = 0, stopped = 0, closed = 0;
  std::function<void()> crash;  // the last session's crash callback
};

// Holds no state of its own: it counts each call in the shared script and returns the answer set
// there.
class FakeSession final : public HelperSession {
 public:
  explicit FakeSession(Script& s) : s_(s) {}
  Status Close(const tarvex::Context&) override {
    ++s_.closed;
    return s_.close;
  }
  bool Healthy(const tarvex::Context&) override { return s_.healthy; }
  Status Start(const tarvex::Context&, const ::tunnelservice::TunnelStartRequest& r) override {
    // Pending sets this port, so the check shows that the pending request itself reached the
    // session.
    EXPECT_EQ(r.server_port(), 2080);
    ++s_.started;
    return s_.start;
  }
  Status Stop(const tarvex::Context&) override {
    ++s_.stopped;
    return s_.stop;
  }

 private:
  // A reference, so a test can change the answers of a session that already exists, for instance
  // to make it unhealthy.
  Script& s_;
};

// A core state reduced to the three parts the tests compare, with equality so that whole lists can
// be checked at once.
struct Published {
  ::qcore::CoreStates state;
  ::qcore::MessageType type;
  std::string message;
  bool operator==(const Published&) const = default;
};

class PlatformHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetStateTap([this](const ::qcore::CoreInfoResponse& r) {
      std::lock_guard lock(mu_);
      published_.push_back({r.core_state(), r.message_type(), r.message()});
    });
    SetHelperSessionFactory([this](const tarvex::Context&, std::function<void()> on_crash) {
      ++script_.made;
      script_.crash = std::move(on_crash);
      // Session and status are set independently, so a case can return a session together with an
      // error.
      return HelperSessionResult{factory_session_ ? std::make_unique<FakeSession>(script_)
                                                  : nullptr,
                                 factory_status_};
    });
  }
  void TearDown() override {
    // A test may have left the close failing. With success restored, the glue lets go of its
    // session before the script that session refers to is destroyed.
    script_.close = Ok();
    (void)ClosePlatformHelper();
    // Crash tasks may still publish through the tap, which uses this fixture, so they are joined
    // before the tap is removed.
    internal::WaitHelperCrashTasks();
    SetHelperSessionFactory(nullptr);
    internal::SetStateTap(nullptr);
  }
  static void Pending() {
    ::tunnelservice::TunnelStartRequest request;
    request.set_server_port(2080);
    SetPendingTunnelRequest(request);
  }
  std::vector<Published> Take() {
    // Crash tasks publish from their own threads, so the list is guarded.
    std::lock_guard lock(mu_);
    // Emptying the list means each check sees only what was published since the previous one.
    return std::exchange(published_, {});
  }

  Script script_;
  bool factory_session_ = true;
  Status factory_status_ = Ok();
  std::mutex mu_;
  std::vector<Published> published_;
};

const Published kWaiting{::qcore::STARTING, ::qcore::EMPTY,
                         "Windows TUN requires administrator approval; waiting for the secure "
                         "helper"};

TEST_F(PlatformHelperTest, NothingPendingDoesNothing) {
  EXPECT_TRUE(StartPlatformHelper().ok());
  EXPECT_TRUE(StopPlatformHelper().ok());
  EXPECT_TRUE(ClosePlatformHelper().ok());
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(script_.made, 0);
}

TEST_F(PlatformHelperTest, PendingRequestStartsAndStopsTheTunnel) {
  Pending();
  ASSERT_TRUE(StartPlatformHelper().ok());
  // The approval message appears because a session had to be made; the second start below reuses
  // it and publishes nothing.
  EXPECT_EQ(Take(), std::vector<Published>{kWaiting});
  EXPECT_TRUE(internal::HelperActive());
  // A second start with a healthy session only starts the tunnel again.
  Pending();
  ASSERT_TRUE(StartPlatformHelper().ok());
  EXPECT_EQ(script_.made, 1);
  EXPECT_EQ(script_.started, 2);
  EXPECT_TRUE(Take().empty());
  // An unhealthy one is closed and replaced.
  script_.healthy = false;
  Pending();
  ASSERT_TRUE(StartPlatformHelper().ok());
  EXPECT_EQ(script_.made, 2);
  EXPECT_EQ(script_.closed, 1);
  script_.healthy = true;

  ASSERT_TRUE(StopPlatformHelper().ok());
  // One stop against two closes: the unhealthy session was closed without a stop, and only its
  // replacement was stopped first.
  EXPECT_EQ(script_.stopped, 1);
  EXPECT_EQ(script_.closed, 2);
  EXPECT_FALSE(internal::HasHelperSession());
}

TEST_F(PlatformHelperTest, FailuresAndTheirTexts) {
  const std::string readiness =
      "Windows TUN administrator approval or secure helper readiness failed; disconnected";
  const std::string unconfirmed = "Windows TUN helper shutdown unconfirmed; ownership retained";
  // Each row sets which calls fail and gives the expected text. A row with an empty start_error
  // expects the start to succeed and goes on to test the stop.
  struct Case {
    const char* name;
    bool factory_session;
    bool factory_fails;
    bool start_fails, stop_fails, close_fails;
    std::string start_error, stop_error;
    bool kept;  // the session stays owned
  } cases[] = {
      {"factory fails", false, true, false, false, false, readiness, "", false},
      {"factory fails, helper not ended", true, true, false, false, true,
       readiness + "\n" + unconfirmed, "", true},
      {"tunnel does not start", true, false, true, false, false,
       "Windows TUN helper startup failed; disconnected", "", false},
      {"tunnel does not stop", true, false, false, true, false, "",
       "Windows TUN helper cleanup failed; owned helper terminated", false},
      {"tunnel does not stop, helper not ended", true, false, false, true, true, "", unconfirmed,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the counters and the old callback before the row's answers are set.
    script_ = Script{};
    factory_session_ = c.factory_session;
    factory_status_ = c.factory_fails ? Status(Error::New("no helper")) : Ok();
    script_.start = c.start_fails ? Status(Error::New("start")) : Ok();
    script_.stop = c.stop_fails ? Status(Error::New("stop")) : Ok();
    script_.close = c.close_fails ? Status(Error::New("close")) : Ok();
    Pending();
    Status started = StartPlatformHelper();
    if (!c.start_error.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message(), c.start_error);
    } else {
      ASSERT_TRUE(started.ok());
      Status stopped = StopPlatformHelper();
      ASSERT_FALSE(stopped.ok());
      EXPECT_EQ(stopped.error().message(), c.stop_error);
    }
    EXPECT_EQ(internal::HasHelperSession(), c.kept);
    EXPECT_FALSE(internal::HelperActive());
    // A row that keeps its session would otherwise hand it to the next row, whose start would find
    // it healthy and skip the factory.
    script_.close = Ok();
    EXPECT_TRUE(ClosePlatformHelper().ok());
    EXPECT_FALSE(internal::HasHelperSession());
    Take();
  }
}

TEST_F(PlatformHelperTest, CrashReports) {
  // A report of a session that was closed since does nothing.
  Pending();
  ASSERT_TRUE(StartPlatformHelper().ok());
  // Copied while the session is alive, so it carries that session's generation; the stop below
  // closes the session and raises the number.
  auto stale = script_.crash;
  ASSERT_TRUE(StopPlatformHelper().ok());
  Take();
  stale();
  internal::WaitHelperCrashTasks();
  EXPECT_TRUE(Take().empty());

  // A crash while the tunnel runs ends the connection.
  script_ = Script{};
  Pending();
  ASSERT_TRUE(StartPlatformHelper().ok());
  // Drops the approval message, leaving only what the crash publishes.
  Take();
  script_.crash();
  // The crash is handled on another thread, so the checks below must wait for it.
  internal::WaitHelperCrashTasks();
  EXPECT_EQ(Take(), (std::vector<Published>{{::qcore::STOPPED, ::qcore::UNEXPECTED_ERROR,
                                             "Windows TUN helper exited; disconnected"}}));
  EXPECT_FALSE(internal::HasHelperSession());
  EXPECT_EQ(script_.closed, 1);
}

}  // namespace
}  // namespace core::v2::qcore
