// DNS over UDP against the scripted loopback server: a closed server port, and answers as long
// as the query allows or longer.

#include <gtest/gtest.h>

#include "tarvex/dns/client.h"
#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

using testing::CaptureLogger;
using testing::DirectDialer;
using testing::RunTask;
using testing::ScriptedServer;

// A loopback UDP port that nobody listens on (a server's, once it is gone).
uint16_t ClosedUdpPort() {
  ScriptedServer gone([](const message::Message&, bool) { return std::nullopt; });
  return gone.port();
}

TEST(UDPTransportTest, AClosedServerPortFailsTheLookupAtOnce) {
  auto dialer = std::make_shared<DirectDialer>();
  const uint16_t port = ClosedUdpPort();
  const std::string server = "127.0.0.1:" + std::to_string(port);
  asio::io_context io;
  auto transport =
      CreateTransport(TransportOptions{.name = "closed", .dialer = dialer, .address = server})
          .value();
  // The client's own time limit (10 s) is not what ends the lookup.
  Client client(ClientOptions{.disable_cache = true});
  auto got = RunTask(io, client.Lookup(Context(), transport, "a.test", Strategy::kIPv4Only));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().code() == std::errc::connection_refused) << got.error().message();
  EXPECT_EQ(got.error().message(), "read udp " + server + ": Connection refused");
}

// The smallest address answer to `query` that packs to at least `size` bytes.
message::Message AnswerOfAtLeast(const message::Message& query, size_t size) {
  std::vector<IPAddr> addresses;
  for (;;) {
    message::Message answer = message::AddressReply(query, addresses, 60);
    if (message::Pack(answer)->size() >= size) return answer;
    addresses.push_back(IPAddr::V4(198, 51, static_cast<uint8_t>(addresses.size() / 256),
                                   static_cast<uint8_t>(addresses.size() % 256)));
  }
}

TEST(UDPTransportTest, AnswersLongerThanTheQueryAllowsComeOverTCP) {
  struct Case {
    uint16_t edns_size;  // 0: the query has no OPT record
    size_t answer_size;  // at least this many bytes, at most 16 more
    bool over_tcp;
  };
  const Case cases[] = {
      {0, 496, false},  // fits the 512 bytes of a query without EDNS0
      {0, 600, true},   // a server that ignores the limit
      {1232, 1200, false}, {1232, 1300, true},
      {100, 496, false},  // an announced size under 512 still allows 512
      {4096, 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.edns_size) + "/" + std::to_string(c.answer_size));
    ScriptedServer server(
        [&](const message::Message& query, bool) { return AnswerOfAtLeast(query, c.answer_size); });
    asio::io_context io;  // outlives the transport's kept TCP connection
    auto logger = std::make_shared<CaptureLogger>();
    auto transport = NewUDPTransport(
        TransportOptions{.logger = logger, .dialer = std::make_shared<DirectDialer>()},
        server.address());
    auto query =
        std::make_shared<message::Message>(message::NewQuery(9, "a.test", message::kTypeA));
    if (c.edns_size != 0) message::EnsureOpt(*query, c.edns_size);
    const size_t records = AnswerOfAtLeast(*query, c.answer_size).answers.size();

    auto answer = RunTask(io, transport->Exchange(Context(), query));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)->id, 9);
    EXPECT_EQ((*answer)->answers.size(), records);
    EXPECT_EQ(server.tcp_connections(), c.over_tcp ? 1 : 0);
    EXPECT_EQ(logger->Has(log::kLevelInfo, "response truncated, retrying with TCP"), c.over_tcp);
  }
}

}  // namespace
}  // namespace tarvex::dns
