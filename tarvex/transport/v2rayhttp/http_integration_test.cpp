// The HTTP transport's HTTP/2 mode against v2ray's "http" (h2) transport, both ways.

#include <gtest/gtest.h>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"
#include "tarvex/transport/v2rayhttp/http.h"

namespace tarvex::transport::v2rayhttp {
namespace {

using tarvex::testing::RunTask;

const IPAddr kLoopback = *ParseAddr("127.0.0.1");

// A plain TCP echo on a loopback port, on a thread of its own.
class TcpEcho {
 public:
  // Listening happens before the thread starts, so port() is valid as soon as the constructor
  // returns. The work guard keeps run() from returning while no connection is pending.
  TcpEcho() : work_(asio::make_work_guard(io_)) {
    listener_ = *adapter::TcpListener::Listen(io_.get_executor(), Destination(kLoopback, 0));
    auto l = listener_;
    // co_spawn takes over the closure, so the captured listener lives as long as the accept loop
    // does.
    auto accept = [l]() -> asio::awaitable<void> {
      while (true) {
        auto c = co_await l->Accept();
        // A failed Accept, as after the destructor has closed the listener, ends the loop.
        if (!c.ok()) co_return;
        auto echo = [conn = *c]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(65536);
          while (true) {
            auto n = co_await conn->ReadSome(buf);
            if (!n.ok() || !(co_await conn->Write(std::span(buf.data(), *n))).ok()) break;
          }
          conn->Close();
        };
        // Each connection gets a coroutine of its own, so a long-lived one does not hold up the
        // next Accept.
        asio::co_spawn((*c)->GetExecutor(), std::move(echo), asio::detached);
      }
    };
    asio::co_spawn(io_, std::move(accept), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The context is stopped before the join, since run() has to return for the thread to end. The
  // join must come before the members go: destroying a joinable std::thread terminates the
  // process.
  ~TcpEcho() {
    listener_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return listener_->LocalAddr().port; }

 private:
  // Declared first and therefore destroyed last, after the guard and the listener that refer to
  // it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<adapter::TcpListener> listener_;
  std::thread thread_;
};

// A JSON fragment without outer braces; the caller splices it into the streamSettings object after
// a comma.
std::string TLSServerBlock(const common::tls::testing::TestPKI& pki) {
  return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
         pki.cert_path() + R"(","keyFile":")" + pki.key_path() + R"("}]})";
}

