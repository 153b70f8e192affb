// DNS over TLS against unbound, whose certificate comes from a test CA trusted through
// SSL_CERT_FILE.

#include "tarvex/dns/tls/transport.h"

#include <gtest/gtest.h>

#include "tarvex/dns/internal/encrypted_test_support.h"

namespace tarvex::dns::tls {
namespace {

using dns::testing::CertFileScope;
using dns::testing::EncryptedTransportTest;

// The peers are static and shared by the tests of the suite, so what one test asks also shows up
// in the query log that the next one reads.
class DoTTest : public EncryptedTransportTest {
 protected:
  static void SetUpTestSuite() {
    // Puts "tls" into the registry, which does not hold that scheme on its own.
    RegisterTransport();
    StartPeers();
  }
  static void TearDownTestSuite() { StopPeers(); }
  static std::string Address() {
    return "tls://127.0.0.1:" + std::to_string(peers_->unbound->tls_port());
  }
};

TEST_F(DoTTest, AnswersOverOneKeptConnectionUntilReset) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->Raw());

  for (int i = 0; i < 3; ++i) {
    auto answer = Ask(*transport);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)->id, 7);
    ASSERT_EQ((*answer)->answers.size(), 1u);
  }
  // Each query waits for the previous answer, so the connection is free again and one dial serves
  // all three.
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
  // The second argument makes the count wait until three lines are logged. More are accepted
  // because the log belongs to the whole suite.
  EXPECT_GE(peers_->unbound->CountLog("a.test. A IN", 3), 3);

  // Reset drops the kept connection but leaves the transport usable, so the next query dials a
  // second time.
  transport->Reset();
  ASSERT_TRUE(Ask(*transport).ok());
  EXPECT_EQ(dialer_->tcp_dials.load(), 2);

  ASSERT_TRUE(transport->Close().ok());
  EXPECT_FALSE(Ask(*transport).ok());
}

TEST_F(DoTTest, UntrustedCertificateFailsVerification) {
  // Trusts a CA that did not sign the server's certificate. Building the transport still succeeds,
  // since the handshake and its check only happen when a query is sent.
  CertFileScope trust(peers_->other_pki->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(*transport);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << answer.error().message();
}

}  // namespace
}  // namespace tarvex::dns::tls
