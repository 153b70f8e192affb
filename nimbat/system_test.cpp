/*
 * Drives the system stack in-process, without a kernel device, at four depths. Packet tests hand
 * raw IP packets to `ProcessPacket` and inspect the bytes that come back; NAT tests use the port
 * table alone; loop tests run `TunLoop` over fake devices on a second thread; accept tests open a
 * real listener on loopback and connect sockets to it. A stack that skips the listeners still
 * needs `StartTables` and `SetTCPPorts` before its first packet. Handler work runs apart from the
 * test thread, so the fixtures that check it wait for the handlers to end before they stop the
 * pool.
 */
#include "nimbat/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "nimbat/system_test_support.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/log_test_support.h"

namespace nimbat {
namespace {

namespace asio = boost::asio;
using internal::lwip::testing::Get16;
using internal::lwip::testing::kAck;
using internal::lwip::testing::kSyn;
using internal::lwip::testing::Parse;
using internal::lwip::testing::Tcp;
using internal::lwip::testing::Udp;
using tarvex::Destination;
using tarvex::IPAddr;
using tarvex::Status;
using tarvex::adapter::ConnectionMetadata;
using tarvex::adapter::PacketConnPtr;
using testing::ContextWith;
using testing::FixIPv4Checksum;
using testing::Icmp;

// The literal has to parse, because the parse result is dereferenced without a check.
Destination At(std::string_view ip, uint16_t port) { return {*tarvex::ParseAddr(ip), port}; }
IPAddr Addr(std::string_view ip) { return *tarvex::ParseAddr(ip); }


// Sorts the prefixes by family and keeps their order within a family. The order matters because
// the need for a spare address applies to the first prefix of a family. The device, handler,
// logger and context are left for the caller to fill in.
StackSettings SettingsFor(std::vector<std::string> prefixes) {
  StackSettings settings;
  for (const auto& p : prefixes) {
    auto prefix = *tarvex::ParsePrefix(p);
    (prefix.Addr().Is4() ? settings.device_options.inet4_address
                         : settings.device_options.inet6_address)
        .push_back(prefix);
  }
  settings.device_options.mtu = 1500;
  return settings;
}

TEST(NewSystemTest, NeedsAPeerAddressInTheFirstPrefixOfAFamily) {
  struct Case {
    std::vector<std::string> prefixes;
    const char* error;  // empty: built
  };
  const Case cases[] = {
      {{"172.19.0.1/32"}, "need one more IPv4 address in first prefix for system stack"},
      {{"172.19.0.1/31"}, "need one more IPv4 address in first prefix for system stack"},
      {{"172.19.0.0/31"}, ""},
      {{"255.255.255.255/0"}, "need one more IPv4 address in first prefix for system stack"},
      {{"172.19.0.1/30", "10.0.0.1/32"}, ""},
      {{"fdfe::1/128"}, "need one more IPv6 address in first prefix for system stack"},
      {{"172.19.0.1/30", "fdfe::1/128"},
       "need one more IPv6 address in first prefix for system stack"},
      {{"fdfe::1/126"}, ""},
      {{}, "missing interface address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefixes.empty() ? "no prefix" : c.prefixes.front());
    StackSettings settings = SettingsFor(c.prefixes);
    settings.tun = std::make_shared<testing::MemoryTun>();
    auto stack = NewSystem(settings);
    if (*c.error == '\0') {
      ASSERT_TRUE(stack.ok()) << stack.error().message();
      // The fixtures below downcast the returned `Stack` with `static_pointer_cast`, which is
      // valid only if the object really is a `System`.
      EXPECT_NE(dynamic_cast<System*>(stack->get()), nullptr);
    } else {
      ASSERT_FALSE(stack.ok());
      EXPECT_EQ(stack.error().message(), c.error);
    }
  }
}

TEST(HasNextAddressTest, CountsUpInsideThePrefix) {
  struct Case {
    const char* prefix;
    int n;
    bool want;
  };
  const Case cases[] = {
      {"172.19.0.1/30", 1, true},  {"172.19.0.1/30", 2, true}, {"172.19.0.1/30", 3, false},
      {"172.19.0.1/32", 1, false}, {"0.0.0.0/0", 1, true},     {"255.255.255.255/0", 1, false},
      {"fdfe::1/127", 1, false},   {"fdfe::/127", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " +" + std::to_string(c.n));
    EXPECT_EQ(HasNextAddress(*tarvex::ParsePrefix(c.prefix), c.n), c.want);
  }
}

// A built stack whose tables are made and whose listener ports the test sets; packets are
// handed to `ProcessPacket` directly.
class SystemPacketTest : public ::testing::Test {
 protected:
  // `StartTables` creates the NAT tables that packet processing looks things up in, so it precedes
  // any packet. No listener is opened here, hence the ports are set by hand.
  void SetUp() override {
    StackSettings settings = SettingsFor({"172.19.0.1/30", "fdfe::1/126"});
    settings.context = ctx_;
    settings.tun = tun_;
    settings.handler = handler_;
    settings.logger = logger_;
    settings.udp_timeout = 60;
    auto stack = NewSystem(settings);
    ASSERT_TRUE(stack.ok()) << stack.error().message();
    system_ = std::static_pointer_cast<System>(*stack);
    system_->StartTables();
    system_->SetTCPPorts(kPort4, kPort6);
  }
  // The handlers are waited for first, while the pool that the stack's context was built with is
  // still running.
  void TearDown() override {
    EXPECT_TRUE(handler_->WaitAllEnded());
    pool_->Stop();
  }

  // The packet as it goes back to the device, or nothing when it is dropped.
  std::optional<std::vector<uint8_t>> Process(std::vector<uint8_t> packet) {
    // `packet` is this function's own copy, so the in-place rewrite leaves the caller's bytes as
    // they were and a test can compare the two.
    if (!system_->ProcessPacket(packet)) return std::nullopt;
    return packet;
  }

  // The two ports differ so that a packet sent to the other family's listener port would be
  // noticed.
  static constexpr uint16_t kPort4 = 7890, kPort6 = 7891;
  // Declared before `ctx_`, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<tarvex::common::IoPool> pool_ = std::make_shared<tarvex::common::IoPool>(2);
  tarvex::Context ctx_ = ContextWith(pool_);
  std::shared_ptr<testing::MemoryTun> tun_ = std::make_shared<testing::MemoryTun>();
  std::shared_ptr<testing::RecordingHandler> handler_ =
      std::make_shared<testing::RecordingHandler>();
  std::shared_ptr<tarvex::testing::RecordingLogger> logger_ =
      std::make_shared<tarvex::testing::RecordingLogger>();
  std::shared_ptr<System> system_;
};

TEST_F(SystemPacketTest, RewritesTCPToTheListenerAndBack) {
  struct Case {
    const char* family;
    Destination program, remote, server, peer;
    uint16_t listener_port;
  };
  const Case cases[] = {
      {"ipv4", At("172.19.0.1", 50000), At("198.51.100.4", 443), At("172.19.0.1", kPort4),
       At("172.19.0.2", 10000), kPort4},
      {"ipv6", At("fdfe::1", 50000), At("2001:db8::4", 443), At("fdfe::1", kPort6),
       At("fdfe::2", 10001), kPort6},
  };
  tarvex::testing::TempDir dir;
  std::vector<std::vector<uint8_t>> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto out = Process(Tcp(c.program, c.remote, 1, 0, kSyn, "hello"));
    ASSERT_TRUE(out.has_value());
    written.push_back(*out);
    auto syn = Parse(*out);
    ASSERT_TRUE(syn.has_value());
    EXPECT_EQ(syn->source.ToString(), c.peer.ToString());
    EXPECT_EQ(syn->destination.ToString(), c.server.ToString());
    EXPECT_TRUE(syn->checksum_ok);
    EXPECT_TRUE(syn->ip_checksum_ok);
    EXPECT_EQ(syn->payload, "hello");

    // The answer carries nothing of the original connection except the NAT port in its
    // destination, so the remote and program addresses checked below can come only from the
    // session stored by the SYN.
    auto back = Process(Tcp(c.server, c.peer, 9, 2, kSyn | kAck, "world"));
    ASSERT_TRUE(back.has_value());
    written.push_back(*back);
    auto answer = Parse(*back);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->source.ToString(), c.remote.ToString());
    EXPECT_EQ(answer->destination.ToString(), c.program.ToString());
    EXPECT_TRUE(answer->checksum_ok);
    EXPECT_TRUE(answer->ip_checksum_ok);
    EXPECT_EQ(answer->payload, "world");

    // The listener answering a port the NAT never gave out.
    Destination stray = c.peer;
    stray.port = 20000;
    // Without a session there is no address to restore, so the segment is dropped and the port is
    // named in the log.
    EXPECT_FALSE(Process(Tcp(c.server, stray, 9, 2, kAck)).has_value());
    EXPECT_EQ(logger_->Count(std::string(c.family) + ": tcp: session not found: 20000"), 1u);
  }
  // The ports are shared by both families: the IPv6 listener answering the IPv4 session's
  // port finds no session of its own.
  EXPECT_FALSE(Process(Tcp(At("fdfe::1", kPort6), At("fdfe::2", 10000), 9, 2, kAck)).has_value());
  EXPECT_EQ(logger_->Count("ipv6: tcp: session not found: 10000"), 1u);
  // A second opinion on the checksums from a separate program, over four packets: one in each
  // direction for both families.
  auto verdicts = testing::TsharkChecksums(written, dir.path());
  ASSERT_EQ(verdicts.size(), written.size()) << "tshark could not read the packets";
  for (size_t i = 0; i < verdicts.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(verdicts[i].bad, 0);
    // Having no bad checksum would also hold if none had been verified, so at least one must be
    // confirmed good. One is the minimum because an IPv6 header has no checksum and leaves only
    // the TCP one.
    EXPECT_GE(verdicts[i].good, 1);
  }
}

// A request from the program to the remote address must return as a reply from the remote address
// to the program, with type 8 turned into 0 for IPv4 and 128 into 129 for IPv6. Messages of
// another type or code come back byte for byte.
TEST_F(SystemPacketTest, AnswersEchoRequestsAndReturnsOtherICMPUnchanged) {
  for (const char* family : {"ipv4", "ipv6"}) {
    SCOPED_TRACE(family);
    bool v6 = std::string(family) == "ipv6";
    IPAddr program = Addr(v6 ? "fdfe::1" : "172.19.0.1");
    IPAddr remote = Addr(v6 ? "2001:4860::8888" : "8.8.8.8");
    auto reply = Process(Icmp(program, remote, v6 ? 128 : 8, 0));
    ASSERT_TRUE(reply.has_value());
    // The ICMP message starts after the fixed 40-byte IPv6 header, or after a 20-byte IPv4 header
    // without options.
    size_t l4 = v6 ? 40 : 20;
    EXPECT_EQ((*reply)[l4], v6 ? 129 : 0);
    if (v6) {
      EXPECT_EQ(IPAddr::FromBytes(&(*reply)[8], 16), remote);
      EXPECT_EQ(IPAddr::FromBytes(&(*reply)[24], 16), program);
      // The ICMPv6 checksum also covers a pseudo-header of both addresses, the length and protocol
      // number 58. Adding everything up with the checksum field included gives 0xFFFF when the
      // field is right.
      auto sum = testing::SumBytes(std::span<const uint8_t>(*reply).subspan(40),
                                   internal::lwip::testing::PseudoSum(remote, program, 58,
                                                                      reply->size() - 40));
      EXPECT_EQ(testing::Fold(sum), 0xFFFF);
    } else {
      EXPECT_EQ(IPAddr::FromBytes(&(*reply)[12], 4), remote);
      EXPECT_EQ(IPAddr::FromBytes(&(*reply)[16], 4), program);
      // ICMP over IPv4 has no pseudo-header, so the message checksum and the IP header checksum
      // are independent and are checked one by one.
      EXPECT_TRUE(testing::IcmpChecksumOk(*reply));
      EXPECT_EQ(testing::Fold(testing::SumBytes(std::span<const uint8_t>(*reply).first(20))),
                0xFFFF);
    }
    // Destination unreachable, and an echo request with a code, go back as they came.
    for (auto [type, code] : {std::pair{v6 ? 1 : 3, 1}, std::pair{v6 ? 128 : 8, 1}}) {
      auto message = Icmp(program, remote, static_cast<uint8_t>(type), static_cast<uint8_t>(code));
      // An empty result differs from any packet, so this one comparison covers both being returned
      // and being unchanged.
      EXPECT_EQ(Process(message), message);
    }
  }
  EXPECT_TRUE(logger_->Messages().empty());
}

// Overwrites one byte and, if the version nibble still reads 4 afterwards, refreshes the IPv4
// header checksum so that the new byte is the one thing wrong with the header. IPv6 packets skip
// that step, having no such checksum. `fix_ip` false leaves the rest of the packet alone.
std::vector<uint8_t> WithByte(std::vector<uint8_t> p, size_t at, uint8_t value,
                              bool fix_ip = true) {
  p[at] = value;
  if (fix_ip && p[0] >> 4 == 4) FixIPv4Checksum(p);
  return p;
}

// Cuts the buffer but not the length fields, so the header then claims more bytes than there are.
// Cases that need a consistent header patch the total length as well.
std::vector<uint8_t> Truncated(std::vector<uint8_t> p, size_t size) {
  p.resize(size);
  return p;
}

// Three outcomes are told apart: dropped with one log line, dropped silently, and returned
// unchanged without a log line. The silent drop is the empty UDP payload. Broadcast, multicast and
// link-local destinations, and protocols the stack does not process, go back to the device.
TEST_F(SystemPacketTest, DropsOrReturnsWhatItDoesNotForward) {
  const Destination program = At("172.19.0.1", 5353), program6 = At("fdfe::1", 5353);
  const Destination server = At("198.51.100.9", 53), server6 = At("2001:db8::9", 53);
  // "query" is 5 bytes, so the IPv4 packet has 20 + 8 + 5 = 33 bytes and its UDP length field says
  // 13. The cases that set it to 255 and to 4 put it past the data and under the 8-byte UDP
  // header.
  auto udp = Udp(program, server, "query");
  auto udp6 = Udp(program6, server6, "query");
  // The segment is cut to 30 bytes below, leaving 10 for a TCP header that needs 20. Total length
  // bytes 2 and 3 are set to 30 too, so the packet passes the IP length check and fails in the TCP
  // step.
  auto tcp = Tcp(program, server, 1, 0, kSyn);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool returned;    // goes back to the device unchanged
    const char* log;  // the one line logged; empty: none
  };
  // Offsets patched in an IPv4 packet: 0 holds version and header length in 4-byte words (0x44
  // means 16 bytes, 0x4F means 60), 6 and 7 the fragment flags and offset, 9 the protocol, 25 the
  // low byte of the UDP length. In IPv6, 6 is the next header and 45 the low byte of the UDP
  // length. 0x20 at 6 sets the more-fragments flag with offset zero, which marks a first fragment;
  // 0x01 at 7 gives a nonzero offset, which marks a later one.
  const Case cases[] = {
      {"unknown version", WithByte(udp, 0, 0x55, false), false, "ip: unknown version: 5"},
      {"first fragment", WithByte(udp, 6, 0x20), false, "ipv4: fragment dropped"},
      {"later fragment", WithByte(udp, 7, 0x01), false, "ipv4: udp: fragment dropped"},
      {"empty payload", Udp(program, server, ""), false, ""},
      {"udp length past the data", WithByte(udp, 25, 0xFF), false, "ipv4: udp: invalid packet"},
      {"udp length under its header", WithByte(udp, 25, 4), false, "ipv4: udp: invalid packet"},
      {"ipv6 udp length past the data", WithByte(udp6, 45, 0xFF), false,
       "ipv6: udp: invalid packet"},
      {"limited broadcast", Udp(program, At("255.255.255.255", 67), "x"), true, ""},
      {"prefix broadcast", Udp(program, At("172.19.0.3", 67), "x"), true, ""},
      {"multicast", Udp(program, At("224.0.0.251", 5353), "x"), true, ""},
      {"ipv6 link-local", Udp(program6, At("fe80::1", 547), "x"), true, ""},
      {"ipv6 hop-by-hop header", WithByte(udp6, 6, 0), true, ""},
      {"ipv6 fragment header", WithByte(udp6, 6, 44), true, ""},
      {"other protocol", WithByte(udp, 9, 47), true, ""},
      {"ipv4 under its header", Truncated(udp, 19), false, "ipv4: invalid packet"},
      {"ipv4 header length under 20", WithByte(udp, 0, 0x44), false, "ipv4: invalid packet"},
      {"ipv4 header length past the data", WithByte(Truncated(udp, 24), 0, 0x4F), false,
       "ipv4: invalid packet"},
      {"ipv4 total length past the data", Truncated(udp, udp.size() - 1), false,
       "ipv4: invalid packet"},
      {"ipv6 under its header", Truncated(udp6, 39), false, "ipv6: invalid packet"},
      {"ipv6 payload length past the data", Truncated(udp6, udp6.size() - 1), false,
       "ipv6: invalid packet"},
      {"short tcp segment", WithByte(WithByte(Truncated(tcp, 30), 3, 30), 2, 0), false,
       "ipv4: tcp: invalid packet"},
      {"short icmp message", WithByte(Truncated(Icmp(program.addr, server.addr, 8, 0), 22), 3, 22),
       false, "ipv4: icmp: invalid packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger collects over the whole test, so the count before the packet marks where this
    // case's lines begin.
    size_t logged = logger_->Messages().size();
    auto out = Process(c.packet);
    EXPECT_EQ(out.has_value(), c.returned);
    if (out) {
      EXPECT_EQ(*out, c.packet);
    }
    auto messages = logger_->Messages();
    std::vector<std::string> now(messages.begin() + static_cast<long>(logged), messages.end());
    if (*c.log == '\0') {
      // `front()` is evaluated only when the expectation fails, which is when there is a line to
      // show.
      EXPECT_TRUE(now.empty()) << now.front();
    } else {
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(now[0], c.log);
    }
  }
  // No case here may reach the handler, including the empty datagram that is dropped without a log
  // line.
  EXPECT_TRUE(handler_->packets_.empty());
}

TEST_F(SystemPacketTest, UDPRepliesAreBuiltFromTheRequestHeader) {
  // Reads one datagram, answers it and ends. The length of 6 leaves out the terminating zero of
  // the literal.
  handler_->on_packet = [](tarvex::Context, PacketConnPtr conn,
                           ConnectionMetadata) -> asio::awaitable<Status> {
    std::vector<uint8_t> buf(2048);
    auto r = co_await conn->ReadFrom(buf);
    if (!r.ok()) co_return r.error();
    static const char kAnswer[] = "answer";
    co_await conn->WriteTo({reinterpret_cast<const uint8_t*>(kAnswer), 6}, r->second);
    conn->Close();
    co_return Status();
  };
  struct Case {
    Destination program, server;
  };
  const Case cases[] = {{At("172.19.0.1", 5353), At("198.51.100.9", 53)},
                        {At("fdfe::1", 5353), At("2001:db8::9", 53)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.ToString());
    auto request = Udp(c.program, c.server, "query");
    bool v6 = c.program.addr.Is6();
    if (!v6) {
      // Unusual values for both fields, so that finding them again in the reply shows that the
      // saved request header was used and not a fresh one. The header checksum has to be renewed
      // after the change.
      request[4] = 0x12;  // identification
      request[5] = 0x34;
      request[8] = 33;  // TTL
      FixIPv4Checksum(request);
    }
    // The request never goes back to the device itself. The answer is a packet of its own, written
    // to the device on the handler's behalf, so it is taken from `tun_` and not from this call.
    EXPECT_FALSE(Process(request).has_value());
    auto reply = tun_->Written();
    ASSERT_TRUE(reply.has_value());
    auto parsed = Parse(*reply);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->source.ToString(), c.server.ToString());
    EXPECT_EQ(parsed->destination.ToString(), c.program.ToString());
    EXPECT_EQ(parsed->payload, "answer");
    EXPECT_TRUE(parsed->checksum_ok);
    EXPECT_TRUE(parsed->ip_checksum_ok);
    if (!v6) {
      EXPECT_EQ(Get16(&(*reply)[4]), 0x1234);
      EXPECT_EQ((*reply)[8], 33);
    }
  }
  ASSERT_EQ(handler_->packets_.size(), 2u);
  EXPECT_EQ(handler_->packets_[0].source.ToString(), "172.19.0.1:5353");
  EXPECT_EQ(handler_->packets_[0].destination.ToString(), "198.51.100.9:53");
  EXPECT_TRUE(logger_->Messages().empty());
}

