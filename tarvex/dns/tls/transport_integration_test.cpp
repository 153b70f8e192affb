// DNS over TLS against stunnel terminating TLS in front of dnsmasq's TCP port, with a test CA
// trusted through SSL_CERT_FILE.

#include "tarvex/dns/tls/transport.h"

#include <gtest/gtest.h>

#include "tarvex/dns/internal/encrypted_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::dns::tls {
namespace {

using dns::testing::CertFileScope;
using dns::testing::EncryptedTransportTest;

class DoTTest : public EncryptedTransportTest {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    if (!StartPeers()) return;
    port_ = tarvex::testing::FreePort();
    const auto& pki = *peers_->pki;
    std::string conf = pki.dir().File("stunnel.conf");
    tarvex::testing::WriteText(
        conf, "foreground = yes\npid =\n[dot]\naccept = 127.0.0.1:" + std::to_string(port_) +
                  "\nconnect = 127.0.0.1:" + std::to_string(peers_->dnsmasq->port()) +
                  "\ncert = " + pki.cert_path() + "\nkey = " + pki.key_path() + "\n");
    stunnel_ = new tarvex::testing::Process({"stunnel4", conf}, pki.dir().File("stunnel.log"));
    if (!stunnel_->running() || !tarvex::testing::WaitForPort(port_)) {
      error_ = "stunnel4 did not start: " + stunnel_->Output();
    }
  }
  static void TearDownTestSuite() {
    delete stunnel_;
    StopPeers();
  }
  static std::string Address() { return "tls://127.0.0.1:" + std::to_string(port_); }

  static inline tarvex::testing::Process* stunnel_ = nullptr;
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
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
  EXPECT_GE(peers_->dnsmasq->CountLog("query[A] a.test from", 3), 3);

  transport->Reset();
  ASSERT_TRUE(Ask(*transport).ok());
  EXPECT_EQ(dialer_->tcp_dials.load(), 2);

  ASSERT_TRUE(transport->Close().ok());
  EXPECT_FALSE(Ask(*transport).ok());
}

TEST_F(DoTTest, UntrustedCertificateFailsVerification) {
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
