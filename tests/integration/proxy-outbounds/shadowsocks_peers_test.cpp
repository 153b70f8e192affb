// The Shadowsocks methods against ss-server: downloads from nginx over TCP, a DNS query to
// dnsmasq over UDP.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peers_test_support.h"
#include "tarvex/adapter/io.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/outbound/shadowsocks/method.h"
#include "tarvex/transport/simpleobfs/obfs.h"
#include "tarvex/transport/sip003/plugin.h"

namespace tarvex::peers {
namespace {

// Runs the client side of the Shadowsocks methods against a real ss-server, checking TCP by the
// digest of a downloaded file and UDP by a DNS answer. A test starts its server first, because the
// client needs the port, then creates a method with the same name and password and layers it over
// a lower connection. Download makes that connection with plain TCP, optionally wrapped in obfs;
// the plugin test takes it from the plugin, and the UDP test builds it from bound packet streams.
// Servers stop when their objects go out of scope.
class SsServer : public Peer {
 public:
  // With `plugin`, ss-server starts it in front of itself on the port.
  SsServer(const std::string& method, const std::string& password, const std::string& plugin = "",
           const std::string& plugin_opts = "") {
    uint16_t port = FreePort();
    std::vector<std::string> argv = {
        "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m",
        method,      "-u", "-t",        "30"};
    // Without a plugin the flags are left out entirely, so ss-server is not handed an empty plugin
    // name.
    if (!plugin.empty()) {
      argv.insert(argv.end(), {"--plugin", plugin, "--plugin-opts", plugin_opts});
    }
    Start(argv, port);
  }
};

// obfs-server in front of ss-server.
class ObfsServer : public Peer {
 public:
  // The client dials this peer's port; obfs-server removes the disguise and forwards the rest to
  // `ss_port`, where ss-server has to be listening already.
  ObfsServer(const std::string& mode, uint16_t ss_port) {
    uint16_t port = FreePort();
    Start({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
           "127.0.0.1:" + std::to_string(ss_port)},
          port);
  }
};

class ShadowsocksPeersTest : public DownloadSuite {
 protected:
  // 3 << 20 is 3145728 bytes. An AEAD chunk holds at most 16383 bytes of payload, so the file
  // takes at least 193 chunks. With two nonces per chunk that makes 386, enough for the nonce
  // counter to carry into its second byte.
  static void SetUpTestSuite() { StartFile(3 << 20, 11); }

  // Downloads the file through `method` and ss-server.
  using Wrap = std::function<adapter::StreamPtr(adapter::StreamPtr)>;
  // `limit` becomes one absolute read deadline on the TCP stream, beneath the other layers, so it
  // bounds the whole download and not each read.
  Result<std::string> Download(outbound::shadowsocks::Method& method, uint16_t server_port,
                               std::chrono::seconds limit = std::chrono::seconds(60),
                               Wrap wrap = nullptr) {
    return RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      auto tcp =
          co_await adapter::DialTcp(co_await asio::this_coro::executor, Loopback(server_port));
      if (!tcp.ok()) co_return tcp.error();
      (*tcp)->SetReadDeadline(std::chrono::steady_clock::now() + limit);
      adapter::StreamPtr lower = *tcp;
      // The wrap goes under the encryption because the server side undoes it first: obfs-server
      // strips its layer before ss-server decrypts.
      if (wrap) lower = wrap(lower);
      // This call is not awaited and brings no verdict from the server; a wrong password can only
      // show once HttpGet uses the stream.
      auto conn = method.DialEarlyConn(lower, Loopback(nginx_->port()));
      co_return co_await HttpGet(conn, "127.0.0.1", "/file.bin");
    }());
  }
};

TEST_F(ShadowsocksPeersTest, EveryMethodOfSsServerCarriesADownload) {
  for (std::string name :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
        "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf"}) {
    SCOPED_TRACE(name);
    // One ss-server process speaks one method, so each round starts its own and stops it at the
    // end of the loop body.
    SsServer server(name, "s3cret");
    ASSERT_TRUE(server.ok()) << server.Output();
    auto method = outbound::shadowsocks::CreateMethod(Context(), name, "s3cret");
    ASSERT_TRUE(method.ok());
    auto body = Download(**method, server.port());
    ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << server.Output();
    EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  }
}