// ---- NAT ----

TEST(TCPNatTest, KeysBySourceAndDestination) {
  // With an hour's timeout the sweeper cannot remove a session while the test runs.
  TCPNat nat(tarvex::Context::Background(), std::chrono::hours(1));
  auto a = nat.Lookup(At("172.19.0.1", 50000), At("198.51.100.4", 443));
  auto b = nat.Lookup(At("172.19.0.1", 50000), At("198.51.100.5", 443));
  // A known pair finds its existing session and uses up no port: the result is 10000 again, not
  // 10002.
  auto again = nat.Lookup(At("172.19.0.1", 50000), At("198.51.100.4", 443));
  ASSERT_TRUE(a && b && again);
  EXPECT_EQ(*a, 10000);
  EXPECT_EQ(*b, 10001);
  EXPECT_EQ(*again, *a);
  auto session = nat.LookupBack(*b);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->source.ToString(), "172.19.0.1:50000");
  EXPECT_EQ(session->destination.ToString(), "198.51.100.5:443");
  // 10002 is the next port in line but not yet given out, and 80 lies below the first port of the
  // range. Both have to give null.
  EXPECT_EQ(nat.LookupBack(10002), nullptr);
  EXPECT_EQ(nat.LookupBack(80), nullptr);
}

// Fills the table to the last port, checks that it then refuses new connections instead of
// evicting one, and empties it to see the ports come back.
TEST(TCPNatTest, GivesNoPortOfALiveSessionAgain) {
  TCPNat nat(tarvex::Context::Background(), std::chrono::hours(1));
  const Destination remote = At("198.51.100.4", 443);
  // Ports 10000 to 65535 make 55536 sessions.
  const int kPorts = 65536 - TCPNat::kFirstPort;
  std::vector<bool> seen(65536);
  for (int i = 0; i < kPorts; ++i) {
    IPAddr source = IPAddr::V4(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                               static_cast<uint8_t>(i));
    auto port = nat.Lookup({source, 1000}, remote);
    ASSERT_TRUE(port.has_value()) << i;
    ASSERT_GE(*port, TCPNat::kFirstPort);
    ASSERT_FALSE(seen[*port]) << *port;
    seen[*port] = true;
  }
  // Every port is taken: a new connection gets none, and the first session is still there.
  EXPECT_FALSE(nat.Lookup(At("172.19.0.1", 1), remote).has_value());
  auto first = nat.LookupBack(TCPNat::kFirstPort);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->source.ToString(), "10.0.0.0:1000");

  // Once the sessions are gone their ports come back, and the old ones are forgotten.
  nat.CheckTimeout(std::chrono::hours(1));
  // No session has been idle for an hour, so the first check must drop none.
  EXPECT_EQ(nat.SessionCount(), static_cast<size_t>(kPorts));
  // With a limit of zero, a session goes as soon as the clock has moved on since its last use.
  nat.CheckTimeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(nat.SessionCount(), 0u);
  // Which port is given is left open; it only has to lead to the new connection and not to the one
  // that held it before.
  auto port = nat.Lookup(At("172.19.0.1", 1), remote);
  ASSERT_TRUE(port.has_value());
  auto session = nat.LookupBack(*port);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->source.ToString(), "172.19.0.1:1");
  EXPECT_EQ(nat.LookupBack(static_cast<uint16_t>(*port + 1)), nullptr);
}

