// The SOCKS client against microsocks (SOCKS 5 with a password) and Dante (SOCKS 4, 4a and 5,
// UDP ASSOCIATE).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peers.h"
#include "tarvex/outbound/socks/client.h"

namespace tarvex::peers {
namespace {

class SocksPeersTest : public DownloadSuite {
 protected:
  static void SetUpTestSuite() { StartFile(2 << 20, 5); }

  Result<std::string> Download(socks::Client& client, Destination target) {
    return RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await Fetch(co_await client.DialContext(Context(), "tcp", target));
    }());
  }
};

TEST_F(SocksPeersTest, MicrosocksWithPassword) {
  Microsocks proxy("alice", "wonder");
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  socks::Client good(dialer_, Loopback(proxy.port()), socks::Version::kV5, "alice", "wonder");
  auto body = Download(good, Loopback(nginx_->port()));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));

  socks::Client bad(dialer_, Loopback(proxy.port()), socks::Version::kV5, "alice", "nope");
  auto refused = Download(bad, Loopback(nginx_->port()));
  EXPECT_EQ(refused.error().message(), "socks5: authentication failed");
  // Without a user name only "no authentication" is offered, which microsocks refuses here.
  socks::Client anonymous(dialer_, Loopback(proxy.port()), socks::Version::kV5, "", "");
  EXPECT_EQ(Download(anonymous, Loopback(nginx_->port())).error().message(),
            "socks5: no acceptable authentication methods");
}

TEST_F(SocksPeersTest, DanteAllVersionsAndUdp) {
  Dante proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  for (auto version : {socks::Version::kV4, socks::Version::kV4A, socks::Version::kV5}) {
    socks::Client client(dialer_, Loopback(proxy.port()), version, "", "");
    auto body = Download(client, Loopback(nginx_->port()));
    ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << proxy.Log();
    EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  }
  // SOCKS 5 hands the name to the proxy, which resolves it. (Dante takes no SOCKS 4a names:
  // it dials 0.0.0.1, whoever the client is.)
  socks::Client named(dialer_, Loopback(proxy.port()), socks::Version::kV5, "", "");
  auto body = Download(named, Destination("localhost", nginx_->port()));
  ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << proxy.Log();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));

  Dnsmasq dns("b.test", "198.51.100.9");
  ASSERT_TRUE(dns.ok()) << dns.Output();
  socks::Client client(dialer_, Loopback(proxy.port()), socks::Version::kV5, "", "");
  auto answer = RunTask(io_, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto conn = co_await client.DialContext(Context(), "udp", Loopback(dns.port()));
    if (!conn.ok()) co_return conn.error();
    auto query = DnsQuery("b.test");
    std::vector<uint8_t> buf(1500);
    for (int attempt = 0; attempt < 5; ++attempt) {
      TVX_CO_RETURN_IF_ERROR(co_await (*conn)->Write(query));
      (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      auto n = co_await (*conn)->ReadSome(buf);
      if (!n.ok()) continue;
      buf.resize(*n);
      (*conn)->Close();
      co_return buf;
    }
    (*conn)->Close();
    co_return Error::New("no answer");
  }());
  ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << proxy.Log();
  std::vector<uint8_t> tail(answer->end() - 4, answer->end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{198, 51, 100, 9}));
}

}  // namespace
}  // namespace tarvex::peers
