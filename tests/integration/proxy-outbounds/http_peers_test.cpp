// The HTTP CONNECT client against tinyproxy with Basic authentication, plain and behind
// stunnel over TLS.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peers_test_support.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/outbound/http/client.h"

namespace tarvex::peers {
namespace {

// Downloads a 2 MiB file from nginx through the HTTP CONNECT client and compares SHA-256 digests,
// so a truncated or altered tunnel shows up as a mismatch. The suite shares nginx and the file,
// while each test starts its own tinyproxy before building a client on its port. Download passes
// the dial result, error included, to Fetch, so a refused CONNECT comes back as the error whose
// text the tests compare.
class HttpPeersTest : public DownloadSuite {
 protected:
  static void SetUpTestSuite() { StartFile(2 << 20, 9); }

  Result<std::string> Download(outbound::http::Client& client) {
    // The closure is a temporary that lives until RunTask returns, so the coroutine can use what
    // it captured by reference.
    return RunTask(io_, [&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await Fetch(
          co_await client.DialContext(Context(), "tcp", Loopback(nginx_->port())));
    }());
  }
};

TEST_F(HttpPeersTest, TinyproxyWithBasicAuth) {
  Tinyproxy proxy("bob", "builder");
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  outbound::http::Client good(dialer_, Loopback(proxy.port()), "bob", "builder", "", {});
  auto body = Download(good);
  ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << proxy.Output();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));

  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401, which is not the
  // 407 the client names "authentication required".
  outbound::http::Client none(dialer_, Loopback(proxy.port()), "", "", "", {});
  EXPECT_EQ(Download(none).error().message(), "authentication required");
  outbound::http::Client bad(dialer_, Loopback(proxy.port()), "bob", "wrong", "", {});
  EXPECT_EQ(Download(bad).error().message(), "unexpected status: 401 Unauthorized");
}

TEST_F(HttpPeersTest, TinyproxyOverTls) {
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  Tinyproxy proxy("bob", "builder");
  ASSERT_TRUE(proxy.ok()) << proxy.Output();
  // stunnel needs the port of a running tinyproxy: the client speaks TLS to `front`, which passes
  // the plain CONNECT on to the proxy.
  Stunnel front(proxy.port(), pki.cert_path(), pki.key_path());
  ASSERT_TRUE(front.ok()) << front.Output();

  option::OutboundTLSOptions options;
  options.enabled = true;
  options.server_name = "example.test";
  options.certificate_path = pki.ca_path();
  auto tls_dialer = common::tls::NewDialerFromOptions(Context(), dialer_, "127.0.0.1", options);
  ASSERT_TRUE(tls_dialer.ok()) << tls_dialer.error().message();
  outbound::http::Client client(*tls_dialer, Loopback(front.port()), "bob", "builder", "", {});
  auto body = Download(client);
  ASSERT_TRUE(body.ok()) << body.error().message() << "\n" << front.Output();
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(*file_));
}

}  // namespace
}  // namespace tarvex::peers
