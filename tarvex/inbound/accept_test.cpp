// Where accepted connections run: each on one loop of the engine's pool, with the server side
// it dials and its relay on the same loop, and new connections spread over the loops.

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "tarvex/inbound/internal/inbound_test_support.h"

namespace tarvex::inbound {
namespace {

using namespace testing;  // NOLINT(build/namespaces)
using namespace std::chrono_literals;

const void* LoopOf(const adapter::Executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Dials the echo server from the connection's coroutine, relays, and records on which loop
// the accepted socket, the dialed socket and the coroutine after the dial were.
class LoopRecordingRouter : public common::dialer::testing::FakeRouter {
 public:
  struct Seen {
    const void* accepted = nullptr;
    const void* dialed = nullptr;
    std::thread::id before, after;
  };

  Destination echo;

  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    Seen seen;
    seen.accepted = LoopOf(conn->GetExecutor());
    seen.before = std::this_thread::get_id();
    auto remote = co_await adapter::DialTcp(co_await asio::this_coro::executor, echo);
    if (!remote.ok()) co_return remote.error();
    seen.dialed = LoopOf((*remote)->GetExecutor());
    uint8_t greeting[5];
    auto n = co_await (*remote)->ReadSome(greeting);
    if (!n.ok()) co_return n.error();
    seen.after = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      cv_.notify_all();
    }
    co_return co_await common::bufio::CopyConn(ctx, conn, *remote);
  }

  std::vector<Seen> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

TEST(AcceptTest, EachConnectionStaysOnOneLoopAndConnectionsSpreadOverTheLoops) {
  common::IoPool pool(3);
  TestLog log;
  TcpEcho echo;
  LoopRecordingRouter router;
  router.echo = echo.address();
  option::Inbound entry;
  ASSERT_TRUE(
      option::ReadJsonText(R"({"type":"direct","tag":"in","listen":"127.0.0.1"})", entry).ok());
  auto built = New(ContextWithPool(pool), &router, log.logger, entry.tag, entry, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto inbound = *built;
  ASSERT_TRUE(inbound->Start().ok());
  auto address = dynamic_cast<InboundAdapter*>(inbound.get())->TCPListener()->LocalAddr();

  constexpr size_t kConnections = 6;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(address));
  auto seen = router.WaitFor(kConnections);
  ASSERT_EQ(seen.size(), kConnections);
  std::set<const void*> loops;
  for (const auto& s : seen) {
    EXPECT_EQ(s.dialed, s.accepted);
    EXPECT_EQ(s.after, s.before);
    loops.insert(s.accepted);
  }
  EXPECT_EQ(loops.size(), pool.size());
  // The relay carries bytes.
  clients[0]->Send("ping");
  EXPECT_EQ(clients[0]->Recv(4), "ping");
  clients.clear();
  (void)inbound->Close();
}

// Notes, for every routed connection, how many turns a busy handler on the same loop had had.
class TurnRecordingRouter : public common::dialer::testing::FakeRouter {
 public:
  explicit TurnRecordingRouter(const std::atomic<size_t>* turns) : turns_(turns) {}

  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    std::lock_guard lock(mu_);
    seen_.push_back(turns_->load());
    cv_.notify_all();
    conn->Close();
    co_return Ok();
  }

  std::vector<size_t> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  const std::atomic<size_t>* turns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> seen_;
};

// Clients that connected at once are all taken in about one turn of a loop that is kept busy
// (as bulk transfers keep it): not one turn each, which would make the last wait for all.
TEST(AcceptTest, WaitingConnectionsAreTakenWithoutATurnEach) {
  common::IoPool pool(1);
  TestLog log;
  std::atomic<size_t> turns{0};
  std::atomic<bool> stop{false};
  TurnRecordingRouter router(&turns);
  option::Inbound entry;
  ASSERT_TRUE(
      option::ReadJsonText(R"({"type":"direct","tag":"in","listen":"127.0.0.1"})", entry).ok());
  auto built = New(ContextWithPool(pool), &router, log.logger, entry.tag, entry, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto inbound = *built;
  ASSERT_TRUE(inbound->Start().ok());
  auto address = dynamic_cast<InboundAdapter*>(inbound.get())->TCPListener()->LocalAddr();

  // Hold the loop while the clients connect, so that all of them wait in the backlog.
  std::promise<void> release;
  asio::post(pool.executor(), [held = release.get_future().share()] { held.wait(); });
  constexpr size_t kConnections = 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(address));
  auto busy = asio::co_spawn(
      pool.executor(),
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          ++turns;
          co_await asio::post(pool.executor(), asio::use_awaitable);
        }
      },
      asio::use_future);
  release.set_value();
  auto seen = router.WaitFor(kConnections);
  stop = true;
  busy.get();
  ASSERT_EQ(seen.size(), kConnections);
  EXPECT_LT(*std::max_element(seen.begin(), seen.end()) -
                *std::min_element(seen.begin(), seen.end()),
            kConnections / 2);
  clients.clear();
  (void)inbound->Close();
}

}  // namespace
}  // namespace tarvex::inbound