TEST(TCPNatTest, SweeperDropsIdleSessions) {
  auto [ctx, cancel] = tarvex::WithCancel(tarvex::Context::Background());
  // An idle session goes after 20 to 40 milliseconds, since the sweeper looks once per timeout and
  // drops what has been idle longer than that.
  TCPNat nat(ctx, std::chrono::milliseconds(20));
  auto port = nat.Lookup(At("172.19.0.1", 50000), At("198.51.100.4", 443));
  ASSERT_TRUE(port.has_value());
  // Polls with `SessionCount` because `LookupBack` refreshes the session and could keep it alive
  // for as long as it is asked. 2000 rounds of 5 milliseconds allow a slow machine about ten
  // seconds.
  for (int i = 0; i < 2000 && nat.SessionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(nat.SessionCount(), 0u);
  EXPECT_EQ(nat.LookupBack(*port), nullptr);
  // The sweeper ends with the context; the table goes on without it.
  cancel();
  EXPECT_TRUE(nat.Lookup(At("172.19.0.1", 50000), At("198.51.100.4", 443)).has_value());
}

// ---- device loops ----

// Runs the device loop of a stack over `tun` on a thread of its own until the device closes.
class DeviceLoopTest : public ::testing::Test {
 protected:
  // The tables and ports are ready before the stack is returned, so a test can start the loop at
  // once. The IPv6 port stays 0 because the stack has no IPv6 prefix.
  std::shared_ptr<System> Build(std::shared_ptr<Tun> tun, bool gso = false) {
    StackSettings settings = SettingsFor({"172.19.0.1/30"});
    settings.device_options.gso = gso;
    settings.context = ctx_;
    settings.tun = std::move(tun);
    settings.handler = std::make_shared<testing::RecordingHandler>();
    settings.logger = logger_;
    auto stack = NewSystem(settings);
    // A function that returns a value cannot use the `ASSERT` macros, which return without one.
    EXPECT_TRUE(stack.ok());
    auto system = std::static_pointer_cast<System>(*stack);
    system->StartTables();
    system->SetTCPPorts(7890, 0);
    return system;
  }
  void TearDown() override { pool_->Stop(); }

  std::shared_ptr<tarvex::common::IoPool> pool_ = std::make_shared<tarvex::common::IoPool>(1);
  tarvex::Context ctx_ = ContextWith(pool_);
  std::shared_ptr<tarvex::testing::RecordingLogger> logger_ =
      std::make_shared<tarvex::testing::RecordingLogger>();
};

// The reply is made in place and keeps the identification, so byte 4 of what is written tells
// which request was answered.
std::vector<uint8_t> Ping(uint8_t n) {
  auto p = Icmp(Addr("172.19.0.1"), Addr("8.8.8.8"), 8, 0);
  p[4] = n;  // identification, to tell the packets apart
  FixIPv4Checksum(p);
  return p;
}

TEST_F(DeviceLoopTest, PlainDeviceAnswersLogsFailuresAndEndsWhenClosed) {
  auto tun = std::make_shared<testing::ClosingTun>();
  auto system = Build(tun);
  // The first read fails; the answer to `Ping(1)` then shows that the loop logs a read error and
  // carries on.
  tun->fail_reads = 1;
  std::thread loop([&] { system->TunLoop(); });
  tun->Feed(std::vector<uint8_t>(19, 0x45));  // too short to be looked at
  tun->Feed(Ping(1));
  auto reply = tun->Written();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[4], 1);
  EXPECT_EQ((*reply)[20], 0);
  // Switched on only after the first reply has been taken, so exactly the two later pings meet the
  // failure.
  tun->fail_writes = true;
  tun->Feed(Ping(2));
  tun->Feed(Ping(3));
  // Waits for three write attempts, one good and two failing, before closing; otherwise the device
  // could close before the loop has handled the last pings.
  for (int i = 0; i < 2000 && tun->writes_tried < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)tun->Close();
  loop.join();
  // The loop's thread has been joined, so the log can no longer change.
  EXPECT_EQ(logger_->Count("read packet: flaky device"), 1u);
  EXPECT_EQ(logger_->Count("write packet: device full"), 2u);
}

