/*
 * Runs the time service against a real daemon on the loopback and checks it through its log lines
 * and its clock. `Fixture` builds a logger that writes into `Lines`, and the tests count matching
 * lines to learn how many queries succeeded or failed. The last test needs neither a daemon nor a
 * started service, because the server is chosen in the constructor.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/ntp/chrony_test_support.h"
#include "tarvex/common/ntp/ntp.h"
#include "tarvex/log/factory.h"

namespace tarvex::common::ntp {
namespace {

// Collects log lines in memory. The mutex is needed because the service logs from its I/O thread
// while the test thread counts.
class Lines : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts lines that contain the text, not occurrences: a line with two matches adds one.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Fixture {
  Fixture() {
    log::Formatter formatter;
    // Colours and timestamps are off so that a line holds plain text such as `INFO ntp: updated
    // time: `, which the tests match literally.
    formatter.disable_colors = true;
    formatter.disable_timestamp = true;
    factory = log::NewDefaultFactory(Context(), formatter, lines, "", nullptr, false);
  }
  TimeServiceOptions Options(uint16_t port) {
    TimeServiceOptions o;
    o.dialer = *dialer::NewDefault(nullptr, option::DialerOptions());
    o.logger = factory->NewLogger("ntp");
    o.server = "127.0.0.1";
    o.port = port;
    return o;
  }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<log::ObservableFactory> factory;
};

TEST(TimeServiceTest, TakesTheTimeOfALoopbackChronyAndKeepsAsking) {
  testing::Chrony chrony;
  ASSERT_EQ(chrony.error(), "");
  Fixture f;
  auto options = f.Options(chrony.port());
  // Short enough for several rounds within the test; the default would be 30 minutes.
  options.interval = std::chrono::milliseconds(200);
  TimeService service(options);
  ASSERT_TRUE(service.Start().ok());
  EXPECT_TRUE(service.Synced());
  EXPECT_EQ(f.lines->Count("INFO ntp: updated time: "), 1);
  // chronyd serves this machine's own clock.
  const auto skew = service.Now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(skew), std::chrono::seconds(5));

  // Polls for up to about 10 s and leaves as soon as three updates are logged, so a slow machine
  // gets time without slowing a fast one.
  for (int i = 0; i < 100 && f.lines->Count("updated time: ") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(f.lines->Count("updated time: "), 3);
  ASSERT_TRUE(service.Close().ok());
  const int after_close = f.lines->Count("updated time: ");
  // Three intervals long, so a timer that was still running would have added lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(f.lines->Count("updated time: "), after_close);  // the timer stopped
}

TEST(TimeServiceTest, StartSucceedsWhenTheServerIsGone) {
  testing::Chrony chrony;
  ASSERT_EQ(chrony.error(), "");
  const uint16_t port = chrony.port();
  // The port was just in use by the daemon and now has no listener, so the query fails whether the
  // kernel reports a refusal or the timeout expires. Both errors start with `ntp: read`.
  chrony.Stop();
  Fixture f;
  TimeService service(f.Options(port));
  ASSERT_TRUE(service.Start().ok());
  EXPECT_FALSE(service.Synced());
  EXPECT_EQ(f.lines->Count("ERROR ntp: update time: ntp: read"), 1);
  // Without an answer the local clock stands in.
  EXPECT_LT(std::chrono::abs(service.Now() - std::chrono::system_clock::now()),
            std::chrono::seconds(1));
  ASSERT_TRUE(service.Close().ok());
}

TEST(TimeServiceTest, FallsBackToThePublicServerForAnInvalidName) {
  Fixture f;
  // Port 0 selects the default, hence the `:123` expected below.
  auto options = f.Options(0);
  options.server = "not a host!";
  TimeService service(options);
  EXPECT_EQ(service.Server().ToString(), std::string(kDefaultServer) + ":123");
  options.server = "::1";
  EXPECT_EQ(TimeService(options).Server().ToString(), "[::1]:123");
}

}  // namespace
}  // namespace tarvex::common::ntp
