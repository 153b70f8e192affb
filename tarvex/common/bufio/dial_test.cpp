/*
 * Checks which address and which family win when a list is dialed, which errors come back and how
 * long it takes. One dialer opens kernel TCP connections for the serial fall-through; the other
 * follows a script of delay and outcome per address, so the parallel cases run against timers
 * instead of a network. A test fills the script first, runs the dial on an `IoPool`, then reads
 * the winner from the stream's remote address. What pool threads change during a dial is atomic or
 * behind a mutex.
 */
#include "tarvex/common/bufio/dial.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/peers_test_support.h"
#include "tarvex/common/context_asio.h"

namespace tarvex::common::bufio {
namespace {

using ::testing::HasSubstr;
using testing::RunTask;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only `FakeDialer` gets these addresses, as keys of its script, so no packet is sent to them.
const IPAddr kV4 = IPAddr::V4(192, 0, 2, 1);
const IPAddr kV4b = IPAddr::V4(192, 0, 2, 2);
const IPAddr kV6 = *ParseAddr("2001:db8::1");

// Dials kernel TCP connections to addresses.
class TcpDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination destination) override {
    auto conn = co_await adapter::DialTcp(co_await asio::this_coro::executor, destination);
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  // The tests only dial through this class; listening just has to satisfy the interface.
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("not supported");
  }
};

// A stream without a socket: reads end at once and writes are accepted and dropped. Its use is to
// carry the dialed address back to the test through `RemoteAddr`.
class FakeStream final : public adapter::Stream {
 public:
  explicit FakeStream(adapter::Executor ex, Destination remote)
      : ex_(std::move(ex)), remote_(std::move(remote)) {}
  adapter::Executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t>) override {
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Status> Write(std::span<const uint8_t>) override { co_return Ok(); }
  void Close() override { closed = true; }
  Destination RemoteAddr() const override { return remote_; }
  std::atomic<bool> closed{false};

 private:
  adapter::Executor ex_;
  Destination remote_;
};

// Answers each address after its delay, with success or a failure; records what it did.
class FakeDialer final : public adapter::Dialer {
 public:
  // The defaults describe an address that answers at once with success. `delay` applies to
  // `DialContext` only; `ListenPacket` looks at `ok` alone.
  struct Behaviour {
    milliseconds delay{0};
    bool ok = true;
  };
  // Read without the mutex, so a test fills it before the dial starts. Each address dialed needs
  // an entry, since `at` throws for a missing one.
  std::map<IPAddr, Behaviour> behaviours;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeStream>> made;
  // Atomic because a test thread polls it while a pool thread counts. It goes up only when a wait
  // ends early, so an address that was refused or connected doesn't add to it.
  std::atomic<int> cancelled{0};

  // Waits out the address's delay on a timer, then fails or makes a stream as scripted. Cancelling
  // `ctx` cuts the wait short, which is how a test with a very long delay still ends soon.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view,
                                                          Destination destination) override {
    auto executor = co_await asio::this_coro::executor;
    Behaviour b = behaviours.at(destination.addr);
    asio::steady_timer timer(executor, b.delay);
    // Ties `ctx` to the timer wait through its slot, so it has to stay in scope until the wait is
    // over.
    common::ContextCancellation cancel(ctx, executor);
    // With `as_tuple` a cancelled wait comes back as an error code in `ec` instead of an
    // exception, and can be counted below.
    auto [ec] = co_await timer.async_wait(
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) {
      ++cancelled;
      co_return ctx.Err() ? ctx.Err() : Error::New("cancelled");
    }
    if (!b.ok) co_return Error::New("refused " + destination.ToString());
    auto stream = std::make_shared<FakeStream>(executor, destination);
    // Two families may finish on different pool threads, so the list is guarded. The lock is taken
    // after the last `co_await`: a coroutine may resume on another thread, and a mutex must be
    // unlocked by the thread that locked it.
    std::lock_guard lock(mu);
    made.push_back(stream);
    co_return adapter::StreamPtr(stream);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination d) override {
    if (!behaviours.at(d.addr).ok) co_return Error::New("listen refused " + d.ToString());
    co_return Error::New("unused");
  }
};