// Packets are read up to four at a time and written back together, behind the 10 bytes of headroom
// the device asks for. A dropped packet must leave no gap and must not shift its neighbours.
TEST_F(DeviceLoopTest, BatchDeviceWritesBackWithItsHeadroom) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    auto tun = std::make_shared<testing::BatchTun>(4, 10, offload);
    auto system = Build(tun);
    // Fed before the loop starts, so the first read finds a full batch. The fourth packet has an
    // unknown version, which leaves three to write from that batch and one from the next.
    tun->FeedAll({Ping(1), Tcp(At("172.19.0.1", 50000), At("198.51.100.4", 443), 1, 0, kSyn),
                  Ping(3), WithByte(Ping(4), 0, 0x55, false), Ping(5)});
    std::thread loop([&] { system->TunLoop(); });
    std::vector<std::vector<uint8_t>> written;
    for (int i = 0; i < 4; ++i) {
      auto p = tun->Written();
      ASSERT_TRUE(p.has_value());
      written.push_back(*p);
    }
    (void)tun->Close();
    loop.join();
    // One batch of four (one of them dropped), then one of the last packet.
    EXPECT_EQ(tun->batch_writes(), 2);
    auto whole = tun->whole();
    ASSERT_EQ(whole.size(), 4u);
    // The raw buffers include the headroom, so each is 10 bytes longer than its packet.
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].size(), 10 + written[i].size());
    EXPECT_EQ(written[0][4], 1);
    EXPECT_EQ(written[2][4], 3);
    EXPECT_EQ(written[3][4], 5);
    auto rewritten = Parse(written[1]);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->destination.ToString(), "172.19.0.1:7890");
    EXPECT_TRUE(rewritten->ip_checksum_ok);
    if (offload) {
      // With checksum offload the TCP checksum is left at zero for the device to deal with, while
      // the IP header checksum is still computed in both modes.
      EXPECT_EQ(rewritten->checksum, 0);
    } else {
      EXPECT_TRUE(rewritten->checksum_ok);
    }
    // Both rounds share one logger, so the second round sees its own line and that of the first.
    EXPECT_EQ(logger_->Count("ip: unknown version: 5"), offload ? 2u : 1u);
  }
}

