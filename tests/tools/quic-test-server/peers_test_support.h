#pragma once

// What the QUIC test suites start with (header-only; tests only): a test CA whose leaf the test
// server presents, a second CA that does not sign it, and the server.

#include <memory>
#include <string>
#include <vector>

#include "tarvex/common/tls/tls_test_support.h"
#include "tests/tools/quic-test-server/server.h"

namespace tarvex::common::quic::testing {

struct Peers {
  // An empty text when all started, else why not.
  std::string Start(std::vector<std::string> alpn = {"doq", "h3"}) {
    pki = std::make_unique<::tarvex::common::tls::testing::TestPKI>();
    other_pki = std::make_unique<::tarvex::common::tls::testing::TestPKI>();
    if (!pki->ok() || !other_pki->ok()) return "openssl could not make the test PKI";
    auto started = TestServer::Start(
        {.cert_file = pki->cert_path(), .key_file = pki->key_path(), .alpn = std::move(alpn)});
    if (!started.ok()) return started.error().message();
    server = std::move(*started);
    return "";
  }

  std::unique_ptr<::tarvex::common::tls::testing::TestPKI> pki;        // signs the server's leaf
  std::unique_ptr<::tarvex::common::tls::testing::TestPKI> other_pki;  // trusted in failure tests
  std::unique_ptr<TestServer> server;
};

}  // namespace tarvex::common::quic::testing
