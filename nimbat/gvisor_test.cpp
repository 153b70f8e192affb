/*
 * Runs the user-space stack against an in-memory device: a test feeds raw IP packets in, a
 * recording handler takes the sessions they open, and the packets the stack writes back are parsed
 * and compared. The fixture owns the I/O pool, context, device and handler, and its Start builds
 * the stack from whatever these members hold at that moment, so a test sets the handler's
 * callbacks first. Handler coroutines run on the pool's threads and share results with the test
 * through vectors guarded by a mutex. Stop must run before the device or the handler is replaced
 * for another round.
 */
#include "nimbat/gvisor.h"

#include <gtest/gtest.h>

#include "nimbat/internal/lwip/packet_test_support.h"
#include "nimbat/internal/stack_test_support.h"
#include "nimbat/system_test_support.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace nimbat {
namespace {

namespace asio = boost::asio;
using internal::lwip::testing::kAck;
using internal::lwip::testing::kRst;
using internal::lwip::testing::kSyn;
using internal::lwip::testing::Parse;
using internal::lwip::testing::Parsed;
using internal::lwip::testing::Tcp;
using internal::lwip::testing::Udp;
using tarvex::Destination;
using tarvex::Status;
using tarvex::adapter::ConnectionMetadata;
using tarvex::adapter::PacketConnPtr;

// The parse result is dereferenced unchecked, so `ip` must be a valid literal of either family.
Destination At(std::string_view ip, uint16_t port) { return {*tarvex::ParseAddr(ip), port}; }

// A view, not a copy: the characters must outlive the use, which string literals do even across a
// coroutine's suspension.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Tests that run several rounds replace `tun_` and `handler_` before each Start, while the pool
// and its context last for the whole test.
class GVisorTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this helper only; the calling test goes on. `stack_` is set
  // before the stack's own Start runs, so TearDown closes it even when that fails.
  void Start(bool endpoint_independent_nat, int64_t udp_timeout = 60) {
    StackSettings settings;
    settings.context = ctx_;
    settings.tun = tun_;
    settings.handler = handler_;
    settings.endpoint_independent_nat = endpoint_independent_nat;
    settings.udp_timeout = udp_timeout;
    settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
    auto stack = NewStack("gvisor", settings);
    ASSERT_TRUE(stack.ok()) << stack.error().message();
    stack_ = *stack;
    ASSERT_TRUE(stack_->Start().ok());
  }
  void TearDown() override {
    // Tests that stop each round themselves get here with an already closed stack still in
    // `stack_`, so Close has to succeed a second time.
    Stop();
    // The flows' tasks end on the test's own loops, before the test does.
    pool_->Stop();
  }

  // Closes the stack and the device and waits for the handler's tasks to end.
  void Stop() {
    if (stack_) EXPECT_TRUE(stack_->Close().ok());
    tun_->Close();
    tun_->WaitReadersGone();
    // Handler coroutines capture the fixture by `this`, so they have to end before its members go
    // away or are replaced.
    EXPECT_TRUE(handler_->WaitAllEnded());
  }