TEST_F(DeviceLoopTest, SegmentationOffloadDevicePassesSegmentsLargerThanTheMTUWhole) {
  auto tun = std::make_shared<testing::BatchTun>(4, 10, true);
  auto system = Build(tun, /*gso=*/true);
  // The largest IPv4 packet, then one just past the MTU.
  const size_t sizes[] = {65535, 1501};
  for (size_t size : sizes) {
    // The IPv4 and TCP headers take 40 bytes, so a payload of 65495 makes the packet 65535 bytes,
    // the most its 16-bit length field can hold. The segments carry no SYN, and the NAT opens a
    // session for them all the same.
    tun->Feed(Tcp(At("172.19.0.1", 50000), At("198.51.100.4", 443), 1, 0, kAck,
                  std::string(size - 40, 'x')));
  }
  std::thread loop([&] { system->TunLoop(); });
  for (size_t size : sizes) {
    auto p = tun->Written();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), size);
    auto rewritten = Parse(*p);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->destination.ToString(), "172.19.0.1:7890");
    EXPECT_TRUE(rewritten->ip_checksum_ok);
  }
  (void)tun->Close();
  loop.join();
}

// This device lends out its own buffers and needs each one back. The count must cover packets that
// are answered, too short or dropped, since a path that leaves early could miss the release.
TEST_F(DeviceLoopTest, LendingDeviceReleasesEveryPacket) {
  auto tun = std::make_shared<testing::LendingTun>();
  auto system = Build(tun);
  tun->Feed(Ping(1));
  tun->Feed(std::vector<uint8_t>(12, 0x45));
  tun->Feed(WithByte(Ping(2), 0, 0x75, false));
  tun->Feed(Ping(3));
  std::thread loop([&] { system->TunLoop(); });
  for (uint8_t id : {1, 3}) {
    auto reply = tun->Written();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[4], id);
  }
  (void)tun->Close();
  loop.join();
  // Four packets were fed and two were answered; the other two must be released as well.
  EXPECT_EQ(tun->releases, 4);
  EXPECT_EQ(logger_->Count("ip: unknown version: 7"), 1u);
}

