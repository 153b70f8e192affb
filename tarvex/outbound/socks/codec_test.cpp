/*
 * Pins the exact bytes and error texts of the codec, without a network. Builders are compared with
 * whole messages written out by hand, and parsers are fed short literal replies, both accepted and
 * refused. The UDP test also runs a built header back through the parser.
 */
#include "tarvex/outbound/socks/codec.h"

#include <gtest/gtest.h>

namespace tarvex::outbound::socks {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SocksCodecTest, VersionTexts) {
  EXPECT_EQ(ParseVersion("").value(), Version::kV5);
  EXPECT_EQ(ParseVersion("5").value(), Version::kV5);
  EXPECT_EQ(ParseVersion("4").value(), Version::kV4);
  EXPECT_EQ(ParseVersion("4a").value(), Version::kV4A);
  // The match is case-sensitive, and the error repeats the text as given.
  EXPECT_EQ(ParseVersion("4A").error().message(), "unknown socks version: 4A");
}

TEST(SocksCodecTest, Socks4Requests) {
  auto v4 = BuildSocks4Request(Destination(IPAddr::V4(10, 0, 0, 2), 80), "me", false);
  EXPECT_EQ(*v4, (Bytes{4, 1, 0, 80, 10, 0, 0, 2, 'm', 'e', 0}));
  auto v4a = BuildSocks4Request(Destination("x.test", 443), "", true);
  EXPECT_EQ(*v4a, (Bytes{4, 1, 1, 187, 0, 0, 0, 1, 0, 'x', '.', 't', 'e', 's', 't', 0}));
  // SOCKS 4a still sends an IPv4 destination as an address.
  auto v4a_ip = BuildSocks4Request(Destination(IPAddr::V4(1, 2, 3, 4), 1), "", true);
  EXPECT_EQ(*v4a_ip, (Bytes{4, 1, 0, 1, 1, 2, 3, 4, 0}));
  // A name without socks4a and an IPv6 address fail for different reasons but share one message.
  for (const auto& bad : {Destination("x.test", 1), Destination(ParseAddr("::1").value(), 1)}) {
    EXPECT_EQ(BuildSocks4Request(bad, "", false).error().message(),
              "socks4: IPv4 address required");
  }
  // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the string
  // would end after the a.
  EXPECT_EQ(
      BuildSocks4Request(Destination(IPAddr::V4(1, 2, 3, 4), 1), std::string("a\0b", 3), false)
          .error()
          .message(),
      "socks4: invalid user ID");

  EXPECT_TRUE(ParseSocks4Reply(Bytes{0, 90, 0, 0, 0, 0, 0, 0}).ok());
  EXPECT_EQ(ParseSocks4Reply(Bytes{0, 91, 0, 0, 0, 0, 0, 0}).error().message(),
            "socks4: request rejected, code= 91");
}

TEST(SocksCodecTest, Socks5Exchange) {
  EXPECT_EQ(BuildSocks5Greeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(BuildSocks5Greeting(true), (Bytes{5, 1, 2}));

  // An empty error marks a reply that must be accepted. The last two rows cross the offered method
  // with the other one, in both directions.
  struct MethodCase {
    Bytes reply;
    bool with_password;
    std::string error;
  } methods[] = {
      {{5, 0}, false, ""},
      {{5, 2}, true, ""},
      {{4, 0}, false, "socks5: unexpected protocol version 4"},
      {{5, 0xff}, true, "socks5: no acceptable authentication methods"},
      {{5, 2}, false, "socks5: unsupported authentication method 2"},
      {{5, 0}, true, "socks5: unsupported authentication method 0"},
  };
  for (const auto& m : methods) {
    auto r = ParseSocks5MethodReply(m.reply, m.with_password);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), m.error);
  }

  EXPECT_EQ(*BuildSocks5AuthRequest("u", "pw"), (Bytes{1, 1, 'u', 2, 'p', 'w'}));
  // 256 is the first length that one byte cannot hold.
  EXPECT_EQ(BuildSocks5AuthRequest(std::string(256, 'u'), "").error().message(),
            "socks5: username too long");
  EXPECT_EQ(BuildSocks5AuthRequest("", std::string(256, 'p')).error().message(),
            "socks5: password too long");
  EXPECT_TRUE(ParseSocks5AuthReply(Bytes{1, 0}).ok());
  EXPECT_EQ(ParseSocks5AuthReply(Bytes{1, 1}).error().message(), "socks5: authentication failed");

  // After 5, 1, 0 come address type 3 for a name, its length 1, the name and the port in two
  // bytes.
  EXPECT_EQ(*BuildSocks5Request(kCommandConnect, Destination("h", 1)),
            (Bytes{5, 1, 0, 3, 1, 'h', 0, 1}));
  EXPECT_TRUE(ParseSocks5ReplyHead(Bytes{5, 0, 0, 1}).ok());
  EXPECT_EQ(ParseSocks5ReplyHead(Bytes{5, 5, 0, 1}).error().message(),
            "socks5: connection refused");
  EXPECT_EQ(ParseSocks5ReplyHead(Bytes{5, 42, 0, 1}).error().message(), "socks5: unknown code 42");
}

TEST(SocksCodecTest, UdpDatagrams) {
  Bytes packet;
  ASSERT_TRUE(AppendSocks5UDPHeader(packet, Destination(IPAddr::V4(8, 8, 8, 8), 53)).ok());
  EXPECT_EQ(packet, (Bytes{0, 0, 0, 1, 8, 8, 8, 8, 0, 53}));
  // One payload byte after the 10 header bytes, so the offset checked below is the index of x.
  packet.push_back('x');
  auto parsed = ParseSocks5UDPPacket(packet);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->first, Destination(IPAddr::V4(8, 8, 8, 8), 53));
  EXPECT_EQ(parsed->second, 10u);
  // Only the fragment byte changes in a packet that just parsed, so the failure can come from
  // nothing else.
  packet[2] = 1;
  EXPECT_EQ(ParseSocks5UDPPacket(packet).error().message(), "socks5: fragmented packet");
  // Two bytes are one short of the fixed part that precedes the address.
  EXPECT_FALSE(ParseSocks5UDPPacket(Bytes{0, 0}).ok());
}

}  // namespace
}  // namespace tarvex::outbound::socks