  // Takes the next packet in the order written. When none comes or it does not parse, the test is
  // marked failed and an empty result returned, so the caller's comparisons fail instead of
  // reading a missing value.
  Parsed NextWritten() {
    auto packet = tun_->Written();
    EXPECT_TRUE(packet.has_value()) << "nothing written to the device";
    if (!packet) return {};
    auto parsed = Parse(*packet);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Parsed{});
  }

  // A handler for packet connections: reads one datagram, records its source, and answers
  // "answer" from `reply_from` (the datagram's source when invalid), recording the result;
  // then reads until the connection ends.
  void AnswerFrom(Destination reply_from) {
    handler_->on_packet = [this, reply_from](tarvex::Context, PacketConnPtr conn,
                                             ConnectionMetadata) -> asio::awaitable<Status> {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        auto r = co_await conn->ReadFrom(buf);
        // A failed read is the normal end here, for example after the idle timeout or a closed
        // stack, so it is reported as success.
        if (!r.ok()) co_return Status();
        // The answer is written before anything is recorded, so a test may find the reply on the
        // device while the vectors are still empty and must wait for them separately.
        Status s =
            co_await conn->WriteTo(Bytes("answer"), reply_from.IsValid() ? reply_from : r->second);
        {
          // The inner block releases the lock before the loop reaches its next co_await; a
          // coroutine may resume on another thread, where a std::mutex must not be unlocked.
          std::lock_guard lock(mu_);
          read_sources_.push_back(r->second);
          write_results_.push_back(s);
        }
        // The vectors belong to the fixture, so the handler has to be told of the change for a
        // WaitFor on them to look again.
        handler_->Poke();
      }
    };
  }

  // The stack finds its I/O pool through the registry in the context, which is how its connections
  // come to run on the test's own loops.
  static tarvex::Context ContextWith(std::shared_ptr<tarvex::common::IoPool> pool) {
    auto registry = std::make_shared<tarvex::ServiceRegistry>();
    registry->Register<tarvex::common::IoPool>(std::move(pool));
    return tarvex::WithRegistry(tarvex::Context::Background(), registry);
  }

  std::shared_ptr<tarvex::common::IoPool> pool_ = std::make_shared<tarvex::common::IoPool>(2);
  // Initialised from `pool_`, so it has to stay declared after it.
  tarvex::Context ctx_ = ContextWith(pool_);
  std::shared_ptr<testing::MemoryGVisorTun> tun_ = std::make_shared<testing::MemoryGVisorTun>();
  std::shared_ptr<testing::RecordingHandler> handler_ =
      std::make_shared<testing::RecordingHandler>();
  std::shared_ptr<Stack> stack_;
  // Guards the two vectors below, which handler coroutines fill while the test thread reads them.
  std::mutex mu_;
  std::vector<Destination> read_sources_;
  std::vector<Status> write_results_;
};

TEST_F(GVisorTest, BroadcastAndNonGlobalDestinationsGoBackToTheDevice) {
  AnswerFrom(Destination());
  Start(false);
  const char* destinations[] = {"255.255.255.255", "224.0.0.1",   "172.19.0.3",
                                "127.0.0.1",       "169.254.1.1", "0.0.0.0",
                                "ff02::1",         "fe80::1",     "::1"};
  for (const char* d : destinations) {
    SCOPED_TRACE(d);
    // Both addresses of a packet must be of one family, so the source follows the destination's.
    Destination from = tarvex::ParseAddr(d)->Is4() ? At("172.19.0.2", 68) : At("fdfe::2", 546);
    auto packet = Udp(from, At(d, 67), "bypass");
    tun_->Feed(packet);
    auto back = tun_->Written();
    ASSERT_TRUE(back.has_value());
    // The whole packet is compared, so a changed TTL or checksum would fail too.
    EXPECT_EQ(*back, packet);
  }
  // A global destination (private ranges count) reaches the stack instead.
  tun_->Feed(Udp(At("172.19.0.2", 5353), At("10.0.0.53", 53), "query"));
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->packets_.size() == 1; }));
  // As the first recorded session is this one, none of the nine packets before it reached the
  // handler.
  EXPECT_EQ(handler_->packets_[0].destination.ToString(), "10.0.0.53:53");
}