// ---- listeners ----

// A stack on loopback: its server address is 127.0.0.1, so the listeners open without a
// device, and a test connects to them from the made-up peer 127.0.0.2 and a NAT port.
class AcceptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StackSettings settings = SettingsFor({"127.0.0.1/8"});
    settings.context = ctx_;
    settings.tun = std::make_shared<testing::MemoryTun>();
    settings.handler = handler_;
    settings.logger = logger_;
    settings.udp_timeout = 60;
    auto stack = NewSystem(settings);
    ASSERT_TRUE(stack.ok());
    system_ = std::static_pointer_cast<System>(*stack);
    // Opens the listeners and starts their accept loops before making the tables. The port checked
    // next is the one `ConnectFrom` connects to, so it has to be set by now.
    ASSERT_TRUE(system_->StartShared().ok());
    ASSERT_NE(system_->tcp_port(), 0);
  }
  void TearDown() override {
    // Closing the listeners first keeps new connections from reaching the handler while the
    // running ones are waited for.
    EXPECT_TRUE(system_->Close().ok());
    EXPECT_TRUE(handler_->WaitAllEnded());
    pool_->Stop();
  }

  // A socket connected to the listener from 127.0.0.2:`port`.
  int ConnectFrom(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Every stack numbers its NAT ports from 10000, so tests bind the same address and port
    // repeatedly. This option lets `bind` succeed while an earlier connection from there is still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    // The accept loop finds the session by the peer's port, so the socket must be bound to the NAT
    // port before it connects; a port picked by the system would match no session.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(system_->tcp_port());
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0);
    return fd;
  }

  std::shared_ptr<tarvex::common::IoPool> pool_ = std::make_shared<tarvex::common::IoPool>(2);
  tarvex::Context ctx_ = ContextWith(pool_);
  std::shared_ptr<testing::RecordingHandler> handler_ =
      std::make_shared<testing::RecordingHandler>();
  std::shared_ptr<tarvex::testing::RecordingLogger> logger_ =
      std::make_shared<tarvex::testing::RecordingLogger>();
  std::shared_ptr<System> system_;
};

