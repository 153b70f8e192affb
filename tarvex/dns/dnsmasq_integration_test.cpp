// The client and the UDP and TCP servers against dnsmasq on a loopback port.

#include <gtest/gtest.h>

#include "tarvex/dns/client.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns {
namespace {

using testing::CaptureLogger;
using testing::DirectDialer;
using testing::Dnsmasq;
using testing::RunTask;

// Checks the client against a real DNS server: lookups and their caching, the retry over TCP after
// a truncated answer, connection reuse and name errors. One dnsmasq process is started for the
// suite and shared by its tests, while each test gets its own logger, dialer and io_context.
// Results are compared with dnsmasq's query log and the dialer's counters, which show what really
// went over the network. Because the server is shared, a count from its log also depends on which
// names earlier tests asked for.
class DnsmasqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> hosts;
    // 60 addresses: the A answer (about 1 KB) does not fit a 512-byte UDP answer.
    for (int i = 1; i <= 60; ++i) hosts.push_back("198.51.100." + std::to_string(i) + " many.test");
    // The entry for gone.test has no address, which makes dnsmasq answer it with a name error.
    // local-ttl sets the 300 seconds that the cache test counts down from.
    auto started = Dnsmasq::Start(
        {
            "local-ttl=300",
            "address=/a.test/192.0.2.1",
            "address=/a.test/2001:db8::1",
            "address=/gone.test/",
        },
        hosts);
    if (started.ok()) {
      // Kept as a raw pointer owned by the suite; TearDownTestSuite deletes it.
      server_ = std::move(*started).release();
    } else {
      // Kept for SetUp, so that every test fails with the reason.
      start_error_ = new std::string(started.error().message());
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test uses a null server_. The
    // error text is set whenever the server is not.
    if (server_ == nullptr) GTEST_FAIL() << *start_error_;
  }

  std::shared_ptr<Transport> Make(const std::string& scheme) {
    TransportOptions options;
    options.name = scheme + "-server";
    options.logger = logger_;
    options.dialer = dialer_;
    options.address = scheme + "://127.0.0.1:" + std::to_string(server_->port());
    auto transport = CreateTransport(options);
    EXPECT_TRUE(transport.ok()) << transport.error().message();
    return *transport;
  }

  static Dnsmasq* server_;
  static std::string* start_error_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<DirectDialer> dialer_ = std::make_shared<DirectDialer>();
  asio::io_context io_;
};

Dnsmasq* DnsmasqTest::server_ = nullptr;
std::string* DnsmasqTest::start_error_ = nullptr;

TEST_F(DnsmasqTest, LookupAnswersAndASecondWithinTheTTLSendsNoQuery) {
  Client client(ClientOptions{.logger = logger_});
  client.Start();
  auto udp = Make("udp");
  auto first = RunTask(io_, client.Lookup(Context(), udp, "a.test", Strategy::kAsIs));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, (std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1), *ParseAddr("2001:db8::1")}));
  EXPECT_EQ(server_->CountLog("query[A] a.test from", 1), 1);
  EXPECT_EQ(server_->CountLog("query[AAAA] a.test from", 1), 1);

  // The final dot and the other strategy make no difference to the cache: the entries are found
  // and put in the new order.
  auto second = RunTask(io_, client.Lookup(Context(), udp, "a.test.", Strategy::kPreferIPv6));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (std::vector<IPAddr>{*ParseAddr("2001:db8::1"), IPAddr::V4(192, 0, 2, 1)}));
  // The router's cache-only look-up sees the same answer.
  auto cached = client.LookupCache(Context(), "a.test", Strategy::kIPv4Only);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)});
  EXPECT_EQ(server_->CountLog("query[A] a.test from"), 1);
  EXPECT_EQ(server_->CountLog("query[AAAA] a.test from"), 1);
  // One UDP socket for each family of the first lookup, none for the cached ones.
  EXPECT_EQ(dialer_->udp_listens.load(), 2);

  // The cached answer counts its TTL down from what dnsmasq gave.
  auto reply = client.ExchangeCache(Context(), message::NewQuery(77, "a.test", message::kTypeA));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->id, 77);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_LE(reply->answers[0].ttl, 300u);
  // Allows ten seconds to pass between the first lookup and this one.
  EXPECT_GE(reply->answers[0].ttl, 290u);
}

TEST_F(DnsmasqTest, TruncatedAnswerIsAskedAgainOverTCPAndReturnsWhole) {
  Client client(ClientOptions{.disable_cache = true, .logger = logger_});
  auto udp = Make("udp");
  auto got = RunTask(io_, client.Lookup(Context(), udp, "many.test", Strategy::kIPv4Only));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // At 16 bytes for each compressed A record, 60 records take 960 bytes, while about 30 fit in
  // 512. A full count therefore proves that the truncated answer was not used.
  EXPECT_EQ(got->size(), 60u);
  EXPECT_TRUE(logger_->Has(log::kLevelInfo, "response truncated, retrying with TCP"));
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
  // dnsmasq saw the question twice: over UDP, then over TCP.
  EXPECT_EQ(server_->CountLog("query[A] many.test from", 2), 2);
}

TEST_F(DnsmasqTest, TCPServerAnswersOnOneConnection) {
  Client client(ClientOptions{.disable_cache = true});
  auto tcp = Make("tcp");
  for (int i = 0; i < 3; ++i) {
    auto got = RunTask(io_, client.Lookup(Context(), tcp, "many.test", Strategy::kIPv4Only));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size(), 60u);
  }
  // The lookups run one after another and ask for one family each, so a second connection is not
  // needed.
  EXPECT_EQ(dialer_->tcp_dials.load(), 1);
}

TEST_F(DnsmasqTest, MissingNameIsANameError) {
  Client client(ClientOptions{});
  auto udp = Make("udp");
  auto got = RunTask(io_, client.Lookup(Context(), udp, "gone.test", Strategy::kIPv4Only));
  ASSERT_FALSE(got.ok());
  // Compares the error's identity, which callers can branch on; the next line fixes its text.
  EXPECT_TRUE(got.error().Is(message::RcodeError(message::kRcodeNameError)));
  EXPECT_EQ(got.error().message(), "name error");
}

}  // namespace
}  // namespace tarvex::dns
