/*
 * Runs the SOCKS client against scripted servers over in-memory pipes and checks the exact bytes
 * of each handshake. A script lists what the server must read and what it answers, then echoes, so
 * a working tunnel is proved by a round trip. The client's result and the server's view are
 * checked apart: a mismatch seen by the server lands in a shared string that the test compares
 * with empty. Other cases cut, refuse or stall the handshake and check the error that reaches the
 * caller.
 */
#include "tarvex/outbound/socks/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::outbound::socks {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A scripted SOCKS server: expects `expect` exchanges (bytes it must read, bytes it answers),
// then echoes. Records a mismatch in `failure`.
struct Step {
  // The size of `expect` is also how many bytes the server reads, so a client that sends fewer
  // leaves the server waiting.
  std::string expect;
  std::string answer;
};

PipeDialer::Server Scripted(std::vector<Step> steps, std::shared_ptr<std::string> failure,
                            bool close_after = false) {
  return [steps, failure, close_after](adapter::StreamPtr s) -> asio::awaitable<void> {
    for (const auto& step : steps) {
      std::string got = co_await ReadN(*s, step.expect.size());
      if (got != step.expect) {
        *failure = "server read mismatch at step of " + std::to_string(step.expect.size());
        // Closing makes the client's pending read fail instead of waiting for an answer that will
        // not come.
        s->Close();
        co_return;
      }
      if (!step.answer.empty()) (void)co_await s->Write(Bytes(step.answer));
    }
    std::vector<uint8_t> buf(1024);
    // Ends the server's sending side, so a client still waiting for reply bytes sees the end of
    // the stream, while the server can still watch for the client's close.
    if (close_after) {
      (void)co_await s->CloseWrite();
      // The client must close its end after a failed handshake.
      while ((co_await s->ReadSome(buf)).ok()) {
      }
      s->Close();
      co_return;
    }
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) break;
      if (!(co_await s->Write(std::span(buf).first(*n))).ok()) break;
    }
  };
}

// Builds a string from byte values. Zeros are kept, which a string literal converted to
// `std::string` would cut off.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Writes "ping" on `conn`, reads the echo back and closes.
asio::awaitable<Status> Echo(adapter::Stream& conn) {
  Status status = co_await conn.Write(Bytes("ping"));
  std::string echo(4, '\0');
  if (status.ok()) {
    status = co_await ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(echo.data()), 4));
  }
  // Closes on success and on failure alike, so the server's echo loop ends.
  conn.Close();
  if (status.ok() && echo != "ping") status = Error::New("echo: " + echo);
  co_return status;
}

// The string is shared because the server coroutine writes it and the test reads it afterwards.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<std::string> failure = std::make_shared<std::string>();
};

TEST(SocksClientTest, Socks5ConnectWithAndWithoutPassword) {
  Fixture f;
  const Destination dest("example.test", 443);
  // 12 is the length of "example.test", and the port 443 is sent as 1, 187, since 1 * 256 + 187 =
  // 443.
  const std::string request = B({5, 1, 0, 3, 12}) + "example.test" + B({1, 187});
  // The bound address in the reply is a domain: its length byte must be honoured.
  const std::string reply = B({5, 0, 0, 3, 4}) + "bind" + B({0, 1});
  struct Case {
    std::string username, password;
    std::vector<Step> steps;
  } cases[] = {
      {"", "", {{B({5, 1, 0}), B({5, 0})}, {request, reply}}},
      {"user",
       "secret",
       {{B({5, 1, 2}), B({5, 2})},
        {B({1, 4}) + "user" + B({6}) + "secret", B({1, 0})},
        {request, reply}}},
  };
  for (auto& c : cases) {
    auto dialer = std::make_shared<PipeDialer>(Scripted(c.steps, f.failure));
    Client client(dialer, Destination("proxy.test", 1080), Version::kV5, c.username, c.password);
    RunTask(f.io, [&]() -> asio::awaitable<void> {
      // "tcp4" is accepted as tcp, but the proxy itself is dialed with plain "tcp", as the check
      // on `networks` shows.
      auto conn = co_await client.DialContext(Context(), "tcp4", dest);
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      if (!conn.ok()) co_return;
      EXPECT_TRUE((co_await (*conn)->Write(Bytes("ping"))).ok());
      // The echo starts right after the reply, so reading one byte too many or too few of the
      // bound address would spoil these four bytes.
      EXPECT_EQ(co_await ReadN(**conn, 4), "ping");
      (*conn)->Close();
    }());
    EXPECT_EQ(*f.failure, "");
    EXPECT_EQ(dialer->networks, std::vector<std::string>{"tcp"});
    EXPECT_EQ(dialer->destinations[0], Destination("proxy.test", 1080));

    // The proxy connection fails at each of the client's operations in turn; each failure ends
    // the dial (or the echo after it) with an error and closes the connection.
    size_t failed = adapter::testing::FailAtEveryOperation(
        adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
          // Each attempt has its own string: a connection broken midway may make the server see a
          // mismatch, which must not count against the fault-free run above.
          auto failure = std::make_shared<std::string>();
          auto faulty = std::make_shared<PipeDialer>(Scripted(c.steps, failure));
          faulty->fault = fault;
          Client client(faulty, Destination("proxy.test", 1080), Version::kV5, c.username,
                        c.password);
          Status echoed = RunTask(f.io, [&]() -> asio::awaitable<Status> {
            auto conn = co_await client.DialContext(Context(), "tcp4", dest);
            if (!conn.ok()) co_return conn.error();
            co_return co_await Echo(**conn);
          }());
          // A round trip that succeeds although the server saw wrong bytes is still reported as an
          // error.
          if (echoed.ok() && !failure->empty()) return Error::New(*failure);
          return echoed;
        });
    // Each step costs the client one write and at least one read, so there are more points of
    // failure than steps: at least 3 without a password and 4 with one.
    EXPECT_GT(failed, c.steps.size());
  }
}