TEST_F(AcceptLoopTest, HandsOverTheSessionAndMapsThePrefixToLoopback) {
  handler_->on_stream = [](tarvex::adapter::StreamPtr conn,
                           ConnectionMetadata) -> asio::awaitable<Status> {
    static const char kHello[] = "hello";
    co_return co_await conn->Write({reinterpret_cast<const uint8_t*>(kHello), 5});
  };
  struct Case {
    Destination destination;
    const char* handed;
  };
  const Case cases[] = {{At("198.51.100.4", 443), "198.51.100.4:443"},
                        {At("127.0.0.9", 53), "127.0.0.1:53"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    // Opens the session by hand, as a SYN read from the device would. It has to exist before the
    // socket connects, or the connection is dropped.
    auto port = system_->tcp_nat()->Lookup(At("127.0.0.1", 50000), c.destination);
    ASSERT_TRUE(port.has_value());
    int fd = ConnectFrom(*port);
    char buf[16];
    ASSERT_EQ(read(fd, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);  // closed normally once the handler returned
    close(fd);
  }
  ASSERT_EQ(handler_->streams_.size(), 2u);
  EXPECT_EQ(handler_->streams_[0].source.ToString(), "127.0.0.1:50000");
  EXPECT_EQ(handler_->streams_[0].destination.ToString(), "198.51.100.4:443");
  EXPECT_EQ(handler_->streams_[1].destination.ToString(), "127.0.0.1:53");
}

TEST_F(AcceptLoopTest, SlowReaderGetsEveryByteAndAFailedHandOverResets) {
  constexpr size_t kSize = 8 << 20;
  // Set by the handler and read by the test thread, hence atomic.
  std::atomic<bool> written{false};
  handler_->on_stream = [&written](tarvex::adapter::StreamPtr conn,
                                   ConnectionMetadata metadata) -> asio::awaitable<Status> {
    // Destination port 1 selects the failing hand-over; the large transfer uses port 2.
    if (metadata.destination.port == 1) co_return tarvex::Error::New("refused");
    std::vector<uint8_t> data(kSize, 'x');
    Status s = co_await conn->Write(data);
    written = true;
    co_return s;
  };
  // The reader stops once the handler has handed all its bytes to the system, and reads the
  // rest only after the handler has returned and the connection was closed.
  auto port = system_->tcp_nat()->Lookup(At("127.0.0.1", 50000), At("198.51.100.4", 2));
  int fd = ConnectFrom(*port);
  size_t total = 0;
  std::vector<char> buf(1 << 16);
  while (!written) {
    ssize_t n = read(fd, buf.data(), buf.size());
    ASSERT_GE(n, 0) << strerror(errno);
    // The stream can end before the flag is seen. The loop further down then reads 0 at once and
    // the total is still right.
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ASSERT_TRUE(handler_->WaitFor([&] { return handler_->streams_ended_ == 1; }));
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    // A connection that was reset instead of closed in order would show here as a failed read,
    // with part of the data lost.
    ASSERT_GE(n, 0) << strerror(errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(total, kSize);
  close(fd);

  auto refused = system_->tcp_nat()->Lookup(At("127.0.0.1", 50001), At("198.51.100.4", 1));
  fd = ConnectFrom(*refused);
  ssize_t n = read(fd, buf.data(), buf.size());
  // A handler error must reach the program as a reset. An orderly close would make `read` return
  // 0, which a program could take for a complete, empty answer.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(fd);
}

TEST_F(AcceptLoopTest, DropsAConnectionWithoutASession) {
  // The port lies in the NAT's range, but no lookup has given it out. The connect still succeeds,
  // because the kernel completes the handshake on its own before the accept loop looks for a
  // session.
  int fd = ConnectFrom(12345);
  char buf[4];
  // Either an end of stream or an error will do; what counts is that no data arrives.
  EXPECT_LE(read(fd, buf, sizeof(buf)), 0);
  close(fd);
  // The log line comes from another thread and may appear after the client has seen the connection
  // go, so it is polled for.
  for (int i = 0; i < 2000 && logger_->Count("unknown session with port 12345") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logger_->Count("unknown session with port 12345"), 1u);
  EXPECT_TRUE(handler_->streams_.empty());
}

}  // namespace
}  // namespace nimbat
