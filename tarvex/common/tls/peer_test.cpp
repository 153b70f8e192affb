// The TLS layers against our own server over loopback TCP, under a bulk transfer in both
// directions at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/fragment.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::tls {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

// Echoes everything back until the client ends, then ends too.
asio::awaitable<void> Echo(adapter::ListenerPtr listener, ServerConfigPtr config) {
  auto conn = co_await listener->Accept();
  if (!conn.ok()) co_return;
  auto tls = co_await ServerHandshake(Context(), *conn, config);
  if (!tls.ok()) co_return;
  std::vector<uint8_t> buf(7000);  // not a record size
  for (;;) {
    auto n = co_await (*tls)->ReadSome(buf);
    if (!n.ok()) break;
    if (!(co_await (*tls)->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) break;
  }
  (void)co_await (*tls)->CloseWrite();
}

asio::awaitable<std::string> SendAndReceive(Destination server, ConfigPtr config,
                                            std::shared_ptr<std::string> payload) {
  auto executor = co_await asio::this_coro::executor;
  auto tcp = co_await adapter::DialTcp(executor, server);
  if (!tcp.ok()) co_return "dial: " + tcp.error().message();
  auto tls = co_await ClientHandshake(Context(), *tcp, config);
  if (!tls.ok()) co_return "handshake: " + tls.error().message();
  ConnPtr conn = *tls;
  // The writer runs beside the reader, so both directions are busy at once.
  asio::co_spawn(
      executor,
      [](ConnPtr conn, std::shared_ptr<std::string> payload) -> asio::awaitable<void> {
        (void)co_await conn->Write(Bytes(*payload));
        (void)co_await conn->CloseWrite();
      }(conn, payload),
      asio::detached);
  std::string received;
  std::vector<uint8_t> buf(10000);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) {
      if (!n.error().Is(adapter::ErrEOF())) co_return "read: " + n.error().message();
      break;
    }
    received.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return received;
}

TEST(TLSPeerTest, BulkBothWaysOverTCPEndsWithCloseNotify) {
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto server = *NewServer(Context(), nullptr, pki.ServerOptions());
  auto client = *NewClient(Context(), "", pki.ClientOptions());

  asio::io_context io;
  auto listener =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.ok());
  asio::co_spawn(io, Echo(*listener, server), asio::detached);
  auto payload = std::make_shared<std::string>();
  for (size_t i = 0; i < (3 << 20); ++i) payload->push_back(static_cast<char>(i * 131 + i / 7));
  std::string received = RunTask(io, SendAndReceive((*listener)->LocalAddr(), client, payload));
  EXPECT_EQ(received.size(), payload->size());
  EXPECT_TRUE(received == *payload) << received.substr(0, 200);
}

}  // namespace
}  // namespace tarvex::common::tls
