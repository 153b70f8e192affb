#pragma once

// The fixture of the QUIC-based DNS servers' suites (header-only; tests only): the test peers,
// a loop on background threads, a counting loopback dialer, and queries for A records.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/dns/internal/encrypted_test_support.h"
#include "tarvex/dns/transport.h"
#include "tests/tools/quic-test-server/loop_test_support.h"
#include "tests/tools/quic-test-server/peers_test_support.h"

namespace tarvex::common::quic::testing {

class DNSServerTest : public ::testing::Test {
 protected:
  // Starts the peers once per suite; call from SetUpTestSuite.
  static void StartPeers(std::vector<std::string> alpn) {
    peers_ = new Peers();
    error_ = peers_->Start(std::move(alpn));
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!error_.empty()) GTEST_FAIL() << error_;
  }

  std::shared_ptr<dns::Transport> Make(const std::string& address) {
    auto transport = dns::CreateTransport(
        dns::TransportOptions{.name = "test", .dialer = dialer_, .address = address});
    EXPECT_TRUE(transport.ok()) << transport.error().message();
    return transport.ok() ? *transport : nullptr;
  }
  // Asks `transport` for A `name` with id 7.
  static boost::asio::awaitable<Result<dns::DNSMessagePtr>> AskTask(
      std::shared_ptr<dns::Transport> transport, std::string name, Context ctx) {
    auto query = std::make_shared<dns::message::Message>(
        dns::message::NewQuery(7, name, dns::message::kTypeA));
    co_return co_await transport->Exchange(ctx, query);
  }
  Result<dns::DNSMessagePtr> Ask(const std::shared_ptr<dns::Transport>& transport,
                                 const std::string& name = "a.test", Context ctx = Context()) {
    return loop_.Run(AskTask(transport, name, ctx));
  }
  // The server counts a handshake when the client's last handshake message arrives.
  static int WaitHandshakes(int at_least) {
    for (int i = 0; i < 500 && peers_->server->handshakes() < at_least; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peers_->server->handshakes();
  }
  static std::string ServerHostPort() {
    return "127.0.0.1:" + std::to_string(peers_->server->port());
  }

  // The checks every QUIC-based server passes.

  // With the other CA trusted, a query fails verifying the server's certificate.
  void ExpectUntrustedCertificateFails(const std::string& address) {
    dns::testing::CertFileScope trust(peers_->other_pki->ca_path());
    auto transport = Make(address);
    ASSERT_NE(transport, nullptr);
    auto answer = Ask(transport);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().message().find("tls: failed to verify certificate"), std::string::npos)
        << answer.error().message();
    ASSERT_TRUE(transport->Close().ok());
  }

  // A connection the server closes is replaced, also when the next query goes out before the
  // close has arrived.
  void ExpectServerCloseIsSurvived(const std::string& address) {
    dns::testing::CertFileScope trust(peers_->pki->ca_path());
    auto transport = Make(address);
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(Ask(transport).ok());
    int before = WaitHandshakes(0);
    int listens = dialer_->udp_listens.load();
    peers_->server->CloseConnections();
    auto answer = Ask(transport);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(WaitHandshakes(before + 1), before + 1);
    EXPECT_EQ(dialer_->udp_listens.load(), listens + 1);
    ASSERT_TRUE(transport->Close().ok());
  }

  // More queries than the server lets streams be open at once (100) go over one connection:
  // the stream limit grows back as streams end.
  void ExpectManyQueriesOnOneConnection(const std::string& address) {
    dns::testing::CertFileScope trust(peers_->pki->ca_path());
    auto transport = Make(address);
    ASSERT_NE(transport, nullptr);
    int listens = dialer_->udp_listens.load();
    for (int i = 0; i < 250; ++i) {
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(10));
      auto answer = Ask(transport, "a.test", ctx);
      ASSERT_TRUE(answer.ok()) << i << ": " << answer.error().message();
    }
    EXPECT_EQ(dialer_->udp_listens.load(), listens + 1);
    ASSERT_TRUE(transport->Close().ok());
  }

  static inline Peers* peers_ = nullptr;
  static inline std::string error_;
  Loop loop_;
  std::shared_ptr<dns::testing::DirectDialer> dialer_ =
      std::make_shared<dns::testing::DirectDialer>();
};

}  // namespace tarvex::common::quic::testing