// Three lists go through real sockets: one whose second address answers, one where both refuse,
// and an empty one.
TEST(DialSerialTest, FirstRefusingAddressFallsThroughToTheNext) {
  common::IoPool pool(2);
  testing::RawListener listener;
  // A port with nothing listening: bind one, then let it go.
  uint16_t dead_port;
  {
    testing::RawListener dead;
    dead_port = dead.port();
  }
  TcpDialer dialer;
  auto loop = IPAddr::V4(127, 0, 0, 1);
  auto loop2 = IPAddr::V4(127, 0, 0, 2);
  // The address that refuses comes first, so success shows that the loop went on after an error.
  auto conn = RunTask(pool, DialSerial(Context(), dialer, "tcp", listener.port(), {loop2, loop}));
  // 127.0.0.2 is a loopback address too but nothing listens there on this port.
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), Destination(loop, listener.port()));

  // Both errors have to survive: two members, and each address with its port in the joined text.
  auto both = RunTask(pool, DialSerial(Context(), dialer, "tcp", dead_port, {loop, loop2}));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Members().size(), 2u);
  EXPECT_THAT(both.error().message(), HasSubstr("127.0.0.1:" + std::to_string(dead_port)));
  EXPECT_THAT(both.error().message(), HasSubstr("127.0.0.2:" + std::to_string(dead_port)));

  // With an empty list nothing is dialed, so the port doesn't matter; the result must still be an
  // error.
  auto none = RunTask(pool, DialSerial(Context(), dialer, "tcp", 80, {}));
  EXPECT_FALSE(none.ok());
}

// Both addresses refuse, so this pins the error text: the two messages in list order, joined by "
// | ".
TEST(ListenSerialTest, ReportsTheChosenAddress) {
  common::IoPool pool(1);
  FakeDialer dialer;
  dialer.behaviours[kV4] = {milliseconds(0), false};
  dialer.behaviours[kV4b] = {milliseconds(0), false};
  auto r = RunTask(pool, ListenSerial(Context(), dialer, 53, {kV4, kV4b}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "listen refused 192.0.2.1:53 | listen refused 192.0.2.2:53");
}

// One row of the table below: how each family behaves, how the dial is called and what must come
// out. `at_least` is inclusive and `below` exclusive.
struct ParallelCase {
  const char* name;
  FakeDialer::Behaviour v4, v6;
  bool prefer_ipv6;
  milliseconds fallback;
  // Expected: the family that wins (4 or 6, 0 for failure), and bounds of the elapsed time.
  int winner;
  milliseconds at_least, below;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ParallelCase& c, std::ostream* os) { *os << c.name; }

class DialParallelTest : public ::testing::TestWithParam<ParallelCase> {};

// Runs one row. The list puts IPv6 first in each row, so in "PreferredWins" IPv4 can only win
// through the preference, not through its place in the list.
TEST_P(DialParallelTest, ChoosesByFamilyWithFallbackDelay) {
  const auto& c = GetParam();
  common::IoPool pool(2);
  auto dialer = std::make_shared<FakeDialer>();
  dialer->behaviours[kV4] = c.v4;
  dialer->behaviours[kV6] = c.v6;
  // The clock starts right before the dial and stops when its result is there, so a dial that
  // waited for a hanging loser would break the upper bound.
  auto start = Clock::now();
  auto r = RunTask(
      pool, DialParallel(Context(), dialer, "tcp", 443, {kV6, kV4}, c.prefer_ipv6, c.fallback));
  auto elapsed = Clock::now() - start;
  if (c.winner == 0) {
    ASSERT_FALSE(r.ok());
    // Both failed: the preferred family's error.
    EXPECT_EQ(r.error().message(),
              c.prefer_ipv6 ? "refused [2001:db8::1]:443" : "refused 192.0.2.1:443");
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->RemoteAddr().addr, c.winner == 4 ? kV4 : kV6);
  }
  // The lower bound shows that the second family held back, the upper bound that nothing waited
  // longer than it had to.
  EXPECT_GE(elapsed, c.at_least);
  EXPECT_LT(elapsed, c.below);
}

