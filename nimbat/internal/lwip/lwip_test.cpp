/*
 * Plays the device and the program behind it: hand-built packets go into one interface, and what
 * the stack sends, accepts and delivers is collected in queues for the tests to check. The
 * callbacks fill the queues under one mutex. Packets leaving the stack are waited for, while
 * accepted connections and datagrams are looked at right after the packet that causes them, which
 * counts on Input running those callbacks before it returns. The tests keep the TCP sequence
 * numbers by hand.
 */
#include "nimbat/internal/lwip/lwip.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "nimbat/internal/lwip/packet_test_support.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/testing/async_test_support.h"

namespace nimbat::internal::lwip {
namespace {

using namespace testing;  // NOLINT
using tarvex::ParseAddr;

Destination At(std::string_view ip, uint16_t port) { return {*ParseAddr(ip), port}; }

// An interface whose output, accepted connections and datagrams the test reads.
class LwipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InterfaceConfig config;
    config.output = [this](std::span<const std::span<const uint8_t>> pieces) {
      std::vector<uint8_t> packet;
      for (auto piece : pieces) packet.insert(packet.end(), piece.begin(), piece.end());
      std::lock_guard lock(mu_);
      out_.push_back(std::move(packet));
      cv_.notify_all();
    };
    config.accept = [this](TcpConnPtr conn) {
      std::lock_guard lock(mu_);
      accepted_.push_back(std::move(conn));
      cv_.notify_all();
    };
    // No notify here: nothing waits for datagrams, the tests read them once Feed has returned.
    config.udp = [this](const Destination& src, const Destination& dst,
                        std::span<const uint8_t> payload) {
      std::lock_guard lock(mu_);
      datagrams_.push_back({src, dst, std::string(payload.begin(), payload.end())});
    };
    config.executor = [this] { return tarvex::adapter::Executor(pool_.MakeStrand()); };
    auto iface = NewInterface(std::move(config));
    ASSERT_TRUE(iface.ok()) << iface.error().message();
    iface_ = *iface;
  }
  // Runs even when SetUp failed, hence the null check. Closing comes first: no callback can then
  // touch the queues, so accepted_ is cleared without the lock. A test that has already closed the
  // interface does no harm, as Close may be repeated.
  void TearDown() override {
    if (iface_) iface_->Close();
    accepted_.clear();
  }

  // The next packet the stack sent; fails the test when none comes.
  Parsed NextOut() {
    // The wait releases the lock, so a packet sent from another thread can still be queued. A
    // function that returns a value cannot use the ASSERT macros, so a timeout is recorded as a
    // failure and gives a default Parsed.
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !out_.empty(); });
    EXPECT_TRUE(got) << "no packet from the stack";
    if (!got) return {};
    auto packet = std::move(out_.front());
    out_.pop_front();
    auto parsed = Parse(packet);
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Parsed{});
  }
  size_t OutCount() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  void Feed(const std::vector<uint8_t>& packet) { iface_->Input(packet); }

  // Completes a handshake from `a` to `b`; returns the accepted connection.
  TcpConnPtr Connect(const Destination& a, const Destination& b, uint32_t& their_seq) {
    // A SYN takes up one sequence number: 1000 is acknowledged as 1001, and the stack's own SYN
    // moves their_seq one past its number. The output queue must be empty on entry, because
    // NextOut returns the oldest packet, not necessarily the SYN-ACK.
    Feed(Tcp(a, b, 1000, 0, kSyn));
    Parsed syn_ack = NextOut();
    EXPECT_EQ(syn_ack.flags, kSyn | kAck);
    EXPECT_EQ(syn_ack.ack, 1001u);
    their_seq = syn_ack.seq + 1;
    Feed(Tcp(a, b, 1001, their_seq, kAck));
    std::lock_guard lock(mu_);
    EXPECT_FALSE(accepted_.empty());
    if (accepted_.empty()) return nullptr;
    auto conn = accepted_.back();
    return conn;
  }

  // Does a single read, so it gives the bytes at hand up to 4096, not a whole stream. An error
  // becomes text with a fixed prefix. The connection is a parameter, not a capture, so the
  // coroutine's frame holds it.
  std::string Read(TcpConnPtr conn) {
    auto r = tarvex::testing::RunTask(
        pool_, [](TcpConnPtr c) -> boost::asio::awaitable<Result<std::string>> {
          std::vector<uint8_t> buf(4096);
          auto n = co_await c->ReadSome(buf);
          if (!n.ok()) co_return n.error();
          co_return std::string(buf.begin(), buf.begin() + *n);
        }(conn));
    return r.ok() ? *r : "error: " + r.error().message();
  }

  struct Datagram {
    Destination source, destination;
    std::string payload;
  };

  // Declared first so that it is destroyed last, after the connections and the interface whose
  // executors come from it.
  tarvex::common::IoPool pool_{1};
  std::shared_ptr<Interface> iface_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
  std::vector<TcpConnPtr> accepted_;
  std::vector<Datagram> datagrams_;
};

struct FlowCase {
  const char* name;
  const char* program;
  const char* destination;
};

