// DNS over HTTPS against unbound (HTTP/2 only; it refuses a body that is not
// application/dns-message), and against nginx for the answers no resolver gives; both with
// certificates from a test CA trusted through SSL_CERT_FILE.

#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/dns/https/transport.h"

#include <gtest/gtest.h>

#include "tarvex/dns/internal/encrypted_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::dns::https {
namespace {

using dns::testing::CertFileScope;
using dns::testing::EncryptedTransportTest;
namespace tt = tarvex::common::tls::testing;

// Shares one unbound between its tests. SetUpTestSuite ignores the result of StartPeers, because a
// failed start leaves its text in error_ and SetUp then fails each test before its body runs.
class DoHTest : public EncryptedTransportTest {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    StartPeers();
  }
  static void TearDownTestSuite() { StopPeers(); }

  // Hides the base class's Make, so tests here pass only a path and the address is completed by
  // Url.
  std::shared_ptr<Transport> Make(const std::string& path) {
    return EncryptedTransportTest::Make(Url(path));
  }
  // Reads the port from the running unbound, so it needs a successful StartPeers.
  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(peers_->unbound->https_port()) + path;
  }
};

TEST_F(DoHTest, PostsOverHTTP2AndKeepsTheConnectionUntilReset) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make("/dns-query");
  ASSERT_NE(transport, nullptr);
  // Two questions on one transport; the dial count after the loop shows whether they shared a
  // connection.
  for (int i = 0; i < 2; ++i) {
    auto answer = Ask(*transport);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)->id, 7);
    ASSERT_EQ((*answer)->answers.size(), 1u);
    EXPECT_EQ(std::get<message::A>((*answer)->answers[0].data).addr, IPAddr::V4(192, 0, 2, 1));
  }
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
  // Two log lines show that both questions reached the server, so the second answer was not a
  // stored copy of the first.
  EXPECT_GE(peers_->unbound->CountLog("a.test. A IN", 2), 2);

  // Reset gives up the connection but not the transport: the next question succeeds and raises the
  // dial count from 1 to 2. After Close, by contrast, a question must fail.
  transport->Reset();
  ASSERT_TRUE(Ask(*transport).ok());
  EXPECT_EQ(dialer_->tcp_dials.load(), 2);
  ASSERT_TRUE(transport->Close().ok());
  EXPECT_FALSE(Ask(*transport).ok());
}

TEST_F(DoHTest, AnotherPathIsNotFound) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make("/elsewhere");
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(*transport);
  ASSERT_FALSE(answer.ok());
  // The TLS handshake and the HTTP exchange both work here, so the HTTP status itself has to come
  // back as the error.
  EXPECT_EQ(answer.error().message(), "unexpected status: 404 Not Found");
}

TEST_F(DoHTest, UntrustedCertificateFailsVerification) {
  // This CA did not sign unbound's certificate. Creating the transport still succeeds; the failure
  // shows up only when a question is asked.
  CertFileScope trust(peers_->other_pki->ca_path());
  auto transport = Make("/dns-query");
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(*transport);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << answer.error().message();
}

// nginx as an origin that answers 200 with a body that is no DNS message, and logs the request
// headers the transport sent.
class DoHOriginTest : public EncryptedTransportTest {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    // Without the peers there may be no usable PKI to configure nginx with. Here and below, the
    // reason is left in error_ for SetUp to report.
    if (!StartPeers()) return;
    if (auto installed = tarvex::testing::PeerInstalled("nginx"); !installed) {
      error_ = installed.message();
      return;
    }
    const tt::TestPKI& pki = *peers_->pki;
    const std::string d = pki.dir().path();
    // Chosen before the configuration is written, because the listen line and the test's address
    // must name the same port.
    port_ = tarvex::testing::FreePort();
    // With daemon and master_process off, nginx stays in the single foreground process that nginx_
    // holds. The temporary paths point into the test directory, so nginx does not depend on its
    // built-in ones. The log format puts method, path, protocol, status, Content-Type and Accept
    // on one line, which the test matches as a whole.
    tarvex::testing::WriteText(
        d + "/nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
            "error_log " + d + "/error.log;\nevents { worker_connections 64; }\nhttp {\n" +
            "  log_format doh '$request_method $uri $server_protocol $status "
            "$http_content_type $http_accept';\n" +
            "  access_log " + d + "/access.log doh;\n" + "  client_body_temp_path " + d +
            "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
            "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" +
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n" +
            "    ssl_certificate " + pki.cert_path() + ";\n    ssl_certificate_key " +
            pki.key_path() + ";\n" +
            "    location = /garbage { default_type application/dns-message; "
            "return 200 \"abc\"; }\n" +
            "    location / { return 404; }\n  }\n}\n");
    // The -e option names the error log for the time before the configuration is read, so early
    // failures also end up in the text reported below.
    nginx_ = new tarvex::testing::Process(
        {"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    if (!tarvex::testing::WaitForPort(port_)) {
      error_ =
          "nginx did not start: " + nginx_->Output() + tarvex::testing::ReadText(d + "/error.log");
    }
  }
  static void TearDownTestSuite() {
    // nginx goes first, since its certificates, configuration and logs lie in the directory of the
    // PKI that StopPeers deletes. If the setup returned early, nginx_ is null and the delete does
    // nothing.
    delete nginx_;
    nginx_ = nullptr;
    StopPeers();
  }
  static std::string AccessLog() {
    return tarvex::testing::ReadText(peers_->pki->dir().File("access.log"));
  }

  static inline tarvex::testing::Process* nginx_ = nullptr;
};

TEST_F(DoHOriginTest, AnAnswerThatIsNoDNSMessageFails) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make("https://127.0.0.1:" + std::to_string(port_) + "/garbage");
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(*transport);
  ASSERT_FALSE(answer.ok());
  // The body "abc" has 3 bytes, fewer than the 12 of a DNS header. Status and content type are
  // both right, so only decoding the body can fail.
  EXPECT_EQ(answer.error().message(), "dns: message too short");
  // The media type appears twice because the log line ends with Content-Type followed by Accept.
  EXPECT_NE(AccessLog().find("POST /garbage HTTP/2.0 200 application/dns-message "
                             "application/dns-message"),
            std::string::npos)
      << AccessLog();
}

}  // namespace
}  // namespace tarvex::dns::https
