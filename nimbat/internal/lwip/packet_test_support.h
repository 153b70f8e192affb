/*
 * Builds the packets a test feeds in and takes apart those it gets back. Tcp and Udp lay out the
 * transport segment with its checksum field zero, WrapIp fills that field in and puts the IP
 * header in front, and Parse goes the opposite way. Both directions share the same sum: words are
 * added up in 32 bits and folded once at the end. Building stores the complement of the sum, so
 * that summing again with the stored field included must give 0xFFFF.
 */
#pragma once

// IP packets for the stack tests: TCP and UDP over IPv4 and IPv6 built with right checksums,
// and read back with their checksums checked.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvex/common/netip.h"

namespace nimbat::internal::lwip::testing {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word, so 01 02 03
// gives 0x0102 + 0x0300 = 0x0402. When sums are chained through `sum`, each part but the last must
// therefore have an even length, as addresses do.
inline uint32_t SumBytes(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  return sum;
}

// Loops because adding the carry can carry again: 0x1FFFF becomes 0x10000 and then 1.
inline uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widened before the shift: a byte of 0x80 or more shifted by 24 would overflow int.
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The pseudo-header sum of a transport segment of `len` bytes.
inline uint32_t PseudoSum(const tarvex::IPAddr& src, const tarvex::IPAddr& dst, uint8_t proto,
                          size_t len) {
  // The zero padding of the real pseudo-header adds nothing, so one formula serves IPv4 and IPv6.
  uint32_t sum = SumBytes({src.data(), src.size()}) + SumBytes({dst.data(), dst.size()});
  return sum + proto + static_cast<uint32_t>(len);
}

// An IP packet around `l4` (whose checksum field at `checksum_at` is filled in unless
// `no_checksum`).
inline std::vector<uint8_t> WrapIp(const tarvex::IPAddr& src, const tarvex::IPAddr& dst,
                                   uint8_t proto, std::vector<uint8_t> l4, size_t checksum_at,
                                   bool no_checksum = false) {
  if (!no_checksum) {
    // The field is still zero here and so does not disturb the sum.
    uint16_t c = static_cast<uint16_t>(~Fold(SumBytes(l4, PseudoSum(src, dst, proto, l4.size()))));
    // In UDP a checksum of 0 means none, so a computed 0 is sent as 0xFFFF, which sums the same.
    if (c == 0 && proto == 17) c = 0xFFFF;
    Put16(&l4[checksum_at], c);
  }
  std::vector<uint8_t> p;
  if (src.Is4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    // Total length counts the IP header, unlike the IPv6 payload length below.
    Put16(&p[2], static_cast<uint16_t>(20 + l4.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    // Last, when the other header fields are set and p holds nothing but the header.
    Put16(&p[10], static_cast<uint16_t>(~Fold(SumBytes(p))));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

inline std::vector<uint8_t> Tcp(const tarvex::Destination& src, const tarvex::Destination& dst,
                                uint32_t seq, uint32_t ack, uint8_t flags,
                                std::string_view payload = {}) {
  std::vector<uint8_t> l4(20 + payload.size(), 0);
  Put16(&l4[0], src.port);
  Put16(&l4[2], dst.port);
  for (int i = 0; i < 4; ++i) l4[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) l4[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  // Five words, no options: the stack is offered neither a segment size nor window scaling.
  l4[12] = 5 << 4;
  l4[13] = flags;
  Put16(&l4[14], 65535);
  if (!payload.empty()) std::memcpy(l4.data() + 20, payload.data(), payload.size());
  return WrapIp(src.addr, dst.addr, 6, std::move(l4), 16);
}

inline std::vector<uint8_t> Udp(const tarvex::Destination& src, const tarvex::Destination& dst,
                                std::string_view payload) {
  std::vector<uint8_t> l4(8 + payload.size(), 0);
  Put16(&l4[0], src.port);
  Put16(&l4[2], dst.port);
  Put16(&l4[4], static_cast<uint16_t>(l4.size()));
  if (!payload.empty()) std::memcpy(l4.data() + 8, payload.data(), payload.size());
  return WrapIp(src.addr, dst.addr, 17, std::move(l4), 6);
}

// A TCP or UDP packet read back.
struct Parsed {
  tarvex::Destination source;
  tarvex::Destination destination;
  uint8_t protocol = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t checksum = 0;  // as carried
  // Stays true for IPv6, which has no header checksum.
  bool ip_checksum_ok = true;
  bool checksum_ok = false;  // the transport checksum (a UDP checksum of 0 counts as not ok)
  std::string payload;
};

inline std::optional<Parsed> Parse(std::span<const uint8_t> p) {
  Parsed out;
  size_t l4_at = 0, l4_len = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    size_t ihl = size_t(p[0] & 15) * 4;
    size_t total = Get16(&p[2]);
    // Bytes after `total` are ignored; a total below the header length would wrap the subtraction
    // for l4_len.
    if (total > p.size() || total < ihl) return std::nullopt;
    out.protocol = p[9];
    out.source.addr = tarvex::IPAddr::FromBytes(&p[12], 4);
    out.destination.addr = tarvex::IPAddr::FromBytes(&p[16], 4);
    out.ip_checksum_ok = Fold(SumBytes(p.subspan(0, ihl))) == 0xFFFF;
    l4_at = ihl;
    l4_len = total - ihl;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    out.protocol = p[6];
    out.source.addr = tarvex::IPAddr::FromBytes(&p[8], 16);
    out.destination.addr = tarvex::IPAddr::FromBytes(&p[24], 16);
    l4_at = 40;
    l4_len = Get16(&p[4]);
    if (40 + l4_len > p.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto l4 = p.subspan(l4_at, l4_len);
  if (l4.size() < 8) return std::nullopt;
  out.source.port = Get16(&l4[0]);
  out.destination.port = Get16(&l4[2]);
  size_t header = 8;
  if (out.protocol == 6) {
    if (l4.size() < 20) return std::nullopt;
    out.seq = Get32(&l4[4]);
    out.ack = Get32(&l4[8]);
    // Skips TCP options, which a SYN-ACK can carry, so they do not land in the payload.
    header = size_t(l4[12] >> 4) * 4;
    out.flags = l4[13];
    out.checksum = Get16(&l4[16]);
  } else {
    out.checksum = Get16(&l4[6]);
  }
  out.checksum_ok =
      out.checksum != 0 && Fold(SumBytes(l4, PseudoSum(out.source.addr, out.destination.addr,
                                                       out.protocol, l4.size()))) == 0xFFFF;
  out.payload.assign(reinterpret_cast<const char*>(l4.data()) + header, l4.size() - header);
  return out;
}

}  // namespace nimbat::internal::lwip::testing