// v2ray: a port forward whose inbound side speaks the h2 transport, to an echo server.
TEST(PeerTest, ClientAgainstV2RayHTTP2Inbound) {
  // A missing binary fails the test instead of skipping it, so an incomplete setup cannot pass as
  // success.
  ASSERT_EQ(system("command -v v2ray >/dev/null 2>&1"), 0)
      << "v2ray is missing: run scripts/install-deps.sh";
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  TcpEcho echo;
  tarvex::testing::TempDir dir;
  // Chosen up front because the number has to stand in the config file before v2ray starts.
  uint16_t port = tarvex::testing::FreePort();
  tarvex::testing::WriteText(
      dir.File("config.json"),
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
          std::to_string(port) +
          R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
          std::to_string(echo.port()) +
          R"(,"network":"tcp"},"streamSettings":{"network":"http","httpSettings":{"path":"/abc"},)" +
          TLSServerBlock(pki) + R"(}}],"outbounds":[{"protocol":"freedom"}]})");
  tarvex::testing::Process v2ray({"v2ray", "-config", dir.File("config.json")}, dir.File("log"));
  // The process needs some time to open its port, and a dial before that would be refused. Its log
  // becomes the failure message.
  ASSERT_TRUE(tarvex::testing::WaitForPort(port)) << tarvex::testing::ReadText(dir.File("log"));

  auto tls_config = common::tls::NewSTDClient(Context(), "127.0.0.1:443", pki.ClientOptions());
  ASSERT_TRUE(tls_config.ok());
  option::V2RayHTTPOptions o;
  // The inbound is configured with "/abc", so this stream also shows that v2ray accepts a longer
  // path under its own.
  o.path = "/abc/x";
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(),
                          Destination(kLoopback, port), o, *tls_config);
  ASSERT_TRUE(client.ok());
  asio::io_context io;
  auto result = RunTask(io, [&]() -> asio::awaitable<Status> {
    // Two streams, one after the other on the shared connection, then one more after Close.
    for (int i = 0; i < 3; ++i) {
      // The third round starts with the pooled connection closed, so its dial has to make a new
      // one through the same client.
      if (i == 2) (void)(*client)->Close();
      auto conn = co_await (*client)->DialContext(Context());
      if (!conn.ok()) co_return conn.error();
      // The length differs by round (200000, 200001, 200002), so an echo left over from an earlier
      // round cannot pass the comparison.
      auto data = v2ray::testing::Pattern(200000 + i);
      auto r = co_await v2ray::testing::RoundTrip(**conn, data);
      (*conn)->Close();
      if (!r.ok()) co_return r.error();
      if (*r != data) co_return Error::New("echo differs");
    }
    // A path outside the inbound's is refused.
    option::V2RayHTTPOptions wrong;
    wrong.path = "/elsewhere";
    auto other = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(),
                           Destination(kLoopback, port), wrong, *tls_config);
    // The dial is expected to succeed: in HTTP/2 mode a refusal shows only at the first read.
    auto conn = co_await (*other)->DialContext(Context());
    std::vector<uint8_t> buf(10);
    auto n = co_await (*conn)->ReadSome(buf);
    (void)(*other)->Close();
    (void)(*client)->Close();
    // Judged after both clients are closed, so neither outcome leaves a connection open.
    if (n.ok()) co_return Error::New("wrong path accepted");
    EXPECT_EQ(n.error().message(), "v2ray-http: unexpected status: 404 Not Found");
    co_return Ok();
  }());
  EXPECT_TRUE(result.ok()) << result.error().message() << "\n"
                           << tarvex::testing::ReadText(dir.File("log"));
}

// v2ray: a port forward whose outbound side speaks the h2 transport, to our server.
TEST(PeerTest, V2RayHTTP2OutboundAgainstServer) {
  ASSERT_EQ(system("command -v v2ray >/dev/null 2>&1"), 0)
      << "v2ray is missing: run scripts/install-deps.sh";
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto server_tls = common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
  ASSERT_TRUE(server_tls.ok());
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  option::V2RayHTTPOptions o;
  o.path = "/abc";
  // The server accepts only listed hosts, so the same name has to appear under "host" in v2ray's
  // httpSettings below.
  o.host = option::Listable<std::string>{"example.test"};
  v2ray::testing::Served served(NewServer(Context(), *server_tls, handler, o));
  tarvex::testing::TempDir dir;
  uint16_t port = tarvex::testing::FreePort();
  // The dokodemo-door inbound takes plain TCP and forwards it to a fixed address, so the test
  // needs no proxy protocol of its own; the freedom outbound wraps the traffic in HTTP/2 over TLS.
  // The CA file is listed with usage "verify" so that v2ray accepts the test certificate.
  tarvex::testing::WriteText(
      dir.File("config.json"),
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
          std::to_string(port) +
          R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
          std::to_string(served.port()) +
          R"(,"network":"tcp"}}],"outbounds":[{"protocol":"freedom","streamSettings":)"
          R"({"network":"http","httpSettings":{"path":"/abc/v","host":["example.test"]},)"
          R"("security":"tls","tlsSettings":{"serverName":"example.test","certificates":)"
          R"([{"usage":"verify","certificateFile":")" +
          pki.ca_path() + R"("}]}}}]})");
  tarvex::testing::Process v2ray({"v2ray", "-config", dir.File("config.json")}, dir.File("log"));
  ASSERT_TRUE(tarvex::testing::WaitForPort(port)) << tarvex::testing::ReadText(dir.File("log"));
  asio::io_context io;
  auto result = RunTask(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto tcp =
        co_await adapter::DialTcp(co_await asio::this_coro::executor, Destination(kLoopback, port));
    if (!tcp.ok()) co_return tcp.error();
    adapter::StreamPtr conn = *tcp;
    // 300000 bytes exceed HTTP/2's default flow-control window of 65535, so unless a peer
    // announces a larger one the transfer depends on window updates in both directions.
    auto r = co_await v2ray::testing::RoundTrip(*conn, v2ray::testing::Pattern(300000));
    conn->Close();
    co_return r;
  }());
  ASSERT_TRUE(result.ok()) << result.error().message() << "\n"
                           << tarvex::testing::ReadText(dir.File("log"));
  EXPECT_TRUE(*result == v2ray::testing::Pattern(300000));
  // A refused host, path or method would have been reported to the handler.
  EXPECT_TRUE(handler->errors().empty());
}

