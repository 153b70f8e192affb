// The "socks", "http" and "shadowsocks" outbounds as the engine builds and uses them: through
// their constructors, a router of the test's, and real peers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peers_test_support.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/outbound/http/http_outbound.h"
#include "tarvex/outbound/internal/logger_test_support.h"
#include "tarvex/outbound/shadowsocks/shadowsocks_outbound.h"
#include "tarvex/outbound/socks/socks_outbound.h"

namespace tarvex::peers {
namespace {

using common::dialer::testing::FakeRouter;
using outbound::testing::RecordingLogger;

// Builds the three outbounds from option structs, as configuration would, and checks both what
// they report about themselves and what they carry. Traffic takes one of two roads: Download dials
// through DialContext, and Forward hands the outbound one end of a pipe through NewConnection.
// Both end in Fetch, whose bytes are compared with the file nginx serves. The fake router supplies
// name lookups and records them, the logger records lines, and the tests read both back. A peer
// has to be running before its port goes into the options.
class OutboundsTest : public DownloadSuite {
 protected:
  static void SetUpTestSuite() { StartFile(1 << 20, 21); }

  // Fetch receives the dial result unopened, so a failed dial returns its own error and no HTTP
  // request is sent.
  Result<std::string> Download(adapter::Outbound& out, Destination target) {
    return RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await Fetch(co_await out.DialContext(Context(), "tcp", target));
    }());
  }

  // The file through the outbound's routed-connection road: a pipe stands for the inbound
  // connection, whose metadata names `target`.
  Result<std::string> Forward(adapter::Outbound& out, Destination target) {
    return RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      auto [client, inbound] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
      adapter::InboundContext metadata;
      metadata.network = "tcp";
      // The outbound learns the target from this field alone; the pipe itself carries just the
      // HTTP bytes.
      metadata.destination = target;
      auto forward = [&out, inbound = inbound, metadata]() -> asio::awaitable<void> {
        (void)co_await out.NewConnection(Context(), inbound, metadata);
      };
      // The relay needs a coroutine of its own: Fetch writes its request into one end of the pipe
      // and waits for the reply while NewConnection serves the other end. Awaiting NewConnection
      // first would leave it with no request to forward. Its result is dropped, so a test sees a
      // failure only through what Fetch returns.
      asio::co_spawn(co_await asio::this_coro::executor, forward(), asio::detached);
      co_return co_await Fetch(client);
    }());
  }

  // The outbounds get this router as a raw pointer, so it has to outlive them; a fixture member
  // does, since the outbounds are locals of the test body. googletest builds a new fixture for
  // each test, so recorded lookups and log lines start empty.
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

TEST_F(OutboundsTest, Socks4ResolvesLocallyToIPv4AndRefusesUdp) {
  Dante proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  // The name exists only in the fake router, and it maps to the address nginx listens on, so a
  // download by name works only if the outbound asks the router.
  router_->addresses["files.test"] = {IPAddr::V4(127, 0, 0, 1)};
  option::SocksOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = proxy.port();
  options.version = "4";
  auto out = outbound::socks::NewSocks(router_.get(), logger_, "s4", options);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // A SOCKS 4 request has room for an IPv4 address but not for a name, hence the local resolving.
  // Network still lists udp, although dialing it fails further down.
  EXPECT_TRUE((*out)->resolve());
  EXPECT_EQ((*out)->Network(), (std::vector<std::string>{"tcp", "udp"}));

  const Destination named("files.test", nginx_->port());
  auto body = Download(**out, named);
  ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << proxy.Log();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  // Download made the one lookup so far. The ASSERT also keeps the index below from reaching into
  // an empty list.
  ASSERT_EQ(router_->Lookups().size(), 1u);
  EXPECT_EQ(router_->Lookups()[0].domain, "files.test");
  EXPECT_EQ(router_->Lookups()[0].strategy, -1);  // LookupDefault
  auto lines = logger_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info outbound connection to files.test:" + std::to_string(nginx_->port())),
            lines.end());

  // Routed connections resolve to IPv4 only before the SOCKS 4 request.
  auto forwarded = Forward(**out, named);
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().message() << "\n" << proxy.Log();
  EXPECT_EQ(Sha256Hex(*forwarded), Sha256Hex(*file_));
  // Entry 0 belongs to the direct download, so the routed connection's first lookup is entry 1;
  // further lookups would not fail the test.
  ASSERT_GE(router_->Lookups().size(), 2u);
  EXPECT_EQ(router_->Lookups()[1].strategy, option::DomainStrategy::kIPv4Only);
  // Dante saw only IPv4 addresses as destinations.
  EXPECT_EQ(proxy.Log().find("files.test"), std::string::npos);

  // These are two different refusals: udp is a known network that SOCKS 4 has no command for,
  // while ip is not a known network at all.
  auto udp = RunTask(io_, (*out)->DialContext(Context(), "udp", Loopback(53)));
  EXPECT_EQ(udp.error().message(), "socks4: udp unsupported");
  auto ip = RunTask(io_, (*out)->DialContext(Context(), "ip", Loopback(53)));
  EXPECT_EQ(ip.error().message(), "unknown network: ip");
  // A name the DNS cannot resolve fails with the lookup's error.
  auto unknown = RunTask(io_, (*out)->DialContext(Context(), "tcp", Destination("gone.test", 1)));
  // gone.test was never entered in the router's addresses, unlike files.test.
  EXPECT_FALSE(unknown.ok());

  // From here only construction is tested and nothing is dialed: an unknown version already fails
  // in NewSocks, and version 5 is accepted together with UDP over TCP.
  options.version = "6";
  EXPECT_EQ(outbound::socks::NewSocks(router_.get(), logger_, "s", options).error().message(),
            "unknown socks version: 6");
  options.version = "5";
  options.udp_over_tcp = option::UDPOverTCPOptions{true, 0};
  EXPECT_TRUE(outbound::socks::NewSocks(router_.get(), logger_, "s", options).ok());
}

