/*
 * Tests the mixed stack on an in-memory device by handing packets straight to `ProcessPacket`,
 * with no listeners or loops running. Results show up in three places: the packet, which is
 * rewritten in place, the recording handler, which sees UDP flows, and the recording logger. The
 * fixture sets up the system stack's tables and ports before the user-space stack, and each of its
 * tests runs with endpoint-independent NAT off and on.
 */
#include "nimbat/mixed.h"

#include <gtest/gtest.h>

#include <set>

#include "nimbat/system_test_support.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/testing/log_test_support.h"

namespace nimbat {
namespace {

namespace asio = boost::asio;
using internal::lwip::testing::kSyn;
using internal::lwip::testing::Parse;
using internal::lwip::testing::Tcp;
using internal::lwip::testing::Udp;
using tarvex::Destination;
using tarvex::Status;
using tarvex::adapter::ConnectionMetadata;
using tarvex::adapter::PacketConnPtr;

Destination At(std::string_view ip, uint16_t port) { return {*tarvex::ParseAddr(ip), port}; }

TEST(NewMixedTest, ReturnsTheSystemStacksErrorsUnchanged) {
  StackSettings settings;
  settings.tun = std::make_shared<testing::MemoryTun>();
  // A /32 holds a single address, which leaves none for the second one the system stack needs.
  // `NewMixed` takes its settings by value, so the same object can be changed and used again
  // below.
  settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/32")};
  auto stack = NewMixed(settings);
  ASSERT_FALSE(stack.ok());
  EXPECT_EQ(stack.error().message(), "need one more IPv4 address in first prefix for system stack");
  settings.device_options.inet4_address.clear();
  stack = NewMixed(settings);
  ASSERT_FALSE(stack.ok());
  EXPECT_EQ(stack.error().message(), "missing interface address");
}

// A mixed stack whose tables and user-space stack are made, without listeners or loops;
// packets are handed to `ProcessPacket` directly.
class MixedPacketTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    StackSettings settings;
    settings.context = ctx_;
    settings.tun = tun_;
    settings.handler = handler_;
    settings.logger = logger_;
    settings.udp_timeout = 60;
    settings.endpoint_independent_nat = GetParam();
    settings.device_options.mtu = 1500;
    settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
    settings.device_options.inet6_address = {*tarvex::ParsePrefix("fdfe::1/126")};
    auto stack = NewMixed(settings);
    ASSERT_TRUE(stack.ok()) << stack.error().message();
    mixed_ = std::static_pointer_cast<Mixed>(*stack);
    mixed_->system().StartTables();
    // Nothing listens here, so the ports are made up; 7890 returns as the destination of the
    // rewritten IPv4 SYN.
    mixed_->system().SetTCPPorts(7890, 7891);
    ASSERT_TRUE(mixed_->StartUserStack().ok());
    // Must be set before a datagram arrives, as the handler calls it without checking for an empty
    // function. Closing at once lets every flow end, which `TearDown` waits for.
    handler_->on_packet = [](tarvex::Context, PacketConnPtr conn,
                             ConnectionMetadata) -> asio::awaitable<Status> {
      conn->Close();
      co_return Status();
    };
  }
  void TearDown() override {
    EXPECT_TRUE(mixed_->Close().ok());
    EXPECT_TRUE(handler_->WaitAllEnded());
    // Comes last, so that handlers still running can finish and be counted first.
    pool_->Stop();
  }

  // Declared before `ctx_`, whose initialiser uses it.
  std::shared_ptr<tarvex::common::IoPool> pool_ = std::make_shared<tarvex::common::IoPool>(2);
  tarvex::Context ctx_ = testing::ContextWith(pool_);
  std::shared_ptr<testing::MemoryTun> tun_ = std::make_shared<testing::MemoryTun>();
  std::shared_ptr<testing::RecordingHandler> handler_ =
      std::make_shared<testing::RecordingHandler>();
  std::shared_ptr<tarvex::testing::RecordingLogger> logger_ =
      std::make_shared<tarvex::testing::RecordingLogger>();
  std::shared_ptr<Mixed> mixed_;
};

