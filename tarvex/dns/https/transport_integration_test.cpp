// DNS over HTTPS against nginx (TLS, HTTP/2 and HTTP/1.1, test CA through SSL_CERT_FILE)
// proxying to a small python3 origin that relays the queries to dnsmasq.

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

class DoHTest : public EncryptedTransportTest {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    if (!StartPeers()) return;
    const tt::TestPKI& pki = *peers_->pki;
    const std::string d = pki.dir().path();
    uint16_t origin_port = tarvex::testing::FreePort();
    origin_ = new tarvex::testing::Process(
        {"python3", std::string(QUARN_SOURCE_DIR_FOR_DOH), std::to_string(origin_port),
         std::to_string(peers_->dnsmasq->port())},
        d + "/origin.log");
    port_ = tarvex::testing::FreePort();
    std::string origin = "http://127.0.0.1:" + std::to_string(origin_port);
    tarvex::testing::WriteText(
        d + "/nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
            "error_log " + d + "/error.log;\nevents { worker_connections 64; }\nhttp {\n" +
            "  log_format doh '$request_method $uri $server_protocol $status';\n" +
            "  access_log " + d + "/access.log doh;\n" + "  client_body_temp_path " + d +
            "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
            "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" +
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n" +
            "    ssl_certificate " + pki.cert_path() + ";\n    ssl_certificate_key " +
            pki.key_path() + ";\n" +
            "    location = /dns-query { proxy_http_version 1.1; proxy_pass " + origin + "; }\n" +
            "    location = /garbage { proxy_http_version 1.1; proxy_pass " + origin + "; }\n" +
            "    location / { return 404; }\n  }\n}\n");
    nginx_ = new tarvex::testing::Process(
        {"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    if (!tarvex::testing::WaitForPort(origin_port) || !tarvex::testing::WaitForPort(port_)) {
      error_ = "peers did not start: " + origin_->Output() + nginx_->Output() +
               tarvex::testing::ReadText(d + "/error.log");
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete origin_;
    StopPeers();
  }

  std::shared_ptr<Transport> Make(const std::string& path) {
    return EncryptedTransportTest::Make(Url(path));
  }
  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  static std::string AccessLog() {
    return tarvex::testing::ReadText(peers_->pki->dir().File("access.log"));
  }

  static inline tarvex::testing::Process* origin_ = nullptr;
  static inline tarvex::testing::Process* nginx_ = nullptr;
};

TEST_F(DoHTest, PostsOverHTTP2AndKeepsTheConnectionUntilReset) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make("/dns-query");
  ASSERT_NE(transport, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto answer = Ask(*transport);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)->id, 7);
    ASSERT_EQ((*answer)->answers.size(), 1u);
  }
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
  EXPECT_GE(peers_->dnsmasq->CountLog("query[A] a.test from", 2), 2);
  EXPECT_NE(AccessLog().find("POST /dns-query HTTP/2.0 200"), std::string::npos) << AccessLog();
  EXPECT_NE(origin_->Output().find("POST /dns-query application/dns-message "
                                   "application/dns-message"),
            std::string::npos)
      << origin_->Output();

  transport->Reset();
  ASSERT_TRUE(Ask(*transport).ok());
  EXPECT_EQ(dialer_->tcp_dials.load(), 2);
  ASSERT_TRUE(transport->Close().ok());
  EXPECT_FALSE(Ask(*transport).ok());
}

TEST_F(DoHTest, FailuresOfTheAnswer) {
  CertFileScope trust(peers_->pki->ca_path());
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"/elsewhere", "unexpected status: 404 Not Found"},
                        Case{"/garbage", "dns: message too short"}}) {
    auto transport = Make(c.path);
    ASSERT_NE(transport, nullptr);
    auto answer = Ask(*transport);
    ASSERT_FALSE(answer.ok()) << c.path;
    if (!c.error.empty()) EXPECT_EQ(answer.error().message(), c.error);
  }
}

TEST_F(DoHTest, UntrustedCertificateFailsVerification) {
  CertFileScope trust(peers_->other_pki->ca_path());
  auto transport = Make("/dns-query");
  ASSERT_NE(transport, nullptr);
  auto answer = Ask(*transport);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << answer.error().message();
}

}  // namespace
}  // namespace tarvex::dns::https
