// The HTTP client's TLS handshake limit, against a loopback listener that never answers.

#include "tarvex/common/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/httpclient/internal/client_test_support.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::common::httpclient {
namespace {

using tarvex::testing::RunTask;
using testing::Get;
using testing::LoopbackDialer;

// A server that accepts and never answers.
TEST(HTTPClientTest, TLSHandshakeLimit) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the URL below takes its port from LocalAddr().
  auto listener =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.ok());
  // Keeps the accepted stream referenced after the coroutine ends, so that the peer stays
  // connected but silent until the test is over.
  std::vector<adapter::StreamPtr> held;
  asio::co_spawn(
      io,
      [](adapter::ListenerPtr l, std::vector<adapter::StreamPtr>* held) -> asio::awaitable<void> {
        auto c = co_await l->Accept();
        if (c.ok()) held->push_back(*c);
      }(*listener, &held),
      asio::detached);
  Options options;
  options.dialer = std::make_shared<LoopbackDialer>();
  options.tls_handshake_timeout = std::chrono::milliseconds(200);
  Client client(options);
  // The https scheme makes the client start a handshake, and since nothing replies, the 200 ms
  // limit is what has to end the call.
  auto r = RunTask(io, client.Do(Context(), Get("https://silent.test:" +
                                                std::to_string((*listener)->LocalAddr().port))));
  // The limit must surface as a deadline error, not as a generic connection failure.
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().message();
  (*listener)->Close();
}

}  // namespace
}  // namespace tarvex::common::httpclient
