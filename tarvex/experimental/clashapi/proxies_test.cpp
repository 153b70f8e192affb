/*
 * Runs a real server on a loopback port and checks that a client closing its connection ends a
 * running group delay test. The server dials a member that never answers, and the test thread
 * follows it through two counters, one for dials begun and one for dials ended. The close has to
 * come after the dial has started, or the test would show nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "tarvex/common/context_asio.h"
#include "tarvex/experimental/clashapi/internal/server_test_support.h"
#include "tarvex/experimental/clashapi/server.h"

namespace tarvex::experimental::clashapi {
namespace {

using testing::Build;
using testing::NamedOutbound;
using testing::OrderedRouter;
using tcp = asio::ip::tcp;

// A member whose probes never get an answer: each dial waits until its context ends.
class SilentOutbound final : public NamedOutbound {
 public:
  using NamedOutbound::NamedOutbound;
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view,
                                                          Destination) override {
    // Counted before the wait, so the test can tell that a probe is under way.
    ++dials;
    (void)co_await common::Wait(ctx);
    ++ended;
    co_return ctx.Err();
  }
  // Atomic because the server's coroutines write the counters while the test thread polls them.
  std::atomic<int> dials{0};
  std::atomic<int> ended{0};
};

// Polls `done` until it holds or `limit` passes.
template <class F>
bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(GroupDelayTest, AClientThatLeavesEndsTheTestAndItsProbes) {
  OrderedRouter router;
  auto member = std::make_shared<SilentOutbound>("silent", "vless");
  auto group = std::make_shared<trafficontrol::testing::FakeGroup>("g", "selector", "silent");
  // The router is filled twice: `ordered` is what Outbounds() lists, the map below serves lookups
  // by tag.
  router.ordered = {member, group};
  router.outbounds["silent"] = member;
  router.outbounds["g"] = group;
  option::ClashAPIOptions options;
  // Port 0 lets the system pick a free one; the real port is read back from ListenAddress after
  // the last colon.
  options.external_controller = "127.0.0.1:0";
  auto server = Build(Context(), &router, options).server;
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Start().ok());
  std::string address = server->ListenAddress();
  uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A limit far beyond the test: only the client's leaving can end the probe in time.
  std::string request =
      "GET /group/g/delay?timeout=600000&url=https://probe.test/ HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n";
  asio::write(client, asio::buffer(request));
  ASSERT_TRUE(WaitFor([&] { return member->dials.load() == 1; }));
  // Shows that the probe is still waiting, so its end below comes from the close.
  EXPECT_EQ(member->ended.load(), 0);

  client.close();
  EXPECT_TRUE(WaitFor([&] { return member->ended.load() == 1; }));
  EXPECT_TRUE(server->Close().ok());
}

}  // namespace
}  // namespace tarvex::experimental::clashapi