// Each script stops at a different stage: authentication, method choice, the reply code, the bound
// address and the SOCKS 4 reply. The server then waits for the client to close, so the script
// finishes just when the connection is released.
TEST(SocksClientTest, HandshakeFailuresCloseTheProxyConnection) {
  Fixture f;
  const Destination dest(IPAddr::V4(10, 1, 2, 3), 80);
  const std::string request5 = B({5, 1, 0, 1, 10, 1, 2, 3, 0, 80});
  struct Case {
    Version version;
    std::string username;
    std::vector<Step> steps;
    std::string error;
  } cases[] = {
      {Version::kV5,
       "u",
       {{B({5, 1, 2}), B({5, 2})}, {B({1, 1}) + "u" + B({1}) + "p", B({1, 1})}},
       "socks5: authentication failed"},
      {Version::kV5,
       "",
       {{B({5, 1, 0}), B({5, 0xff})}},
       "socks5: no acceptable authentication methods"},
      {Version::kV5,
       "",
       {{B({5, 1, 0}), B({5, 0})}, {request5, B({5, 5, 0, 1})}},
       "socks5: connection refused"},
      // The reply ends in the middle of the bound address.
      {Version::kV5,
       "",
       {{B({5, 1, 0}), B({5, 0})}, {request5, B({5, 0, 0, 1, 0, 0})}},
       "unexpected EOF"},
      {Version::kV4,
       "id",
       {{B({4, 1, 0, 80, 10, 1, 2, 3}) + "id" + B({0}), B({0, 91, 0, 0, 0, 0, 0, 0})}},
       "socks4: request rejected, code= 91"},
  };
  for (auto& c : cases) {
    // All cases share `f.failure`; it must stay empty, which shows that the client sent the right
    // bytes up to the failure.
    auto dialer = std::make_shared<PipeDialer>(Scripted(c.steps, f.failure, /*close_after=*/true));
    Client client(dialer, Loopback(1080), c.version, c.username, "p");
    auto conn = RunTask(f.io, client.DialContext(Context(), "tcp", dest));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_EQ(*f.failure, "");
  }
}

TEST(SocksClientTest, NetworksAndSocks4Limits) {
  Fixture f;
  // An empty script goes straight to the echo loop, so the server would accept whatever it is
  // sent.
  auto dialer = std::make_shared<PipeDialer>(Scripted({}, f.failure));
  for (Version v : {Version::kV4, Version::kV4A}) {
    Client client(dialer, Loopback(1080), v, "", "");
    auto udp = RunTask(f.io, client.DialContext(Context(), "udp", Loopback(53)));
    EXPECT_EQ(udp.error().message(), "socks4: udp unsupported");
    auto listen = RunTask(f.io, client.ListenPacket(Context(), Loopback(53)));
    EXPECT_EQ(listen.error().message(), "socks4: udp unsupported");
  }
  Client client(dialer, Loopback(1080), Version::kV5, "", "");
  // "ip" is neither tcp nor udp and fails before the proxy is dialed.
  auto ip = RunTask(f.io, client.DialContext(Context(), "ip", Loopback(53)));
  EXPECT_EQ(ip.error().message(), "unknown network: ip");
  // SOCKS 4 cannot name a domain: the outbound resolves first.
  Client v4(dialer, Loopback(1080), Version::kV4, "", "");
  auto named = RunTask(f.io, v4.DialContext(Context(), "tcp", Destination("a.test", 80)));
  EXPECT_EQ(named.error().message(), "socks4: IPv4 address required");
  // The one dial is that of the SOCKS 4 domain case: its request is built after the proxy
  // connection is open. The udp and "ip" calls fail without dialing.
  EXPECT_TRUE(dialer->networks.size() == 1);
}

TEST(SocksClientTest, CancellingTheContextEndsAStalledHandshake) {
  Fixture f;
  // The server reads the greeting and then says nothing.
  auto dialer = std::make_shared<PipeDialer>([](adapter::StreamPtr s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(64);
    for (;;) {
      if (!(co_await s->ReadSome(buf)).ok()) break;
    }
  });
  Client client(dialer, Loopback(1080), Version::kV5, "", "");
  // When the 50 ms run out, the guard closes the connection and the blocked read of the method
  // reply fails. The caller must get the context's error, not the read error that the close
  // caused.
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  auto start = std::chrono::steady_clock::now();
  auto conn = RunTask(f.io, client.DialContext(ctx, "tcp", Loopback(80)));
  EXPECT_EQ(conn.error().message(), "context deadline exceeded");
  // The bound is far above 50 ms so that a slow machine passes, yet it still catches a dial that
  // outlives its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarvex::outbound::socks
