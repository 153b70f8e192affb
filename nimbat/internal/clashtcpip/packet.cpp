/*
 * Writes addresses and checksums in place; an IP view's PseudoSum seeds the ResetChecksum of the
 * TCP, UDP or ICMPv6 view over its payload.
 */
#include "nimbat/internal/clashtcpip/packet.h"

#include <cstring>

namespace nimbat::internal::clashtcpip {

namespace detail {

void View::PutAddr(size_t at, const tarvex::IPAddr& addr, size_t len) const {
  assert(addr.size() == len && "address of the wrong family for the packet");
  Need(at + len);
  std::memcpy(bytes_.data() + at, addr.data(), len);
}

void View::ResetChecksumAt(size_t at, uint32_t initial, size_t end) const {
  // The field lies inside the summed range, so a stale value would count towards the new checksum.
  PutChecksum(at, {0, 0});
  PutChecksum(at, Checksum(initial, Range(0, end)));
}

}  // namespace detail

void IPv4Packet::ResetChecksum() const { ResetChecksumAt(10, 0, HeaderLen()); }

// Protocol and length are added as plain 16-bit words; carries gather in the upper half until
// Checksum folds them.
uint32_t IPv4Packet::PseudoSum() const { return Sum(Range(12, 20)) + Protocol() + DataLen(); }

uint32_t IPv6Packet::PseudoSum() const {
  return Sum(Range(8, 40)) + NextHeader() + PayloadLength();
}

void TCPPacket::ResetChecksum(uint32_t pseudo_sum) const {
  // Sums to the view's end, so the view must stop where the segment does.
  ResetChecksumAt(16, pseudo_sum, bytes_.size());
}

void UDPPacket::ResetChecksum(uint32_t pseudo_sum) const {
  ResetChecksumAt(6, pseudo_sum, bytes_.size());
}

void ICMPPacket::ResetChecksum() const { ResetChecksumAt(2, 0, bytes_.size()); }

void ICMPv6Packet::ResetChecksum(uint32_t pseudo_sum) const {
  ResetChecksumAt(2, pseudo_sum, bytes_.size());
}

}  // namespace nimbat::internal::clashtcpip