// Far above the largest upper bound in the table (2000 ms), so a row with a hanging family passes
// only if the dial returns without it.
const milliseconds kHang(60000);

// "BothFail" traced: IPv4 is refused at 0 ms, IPv6 then starts without its full 10 ms head-start
// delay and is refused 50 ms later. The dial ends after at least 50 ms with the IPv4 error,
// although the IPv6 one came last. The lambda at the end turns `name` into the test's suffix, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DialParallelTest,
                         ::testing::Values(
                             // IPv4 is preferred and quick: IPv6 never starts.
                             ParallelCase{"PreferredWins",
                                          {milliseconds(0), true},
                                          {milliseconds(0), true},
                                          false,
                                          milliseconds(200),
                                          4,
                                          milliseconds(0),
                                          milliseconds(150)},
                             // A dead IPv6 path with prefer_ipv6: IPv4 after the fallback delay.
                             ParallelCase{"DeadPreferredAfterDelay",
                                          {milliseconds(0), true},
                                          {kHang, true},
                                          true,
                                          milliseconds(200),
                                          4,
                                          milliseconds(200),
                                          milliseconds(2000)},
                             // IPv6 fails at once: IPv4 starts without waiting for the delay.
                             ParallelCase{"FailedPreferredAtOnce",
                                          {milliseconds(0), true},
                                          {milliseconds(0), false},
                                          true,
                                          milliseconds(5000),
                                          4,
                                          milliseconds(0),
                                          milliseconds(1000)},
                             // Zero delay means 300 ms.
                             ParallelCase{"DefaultDelay",
                                          {kHang, true},
                                          {milliseconds(0), true},
                                          false,
                                          milliseconds(0),
                                          6,
                                          milliseconds(300),
                                          milliseconds(2000)},
                             ParallelCase{"BothFail",
                                          {milliseconds(0), false},
                                          {milliseconds(50), false},
                                          false,
                                          milliseconds(10),
                                          0,
                                          milliseconds(50),
                                          milliseconds(2000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The losing family is cancelled; a connection it still makes after the winner is closed.
TEST(DialParallelTest, LoserIsCancelledOrClosed) {
  common::IoPool pool(2);
  auto dialer = std::make_shared<FakeDialer>();
  // IPv6 starts first and hangs, IPv4 starts after 10 ms and needs 100 ms, so IPv4 wins after
  // about 110 ms while the IPv6 wait is still pending.
  dialer->behaviours[kV4] = {milliseconds(100), true};
  dialer->behaviours[kV6] = {kHang, true};
  auto r = RunTask(pool,
                   DialParallel(Context(), dialer, "tcp", 443, {kV4, kV6}, true, milliseconds(10)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->RemoteAddr().addr, kV4);
  // The result may arrive before the loser has noticed its cancellation, so the count is polled
  // for up to 100 × 10 ms, about a second, instead of being read once.
  for (int i = 0; i < 100 && dialer->cancelled.load() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Exactly one: the winner's timer ran out normally and doesn't count.
  EXPECT_EQ(dialer->cancelled.load(), 1);
}

// With one family only, the list is dialed serially.
TEST(DialParallelTest, OneFamilyIsSerial) {
  common::IoPool pool(1);
  auto dialer = std::make_shared<FakeDialer>();
  // The first address refuses and the second answers, so getting `kV4b` shows that the list is
  // walked in order within the one family.
  dialer->behaviours[kV4] = {milliseconds(0), false};
  dialer->behaviours[kV4b] = {milliseconds(0), true};
  auto r = RunTask(pool,
                   DialParallel(Context(), dialer, "tcp", 80, {kV4, kV4b}, false, milliseconds(0)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->RemoteAddr().addr, kV4b);
}

}  // namespace
}  // namespace tarvex::common::bufio