class LwipFlowTest : public LwipTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(LwipFlowTest, AnyDestinationIsAcceptedAndTranslatedBothWays) {
  Destination a = At(GetParam().program, 40000);
  Destination b = At(GetParam().destination, 443);
  Feed(Tcp(a, b, 1000, 0, kSyn));
  Parsed syn_ack = NextOut();
  EXPECT_EQ(syn_ack.source.ToString(), b.ToString());
  EXPECT_EQ(syn_ack.destination.ToString(), a.ToString());
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.ack, 1001u);
  EXPECT_TRUE(syn_ack.ip_checksum_ok);
  EXPECT_TRUE(syn_ack.checksum_ok);
  EXPECT_EQ(iface_->PendingHandshakes(), 1u);

  Feed(Tcp(a, b, 1001, syn_ack.seq + 1, kAck));
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(iface_->PendingHandshakes(), 0u);
  TcpConnPtr conn = accepted_[0];
  EXPECT_EQ(conn->LocalAddr().ToString(), b.ToString());
  EXPECT_EQ(conn->RemoteAddr().ToString(), a.ToString());

  // The sequence number is still 1001, because the bare ACK before it carried no data.
  Feed(Tcp(a, b, 1001, syn_ack.seq + 1, kAck | kPsh, "hello"));
  EXPECT_EQ(Read(conn), "hello");

  auto s = tarvex::testing::RunTask(pool_, [](TcpConnPtr c) -> boost::asio::awaitable<Status> {
    std::string_view text = "world";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    co_return co_await c->Write(bytes);
  }(conn));
  ASSERT_TRUE(s.ok()) << s.error().message();
  Parsed data = NextOut();
  while (data.payload.empty() && OutCount() > 0) data = NextOut();  // a bare ACK first
  EXPECT_EQ(data.payload, "world");
  EXPECT_EQ(data.source.ToString(), b.ToString());
  EXPECT_EQ(data.destination.ToString(), a.ToString());
  // First data byte of the stack: its SYN used up syn_ack.seq.
  EXPECT_EQ(data.seq, syn_ack.seq + 1);
  EXPECT_TRUE(data.checksum_ok);

  conn->Abort();
  Parsed rst = NextOut();
  EXPECT_TRUE(rst.flags & kRst);
  EXPECT_EQ(rst.source.ToString(), b.ToString());
}

