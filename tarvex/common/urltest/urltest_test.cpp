/*
 * Tests the history storage, its text forms and the delay clamping directly, and the probe against
 * a local server reached through a loopback dialer. The probe tests run their coroutines on one
 * shared io_context and check the returned delay together with what the dialer recorded. A dialer
 * that is slow on purpose shows which part of the work the clock covers.
 */
#include "tarvex/common/urltest/urltest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "tarvex/adapter/conn.h"
#include "tarvex/common/ipinfo/server_test_support.h"
#include "tarvex/testing/async_test_support.h"

namespace tarvex::common::urltest {
namespace {

using ipinfo::testing::LoopbackDialer;
using ipinfo::testing::Route;
using ipinfo::testing::TestServer;
using ::testing::HasSubstr;

// Builds a record dated a whole number of seconds after the epoch, so that times compare exactly
// and printed forms can be written out by hand.
History At(uint16_t delay, int64_t seconds, std::optional<ipinfo::IpInfo> info = std::nullopt) {
  return History{std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), delay,
                 std::move(info)};
}

TEST(HistoryStorageTest, MergeRules) {
  HistoryStorage storage;
  EXPECT_FALSE(storage.LoadURLTestHistory("a"));
  EXPECT_FALSE(LoadURLTestHistory(nullptr, "a"));

  ipinfo::IpInfo info{"1.2.3.4", "DE"};
  // The first store for "a" takes the insert path and keeps the IP information that the next store
  // must not lose.
  storage.StoreURLTestHistory("a", At(100, 10, info));
  // A result without IP information keeps the stored information.
  auto stored = storage.StoreURLTestHistory("a", At(200, 20));
  EXPECT_EQ(stored.delay, 200);
  EXPECT_EQ(stored.ip_info, info);
  // One with IP information replaces it.
  ipinfo::IpInfo other{"5.6.7.8", "FR"};
  EXPECT_EQ(storage.StoreURLTestHistory("a", At(300, 30, other)).ip_info, other);

  // Adding only IP information leaves delay and time.
  storage.AddOnlyIpToHistory("a", At(9, 99, info));
  auto a = storage.LoadURLTestHistory("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->delay, 300);
  EXPECT_EQ(a->time, At(0, 30).time);
  EXPECT_EQ(a->ip_info, info);
  // For a new tag the whole record is stored.
  storage.AddOnlyIpToHistory("b", At(9, 99, info));
  EXPECT_EQ(storage.LoadURLTestHistory("b")->delay, 9);

  storage.DeleteURLTestHistory("a");
  EXPECT_FALSE(storage.LoadURLTestHistory("a"));
}

TEST(HistoryStorageTest, ChangeSignals) {
  HistoryStorage storage;
  std::atomic<int> hooked{0};
  storage.SetHook([&](int v) { hooked += v; });
  auto sub = storage.Observer().Subscribe();
  storage.StoreURLTestHistory("a", At(1, 1));
  // The hook runs inside the store, on the calling thread, so the count can be checked at once;
  // the subscriber's signal has to be waited for.
  EXPECT_EQ(hooked.load(), 1);
  // The subscriber's one-entry queue receives the signal (copied by the observer's thread).
  std::optional<int> got;
  // Polls at most 200 times with 5 ms between tries, about one second, and stops at the first
  // signal, so a lost one fails the test instead of hanging it.
  for (int i = 0; i < 200 && !got; ++i) {
    got = sub.queue->TryPop();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, 1);
  storage.Close();
  // Closing the storage also finishes its subscriptions, which is how a subscriber learns that no
  // further signal will come.
  EXPECT_TRUE(sub.done.Done());
  // Stores keep working after Close, and the hook is gone.
  storage.StoreURLTestHistory("a", At(2, 2));
  // Still 1 after a second store: with the hook left in place the count would be 2.
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(storage.LoadURLTestHistory("a")->delay, 2);
}

TEST(HistoryTest, TextForms) {
  auto h = At(87, 1700000000);
  // The quarter second tells the two forms apart: String leaves it out, while ToJson prints it as
  // ".25" without trailing zeros.
  h.time += std::chrono::milliseconds(250);
  EXPECT_EQ(h.String(), "Time: 2023-11-14T22:13:20Z, Delay: 87 ms, IP Info: <nil>");
  EXPECT_EQ(h.ToJson().dump(), R"({"time":"2023-11-14T22:13:20.25Z","delay":87,"ipinfo":null})");
  // A single nanosecond has eight leading zeros, which must survive the trimming of trailing ones.
  EXPECT_EQ(FormatTime(At(0, 0).time + std::chrono::nanoseconds(1), true),
            "1970-01-01T00:00:00.000000001Z");
}

TEST(HistoryTest, SlowProbesAreClampedBelowTheFailureMark) {
  EXPECT_EQ(DelayFromMillis(87), 87);
  EXPECT_EQ(DelayFromMillis(65534), 65534);
  // 65535 is the mark of a failed test, so a successful probe of exactly that length has to come
  // out one lower.
  EXPECT_EQ(DelayFromMillis(65535), 65534);
  EXPECT_EQ(DelayFromMillis(65536 + 20), 65534);  // would wrap to 20
  EXPECT_EQ(DelayFromMillis(-1), 0);
}

// Created on first use and never deleted, so the probe tests share one loop and no destructor runs
// for it at exit.
asio::io_context& Loop() {
  static auto* io = new asio::io_context();
  return *io;
}

TEST(URLTestProbeTest, AnyAnswerCountsAndRedirectsAreNotFollowed) {
  // Every answer waits a little: a loopback answer inside one millisecond would round to a
  // delay of 0, which the groups read as a failed probe.
  TestServer server({{"/204", Route{204, 50}},
                     {"/moved", Route{301, 5, "", {{"Location", "http://elsewhere.test/"}}}},
                     {"/404", Route{404, 5}},
                     {"/500", Route{500, 5}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  LoopbackDialer dialer(server.port());
  std::string base = "http://probe.test:" + std::to_string(server.port());
  // A success, a redirect and two error statuses must each yield a delay, since the probe only
  // needs an answer. The upper bound is loose, to tolerate a busy machine.
  for (const char* path : {"/204", "/moved", "/404", "/500"}) {
    auto delay = tarvex::testing::RunTask(Loop(), URLTest(Context(), base + path, dialer));
    ASSERT_TRUE(delay.ok()) << path << ": " << delay.error().message();
    EXPECT_GT(*delay, 0) << path;
    EXPECT_LT(*delay, 5000) << path;
  }
  EXPECT_EQ(dialer.dials.load(), 4);  // no redirect was followed
  // Runs after the dial count was checked, as it adds a fifth dial. The route holds its answer for
  // 50 ms, so a smaller delay would mean that the clock stopped before the answer arrived.
  auto delay = tarvex::testing::RunTask(Loop(), URLTest(Context(), base + "/204", dialer));
  ASSERT_TRUE(delay.ok());
  EXPECT_GE(*delay, 50);
  // The dialer receives the host name from the link, not an address, together with the explicit
  // port.
  EXPECT_EQ(dialer.last_destination, "probe.test:" + std::to_string(server.port()));
}

TEST(URLTestProbeTest, EmptyLinkProbesTheDefaultURL) {
  LoopbackDialer dialer(1);  // nothing listens there
  auto delay = tarvex::testing::RunTask(Loop(), URLTest(Context(), "", dialer));
  EXPECT_FALSE(delay.ok());
  // The probe fails, yet the recorded destination shows that the empty link was replaced and that
  // https without a port became 443.
  EXPECT_EQ(dialer.last_destination, "www.gstatic.com:443");
}

TEST(URLTestProbeTest, Failures) {
  // The answer takes 2000 ms while the context allows 200, so the context's deadline must end the
  // probe long before the request's own 15 s limit.
  TestServer server({{"*", Route{204, 2000}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  LoopbackDialer dialer(server.port());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  auto slow = tarvex::testing::RunTask(
      Loop(), URLTest(ctx, "http://x.test:" + std::to_string(server.port()) + "/", dialer));
  cancel();
  ASSERT_FALSE(slow.ok());
  // The deadline error has to stay recognizable after passing through the client, so that callers
  // can tell a timeout from other failures.
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded())) << slow.error().message();

  // The bracket is never closed, so parsing fails and the probe returns before it dials.
  auto bad = tarvex::testing::RunTask(Loop(), URLTest(Context(), "http://[::1", dialer));
  EXPECT_FALSE(bad.ok());
}

// An early connection is timed from after the dial: the dial's own time is left out.
class SlowEarlyDialer : public LoopbackDialer {
 public:
  using LoopbackDialer::LoopbackDialer;
  // Wraps a connected stream and claims to owe a handshake until the first write; reads, writes,
  // closing and deadlines go to the inner stream.
  class EarlyStream : public adapter::Stream, public adapter::EarlyConn {
   public:
    explicit EarlyStream(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
    // URLTest asks right after the dial, before anything is written, so it sees true and restarts
    // its clock.
    bool NeedHandshake() const override { return !written_; }
    adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
    asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
      return inner_->ReadSome(buf);
    }
    asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
      // Set when Write is called, before the inner write runs, so the handshake counts as begun
      // even if that write fails.
      written_ = true;
      return inner_->Write(buf);
    }
    void Close() override { inner_->Close(); }
    bool SetReadDeadline(adapter::Deadline deadline) override {
      return inner_->SetReadDeadline(deadline);
    }

   private:
    adapter::StreamPtr inner_;
    bool written_ = false;
  };
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override {
    auto conn = co_await LoopbackDialer::DialContext(ctx, network, destination);
    if (!conn.ok()) co_return conn;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The wait comes after the real connection is made and lengthens only the dial, by more than
    // the 350 ms that the test accepts.
    timer.expires_after(std::chrono::milliseconds(400));
    co_await timer.async_wait(asio::use_awaitable);
    co_return adapter::StreamPtr(std::make_shared<EarlyStream>(*conn));
  }
};

TEST(URLTestProbeTest, EarlyConnectionIsTimedFromAfterTheDial) {
  TestServer server({{"*", Route{204}}});
  ASSERT_TRUE(server.ready()) << server.Output();
  SlowEarlyDialer dialer(server.port());
  auto delay = tarvex::testing::RunTask(
      Loop(), URLTest(Context(), "http://x.test:" + std::to_string(server.port()) + "/", dialer));
  ASSERT_TRUE(delay.ok()) << delay.error().message();
  // The dial alone costs 400 ms, so a clock started before it could not pass this bound.
  EXPECT_LT(*delay, 350);
}

}  // namespace
}  // namespace tarvex::common::urltest
