#pragma once

// Typed views over raw packet bytes: IPv4, IPv6, TCP, UDP, ICMP and ICMPv6. A view is the
// packet's own bytes (nothing is copied); reading a field reads them and setting one writes
// them. Multi-byte fields are big-endian.
//
// The views do not check lengths: the caller hands over only packets long enough for every
// field it touches (a whole header; for `Payload`, the length the header claims). Debug builds
// assert each access, so a caller's slip stops the sanitizer runs instead of reading past the
// buffer.
//
// Checksum resets first zero the checksum field, then store `Checksum` over the bytes the field
// covers. A pseudo-header sum is taken from the IP packet after its addresses and lengths were
// rewritten.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nimbat/internal/clashtcpip/checksum.h"
#include "tarvex/common/netip.h"

namespace nimbat::internal::clashtcpip {

inline constexpr uint8_t kProtocolICMP = 1;
inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;
inline constexpr uint8_t kProtocolICMPv6 = 58;

// Flag bits of `IPv4Packet::Flags`.
inline constexpr uint8_t kFlagMoreFragments = 0x1;
inline constexpr uint8_t kFlagDontFragment = 0x2;

namespace detail {

// The bytes a view stands on, with the debug-build bounds check every accessor makes.
class View {
 public:
  explicit View(std::span<uint8_t> bytes) : bytes_(bytes) {}

  std::span<uint8_t> Bytes() const { return bytes_; }

 protected:
  // Asserts that bytes [0, end) exist.
  void Need(size_t end) const { assert(end <= bytes_.size() && "packet view past its bytes"); }

  uint8_t U8(size_t at) const {
    Need(at + 1);
    return bytes_[at];
  }
  void PutU8(size_t at, uint8_t v) const {
    Need(at + 1);
    bytes_[at] = v;
  }
  uint16_t U16(size_t at) const {
    Need(at + 2);
    return static_cast<uint16_t>((bytes_[at] << 8) | bytes_[at + 1]);
  }
  void PutU16(size_t at, uint16_t v) const {
    Need(at + 2);
    bytes_[at] = static_cast<uint8_t>(v >> 8);
    bytes_[at + 1] = static_cast<uint8_t>(v);
  }
  void PutChecksum(size_t at, std::array<uint8_t, 2> sum) const {
    Need(at + 2);
    bytes_[at] = sum[0];
    bytes_[at + 1] = sum[1];
  }
  std::span<uint8_t> Range(size_t begin, size_t end) const {
    assert(begin <= end && "packet view range ends before it begins");
    Need(end);
    return bytes_.subspan(begin, end - begin);
  }
  tarvex::IPAddr Addr(size_t at, size_t len) const {
    Need(at + len);
    return tarvex::IPAddr::FromBytes(bytes_.data() + at, len);
  }
  void PutAddr(size_t at, const tarvex::IPAddr& addr, size_t len) const;
  // Zeroes the checksum at `at`, then stores `Checksum` (`initial`, bytes 0 up to `end`) there.
  void ResetChecksumAt(size_t at, uint32_t initial, size_t end) const;

  std::span<uint8_t> bytes_;
};

// TCP and UDP: the ports in bytes 0-1 and 2-3.
class PortsView : public View {
 public:
  using View::View;

  uint16_t SourcePort() const { return U16(0); }
  void SetSourcePort(uint16_t port) const { PutU16(0, port); }
  uint16_t DestinationPort() const { return U16(2); }
  void SetDestinationPort(uint16_t port) const { PutU16(2, port); }
};

// ICMP and ICMPv6: type, code and checksum in bytes 0, 1 and 2-3.
class ICMPView : public View {
 public:
  using View::View;

  uint8_t Type() const { return U8(0); }
  void SetType(uint8_t type) const { PutU8(0, type); }
  uint8_t Code() const { return U8(1); }
  void SetChecksum(std::array<uint8_t, 2> sum) const { PutChecksum(2, sum); }
};

}  // namespace detail

class IPv4Packet : public detail::View {
 public:
  using View::View;