TEST_F(OutboundsTest, HttpCarriesTcpOnly) {
  Tinyproxy proxy("u", "p");
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  option::HTTPOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = proxy.port();
  options.username = "u";
  options.password = "p";
  auto out = outbound::http::NewHTTP(Context(), router_.get(), logger_, "h", options);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->Type(), "http");
  EXPECT_EQ((*out)->Network(), std::vector<std::string>{"tcp"});
  auto body = Forward(**out, Loopback(nginx_->port()));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  // The error is matched by identity, not by its text.
  auto packet = RunTask(io_, (*out)->ListenPacket(Context(), Loopback(53)));
  EXPECT_TRUE(packet.error().Is(common::tls::ErrInvalidArgument()));

  // A wrong password shows up at the dial, not at construction: tinyproxy answers the CONNECT with
  // 401 and the client passes that status on.
  options.password = "bad";
  auto refused = outbound::http::NewHTTP(Context(), router_.get(), logger_, "h", options);
  EXPECT_EQ(Download(**refused, Loopback(nginx_->port())).error().message(),
            "unexpected status: 401 Unauthorized");
}

class SsServerPeer : public Peer {
 public:
  // The port is picked first because it is needed twice, on the command line and for the wait in
  // Start. That wait proves the TCP side only; -u turns on the UDP relay that the DNS question
  // needs.
  SsServerPeer(const std::string& method, const std::string& password) {
    uint16_t port = FreePort();
    Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method,
           "-u"},
          port);
  }
};

TEST_F(OutboundsTest, ShadowsocksTcpUdpAndPlugin) {
  SsServerPeer server("aes-256-gcm", "outbound-pass");
  ASSERT_TRUE(server.ok()) << server.Output();
  option::ShadowsocksOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = server.port();
  // Shadowsocks negotiates neither method nor password, so both have to equal what the server was
  // started with.
  options.method = "aes-256-gcm";
  options.password = "outbound-pass";
  auto out =
      outbound::shadowsocks::NewShadowsocks(Context(), router_.get(), logger_, "ss", options);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->Type(), "shadowsocks");
  EXPECT_EQ((*out)->Network(), (std::vector<std::string>{"tcp", "udp"}));
  auto body = Forward(**out, Loopback(nginx_->port()));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));

  // UDP: a DNS question through a bound datagram stream.
  Dnsmasq dns("c.test", "203.0.113.5");
  ASSERT_TRUE(dns.ok()) << dns.Output();
  // AskDns sends up to five queries and waits one second for each answer, so a single lost
  // datagram does not fail the test.
  auto answer = RunTask(io_, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    co_return co_await AskDns(co_await (*out)->DialContext(Context(), "udp", Loopback(dns.port())),
                              "c.test");
  }());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(LastAddress(*answer), (std::vector<uint8_t>{203, 0, 113, 5}));

  // The count is taken before the dial to show that an unknown network is refused before any
  // connection line is logged.
  size_t before = logger_->Lines().size();
  auto ip = RunTask(io_, (*out)->DialContext(Context(), "ip", Loopback(1)));
  EXPECT_EQ(ip.error().message(), "unknown network: ip");
  EXPECT_EQ(logger_->Lines().size(), before);
}

TEST_F(OutboundsTest, ShadowsocksConstructionFailures) {
  option::ShadowsocksOutboundOptions base;
  base.server.server = "127.0.0.1";
  // No server is started in this test: the failures come from construction alone.
  base.server.server_port = 8388;
  base.method = "aes-128-gcm";
  base.password = "pw";
  struct Case {
    std::function<void(option::ShadowsocksOutboundOptions&)> change;
    std::string error;
  } cases[] = {
      {[](auto& o) { o.method = "aes-128-ocb"; }, "unknown method: aes-128-ocb"},
      {[](auto& o) { o.plugin = "kcptun"; }, "plugin not found: kcptun"},
      {[](auto& o) {
         o.plugin = "obfs-local";
         // Nothing stands before the equals sign, so the option has an empty key.
         o.plugin_opts = "=x";
       },
       "parse plugin_opts: empty key in \"\""},
      {[](auto& o) {
         o.plugin = "obfs-local";
         // The mode is matched with its case, so TLS in capitals is not the mode tls.
         o.plugin_opts = "obfs=TLS";
       },
       "unknown obfs mode TLS"},
      {[](auto& o) {
         // The optional has to be filled before its fields are written through the arrow.
         o.multiplex.emplace();
         o.multiplex->enabled = true;
         o.multiplex->protocol = "foo";
       },
       "unknown protocol: foo"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so one bad value cannot cause the next case's error.
    auto options = base;
    c.change(options);
    auto out =
        outbound::shadowsocks::NewShadowsocks(Context(), router_.get(), logger_, "ss", options);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
  }
  // The registry builds the type from an entry.
  outbound::shadowsocks::RegisterShadowsocks();
  option::Outbound entry;
  // New finds the constructor by this string, so the registration above has to come first.
  entry.type = "shadowsocks";
  entry.Mutable<option::ShadowsocksOutboundOptions>() = base;
  auto built = outbound::New(Context(), router_.get(), logger_, "ss", entry);
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ((*built)->Type(), "shadowsocks");
}

}  // namespace
}  // namespace tarvex::peers
