// DNS over TLS against stunnel terminating TLS in front of dnsmasq's TCP port, with a test CA
// trusted through SSL_CERT_FILE.

#include "tarvex/dns/tls/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tarvex/common/tls/test_support.h"
#include "tarvex/dns/internal/test_util.h"

namespace tarvex::dns::tls {
namespace {

using dns::testing::DirectDialer;
using dns::testing::Dnsmasq;
using dns::testing::RunTask;
namespace tt = tarvex::tls::testing;

// Points SSL_CERT_FILE at `path` for the object's life.
class CertFileScope {
 public:
  explicit CertFileScope(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~CertFileScope() {
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

class DoTTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    auto started = Dnsmasq::Start({"address=/a.test/192.0.2.1"}, {});
    if (!started.ok()) {
      error_ = new std::string(started.error().message());
      return;
    }
    dnsmasq_ = std::move(*started).release();
    pki_ = new tt::TestPKI();
    other_pki_ = new tt::TestPKI();
    if (!pki_->ok() || !other_pki_->ok()) {
      error_ = new std::string("openssl could not make the test PKI");
      return;
    }
    port_ = tt::FreePort();
    std::string conf = pki_->dir().File("stunnel.conf");
    tt::WriteText(conf,
                  "foreground = yes\npid =\n[dot]\naccept = 127.0.0.1:" + std::to_string(port_) +
                      "\nconnect = 127.0.0.1:" + std::to_string(dnsmasq_->port()) +
                      "\ncert = " + pki_->cert_path() + "\nkey = " + pki_->key_path() + "\n");
    stunnel_ = new tt::Process({"stunnel4", conf}, pki_->dir().File("stunnel.log"));
    if (!stunnel_->running() || !tt::WaitForPort(port_)) {
      error_ = new std::string("stunnel4 did not start: " + stunnel_->Output());
    }
  }
  static void TearDownTestSuite() {
    delete stunnel_;
    delete dnsmasq_;
    delete pki_;
    delete other_pki_;
  }
  void SetUp() override {
    if (error_ != nullptr) GTEST_FAIL() << *error_;
  }

  std::shared_ptr<Transport> Make(const std::string& address) {
    auto transport =
        CreateTransport(TransportOptions{.name = "dot", .dialer = dialer_, .address = address});
    EXPECT_TRUE(transport.ok()) << transport.error().message();
    return transport.ok() ? *transport : nullptr;
  }

  Result<DNSMessagePtr> Ask(Transport& transport, const std::string& name) {
    auto query = std::make_shared<Message>(NewQuery(7, name, kTypeA));
    return RunTask(io_, transport.Exchange(Context(), query));
  }

  std::string Address() const { return "tls://127.0.0.1:" + std::to_string(port_); }

  static inline Dnsmasq* dnsmasq_ = nullptr;
  static inline tt::TestPKI* pki_ = nullptr;
  static inline tt::TestPKI* other_pki_ = nullptr;
  static inline tt::Process* stunnel_ = nullptr;
  static inline std::string* error_ = nullptr;
  static inline uint16_t port_ = 0;
  std::shared_ptr<DirectDialer> dialer_ = std::make_shared<DirectDialer>();
  asio::io_context io_;
};

TEST_F(DoTTest, AnswersOverOneKeptConnectionUntilReset) {
  CertFileScope trust(pki_->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->Raw());

  for (int i = 0; i < 3; ++i) {
    auto answer = Ask(*transport, "a.test");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)->id, 7);
    ASSERT_EQ((*answer)->answers.size(), 1u);
  }
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
  EXPECT_GE(dnsmasq_->CountLog("query[A] a.test from", 3), 3);

  transport->Reset();
  ASSERT_TRUE(Ask(*transport, "a.test").ok());
  EXPECT_EQ(dialer_->tcp_dials.load(), 2);

  ASSERT_TRUE(transport->Close().ok());
  EXPECT_FALSE(Ask(*transport, "a.test").ok());
}

TEST_F(DoTTest, UntrustedCertificateFailsVerification) {
  CertFileScope trust(other_pki_->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(*transport, "a.test");
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << answer.error().message();
}

TEST(DoTAddressTest, BadAddressesAreRefused) {
  RegisterTransport();
  auto dialer = std::make_shared<DirectDialer>();
  for (const char* address : {"tls://", "tls://bad_host!", "tls://1.2.3.4:99999"}) {
    auto transport =
        CreateTransport(TransportOptions{.name = "dot", .dialer = dialer, .address = address});
    ASSERT_FALSE(transport.ok()) << address;
    EXPECT_EQ(transport.error().message(), "invalid server address") << address;
  }
  EXPECT_TRUE(CreateTransport(
                  TransportOptions{.name = "dot", .dialer = dialer, .address = "tls://dns.test"})
                  .ok());
  EXPECT_FALSE(CreateTransport(TransportOptions{.name = "dot", .address = "tls://dns.test"}).ok());
}

}  // namespace
}  // namespace tarvex::dns::tls
