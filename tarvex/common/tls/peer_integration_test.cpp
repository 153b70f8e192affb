// The TLS layers against the openssl tool's server over loopback TCP.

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
#include "tarvex/testing/process_test_support.h"

namespace tarvex::common::tls {
namespace {

using tarvex::testing::RunTask;
using ::testing::StartsWith;
using tarvex::testing::Bytes;

struct PeerResult {
  std::string error;
  std::string response;
  std::string alpn;
  uint16_t version = 0;
};

// GET / from the peer at 127.0.0.1:port, reading until the peer ends the stream.
asio::awaitable<PeerResult> Fetch(uint16_t port, ConfigPtr config, bool fragment) {
  PeerResult out;
  auto executor = co_await asio::this_coro::executor;
  auto tcp = co_await adapter::DialTcp(executor, Destination(IPAddr::V4(127, 0, 0, 1), port));
  if (!tcp.ok()) {
    out.error = tcp.error().message();
    co_return out;
  }
  adapter::StreamPtr conn = *tcp;
  if (fragment) {
    TLSFragment f;
    f.enabled = true;
    f.size = {1, 1};
    conn = NewFragmentStream(conn, f);
  }
  auto tls = co_await ClientHandshake(Context(), conn, config);
  if (!tls.ok()) {
    out.error = tls.error().message();
    co_return out;
  }
  auto state = (*tls)->ConnectionState();
  out.alpn = state.negotiated_protocol;
  out.version = state.version;
  Status written = co_await (*tls)->Write(Bytes("GET / HTTP/1.0\r\n\r\n"));
  if (!written.ok()) {
    out.error = written.error().message();
    co_return out;
  }
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await (*tls)->ReadSome(buf);
    if (!n.ok()) {
      if (!n.error().Is(adapter::ErrEOF())) out.error = n.error().message();
      break;
    }
    out.response.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return out;
}

TEST(TLSPeerTest, OpenSSLServer) {
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  uint16_t port = tarvex::testing::FreePort();
  tarvex::testing::Process server(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       pki.cert_path(), "-key", pki.key_path(), "-alpn", "h2,http/1.1", "-www", "-quiet"},
      pki.dir().File("s_server.log"));
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(tarvex::testing::WaitForPort(port)) << server.Output();

  struct Case {
    const char* name;
    std::function<void(option::OutboundTLSOptions&)> edit;
    bool fragment;
    std::string error;  // empty: success
    std::string alpn;
    uint16_t version;
  };
  const Case cases[] = {
      {"tls 1.3 with alpn",
       [](auto& o) {
         o.alpn = option::Listable<std::string>{"h2", "http/1.1"};
       },
       false, "", "h2", 0x0304},
      {"tls 1.2", [](auto& o) { o.max_version = "1.2"; }, false, "", "", 0x0303},
      {"fragmented hello", [](auto&) {}, true, "", "", 0x0304},
      {"wrong name", [](auto& o) { o.server_name = "wrong.test"; }, false,
       "tls: failed to verify certificate: hostname mismatch", "", 0},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "example.test";
    o.certificate_path = pki.ca_path();
    c.edit(o);
    auto config = NewClient(Context(), "127.0.0.1", o);
    ASSERT_TRUE(config.ok()) << config.error().message();
    PeerResult r = RunTask(io, Fetch(port, *config, c.fragment));
    EXPECT_EQ(r.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_THAT(r.response, StartsWith("HTTP/1.0 200 ok"));
    EXPECT_EQ(r.alpn, c.alpn);
    EXPECT_EQ(r.version, c.version);
  }
}

}  // namespace
}  // namespace tarvex::common::tls