TEST_P(MixedPacketTest, UDPGoesToTheUserSpaceStackUnlessItIsNotForwarded) {
  // Limited broadcast, the broadcast address of the /30, IPv4 multicast, IPv6 link-local and IPv6
  // multicast. Such packets are to go back to the device byte for byte, without reaching the
  // handler.
  const char* bypassed[] = {"255.255.255.255", "172.19.0.3", "224.0.0.251", "fe80::1",
                            "ff02::fb"};
  for (const char* d : bypassed) {
    SCOPED_TRACE(d);
    Destination from = tarvex::ParseAddr(d)->Is4() ? At("172.19.0.1", 5353) : At("fdfe::1", 5353);
    auto packet = Udp(from, At(d, 53), "x");
    auto copy = packet;
    EXPECT_TRUE(mixed_->ProcessPacket(copy));
    EXPECT_EQ(copy, packet);
  }
  EXPECT_TRUE(handler_->packets_.empty());

  for (auto [from, server] : {std::pair{At("172.19.0.1", 5353), At("10.0.0.53", 53)},
                              std::pair{At("fdfe::1", 5353), At("2001:db8::53", 53)}}) {
    auto query = Udp(from, server, "query");
    // False means nothing goes back to the device: the datagram was taken over by the user-space
    // stack.
    EXPECT_FALSE(mixed_->ProcessPacket(query));
  }
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->packets_.size() == 2; }));
  // A set, because the two flows may be handed over in either order.
  std::set<std::string> flows;
  for (const auto& m : handler_->packets_) {
    flows.insert(m.source.ToString() + " > " + m.destination.ToString());
  }
  EXPECT_EQ(flows, (std::set<std::string>{"172.19.0.1:5353 > 10.0.0.53:53",
                                          "[fdfe::1]:5353 > [2001:db8::53]:53"}));
}

TEST_P(MixedPacketTest, TCPAndEchoGoThroughTheSystemStack) {
  auto syn = Tcp(At("172.19.0.1", 50000), At("198.51.100.4", 443), 1, 0, kSyn);
  ASSERT_TRUE(mixed_->ProcessPacket(syn));
  auto parsed = Parse(syn);
  ASSERT_TRUE(parsed.has_value());
  // The kernel is to see a connection from the second address of the prefix to its own listener.
  // The tables are new for each test, so this first session is expected at port 10000.
  EXPECT_EQ(parsed->source.ToString(), "172.19.0.2:10000");
  EXPECT_EQ(parsed->destination.ToString(), "172.19.0.1:7890");
  EXPECT_TRUE(parsed->checksum_ok);

  auto ping = testing::Icmp(*tarvex::ParseAddr("172.19.0.1"), *tarvex::ParseAddr("8.8.8.8"), 8, 0);
  ASSERT_TRUE(mixed_->ProcessPacket(ping));
  // Byte 20 follows the 20-byte IPv4 header and is the ICMP type: the request's 8 has become 0, an
  // echo reply.
  EXPECT_EQ(ping[20], 0);
  EXPECT_TRUE(testing::IcmpChecksumOk(ping));

  // The high half of 0x35 is version 3 and the low half a header of 5 words, 20 bytes, matching
  // the total length. Only the version is wrong, so the packet is dropped and logged for that.
  std::vector<uint8_t> bad = {0x35, 0, 0, 20};
  bad.resize(20);
  EXPECT_FALSE(mixed_->ProcessPacket(bad));
  EXPECT_EQ(logger_->Count("ip: unknown version: 3"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Nat, MixedPacketTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "EndpointIndependent" : "PerFlow";
                         });

}  // namespace
}  // namespace nimbat