// The stack answers echo requests to any address itself; other ICMP messages, fragments and
// truncated requests get no answer.
TEST_F(GVisorTest, EchoRequestsAreAnsweredByTheStack) {
  AnswerFrom(Destination());
  Start(false);
  using testing::Fold;
  using testing::SumBytes;
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    const tarvex::IPAddr program = *tarvex::ParseAddr(v6 ? "fdfe::2" : "172.19.0.2");
    const tarvex::IPAddr remote = *tarvex::ParseAddr(v6 ? "2001:4860::8888" : "8.8.8.8");
    // Offset of the ICMP message: an IPv4 header without options is 20 bytes long, the fixed IPv6
    // header 40.
    const size_t l4 = v6 ? 40 : 20;
    tun_->Feed(testing::Icmp(program, remote, v6 ? 128 : 8, 0));
    auto reply = tun_->Written();
    ASSERT_TRUE(reply.has_value());
    const std::span<const uint8_t> bytes(*reply);
    // An echo request of type 8 is answered with type 0, and one of type 128 with type 129 on
    // IPv6.
    EXPECT_EQ(bytes[l4], v6 ? 129 : 0);
    // The reply swaps the addresses. The source starts at byte 12 in IPv4 and byte 8 in IPv6, the
    // destination at byte 16 and byte 24.
    EXPECT_EQ(tarvex::IPAddr::FromBytes(&bytes[v6 ? 8 : 12], v6 ? 16 : 4), remote);
    EXPECT_EQ(tarvex::IPAddr::FromBytes(&bytes[v6 ? 24 : 16], v6 ? 16 : 4), program);
    // The ICMPv6 checksum also covers a pseudo-header with both addresses, while IPv4 has a
    // separate header checksum instead. Summed with the stored checksum included, correct data
    // folds to 0xFFFF.
    if (v6) {
      EXPECT_EQ(Fold(SumBytes(bytes.subspan(40), internal::lwip::testing::PseudoSum(
                                                     remote, program, 58, bytes.size() - 40))),
                0xFFFF);
    } else {
      EXPECT_TRUE(testing::IcmpChecksumOk(bytes));
      EXPECT_EQ(Fold(SumBytes(bytes.first(20))), 0xFFFF);
    }

    auto unreachable = testing::Icmp(program, remote, v6 ? 1 : 3, 1);
    // The type is that of an echo request, but the code is 1 where an echo request has 0.
    auto with_code = testing::Icmp(program, remote, v6 ? 128 : 8, 1);
    auto truncated = testing::Icmp(program, remote, v6 ? 128 : 8, 0);
    truncated.resize(truncated.size() - 1);  // the length field now points past the bytes
    std::vector<std::vector<uint8_t>> unanswered = {unreachable, with_code, truncated};
    // Only the IPv4 header has a fragment field; IPv6 carries it in an extension header.
    if (!v6) {
      auto fragment = testing::Icmp(program, remote, 8, 0);
      fragment[6] = 0x20;  // more fragments follow
      // The changed byte makes the old header checksum wrong. Without a new one the packet could
      // be dropped for that, and the case would say nothing about fragments.
      testing::FixIPv4Checksum(fragment);
      unanswered.push_back(fragment);
    }
    for (const auto& message : unanswered) tun_->Feed(message);
    // One wait covers all the messages fed above: a reply to any of them would show up here.
    EXPECT_FALSE(tun_->Written(std::chrono::milliseconds(200)).has_value());
  }
}

TEST_F(GVisorTest, FilterReadsOnlyTheBytesThatAreThere) {
  const tarvex::IPAddr broadcast = *tarvex::ParseAddr("172.19.0.3");
  // Each is one byte shorter than its fixed header, 20 and 40 bytes, so the destination is
  // incomplete and the packet must not bypass.
  std::vector<uint8_t> v4(19, 0), v6(39, 0);
  v4[0] = 0x45;
  v6[0] = 0x60;
  EXPECT_FALSE(LinkEndpointFilter::Bypasses(kProtocolIPv4, v4, broadcast));
  EXPECT_FALSE(LinkEndpointFilter::Bypasses(kProtocolIPv6, v6, broadcast));
  EXPECT_FALSE(LinkEndpointFilter::Bypasses(kProtocolIPv4, {}, broadcast));
  // The added byte is zero, which completes the destination in bytes 16 to 19 as 0.0.0.0.
  v4.resize(20);
  EXPECT_TRUE(LinkEndpointFilter::Bypasses(kProtocolIPv4, v4, broadcast));  // to 0.0.0.0
  // An invalid broadcast address changes nothing here, since the destination already fails the
  // global unicast test.
  EXPECT_TRUE(LinkEndpointFilter::Bypasses(kProtocolIPv4, v4, tarvex::IPAddr()));
}

TEST_F(GVisorTest, UdpQueryReachesTheHandlerAndTheReplyLeavesFromItsDestination) {
  AnswerFrom(At("192.0.2.99", 1));  // the address written to is ignored
  Start(false);
  tun_->Feed(Udp(At("172.19.0.2", 5353), At("198.51.100.53", 53), "query"));
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->packets_.size() == 1; }));
  EXPECT_EQ(handler_->packets_[0].protocol, "");
  EXPECT_EQ(handler_->packets_[0].source.ToString(), "172.19.0.2:5353");
  EXPECT_EQ(handler_->packets_[0].destination.ToString(), "198.51.100.53:53");
  Parsed reply = NextWritten();
  EXPECT_EQ(reply.protocol, 17);
  EXPECT_EQ(reply.source.ToString(), "198.51.100.53:53");
  EXPECT_EQ(reply.destination.ToString(), "172.19.0.2:5353");
  EXPECT_EQ(reply.payload, "answer");
  // The reply can reach the device before the handler has recorded its read, hence a second wait.
  ASSERT_TRUE(handler_->WaitFor([&] {
    std::lock_guard lock(mu_);
    return read_sources_.size() == 1;
  }));
  std::lock_guard lock(mu_);
  // Without endpoint-independent NAT, a datagram read from the connection carries the flow's
  // destination as its address, not the program that sent it.
  EXPECT_EQ(read_sources_[0].ToString(), "198.51.100.53:53");
}

