/*
 * Runs the WebSocket client against a separately installed v2ray process, so that the handshake
 * and the framing are judged by another implementation. Bytes go from the client to v2ray's
 * WebSocket inbound on one loopback port, from there to a local echo server on another, and return
 * the same way. The echo server has to exist before the configuration is written, because its port
 * goes into the text, and v2ray has to be listening before the client dials.
 */
#include "tarvex/transport/v2raywebsocket/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"
#include "tarvex/transport/v2raywebsocket/frame.h"

namespace tarvex::transport::v2raywebsocket {
namespace {

using tarvex::testing::EchoServer;
using tarvex::testing::RunTask;

TEST(PeerTest, ClientAgainstV2RayWebSocketInbound) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("v2ray"));
  EchoServer echo;
  tarvex::testing::TempDir dir;
  uint16_t port = tarvex::testing::FreePort();
  tarvex::testing::WriteText(
      dir.File("config.json"),
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
          std::to_string(port) +
          R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
          std::to_string(echo.port()) +
          R"(,"network":"tcp"},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}}],)"
          R"("outbounds":[{"protocol":"freedom"}]})");
  tarvex::testing::Process v2ray({"v2ray", "-config", dir.File("config.json")}, dir.File("log"));
  // Starting the process does not mean it listens yet, and a dial made too early would be refused.
  // If the port never opens, the log says why.
  ASSERT_TRUE(tarvex::testing::WaitForPort(port)) << tarvex::testing::ReadText(dir.File("log"));
  // Early data against this peer is not covered here (see the round trips against our server).
  for (uint32_t early : {0u}) {
    option::V2RayWebsocketOptions o;
    o.path = "/ws";
    o.max_early_data = early;
    auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                            Destination(*ParseAddr("127.0.0.1"), port), o);
    asio::io_context io;
    auto got = RunTask(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
      // With early data at 0 the handshake runs in here, so a refusal by v2ray surfaces as this
      // error rather than on the first write.
      auto conn = co_await (*client)->DialContext(Context());
      if (!conn.ok()) co_return conn.error();
      // 100000 bytes are more than the 65535 that a 16-bit frame length can express.
      auto r = co_await v2ray::testing::RoundTrip(**conn, v2ray::testing::Pattern(100000));
      (*conn)->Close();
      co_return r;
    }());
    ASSERT_TRUE(got.ok()) << early << ": " << got.error().message() << "\n"
                          << tarvex::testing::ReadText(dir.File("log"));
    EXPECT_EQ(*got, v2ray::testing::Pattern(100000)) << early;
  }
}

}  // namespace
}  // namespace tarvex::transport::v2raywebsocket
