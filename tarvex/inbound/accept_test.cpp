// Where accepted connections run: each on one loop of the engine's pool, with the server side
// it dials and its relay on the same loop, and new connections spread over the loops.

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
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

}  // namespace
}  // namespace tarvex::inbound
