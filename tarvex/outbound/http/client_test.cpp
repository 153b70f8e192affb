/*
 * Tests the CONNECT client against an in-memory proxy. `Proxy` scripts the far end: it records the
 * request, plays a fixed answer and then echoes, while `PipeDialer` hands the client the near end
 * and records where it dialed. The first test covers a successful tunnel and a connection that
 * fails at successive operations; the second covers refused answers, networks and requests.
 */
#include "tarvex/outbound/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::outbound::http {
namespace {

using namespace socks::testing;

// A proxy that reads the request head, answers `answer` (in pieces of `piece` bytes) and then
// echoes.
PipeDialer::Server Proxy(std::string answer, std::shared_ptr<std::string> request,
                         size_t piece = 1 << 20) {
  return [answer, request, piece](adapter::StreamPtr s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(4096);
    // The recorded text itself decides when the request is complete, so each dial needs a fresh,
    // empty string; a reused one would end this loop before anything was read.
    while (request->find("\r\n\r\n") == std::string::npos) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) co_return;
      request->append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // The last piece may be shorter, as `substr` stops at the end of the answer. An empty answer
    // writes nothing.
    for (size_t at = 0; at < answer.size(); at += piece) {
      (void)co_await s->Write(Bytes(std::string_view(answer).substr(at, piece)));
    }
    // For a truncated or refusing answer the proxy ends its sending side, so a client still
    // waiting for the rest of the head sees an end of stream instead of blocking.
    if (answer.find("\r\n\r\n") == std::string::npos ||
        answer.compare(0, 12, "HTTP/1.1 200") != 0) {
      (void)co_await s->CloseWrite();
    }
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) break;
      if (!(co_await s->Write(std::span(buf).first(*n))).ok()) break;
    }
    s->Close();
  };
}

TEST(HttpConnectClientTest, SuccessDeliversBytesAfterTheHeadFirst) {
  asio::io_context io;
  // The sizes move the head's end across writes. The answer is 50 bytes with a 45-byte head, so in
  // pieces of 7 the seventh write carries the final "\n\r\n" together with "earl", and the eighth
  // carries "y". The largest size sends all of it in one write.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    auto request = std::make_shared<std::string>();
    auto dialer = std::make_shared<PipeDialer>(
        Proxy("HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nearly", request, piece));
    Client client(dialer, Destination("proxy.test", 3128), "u", "p", "",
                  {{"Host", {"front.test"}}, {"X-Extra", {"1"}}});
    RunTask(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await client.DialContext(Context(), "tcp", Destination("site.test", 443));
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      if (!conn.ok()) co_return;
      EXPECT_EQ(co_await ReadN(**conn, 5), "early");
      EXPECT_TRUE((co_await (*conn)->Write(Bytes("echo"))).ok());
      EXPECT_EQ(co_await ReadN(**conn, 4), "echo");
      (*conn)->Close();
    }());
    // "dTpw" is the Base64 form of "u:p". Host and User-Agent come first, and the other lines
    // follow in the order of the sorted map. The Host override leaves the CONNECT target
    // unchanged.
    EXPECT_EQ(*request,
              "CONNECT site.test:443 HTTP/1.1\r\nHost: front.test\r\nUser-Agent: " +
                  std::string(kDefaultUserAgent) +
                  "\r\nProxy-Authorization: Basic dTpw\r\nProxy-Connection: Keep-Alive\r\n"
                  "X-Extra: 1\r\n\r\n");
    EXPECT_EQ(dialer->destinations.at(0), Destination("proxy.test", 3128));

    // The proxy connection fails at each of the client's operations in turn.
    size_t failed = adapter::testing::FailAtEveryOperation(
        adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
          auto faulty = std::make_shared<PipeDialer>(
              Proxy("HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nearly",
                    std::make_shared<std::string>(), piece));
          faulty->fault = fault;
          Client client(faulty, Destination("proxy.test", 3128), "u", "p", "", {});
          return RunTask(io, [&]() -> asio::awaitable<Status> {
            auto conn =
                co_await client.DialContext(Context(), "tcp", Destination("site.test", 443));
            if (!conn.ok()) co_return conn.error();
            std::string early(5, '\0');
            Status status = co_await adapter::ReadFull(
                **conn, std::span(reinterpret_cast<uint8_t*>(early.data()), early.size()));
            (*conn)->Close();
            // Wrong bytes count as a failure too, so a fault cannot pass unnoticed by altering the
            // data.
            if (status.ok() && early != "early") status = Error::New("read " + early);
            co_return status;
          }());
        });
    // A dial needs at least one write and one read, so a sweep that met fewer than two failures
    // did not reach the whole exchange.
    EXPECT_GT(failed, 1u);
  }
}

TEST(HttpConnectClientTest, FailuresAndNetworks) {
  asio::io_context io;
  // The first two answers have a complete head and fail on their status; the last two end before
  // the empty line, so the status is never looked at, not even the 200.
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "authentication required"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto dialer = std::make_shared<PipeDialer>(Proxy(c.answer, std::make_shared<std::string>()));
    Client client(dialer, Loopback(3128), "", "", "", {});
    auto conn = RunTask(io, client.DialContext(Context(), "tcp", Destination("a.test", 80)));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.error);
  }

  // This client's path and Host override conflict, but the network is checked before the request
  // is built, so the "udp" and "ip" dials still report their own errors.
  auto dialer = std::make_shared<PipeDialer>(Proxy("", std::make_shared<std::string>()));
  Client client(dialer, Loopback(3128), "", "", "/p", {{"Host", {"x.test"}}});
  EXPECT_TRUE(RunTask(io, client.DialContext(Context(), "udp", Loopback(53)))
                  .error()
                  .Is(common::tls::ErrInvalidArgument()));
  EXPECT_TRUE(RunTask(io, client.ListenPacket(Context(), Loopback(53)))
                  .error()
                  .Is(common::tls::ErrInvalidArgument()));
  EXPECT_EQ(RunTask(io, client.DialContext(Context(), "ip", Loopback(53))).error().message(),
            "unknown network: ip");
  EXPECT_EQ(
      RunTask(io, client.DialContext(Context(), "tcp", Destination("a.test", 1))).error().message(),
      "Host header and path are not allowed at the same time");
  // Neither the refused networks nor the refused request opened a connection.
  EXPECT_TRUE(dialer->networks.empty());
}

}  // namespace
}  // namespace tarvex::outbound::http
