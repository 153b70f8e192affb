// DNS over QUIC against the loopback test server (tests/tools/quic-test-server; Debian packages
// no DNS-over-QUIC server), with a test CA trusted through SSL_CERT_FILE.

#include "tarvex/dns/quic/transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/dns/internal/encrypted_test_support.h"
#include "tests/tools/quic-test-server/dns_fixture_test_support.h"

namespace tarvex::dns::quic {
namespace {

using dns::testing::CertFileScope;
using dns::testing::DirectDialer;
namespace qt = tarvex::common::quic::testing;

// Runs the server under test in the same process. The peers are started once for the suite, so
// their counters carry over from test to test and each test compares against values it took at its
// start.
class DoQTest : public qt::DNSServerTest {
 protected:
  static void SetUpTestSuite() {
    RegisterTransport();
    StartPeers({"doq", "h3"});
  }
  static std::string Address() { return "quic://" + ServerHostPort(); }
};

// Follows one transport through its life: four queries on one connection, a reset that forces a
// second connection, then a close after which queries fail.
TEST_F(DoQTest, AnswersOverOneKeptConnectionUntilReset) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->Raw());
  int before = peers_->server->handshakes();
  size_t ids_before = peers_->server->query_ids().size();

  for (int i = 0; i < 3; ++i) {
    auto answer = Ask(transport);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // The server saw id 0, so the 7 here shows that the transport put the caller's id back.
    EXPECT_EQ((*answer)->id, 7);
    ASSERT_EQ(message::AnswerAddresses(**answer).size(), 1u);
    EXPECT_EQ(message::AnswerAddresses(**answer)[0], IPAddr::V4(192, 0, 2, 1));
  }
  // A name that does not exist is still a successful exchange; the failure is carried in the
  // reply's rcode.
  auto missing = Ask(transport, "b.test");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ((*missing)->rcode, message::kRcodeNameError);
  EXPECT_EQ(WaitHandshakes(before + 1), before + 1);
  EXPECT_EQ(dialer_->udp_listens.load(), 1);
  // Every query went with id 0.
  auto ids = peers_->server->query_ids();
  // Three queries for the default name and one for b.test make four.
  ASSERT_EQ(ids.size(), ids_before + 4);
  for (size_t i = ids_before; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0) << i;

  transport->Reset();
  ASSERT_TRUE(Ask(transport).ok());
  EXPECT_EQ(WaitHandshakes(before + 2), before + 2);
  EXPECT_EQ(dialer_->udp_listens.load(), 2);

  // Unlike Reset, Close does not let the next query dial again.
  ASSERT_TRUE(transport->Close().ok());
  auto closed = Ask(transport);
  ASSERT_FALSE(closed.ok());
}

TEST_F(DoQTest, ConcurrentQueriesShareOneDialAndSurviveOverlappingResets) {
  CertFileScope trust(peers_->pki->ca_path());
  auto transport = Make(Address());
  ASSERT_NE(transport, nullptr);
  int before = peers_->server->handshakes();

  // Starts n queries at once on the loop and returns how many succeeded. The lambda captures
  // nothing, so its coroutine depends on its parameters alone and can outlive the lambda object.
  auto burst = [](std::shared_ptr<Transport> transport, int n) -> asio::awaitable<Result<int>> {
    std::vector<std::future<Result<DNSMessagePtr>>> pending;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      pending.push_back(
          asio::co_spawn(executor, AskTask(transport, "a.test", Context()), asio::use_future));
    }
    int ok = 0;
    for (auto& f : pending) {
      // Wait without blocking the loop.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (f.get().ok()) ++ok;
    }
    co_return ok;
  };
  auto answered = loop_.Run(burst(transport, 8));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, 8);
  // Eight queries begin before any connection exists, yet one handshake and one UDP socket must
  // serve them all.
  EXPECT_EQ(WaitHandshakes(before + 1), before + 1);
  EXPECT_EQ(dialer_->udp_listens.load(), 1);

  // Resets from several threads while queries run: queries may fail, nothing breaks, and the
  // transport answers afterwards.
  std::vector<std::thread> resetters;
  // Four threads with five resets each, 2 ms apart, give 20 resets spread over the second burst.
  for (int i = 0; i < 4; ++i) {
    resetters.emplace_back([transport] {
      for (int j = 0; j < 5; ++j) {
        transport->Reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  (void)loop_.Run(burst(transport, 8));
  // The threads are joined before the last query, so no late reset can make it fail.
  for (auto& t : resetters) t.join();
  auto after = Ask(transport);
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_TRUE(transport->Close().ok());
}

TEST_F(DoQTest, UntrustedCertificateFailsVerification) {
  ExpectUntrustedCertificateFails(Address());
}

TEST_F(DoQTest, ConnectionClosedByTheServerIsReplaced) { ExpectServerCloseIsSurvived(Address()); }

TEST_F(DoQTest, ManyQueriesShareOneConnection) { ExpectManyQueriesOnOneConnection(Address()); }

TEST_F(DoQTest, SilentServerEndsWithTheContext) {
  CertFileScope trust(peers_->pki->ca_path());
  // A bound port where nothing answers.
  auto silent =
      adapter::ListenUdp(loop_.io().get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  // Port 0 let the system choose a free port, which is read back for the address. The socket stays
  // open until the end of the test so that the port remains bound and silent.
  ASSERT_TRUE(silent.ok());
  auto transport = Make("quic://127.0.0.1:" + std::to_string((*silent)->LocalAddr().port));
  ASSERT_NE(transport, nullptr);
  // Without a deadline the handshake would be left waiting for a peer that sends nothing; 300 ms
  // keeps the test short.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  auto answer = Ask(transport, "a.test", ctx);
  ASSERT_FALSE(answer.ok());
  // The text is searched rather than compared whole, so the deadline error may come wrapped in
  // another message.
  EXPECT_NE(answer.error().message().find(ErrDeadlineExceeded().message()), std::string::npos)
      << answer.error().message();
  ASSERT_TRUE(transport->Close().ok());
  (*silent)->Close();
}

// Covers a missing host, a host with characters that are not allowed and a port above 65535.
TEST(DoQAddressTest, BadAddressesAreRefused) {
  RegisterTransport();
  auto dialer = std::make_shared<DirectDialer>();
  for (const char* address : {"quic://", "quic://bad_host!", "quic://1.2.3.4:99999"}) {
    auto transport =
        CreateTransport(TransportOptions{.name = "doq", .dialer = dialer, .address = address});
    ASSERT_FALSE(transport.ok()) << address;
    EXPECT_EQ(transport.error().message(), "invalid server address") << address;
  }
  // A good address is accepted although no server is running for it: building the transport does
  // not connect.
  EXPECT_TRUE(CreateTransport(
                  TransportOptions{.name = "doq", .dialer = dialer, .address = "quic://dns.test"})
                  .ok());
  // The same address without a dialer must be refused.
  EXPECT_FALSE(CreateTransport(TransportOptions{.name = "doq", .address = "quic://dns.test"}).ok());
}

}  // namespace
}  // namespace tarvex::dns::quic