// curl as an independent HTTP/2 client: cleartext with prior knowledge, and over TLS.
TEST(PeerTest, CurlAgainstServer) {
  ASSERT_EQ(system("command -v curl >/dev/null 2>&1"), 0)
      << "curl is missing: run scripts/install-deps.sh";
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto server_tls = common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
  ASSERT_TRUE(server_tls.ok());
  option::V2RayHTTPOptions o;
  o.path = "/abc";
  o.host = option::Listable<std::string>{"a.example"};
  o.method = "PUT";
  // One handler serves both servers; only the TLS config differs between them.
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  v2ray::testing::Served plain(NewServer(Context(), nullptr, handler, o));
  v2ray::testing::Served secure(NewServer(Context(), *server_tls, handler, o));
  tarvex::testing::TempDir dir;
  // `body` false: a request without a body. A refused request is asked for without one: the
  // server answers before reading a body and then, as HTTP/2 lets it, resets the stream with
  // NO_ERROR so the client stops sending; curl, when that reset comes while it is still
  // sending, gives up on the answer it already has.
  auto curl = [&](const std::string& options, const std::string& url, bool body = true) {
    std::string out = dir.File("out");
    // The -w output goes to the status file and the answer body to `out`. Joined below they read
    // like "2 200 hello": HTTP version, status code, echoed body.
    std::string cmd = "curl -s -m 20 -X PUT -H 'Host: a.example' " +
                      std::string(body ? "--data-binary hello " : "") + "-o " + out +
                      " -w '%{http_version} %{http_code}' " + options + " " + url + " > " +
                      dir.File("status") + " 2>&1";
    (void)system(cmd.c_str());
    return tarvex::testing::ReadText(dir.File("status")) + " " + tarvex::testing::ReadText(out);
  };
  std::string h2c = "--http2-prior-knowledge";
  std::string base = "http://127.0.0.1:" + std::to_string(plain.port());
  EXPECT_EQ(curl(h2c, base + "/abc/x"), "2 200 hello");
  // "/ab" does not start with "/abc". Only the version and code are compared, as the text after
  // them is not part of the check.
  EXPECT_EQ(curl(h2c, base + "/ab", false).substr(0, 5), "2 404");
  // The --resolve option sends the name example.test to loopback, so curl can verify the
  // certificate by name while connecting to 127.0.0.1. The host the server checks is still
  // a.example, from the -H option.
  std::string tls_options = "--http2 --cacert " + pki.ca_path() +
                            " --resolve example.test:" + std::to_string(secure.port()) +
                            ":127.0.0.1";
  EXPECT_EQ(curl(tls_options, "https://example.test:" + std::to_string(secure.port()) + "/abc"),
            "2 200 hello");
}

}  // namespace
}  // namespace tarvex::transport::v2rayhttp