TEST_F(GVisorTest, OneSourcePortToTwoDestinations) {
  for (bool nat : {true, false}) {
    SCOPED_TRACE(nat ? "endpoint-independent NAT" : "per flow");
    // The last round's Stop closed the device, and the counts below need a handler that has
    // recorded nothing yet.
    tun_ = std::make_shared<testing::MemoryGVisorTun>();
    handler_ = std::make_shared<testing::RecordingHandler>();
    AnswerFrom(Destination());
    Start(nat);
    tun_->Feed(Udp(At("172.19.0.2", 6000), At("198.51.100.1", 53), "one"));
    tun_->Feed(Udp(At("172.19.0.2", 6000), At("198.51.100.2", 53), "two"));
    // The NAT table is keyed by source alone, so both datagrams share one session. Flows are keyed
    // by source and destination, which makes two.
    size_t want_conns = nat ? 1 : 2;
    ASSERT_TRUE(handler_->WaitFor([&] { return handler_->packets_.size() == want_conns; }));
    // Both datagrams are read, by one connection or by two.
    ASSERT_TRUE(handler_->WaitFor([&] {
      std::lock_guard lock(mu_);
      return read_sources_.size() == 2;
    }));
    // Checked again now that both datagrams were read: with NAT the first wait can pass before the
    // second datagram is handled, and an unwanted second session would show only here.
    EXPECT_EQ(handler_->packets_.size(), want_conns);
    Stop();
    // Taken after Stop, which waits for coroutines that need this mutex; locking earlier could
    // block both sides for good.
    std::lock_guard lock(mu_);
    read_sources_.clear();
    write_results_.clear();
  }
}

TEST_F(GVisorTest, EndpointIndependentRepliesKeepTheFlowsFamily) {
  // Each case sets either `want_from` or `error`. A null `from` makes the handler reply from an
  // invalid address.
  struct Case {
    const char* name;
    const char* program;
    const char* destination;
    const char* from;       // where the reply comes from
    const char* want_from;  // the reply's source on the device, or empty
    const char* error;      // or the write's error
  } cases[] = {
      {"v4", "172.19.0.2", "198.51.100.53", "198.51.100.53", "198.51.100.53", nullptr},
      {"v6", "fdfe::2", "2001:db8::53", "2001:db8::53", "2001:db8::53", nullptr},
      {"v4 on v6", "fdfe::2", "2001:db8::53", "198.51.100.53", "::ffff:198.51.100.53", nullptr},
      {"v6 on v4", "172.19.0.2", "198.51.100.53", "2001:db8::53", nullptr,
       "send IPv6 packet to IPv4 connection"},
      {"invalid", "172.19.0.2", "198.51.100.53", nullptr, nullptr,
       "invalid destination: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tun_ = std::make_shared<testing::MemoryGVisorTun>();
    handler_ = std::make_shared<testing::RecordingHandler>();
    Destination from = c.from ? At(c.from, 53) : Destination();
    // An invalid address stands for "reply to the datagram's source" in AnswerFrom.
    handler_->on_packet = [this, from](tarvex::Context, PacketConnPtr conn,
                                       ConnectionMetadata) -> asio::awaitable<Status> {
      std::vector<uint8_t> buf(2048);
      auto r = co_await conn->ReadFrom(buf);
      if (!r.ok()) co_return Status();
      Status s = co_await conn->WriteTo(Bytes("answer"), from);
      {
        std::lock_guard lock(mu_);
        write_results_.push_back(s);
      }
      handler_->Poke();
      co_return Status();
    };
    Start(true);
    tun_->Feed(Udp(At(c.program, 7000), At(c.destination, 53), "query"));
    // The write's result comes first, because a refused write puts nothing on the device to wait
    // for.
    ASSERT_TRUE(handler_->WaitFor([&] {
      std::lock_guard lock(mu_);
      return write_results_.size() == 1;
    }));
    Status result;
    {
      std::lock_guard lock(mu_);
      result = write_results_[0];
      // Emptied so that the next case's wait for exactly one result does not pass on this one.
      write_results_.clear();
    }
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message();
      Parsed reply = NextWritten();
      EXPECT_EQ(reply.source.ToString(), At(c.want_from, 53).ToString());
      EXPECT_EQ(reply.destination.ToString(), At(c.program, 7000).ToString());
      EXPECT_EQ(reply.payload, "answer");
      if (reply.destination.addr.Is4()) {
        // In IPv4 a UDP checksum of 0 means that none was computed. IPv6 has no such header
        // checksum to fall back on, so there it must be present and correct.
        EXPECT_EQ(reply.checksum, 0);
      } else {
        EXPECT_TRUE(reply.checksum_ok);
      }
    }
    Stop();
  }
}

