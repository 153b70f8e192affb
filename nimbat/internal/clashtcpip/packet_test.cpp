/*
 * Checks the packet views by laying them over plain byte vectors, changing one side and reading
 * the other. A view is expected to be a window on the caller's bytes: setters write into the
 * vector, and later changes to the vector show up in a view built earlier. Checksums of rewritten
 * packets are judged by a summing routine kept apart from the package, so a mistake shared by its
 * own writer and checker would still show. In debug builds the last test expects an access beyond
 * the given bytes to end the process.
 */
#include "nimbat/internal/clashtcpip/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nimbat::internal::clashtcpip {
namespace {

using tarvex::IPAddr;

IPAddr Addr(const std::string& text) {
  auto a = tarvex::ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  // A text that does not parse fails the test without stopping it, and the default address lets
  // the remaining comparisons run.
  return a.ok() ? *a : IPAddr();
}

// A header of 20 bytes carrying UDP, with its checksum b861.
std::vector<uint8_t> SampleIPv4Header() {
  return {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
}

// One's-complement sum of big-endian words folded to 16 bits, written independently of the
// package's routines.
uint16_t OnesSum(const std::vector<uint8_t>& bytes) {
  uint64_t s = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte is the high half of a word padded with zero: {0x12, 0x34, 0x56} gives
    // 0x1234 + 0x5600 = 0x6834.
    s += (uint64_t{bytes[i]} << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(PacketTest, IPv4Fields) {
  std::vector<uint8_t> bytes = SampleIPv4Header();
  // Fills the vector up to the 115 bytes that the header's total length announces, which leaves 95
  // bytes of payload.
  bytes.resize(0x73, 0xAA);
  IPv4Packet ip(bytes);
  EXPECT_EQ(ip.HeaderLen(), 20);
  EXPECT_EQ(ip.TotalLen(), 0x73);
  EXPECT_EQ(ip.DataLen(), 0x73 - 20);
  EXPECT_EQ(ip.Flags(), kFlagDontFragment);
  EXPECT_EQ(ip.FragmentOffset(), 0);
  EXPECT_EQ(ip.Protocol(), kProtocolUDP);
  EXPECT_EQ(ip.SourceIP(), Addr("192.168.0.1"));
  EXPECT_EQ(ip.DestinationIP(), Addr("192.168.0.199"));
  // The payload is the packet's own bytes.
  EXPECT_EQ(ip.Payload().data(), bytes.data() + 20);
  EXPECT_EQ(ip.Payload().size(), 0x73u - 20);

  ip.SetSourceIP(Addr("10.0.0.1"));
  ip.SetDestinationIP(Addr("172.19.0.2"));
  // The payload's size follows this field and not the vector: 60 - 20 = 40, though 115 bytes are
  // still there.
  ip.SetTotalLength(60);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 20),
            (std::vector<uint8_t>{10, 0, 0, 1, 172, 19, 0, 2}));
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 60);
  EXPECT_EQ(ip.Payload().size(), 40u);
  // A total length below the header length wraps as a 16-bit value.
  ip.SetTotalLength(10);
  // 10 - 20 is -10, and 65536 - 10 = 65526.
  EXPECT_EQ(ip.DataLen(), 65526);

  struct Case {
    uint8_t byte6, byte7;
    uint8_t flags;
    uint16_t fragment_offset;
  };
  // The top three bits of byte 6 are the flags, and the other thirteen bits count units of eight
  // bytes: 0x1FFF is 8191, times 8 is 65528, while 0xE001 splits into flags 7 and offset 1 * 8 =
  // 8.
  const std::vector<Case> cases = {
      {0x20, 0x00, kFlagMoreFragments, 0},
      {0x40, 0x00, kFlagDontFragment, 0},
      {0x1F, 0xFF, 0, 65528},
      {0xE0, 0x01, 0x7, 8},
  };
  for (const auto& c : cases) {
    bytes[6] = c.byte6;
    bytes[7] = c.byte7;
    EXPECT_EQ(ip.Flags(), c.flags) << int{c.byte6};
    EXPECT_EQ(ip.FragmentOffset(), c.fragment_offset) << int{c.byte6};
  }
}

TEST(PacketTest, IPv4HeaderChecksum) {
  std::vector<uint8_t> bytes = SampleIPv4Header();
  IPv4Packet ip(bytes);
  // Plants a wrong checksum first. The old field must be left out of the new sum, or the result
  // would not return to b861.
  bytes[10] = 0x12;
  bytes[11] = 0x34;
  ip.ResetChecksum();
  EXPECT_EQ(bytes[10], 0xb8);
  EXPECT_EQ(bytes[11], 0x61);
  EXPECT_EQ(Checksum(0, bytes), (std::array<uint8_t, 2>{0, 0}));

  // Options count: a header of 24 bytes is summed whole, and the bytes after it are not.
  std::vector<uint8_t> with_options = SampleIPv4Header();
  // The low nibble gives the header length in four-byte words, so 6 means 24 bytes. The 0x77
  // appended below would spoil the sum if it were counted.
  with_options[0] = 0x46;
  with_options.insert(with_options.begin() + 20, {0x01, 0x01, 0x01, 0x00});
  with_options.push_back(0x77);
  IPv4Packet(with_options).ResetChecksum();
  EXPECT_EQ(Checksum(0, std::span(with_options).first(24)), (std::array<uint8_t, 2>{0, 0}));
}

TEST(PacketTest, IPv6UDPAndTransportFields) {
  // Forty bytes of fixed header, then a UDP header of eight bytes and four bytes of data.
  std::vector<uint8_t> bytes(40 + 12, 0);
  IPv6Packet ip(bytes);
  bytes[0] = 0x60;
  bytes[6] = kProtocolUDP;
  ip.SetPayloadLength(12);
  ip.SetSourceIP(Addr("2001:db8::1"));
  ip.SetDestinationIP(Addr("fd00::2"));
  EXPECT_EQ(ip.PayloadLength(), 12);
  EXPECT_EQ(ip.NextHeader(), kProtocolUDP);
  EXPECT_EQ(ip.Protocol(), kProtocolUDP);
  EXPECT_EQ(ip.SourceIP(), Addr("2001:db8::1"));
  EXPECT_EQ(ip.DestinationIP(), Addr("fd00::2"));
  EXPECT_EQ(bytes[8], 0x20);
  EXPECT_EQ(bytes[39], 0x02);
  // Asserted rather than expected, because the UDP view below writes through this span.
  ASSERT_EQ(ip.Payload().data(), bytes.data() + 40);
  ASSERT_EQ(ip.Payload().size(), 12u);

  UDPPacket udp(ip.Payload());
  udp.SetSourcePort(5353);
  udp.SetDestinationPort(53);
  udp.SetLength(12);
  EXPECT_EQ(udp.SourcePort(), 5353);
  EXPECT_EQ(udp.DestinationPort(), 53);
  EXPECT_EQ(udp.Length(), 12);
  // 5353 is 0x14E9, so the first byte on the wire is 0x14.
  EXPECT_EQ(bytes[40], 5353 >> 8);
  EXPECT_EQ(bytes[43], 53);
  EXPECT_EQ(udp.Payload().data(), bytes.data() + 48);
  EXPECT_EQ(udp.Payload().size(), 4u);

  std::vector<uint8_t> segment(20, 0);
  TCPPacket tcp(segment);
  tcp.SetSourcePort(50000);
  tcp.SetDestinationPort(443);
  EXPECT_EQ(tcp.SourcePort(), 50000);
  EXPECT_EQ(tcp.DestinationPort(), 443);
  tcp.SetChecksum({0xAB, 0xCD});
  EXPECT_EQ(segment[16], 0xAB);
  EXPECT_EQ(segment[17], 0xCD);
  tcp.OffloadChecksum();
  EXPECT_EQ(segment[16], 0);
  EXPECT_EQ(segment[17], 0);

  std::vector<uint8_t> echo = {8, 0, 0xFF, 0xFF, 0, 1, 0, 1};
  ICMPPacket icmp(echo);
  EXPECT_EQ(icmp.Type(), 8);
  EXPECT_EQ(icmp.Code(), 0);
  icmp.SetType(0);
  EXPECT_EQ(echo[0], 0);
  // Lies over the same bytes as the ICMP view above; both find the type in byte 0.
  ICMPv6Packet icmp6(echo);
  icmp6.SetType(129);
  EXPECT_EQ(icmp6.Type(), 129);
}

TEST(PacketTest, UDPValidity) {
  struct Case {
    size_t size;
    uint16_t length;
    bool valid;
  };
  // A length below the byte count is accepted (12 of 20), one above it is not (21 of 20), and
  // fewer than eight bytes cannot hold the header.
  const std::vector<Case> cases = {
      {0, 0, false},      {7, 0, false},     {8, 8, true},        {8, 9, false},
      {20, 12, true},     {20, 20, true},    {20, 21, false},
      // The byte count is taken as a 16-bit value: 65544 bytes count as 8.
      {65535, 65535, true}, {65544, 100, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.size, 0);
    // The empty case has no bytes 4 and 5 to write the length into.
    if (c.size >= 6) {
      bytes[4] = static_cast<uint8_t>(c.length >> 8);
      bytes[5] = static_cast<uint8_t>(c.length);
    }
    EXPECT_EQ(UDPPacket(bytes).Valid(), c.valid) << c.size << " " << c.length;
  }
}

// A rewritten packet of each kind gets checksums that a receiver accepts: the sum over the
// pseudo-header and the message (with its checksum) is ffff.
TEST(PacketTest, ResetChecksumsOfRewrittenPackets) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  struct Case {
    std::string name;
    int ip_version;
    uint8_t protocol;
    size_t message_len;
    size_t checksum_at;  // within the message
  };
  // The UDP messages are 45 and 9 bytes long, so the padding of an odd last byte is covered too.
  const std::vector<Case> cases = {
      {"IPv4 TCP", 4, kProtocolTCP, 1480, 16},  {"IPv4 UDP", 4, kProtocolUDP, 8 + 37, 6},
      {"IPv4 ICMP", 4, kProtocolICMP, 64, 2},   {"IPv6 TCP", 6, kProtocolTCP, 1440, 16},
      {"IPv6 UDP", 6, kProtocolUDP, 8 + 1, 6},  {"IPv6 ICMPv6", 6, kProtocolICMPv6, 56, 2},
  };
  for (const auto& c : cases) {
    const size_t header_len = c.ip_version == 4 ? 20 : 40;
    std::vector<uint8_t> packet(header_len + c.message_len);
    // Random bytes also land in the header and checksum fields, so a setter or reset that lets old
    // contents through changes the sums below.
    for (auto& b : packet) b = static_cast<uint8_t>(rng());
    std::span<uint8_t> message = std::span(packet).subspan(header_len);
    uint32_t pseudo = 0;
    std::vector<uint8_t> check;  // the pseudo-header as a receiver builds it
    if (c.ip_version == 4) {
      // Must come before the view is used: the random byte here would give a random header length.
      packet[0] = 0x45;
      IPv4Packet ip(packet);
      ip.SetTotalLength(static_cast<uint16_t>(packet.size()));
      packet[9] = c.protocol;
      ip.SetSourceIP(Addr("172.19.0.2"));
      ip.SetDestinationIP(Addr("172.19.0.1"));
      // Runs after the length, protocol and addresses are set, since the header checksum covers
      // them.
      ip.ResetChecksum();
      EXPECT_EQ(OnesSum(std::vector<uint8_t>(packet.begin(), packet.begin() + 20)), 0xFFFF)
          << c.name;
      pseudo = ip.PseudoSum();
      check.assign(packet.begin() + 12, packet.begin() + 20);
      // After the addresses come a zero byte, the protocol and a 16-bit message length, twelve
      // bytes in total.
      check.insert(check.end(), {0, c.protocol, static_cast<uint8_t>(c.message_len >> 8),
                                 static_cast<uint8_t>(c.message_len)});
    } else {
      packet[0] = 0x60;
      IPv6Packet ip(packet);
      ip.SetPayloadLength(static_cast<uint16_t>(c.message_len));
      packet[6] = c.protocol;
      ip.SetSourceIP(Addr("fdfe:dcba:9876::2"));
      ip.SetDestinationIP(Addr("fdfe:dcba:9876::1"));
      pseudo = ip.PseudoSum();
      check.assign(packet.begin() + 8, packet.begin() + 40);
      // IPv6 uses a 32-bit length, then three zero bytes and the protocol, which makes forty bytes
      // with the addresses.
      check.insert(check.end(), {0, 0, static_cast<uint8_t>(c.message_len >> 8),
                                 static_cast<uint8_t>(c.message_len), 0, 0, 0, c.protocol});
    }
    if (c.protocol == kProtocolTCP) {
      TCPPacket tcp(message);
      tcp.SetSourcePort(10000);
      tcp.SetDestinationPort(80);
      // Comes last, because the sum covers the ports just written.
      tcp.ResetChecksum(pseudo);
    } else if (c.protocol == kProtocolUDP) {
      UDPPacket udp(message);
      udp.SetLength(static_cast<uint16_t>(c.message_len));
      udp.SetDestinationPort(53);
      udp.ResetChecksum(pseudo);
    } else if (c.protocol == kProtocolICMP) {
      ICMPPacket(message).ResetChecksum();
      check.clear();  // ICMP over IPv4 has no pseudo-header
    } else {
      ICMPv6Packet(message).ResetChecksum(pseudo);
    }
    // The pseudo-headers have an even size, 12 or 40 bytes, so the message's 16-bit words stay
    // aligned in the joined vector.
    check.insert(check.end(), message.begin(), message.end());
    EXPECT_EQ(OnesSum(check), 0xFFFF) << c.name;

    if (c.protocol == kProtocolTCP || c.protocol == kProtocolUDP) {
      if (c.protocol == kProtocolTCP) {
        TCPPacket(message).OffloadChecksum();
      } else {
        UDPPacket(message).OffloadChecksum();
      }
      EXPECT_EQ(message[c.checksum_at], 0) << c.name;
      EXPECT_EQ(message[c.checksum_at + 1], 0) << c.name;
    }
  }
}