  uint16_t HeaderLen() const { return static_cast<uint16_t>((U8(0) & 0x0F) * 4); }
  uint16_t TotalLen() const { return U16(2); }
  void SetTotalLength(uint16_t length) const { PutU16(2, length); }
  // `TotalLen` − `HeaderLen`, as an unsigned 16-bit value.
  uint16_t DataLen() const { return static_cast<uint16_t>(TotalLen() - HeaderLen()); }
  // The top three bits of byte 6: `kFlagMoreFragments`, `kFlagDontFragment`, 0x4 reserved.
  uint8_t Flags() const { return static_cast<uint8_t>(U8(6) >> 5); }
  // In bytes.
  uint16_t FragmentOffset() const { return static_cast<uint16_t>((U16(6) & 0x1FFF) * 8); }
  uint8_t Protocol() const { return U8(9); }
  void SetChecksum(std::array<uint8_t, 2> sum) const { PutChecksum(10, sum); }
  tarvex::IPAddr SourceIP() const { return Addr(12, 4); }
  // `addr` must be an IPv4 address.
  void SetSourceIP(const tarvex::IPAddr& addr) const { PutAddr(12, addr, 4); }
  tarvex::IPAddr DestinationIP() const { return Addr(16, 4); }
  void SetDestinationIP(const tarvex::IPAddr& addr) const { PutAddr(16, addr, 4); }
  // Bytes `HeaderLen` up to `TotalLen`.
  std::span<uint8_t> Payload() const { return Range(HeaderLen(), TotalLen()); }

  // The header checksum over bytes 0 up to `HeaderLen`.
  void ResetChecksum() const;
  // Both addresses, the protocol and `DataLen`.
  uint32_t PseudoSum() const;
};

class IPv6Packet : public detail::View {
 public:
  using View::View;

  static constexpr size_t kHeaderLen = 40;

  uint16_t PayloadLength() const { return U16(4); }
  void SetPayloadLength(uint16_t length) const { PutU16(4, length); }
  uint8_t NextHeader() const { return U8(6); }
  uint8_t Protocol() const { return NextHeader(); }
  tarvex::IPAddr SourceIP() const { return Addr(8, 16); }
  // `addr` must be an IPv6 address.
  void SetSourceIP(const tarvex::IPAddr& addr) const { PutAddr(8, addr, 16); }
  tarvex::IPAddr DestinationIP() const { return Addr(24, 16); }
  void SetDestinationIP(const tarvex::IPAddr& addr) const { PutAddr(24, addr, 16); }
  // Bytes 40 up to 40 + `PayloadLength`.
  std::span<uint8_t> Payload() const { return Range(kHeaderLen, kHeaderLen + PayloadLength()); }

  // Both addresses, the next header and `PayloadLength`.
  uint32_t PseudoSum() const;
};

class TCPPacket : public detail::PortsView {
 public:
  using PortsView::PortsView;

  void SetChecksum(std::array<uint8_t, 2> sum) const { PutChecksum(16, sum); }

  // The checksum over the whole segment, starting from the pseudo-header sum.
  void ResetChecksum(uint32_t pseudo_sum) const;
  // A zero checksum, for devices that compute it themselves.
  void OffloadChecksum() const { PutChecksum(16, {0, 0}); }
};

class UDPPacket : public detail::PortsView {
 public:
  using PortsView::PortsView;

  static constexpr size_t kHeaderLen = 8;

  uint16_t Length() const { return U16(4); }
  void SetLength(uint16_t length) const { PutU16(4, length); }
  void SetChecksum(std::array<uint8_t, 2> sum) const { PutChecksum(6, sum); }
  // Bytes 8 up to `Length`.
  std::span<uint8_t> Payload() const { return Range(kHeaderLen, Length()); }
  // At least a header, and as many bytes (as an unsigned 16-bit count) as `Length` claims.
  bool Valid() const {
    return bytes_.size() >= kHeaderLen && static_cast<uint16_t>(bytes_.size()) >= Length();
  }

  // The checksum over the whole datagram, starting from the pseudo-header sum.
  void ResetChecksum(uint32_t pseudo_sum) const;
  // A zero checksum, for devices that compute it themselves.
  void OffloadChecksum() const { PutChecksum(6, {0, 0}); }
};

class ICMPPacket : public detail::ICMPView {
 public:
  using ICMPView::ICMPView;

  // The checksum over the whole message.
  void ResetChecksum() const;
};

class ICMPv6Packet : public detail::ICMPView {
 public:
  using ICMPView::ICMPView;

  // The checksum over the whole message, starting from the pseudo-header sum.
  void ResetChecksum(uint32_t pseudo_sum) const;
};

}  // namespace nimbat::internal::clashtcpip