TEST_F(GVisorTest, SilentFlowEndsAfterTheUdpTimeout) {
  AnswerFrom(Destination());
  Start(false, 1);
  tun_->Feed(Udp(At("172.19.0.2", 5353), At("198.51.100.53", 53), "query"));
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->packets_ended_ == 1; }));
  // The flow is gone: the next datagram opens a new one.
  tun_->Feed(Udp(At("172.19.0.2", 5353), At("198.51.100.53", 53), "again"));
  // Two sessions in total: had the old flow still been there, this datagram would have joined it
  // and the count stayed at 1.
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->packets_.size() == 2; }));
}

struct TcpCase {
  const char* name;
  const char* program;
  const char* destination;
  bool handler_fails;
};

// Derives from the fixture above to use its device, handler and helpers with one TcpCase per run.
class GVisorTcpTest : public GVisorTest, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(GVisorTcpTest, ConnectionReachesTheHandlerWithItsAddresses) {
  const TcpCase& c = GetParam();
  handler_->on_stream = [fails = c.handler_fails](tarvex::adapter::StreamPtr conn,
                                                  ConnectionMetadata) -> asio::awaitable<Status> {
    // The data goes out before the result is decided, so the failing case also shows that bytes
    // already written arrive ahead of the reset.
    Status s = co_await conn->Write(Bytes("hello"));
    if (fails) co_return tarvex::Error::New("no route");
    co_return s;
  };
  Start(false);
  Destination a = At(c.program, 40000), b = At(c.destination, 80);
  // The SYN uses up one sequence number: it is sent with 1000, so the next segment starts at 1001
  // and acknowledges the stack's own SYN with `syn_ack.seq + 1`.
  tun_->Feed(Tcp(a, b, 1000, 0, kSyn));
  Parsed syn_ack = NextWritten();
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.source.ToString(), b.ToString());
  tun_->Feed(Tcp(a, b, 1001, syn_ack.seq + 1, kAck));
  // The handler is called once this last ACK completes the handshake, not on the SYN.
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->streams_.size() == 1; }));
  EXPECT_EQ(handler_->streams_[0].source.ToString(), a.ToString());
  EXPECT_EQ(handler_->streams_[0].destination.ToString(), b.ToString());
  Parsed data = NextWritten();
  EXPECT_EQ(data.payload, "hello");
  EXPECT_EQ(data.source.ToString(), b.ToString());
  EXPECT_EQ(data.destination.ToString(), a.ToString());
  if (c.handler_fails) {
    // An error returned by the handler reaches the program as a reset, sent from the address it
    // had dialled.
    Parsed rst = NextWritten();
    EXPECT_TRUE(rst.flags & kRst);
    EXPECT_EQ(rst.source.ToString(), b.ToString());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GVisorTcpTest,
                         ::testing::Values(TcpCase{"IPv4", "172.19.0.2", "203.0.113.7", false},
                                           TcpCase{"IPv6", "fdfe::2", "2001:db8::7", false},
                                           TcpCase{"HandlerError", "172.19.0.2", "203.0.113.7",
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GVisorTest, ClosedStackTakesNoMorePackets) {
  AnswerFrom(Destination());
  Start(false);
  EXPECT_TRUE(stack_->Close().ok());
  // A second Close must succeed as well; TearDown adds a third.
  EXPECT_TRUE(stack_->Close().ok());
  tun_->Feed(Tcp(At("172.19.0.2", 1), At("203.0.113.7", 80), 1, 0, kSyn));
  tun_->Feed(Udp(At("172.19.0.2", 2), At("198.51.100.53", 53), "query"));
  // On an open stack the SYN would draw a SYN-ACK and the query an answer, so silence covers both
  // protocols.
  EXPECT_FALSE(tun_->Written(std::chrono::milliseconds(200)).has_value());
  EXPECT_TRUE(handler_->packets_.empty());
}

}  // namespace
}  // namespace nimbat
