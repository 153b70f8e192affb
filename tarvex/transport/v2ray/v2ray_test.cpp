/*
 * Checks the transport factory at two levels. The first two tests only build transports and
 * compare the result or the error for a given type, with no connection made. The parameterized
 * test goes further: it builds a server and a client from one options value, puts the server
 * behind a loopback listener, dials it and expects each byte pattern back unchanged, then closes
 * the client and dials once more.
 */
#include "tarvex/transport/v2ray/v2ray.h"

#include <gtest/gtest.h>

#include "tarvex/common/errors.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2ray {
namespace {

using tarvex::testing::RunTask;
using testing::EchoHandler;
using testing::Served;
using testing::TcpDialer;

TEST(FactoryTest, TypesWithoutTransportAndErrors) {
  auto dialer = std::make_shared<TcpDialer>();
  auto handler = std::make_shared<EchoHandler>();
  // Port 1 needs no listener, because this test only constructs transports and never dials.
  Destination server(*ParseAddr("127.0.0.1"), 1);
  option::V2RayTransportOptions o;
  auto none = NewClientTransport(Context(), dialer, server, o, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto none_server = NewServerTransport(Context(), o, nullptr, handler);
  ASSERT_TRUE(none_server.ok());
  EXPECT_EQ(*none_server, nullptr);

  // Both sides must report the absent TLS config although this test registers no QUIC constructor,
  // so the TLS check has to come before the constructor lookup.
  o.type = "quic";
  EXPECT_EQ(NewClientTransport(Context(), dialer, server, o, nullptr).error().message(),
            "TLS required");
  EXPECT_EQ(NewServerTransport(Context(), o, nullptr, handler).error().message(), "TLS required");
  o.type = "grpc";
  auto grpc = NewClientTransport(Context(), dialer, server, o, nullptr);
  ASSERT_TRUE(grpc.ok());
  EXPECT_NE(*grpc, nullptr);
  o.type = "mkcp";
  EXPECT_EQ(NewClientTransport(Context(), dialer, server, o, nullptr).error().message(),
            "unknown transport type: mkcp");
  EXPECT_EQ(NewServerTransport(Context(), o, nullptr, handler).error().message(),
            "unknown transport type: mkcp");
}

TEST(FactoryTest, QUICWithoutTLSIsTheEngineWideTLSRequired) {
  auto dialer = std::make_shared<TcpDialer>();
  auto handler = std::make_shared<EchoHandler>();
  option::V2RayTransportOptions o;
  o.type = "quic";
  auto client =
      NewClientTransport(Context(), dialer, Destination(*ParseAddr("127.0.0.1"), 1), o, nullptr);
  ASSERT_FALSE(client.ok());
  // The extra wrap acts as a caller adding context: `Is` has to find the error through it, which a
  // comparison of message texts would not show.
  EXPECT_TRUE(Error::Wrap("create client transport", client.error()).Is(ErrTLSRequired()));
  auto server = NewServerTransport(Context(), o, nullptr, handler);
  ASSERT_FALSE(server.ok());
  EXPECT_TRUE(server.error().Is(ErrTLSRequired()));
}

// One row of the parameter table. A `type` other than "ws" is set up as httpupgrade, which leaves
// the two early-data fields unused, so a new type needs its own branch in the test body.
struct Case {
  const char* name;
  const char* type;
  uint32_t max_early_data;
  const char* early_header;
  bool tls;
};

class RoundTripTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTripTest, EchoesSmallAndLargeWritesAfterClientClose) {
  const Case& c = GetParam();
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  option::V2RayTransportOptions o;
  o.type = c.type;
  if (std::string(c.type) == "ws") {
    auto& ws = o.Mutable<option::V2RayWebsocketOptions>();
    ws.path = "tunnel";
    ws.max_early_data = c.max_early_data;
    ws.early_data_header_name = c.early_header;
  } else {
    o.Mutable<option::V2RayHTTPUpgradeOptions>().path = "/up";
  }
  // Both stay null when `c.tls` is false, which gives plain TCP on both ends.
  common::tls::ServerConfigPtr server_tls;
  common::tls::ConfigPtr client_tls;
  if (c.tls) {
    server_tls = *common::tls::NewServer(Context(), nullptr, pki.ServerOptions());
    client_tls = *common::tls::NewClient(Context(), "127.0.0.1", pki.ClientOptions());
  }
  auto handler = std::make_shared<EchoHandler>();
  auto server = NewServerTransport(Context(), o, server_tls, handler);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Served served(*server);
  auto client =
      NewClientTransport(Context(), std::make_shared<TcpDialer>(), served.addr(), o, client_tls);
  ASSERT_TRUE(client.ok()) << client.error().message();

  asio::io_context io;
  // With a limit of 2048 bytes of early data, 1 byte stays below it and 3000 bytes go past it;
  // 300000 bytes also exceed the 65536-byte buffers of the echo handler and `RoundTrip`, so that
  // echo takes at least five reads.
  for (size_t size : {size_t{1}, size_t{3000}, size_t{300000}}) {
    auto result = RunTask(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
      auto conn = co_await (*client)->DialContext(Context());
      if (!conn.ok()) co_return conn.error();
      auto got = co_await testing::RoundTrip(**conn, testing::Pattern(size));
      (*conn)->Close();
      co_return got;
    }());
    ASSERT_TRUE(result.ok()) << size << ": " << result.error().message();
    EXPECT_EQ(*result, testing::Pattern(size)) << size;
  }
  // Closing the client drops nothing it needs: the next dial works.
  ASSERT_TRUE((*client)->Close().ok());
  auto again = RunTask(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto conn = co_await (*client)->DialContext(Context());
    if (!conn.ok()) co_return conn.error();
    auto got = co_await testing::RoundTrip(**conn, testing::Pattern(10));
    (*conn)->Close();
    co_return got;
  }());
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Closing streams and the client must not reach the handler as a refusal.
  EXPECT_TRUE(handler->errors().empty());
}

// The lambda's names become the test suffix, as in
// `Transports/RoundTripTest.EchoesSmallAndLargeWritesAfterClientClose/ws_tls`, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Transports, RoundTripTest,
    ::testing::Values(Case{"ws", "ws", 0, "", false}, Case{"ws_tls", "ws", 0, "", true},
                      Case{"ws_early_path", "ws", 2048, "", false},
                      Case{"ws_early_header_tls", "ws", 2048, "Sec-WebSocket-Protocol", true},
                      Case{"httpupgrade", "httpupgrade", 0, "", false},
                      Case{"httpupgrade_tls", "httpupgrade", 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::transport::v2ray
