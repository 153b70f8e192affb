// DNS over HTTP/3 against the loopback test server (tests/tools/quic-test-server; Debian
// packages no DNS-over-HTTP/3 server), with a test CA trusted through SSL_CERT_FILE.

#include "tarvex/dns/h3/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "tarvex/dns/internal/encrypted_test_support.h"
#include "tests/tools/quic-test-server/dns_fixture_test_support.h"

namespace tarvex::dns::h3 {
namespace {

using dns::testing::CertFileScope;
using dns::testing::DirectDialer;
namespace qt = tarvex::common::quic::testing;

// The tests share the server that SetUpTestSuite starts, so they compare its counters with values
// read at their own start.
class DoH3Test : public qt::DNSServerTest {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    StartPeers({"h3"});
  }
  static std::string Address(const std::string& path = "/dns-query") {
    return "h3://" + ServerHostPort() + path;
  }
};

// Three queries may cost one handshake and one UDP socket; after Reset the next query costs one
// more of each, and after Close a query fails instead of dialling again.
TEST_F(DoH3Test, PostsQueriesOverOneKeptConnectionUntilReset) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->Raw());
  int before = peers_->server->handshakes();
  size_t seen_before = peers_->server->requests().size();

  for (int i = 0; i < 3; ++i) {
    auto answer = Ask(transport);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // The caller's id comes back although the server saw 0, as checked below.
    EXPECT_EQ((*answer)->id, 7);
    ASSERT_EQ(message::AnswerAddresses(**answer).size(), 1u);
    EXPECT_EQ(message::AnswerAddresses(**answer)[0], IPAddr::V4(192, 0, 2, 1));
  }
  EXPECT_EQ(WaitHandshakes(before + 1), before + 1);
  EXPECT_EQ(dialer_->udp_listens.load(), 1);

  auto requests = peers_->server->requests();
  ASSERT_EQ(requests.size(), seen_before + 3);
  const auto& last = requests.back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.path, "/dns-query");
  EXPECT_EQ(last.content_type, "application/dns-message");
  EXPECT_EQ(last.accept, "application/dns-message");
  EXPECT_EQ(peers_->server->query_ids().back(), 0);

  transport->Reset();
  transport->Reset();  // overlapping and repeated resets are harmless
  ASSERT_TRUE(Ask(transport).ok());
  EXPECT_EQ(WaitHandshakes(before + 2), before + 2);
  EXPECT_EQ(dialer_->udp_listens.load(), 2);

  ASSERT_TRUE(transport->Close().ok());
  EXPECT_FALSE(Ask(transport).ok());
}

TEST_F(DoH3Test, StatusOtherThan200Fails) {
  CertFileScope trust(peers_->pki->ca_path());
  // A path that the server answers with 404.
  auto transport = Make(Address("/elsewhere"));
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(transport);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "unexpected status: 404 Not Found");
  // The connection stays usable for the next query.
  answer = Ask(transport);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "unexpected status: 404 Not Found");
  // Still one socket: an error status leaves the Client open, so Exchange neither retries nor
  // dials again.
  EXPECT_EQ(dialer_->udp_listens.load(), 1);
  ASSERT_TRUE(transport->Close().ok());
}

TEST_F(DoH3Test, UntrustedCertificateFailsVerification) {
  ExpectUntrustedCertificateFails(Address());
}

TEST_F(DoH3Test, ConnectionClosedByTheServerIsReplaced) { ExpectServerCloseIsSurvived(Address()); }

TEST_F(DoH3Test, GoAwayMovesLaterQueriesToANewConnection) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(Ask(transport).ok());
  peers_->server->GoAway();
  // Whether the GOAWAY arrives before or after the next request goes out, the request is
  // answered, on a new connection.
  for (int i = 0; i < 3; ++i) {
    // A request caught by the GOAWAY on the old connection fails with its Client closed, which
    // makes Exchange ask again on a new one.
    auto answer = Ask(transport);
    ASSERT_TRUE(answer.ok()) << i << ": " << answer.error().message();
  }
  // One socket for the query before the GOAWAY and one shared by the three after it.
  EXPECT_EQ(dialer_->udp_listens.load(), 2);
  ASSERT_TRUE(transport->Close().ok());
}

TEST_F(DoH3Test, ManyQueriesShareOneConnection) { ExpectManyQueriesOnOneConnection(Address()); }

TEST(DoH3AddressTest, BadAddressesAreRefused) {
  // This test runs without the fixture, so it registers the scheme itself; no server is needed, as
  // it builds transports but sends no query.
  RegisterTransport();
  auto dialer = std::make_shared<DirectDialer>();
  // In turn: no host, a character not allowed in a host, and a port above 65535.
  for (const char* address : {"h3://", "h3://bad_host!/dns-query", "h3://1.2.3.4:99999/x"}) {
    auto transport =
        CreateTransport(TransportOptions{.name = "doh3", .dialer = dialer, .address = address});
    ASSERT_FALSE(transport.ok()) << address;
    EXPECT_EQ(transport.error().message(), "invalid server address") << address;
  }
  // A missing path is allowed and becomes "/".
  EXPECT_TRUE(CreateTransport(
                  TransportOptions{.name = "doh3", .dialer = dialer, .address = "h3://dns.test"})
                  .ok());
  // The address is good here, so the failure comes from the missing dialer.
  EXPECT_FALSE(
      CreateTransport(TransportOptions{.name = "doh3", .address = "h3://dns.test/dns-query"}).ok());
}

}  // namespace
}  // namespace tarvex::dns::h3
