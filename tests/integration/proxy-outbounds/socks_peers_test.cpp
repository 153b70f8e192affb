// The SOCKS client against microsocks (SOCKS 5 with a password) and Dante (SOCKS 4, 4a and 5,
// UDP ASSOCIATE).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peers_test_support.h"
#include "tarvex/outbound/socks/client.h"

namespace tarvex::peers {
namespace {

// Drives the SOCKS client against two real proxies and compares what arrives with the file nginx
// serves, or with the address dnsmasq was told to give. Each test starts its proxy first and then
// builds clients on that port, one for each combination of version and credentials. Download turns
// a failed handshake into an error result, so refusals are checked by their message. UDP does not
// go through Download: it dials a datagram stream and asks a DNS question over it.
class SocksPeersTest : public DownloadSuite {
 protected:
  static void SetUpTestSuite() { StartFile(2 << 20, 5); }

  Result<std::string> Download(outbound::socks::Client& client, Destination target) {
    return RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await Fetch(co_await client.DialContext(Context(), "tcp", target));
    }());
  }
};

TEST_F(SocksPeersTest, MicrosocksWithPassword) {
  Microsocks proxy("alice", "wonder");
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  outbound::socks::Client good(dialer_, Loopback(proxy.port()), outbound::socks::Version::kV5,
                               "alice", "wonder");
  auto body = Download(good, Loopback(nginx_->port()));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));

  // The user name is right and only the password differs, so the handshake gets as far as the
  // password exchange before it fails.
  outbound::socks::Client bad(dialer_, Loopback(proxy.port()), outbound::socks::Version::kV5,
                              "alice", "nope");
  auto refused = Download(bad, Loopback(nginx_->port()));
  EXPECT_EQ(refused.error().message(), "socks5: authentication failed");
  // Without a user name only "no authentication" is offered, which microsocks refuses here.
  outbound::socks::Client anonymous(dialer_, Loopback(proxy.port()), outbound::socks::Version::kV5,
                                    "", "");
  // This refusal comes one step earlier than the wrong password, while the two sides are still
  // choosing a method.
  EXPECT_EQ(Download(anonymous, Loopback(nginx_->port())).error().message(),
            "socks5: no acceptable authentication methods");
}

TEST_F(SocksPeersTest, DanteAllVersionsAndUdp) {
  Dante proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  // The target is an IPv4 address, the one form that all three versions can carry.
  for (auto version : {outbound::socks::Version::kV4, outbound::socks::Version::kV4A,
                       outbound::socks::Version::kV5}) {
    outbound::socks::Client client(dialer_, Loopback(proxy.port()), version, "", "");
    auto body = Download(client, Loopback(nginx_->port()));
    ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << proxy.Log();
    EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  }
  // SOCKS 5 hands the name to the proxy, which resolves it. (Dante takes no SOCKS 4a names:
  // it dials 0.0.0.1, whoever the client is.)
  outbound::socks::Client named(dialer_, Loopback(proxy.port()), outbound::socks::Version::kV5, "",
                                "");
  // The proxy runs on the same host as nginx, so its own localhost leads to the same server.
  auto body = Download(named, Destination("localhost", nginx_->port()));
  ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << proxy.Log();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));

  Dnsmasq dns("b.test", "198.51.100.9");
  ASSERT_TRUE(dns.ok()) << dns.Output();
  outbound::socks::Client client(dialer_, Loopback(proxy.port()), outbound::socks::Version::kV5, "",
                                 "");
  auto answer = RunTask(io_, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    // The datagram stream is bound to dnsmasq's address, so AskDns writes bare DNS messages and
    // the client deals with the SOCKS side.
    co_return co_await AskDns(co_await client.DialContext(Context(), "udp", Loopback(dns.port())),
                              "b.test");
  }());
  ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << proxy.Log();
  EXPECT_EQ(LastAddress(*answer), (std::vector<uint8_t>{198, 51, 100, 9}));
}

}  // namespace
}  // namespace tarvex::peers