INSTANTIATE_TEST_SUITE_P(Families, LwipFlowTest,
                         ::testing::Values(FlowCase{"IPv4", "172.19.0.1", "203.0.113.7"},
                                           FlowCase{"IPv6", "fdfe:dcba:9876::1", "2001:db8::7"},
                                           FlowCase{"IPv4Private", "172.19.0.1", "10.1.2.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LwipTest, OneSourcePortToTwoDestinationsGivesTwoConnections) {
  // Both flows share the source address and port and start at the same sequence number, so only
  // the destination tells them apart.
  Destination a = At("172.19.0.1", 50000);
  Destination b1 = At("203.0.113.1", 80), b2 = At("203.0.113.2", 80);
  uint32_t seq1 = 0, seq2 = 0;
  TcpConnPtr c1 = Connect(a, b1, seq1);
  TcpConnPtr c2 = Connect(a, b2, seq2);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->LocalAddr().ToString(), b1.ToString());
  EXPECT_EQ(c2->LocalAddr().ToString(), b2.ToString());
  // Fed in the reverse order of opening, so data handed to the wrong connection would show.
  Feed(Tcp(a, b2, 1001, seq2, kAck | kPsh, "two"));
  Feed(Tcp(a, b1, 1001, seq1, kAck | kPsh, "one"));
  EXPECT_EQ(Read(c1), "one");
  EXPECT_EQ(Read(c2), "two");
}

TEST_F(LwipTest, HandshakesInFlightStopAtTheLimit) {
  Destination b = At("203.0.113.9", 443);
  // Ports 10000 to 11028 give 1029 separate flows, and none is ever acknowledged, so each admitted
  // one stays pending. The first 1024 get a SYN-ACK; the output count shows that the last five get
  // no answer at all, not even a reset.
  for (size_t i = 0; i < kMaxPendingHandshakes + 5; ++i) {
    Feed(Tcp(At("172.19.0.1", static_cast<uint16_t>(10000 + i)), b, 1, 0, kSyn));
  }
  EXPECT_EQ(iface_->PendingHandshakes(), kMaxPendingHandshakes);
  EXPECT_EQ(OutCount(), kMaxPendingHandshakes);
}

TEST_F(LwipTest, DatagramsGoToTheCallbackAndRepliesLeaveFromAnyAddress) {
  Feed(Udp(At("172.19.0.1", 5353), At("198.51.100.53", 53), "query"));
  ASSERT_EQ(datagrams_.size(), 1u);
  EXPECT_EQ(datagrams_[0].source.ToString(), "172.19.0.1:5353");
  EXPECT_EQ(datagrams_[0].destination.ToString(), "198.51.100.53:53");
  EXPECT_EQ(datagrams_[0].payload, "query");

  struct Case {
    const char* from;
    const char* to;
    bool checksum;  // IPv6 carries one, IPv4 none
  } cases[] = {{"198.51.100.53", "172.19.0.1", false},
               {"2001:db8::53", "fdfe:dcba:9876::1", true},
               {"::ffff:198.51.100.53", "fdfe:dcba:9876::1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Status s = iface_->SendUdp(At(c.from, 53), At(c.to, 5353), {(const uint8_t*)"answer", 6});
    ASSERT_TRUE(s.ok()) << s.error().message();
    Parsed reply = NextOut();
    EXPECT_EQ(reply.protocol, 17);
    EXPECT_EQ(reply.source.ToString(), At(c.from, 53).ToString());
    EXPECT_EQ(reply.destination.ToString(), At(c.to, 5353).ToString());
    EXPECT_EQ(reply.payload, "answer");
    if (c.checksum) {
      EXPECT_TRUE(reply.checksum_ok);
    } else {
      // checksum_ok is false for a carried 0, so the IPv4 case looks at the raw field instead.
      EXPECT_EQ(reply.checksum, 0);
    }
  }
  EXPECT_FALSE(iface_->SendUdp(At("2001:db8::53", 53), At("172.19.0.1", 1), {}).ok());
  EXPECT_FALSE(iface_->SendUdp(Destination(), At("172.19.0.1", 1), {}).ok());
}

TEST_F(LwipTest, MalformedPacketsAreDropped) {
  Destination a = At("172.19.0.1", 1234), b = At("203.0.113.1", 80);
  std::vector<std::vector<uint8_t>> bad;
  auto syn = Tcp(a, b, 1, 0, kSyn);
  auto udp = Udp(a, b, "x");
  // The SYN is 40 bytes: 0, 1 and 19 cut into the IPv4 header, 20 leaves no TCP header and 39 is
  // one byte short of the stated total.
  for (size_t n : {0, 1, 19, 20, 39}) bad.emplace_back(syn.begin(), syn.begin() + n);
  // 20 bytes of IP header and 7 of UDP, one fewer than a UDP header needs.
  bad.emplace_back(udp.begin(), udp.begin() + 27);
  auto long_total = syn;
  Put16(&long_total[2], 2000);  // total length past the bytes
  bad.push_back(long_total);
  auto bad_ihl = syn;
  // Version 4 with 15 header words is 60 bytes, against a packet of 40.
  bad_ihl[0] = 0x4F;  // header longer than the packet
  bad.push_back(bad_ihl);
  auto fragment = udp;
  fragment[6] = 0x20;  // more fragments
  bad.push_back(fragment);
  auto bad_udp_len = udp;
  Put16(&bad_udp_len[24], 200);
  bad.push_back(bad_udp_len);
  auto bad_offset = syn;
  bad_offset[32] = 0xF0;  // data offset past the segment
  bad.push_back(bad_offset);
  auto v6 = Tcp(At("fdfe::1", 1), At("2001:db8::1", 2), 1, 0, kSyn);
  Put16(&v6[4], 1000);
  bad.push_back(v6);
  bad.push_back(Tcp(a, b, 1, 0, kAck));  // no flow for it
  for (const auto& p : bad) Feed(p);
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_TRUE(datagrams_.empty());
  EXPECT_EQ(iface_->PendingHandshakes(), 0u);
}

TEST_F(LwipTest, CloseEndsConnectionsAndTheInterface) {
  Destination a = At("172.19.0.1", 40001), b = At("203.0.113.7", 22);
  uint32_t seq = 0;
  TcpConnPtr conn = Connect(a, b, seq);
  ASSERT_TRUE(conn);
  iface_->Close();
  EXPECT_EQ(Read(conn), "error: " + tarvex::ErrClosed().message());
  // Counted after Close, since ending the connection may itself have sent a reset.
  size_t before = OutCount();
  Feed(Tcp(At("172.19.0.1", 40002), b, 1, 0, kSyn));
  EXPECT_EQ(OutCount(), before);
  EXPECT_FALSE(iface_->SendUdp(b, a, {}).ok());
}

TEST_F(LwipTest, PeerFinIsTheEndOfTheStream) {
  Destination a = At("172.19.0.1", 40003), b = At("203.0.113.7", 80);
  uint32_t seq = 0;
  TcpConnPtr conn = Connect(a, b, seq);
  ASSERT_TRUE(conn);
  // The four bytes of "last" take 1001 to 1004, so the FIN is 1005 and, taking a number itself,
  // puts the reset at 1006. Data that came before the FIN must be read before the end is reported.
  Feed(Tcp(a, b, 1001, seq, kAck | kPsh, "last"));
  Feed(Tcp(a, b, 1005, seq, kAck | kFin));
  EXPECT_EQ(Read(conn), "last");
  EXPECT_EQ(Read(conn), "error: " + tarvex::ErrEOF().message());
  Feed(Tcp(a, b, 1006, seq, kRst));
  EXPECT_EQ(Read(conn).rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace nimbat::internal::lwip