TEST_F(ShadowsocksPeersTest, SimpleObfsHttpAndTlsInFront) {
  SsServer server("chacha20-ietf-poly1305", "obfs-pass");
  ASSERT_TRUE(server.ok()) << server.Output();
  auto method =
      outbound::shadowsocks::CreateMethod(Context(), "chacha20-ietf-poly1305", "obfs-pass");
  struct Case {
    std::string mode;
    Wrap wrap;
  } cases[] = {
      {"http",
       [](adapter::StreamPtr s) {
         // The host is only what the disguise displays; the bytes go to the local obfs-server.
         return transport::simpleobfs::NewHTTPObfs(s, "www.bing.com", "80");
       }},
      {"tls",
       [](adapter::StreamPtr s) { return transport::simpleobfs::NewTLSObfs(s, "www.bing.com"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both modes share the one ss-server, and only this front is replaced.
    ObfsServer front(c.mode, server.port());
    ASSERT_TRUE(front.ok()) << front.Output();
    auto body = Download(**method, front.port(), std::chrono::seconds(60), c.wrap);
    ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << front.Output();
    EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  }
}

TEST_F(ShadowsocksPeersTest, V2RayPluginWebSocketWithAndWithoutMuxAndTls) {
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  // The two option strings of a case have to agree: the second uses /tunnel on both sides, and the
  // third turns on tls on both. There the server's cert is its own certificate, while the client's
  // cert is the CA it checks against.
  struct Case {
    std::string server_opts, client_opts;
  } cases[] = {
      // The server always expects Mux.Cool (it has no switch for it), so every case muxes.
      {"server", ""},  // mux 1 by default
      {"server;path=/tunnel", "path=/tunnel;mux=4;host=front.test"},
      {"server;tls;host=example.test;cert=" + pki.cert_path() + ";key=" + pki.key_path(),
       "tls;host=example.test;cert=" + pki.ca_path()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.client_opts);
    SsServer server("aes-128-gcm", "plugged", "ss-v2ray-plugin", c.server_opts);
    ASSERT_TRUE(server.ok()) << server.Output();
    auto method = outbound::shadowsocks::CreateMethod(Context(), "aes-128-gcm", "plugged");
    // The plugin's client half dials the port that the server's plugin listens on, so the server
    // has to be up by now.
    auto plugin = transport::sip003::CreatePlugin(Context(), "v2ray-plugin", c.client_opts, nullptr,
                                                  dialer_, Loopback(server.port()));
    ASSERT_TRUE(plugin.ok()) << plugin.error().message();
    auto body = RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      auto conn = co_await (*plugin)->DialContext(Context());
      if (!conn.ok()) co_return conn.error();

      // The layering is that of Download, with the plugin's stream in place of TCP.
      co_return co_await HttpGet((*method)->DialEarlyConn(*conn, Loopback(nginx_->port())),
                                 "127.0.0.1", "/file.bin");
    }());
    ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << server.Output();
    EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
  }
}

TEST_F(ShadowsocksPeersTest, WrongPasswordGivesNoData) {
  SsServer server("aes-256-gcm", "right");
  ASSERT_TRUE(server.ok()) << server.Output();
  auto method = outbound::shadowsocks::CreateMethod(Context(), "aes-256-gcm", "wrong");
  // ss-server never answers a connection it cannot decrypt, so that probes learn nothing.
  auto body = Download(**method, server.port(), std::chrono::seconds(2));
  ASSERT_FALSE(body.ok());
  // Either end may give up first: the two-second deadline passes, or the server closes the
  // connection.
  EXPECT_TRUE(body.error().Is(adapter::ErrTimeout()) || body.error().Is(adapter::ErrEOF()))
      << body.error().message();
}

TEST_F(ShadowsocksPeersTest, UdpDnsQueryThroughSsServer) {
  Dnsmasq dns("a.test", "192.0.2.7");
  ASSERT_TRUE(dns.ok()) << dns.Output();
  // The list covers both datagram formats: the first three methods are AEAD, with a salt and a tag
  // in each packet, and the last two are stream ciphers, which send an IV and no tag.
  for (std::string name : {"aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                           "aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(name);
    SsServer server(name, "udp-pass");
    ASSERT_TRUE(server.ok()) << server.Output();
    auto method = outbound::shadowsocks::CreateMethod(Context(), name, "udp-pass");
    // The packet connection seen as a datagram stream bound to dnsmasq.
    auto answer = RunTask(io_, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
      // Port 0 lets the system choose a free local port.
      auto udp = adapter::ListenUdp(co_await asio::this_coro::executor, Loopback(0));
      if (!udp.ok()) co_return udp.error();
      // There are two bindings: this inner one sends the encrypted datagrams to ss-server, and the
      // outer one below names dnsmasq as the target carried inside them.
      auto conn =
          (*method)->DialPacketConn(adapter::NewBoundPacketStream(*udp, Loopback(server.port())));
      co_return co_await AskDns(adapter::NewBoundPacketStream(conn, Loopback(dns.port())),
                                "a.test");
    }());
    ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << server.Output();
    // 16 is the 12-byte DNS header plus the 4 address bytes, which also keeps the indexing below
    // in range.
    ASSERT_GE(answer->size(), 16u);
    // The answer repeats the ID of the query, 0x1234, high byte first.
    EXPECT_EQ((*answer)[0], 0x12);
    EXPECT_EQ((*answer)[1], 0x34);
    EXPECT_EQ(LastAddress(*answer), (std::vector<uint8_t>{192, 0, 2, 7}));
  }
}

}  // namespace
}  // namespace tarvex::peers