#ifndef NDEBUG
// Debug builds stop at an access past the bytes a view was given.
TEST(PacketDeathTest, AccessPastTheBytesStopsDebugBuilds) {
  // One byte short of an IPv4 header, so the destination address in bytes 16 to 19 runs over the
  // end.
  std::vector<uint8_t> bytes(19, 0);
  bytes[0] = 0x45;
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"IPv4 destination", [&] { (void)IPv4Packet(bytes).DestinationIP(); }},
      {"IPv4 payload", [&] {
         // Claims 40 bytes where 19 exist, so it is the payload that oversteps.
         bytes[3] = 40;
         (void)IPv4Packet(bytes).Payload();
       }},
      {"IPv6 source", [&] { (void)IPv6Packet(bytes).SourceIP(); }},
      {"TCP checksum", [&] { TCPPacket(std::span(bytes).first(17)).SetChecksum({0, 0}); }},
      {"UDP payload below its header", [&] {
         // A length of 4 is less than the eight-byte header, so the payload size would be
         // negative.
         bytes[4] = 0;
         bytes[5] = 4;
         (void)UDPPacket(bytes).Payload();
       }},
      {"ICMP type", [&] { (void)ICMPPacket(std::span(bytes).first(0)).Type(); }},
  };
  for (const auto& [name, access] : cases) {
    // The access runs in a child process, so what a case writes into `bytes` does not reach the
    // next one. The child's error output must contain the given text.
    EXPECT_DEATH(access(), "packet view") << name;
  }
}
#endif

}  // namespace
}  // namespace nimbat::internal::clashtcpip
