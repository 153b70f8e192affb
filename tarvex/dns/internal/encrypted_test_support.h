#pragma once

// Test helpers of the encrypted DNS servers (header-only; tests only): trusting a test CA
// through SSL_CERT_FILE, and the pieces every encrypted server's suite starts with: the CA that
// signs the peer's certificate and a second, untrusted one, unbound answering a.test over TLS
// and HTTPS with the first CA's leaf, and the fixture of the suites that ask it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::testing {

// Points SSL_CERT_FILE at `path` for the object's life.
class CertFileScope {
 public:
  explicit CertFileScope(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  CertFileScope(const CertFileScope&) = delete;
  CertFileScope& operator=(const CertFileScope&) = delete;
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

// Two test CAs with their leaves, and unbound answering A a.test with 192.0.2.1 (DNS over TLS
// and over HTTPS, with the first CA's leaf).
struct EncryptedPeerBase {
  // An empty text when all started, else why not.
  std::string Start() {
    pki = std::make_unique<::tarvex::common::tls::testing::TestPKI>();
    other_pki = std::make_unique<::tarvex::common::tls::testing::TestPKI>();
    if (!pki->ok() || !other_pki->ok()) return "openssl could not make the test PKI";
    auto started = Unbound::Start({"a.test. A 192.0.2.1"}, pki->cert_path(), pki->key_path());
    if (!started.ok()) return started.error().message();
    unbound = std::move(*started);
    return "";
  }

  // Asks `transport` for A `name` with id 7.
  static Result<DNSMessagePtr> Ask(asio::io_context& io, Transport& transport,
                                   const std::string& name) {
    auto query = std::make_shared<message::Message>(message::NewQuery(7, name, message::kTypeA));
    return RunTask(io, transport.Exchange(Context(), query));
  }

  std::unique_ptr<::tarvex::common::tls::testing::TestPKI> pki;  // signs the peer's certificate
  std::unique_ptr<::tarvex::common::tls::testing::TestPKI>
      other_pki;  // trusted in the failure tests
  std::unique_ptr<Unbound> unbound;
};

// The fixture of the TLS- and HTTPS-based servers' suites: the shared peers once per suite
// (the suite's SetUpTestSuite calls StartPeers, then starts any server of its own on `port_`
// and sets `error_` when it did not start), a counting dialer and queries for A a.test.
class EncryptedTransportTest : public ::testing::Test {
 protected:
  // False, with `error_` set, when the shared peers did not start.
  static bool StartPeers() {
    peers_ = new EncryptedPeerBase();
    error_ = peers_->Start();
    return error_.empty();
  }
  static void StopPeers() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!error_.empty()) GTEST_FAIL() << error_;
  }

  std::shared_ptr<Transport> Make(const std::string& address) {
    auto transport =
        CreateTransport(TransportOptions{.name = "test", .dialer = dialer_, .address = address});
    EXPECT_TRUE(transport.ok()) << transport.error().message();
    return transport.ok() ? *transport : nullptr;
  }
  Result<DNSMessagePtr> Ask(Transport& transport) {
    return EncryptedPeerBase::Ask(io_, transport, "a.test");
  }

  static inline EncryptedPeerBase* peers_ = nullptr;
  static inline std::string error_;
  static inline uint16_t port_ = 0;  // the suite's own server's
  std::shared_ptr<DirectDialer> dialer_ = std::make_shared<DirectDialer>();
  asio::io_context io_;
};

}  // namespace tarvex::dns::testing
