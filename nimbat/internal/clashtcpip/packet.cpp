#include "nimbat/internal/clashtcpip/packet.h"

#include <cstring>

namespace nimbat::internal::clashtcpip {

namespace detail {

void View::PutAddr(size_t at, const tarvex::IPAddr& addr, size_t len) const {
  assert(addr.size() == len && "address of the wrong family for the packet");
  Need(at + len);
  std::memcpy(bytes_.data() + at, addr.data(), len);
}

}  // namespace detail

void IPv4Packet::ResetChecksum() const {
  SetChecksum({0, 0});
  SetChecksum(Checksum(0, Range(0, HeaderLen())));
}

uint32_t IPv4Packet::PseudoSum() const {
  return Sum(Range(12, 20)) + Protocol() + DataLen();
}

uint32_t IPv6Packet::PseudoSum() const {
  return Sum(Range(8, 40)) + NextHeader() + PayloadLength();
}

void TCPPacket::ResetChecksum(uint32_t pseudo_sum) const {
  SetChecksum({0, 0});
  SetChecksum(Checksum(pseudo_sum, bytes_));
}

void UDPPacket::ResetChecksum(uint32_t pseudo_sum) const {
  SetChecksum({0, 0});
  SetChecksum(Checksum(pseudo_sum, bytes_));
}

void ICMPPacket::ResetChecksum() const {
  SetChecksum({0, 0});
  SetChecksum(Checksum(0, bytes_));
}

void ICMPv6Packet::ResetChecksum(uint32_t pseudo_sum) const {
  SetChecksum({0, 0});
  SetChecksum(Checksum(pseudo_sum, bytes_));
}

}  // namespace nimbat::internal::clashtcpip
