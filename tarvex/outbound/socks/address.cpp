/*
 * Converts destinations to and from the SOCKS 5 address form. Writing goes in two passes: the size
 * is computed first, then the bytes are filled in, so both functions must agree on which form a
 * destination takes. Parsing works the same way, taking the total size from the first two bytes
 * and checking it once before any field is read.
 */
#include "tarvex/outbound/socks/address.h"

#include <cstring>
#include <string>

#include "tarvex/common/binary.h"

namespace tarvex::socks {

size_t SocksAddrSize(const Destination& dest) {
  if (dest.IsIP()) return (dest.addr.Unmap().Is4() ? 1 + 4 : 1 + 16) + 2;
  return 1 + 1 + dest.fqdn.size() + 2;
}

Result<size_t> WriteSocksAddr(uint8_t* out, const Destination& dest) {
  uint8_t* p = out;
  if (dest.IsIP()) {
    IPAddr ip = dest.addr.Unmap();
    *p++ = ip.Is4() ? kAddrTypeIPv4 : kAddrTypeIPv6;
    std::memcpy(p, ip.data(), ip.size());
    p += ip.size();
  } else {
    if (dest.fqdn.empty()) return Error::New("invalid destination");
    // The length has to fit the single byte in front of the name.
    if (dest.fqdn.size() > 255) {
      return Error::New("domain name too long: " + std::to_string(dest.fqdn.size()));
    }
    *p++ = kAddrTypeFqdn;
    *p++ = static_cast<uint8_t>(dest.fqdn.size());
    std::memcpy(p, dest.fqdn.data(), dest.fqdn.size());
    p += dest.fqdn.size();
  }
  *p++ = static_cast<uint8_t>(dest.port >> 8);
  *p++ = static_cast<uint8_t>(dest.port);
  return static_cast<size_t>(p - out);
}

Status AppendSocksAddr(std::vector<uint8_t>& out, const Destination& dest) {
  size_t at = out.size();
  out.resize(at + SocksAddrSize(dest));
  auto n = WriteSocksAddr(out.data() + at, dest);
  if (!n.ok()) {
    // Drops the reserved bytes, so on failure `out` holds what it held before.
    out.resize(at);
    return n.error();
  }
  return Ok();
}

size_t SocksAddrSizeFromPrefix(std::span<const uint8_t> prefix) {
  if (prefix.empty()) return 1;
  switch (prefix[0]) {
    case kAddrTypeIPv4:
      return 1 + 4 + 2;
    case kAddrTypeIPv6:
      return 1 + 16 + 2;
    case kAddrTypeFqdn:
      // For "a.test" the length byte is 6, which gives 2 + 6 + 2 = 10.
      return prefix.size() < 2 ? 2 : 2 + prefix[1] + 2;
    default:
      return 0;
  }
}

Result<std::pair<Destination, size_t>> ParseSocksAddr(std::span<const uint8_t> data) {
  if (data.empty()) return common::ErrUnexpectedEOF();
  size_t size = SocksAddrSizeFromPrefix(data.first(std::min<size_t>(2, data.size())));
  if (size == 0) return Error::New("unknown address type: " + std::to_string(data[0]));
  // This one check covers all reads below. It comes before the empty-name check, so the bytes 3, 0
  // alone give "unexpected EOF", and 3, 0 plus a port "empty domain name".
  if (data.size() < size) return common::ErrUnexpectedEOF();
  Destination dest;
  switch (data[0]) {
    case kAddrTypeIPv4:
      dest.addr = IPAddr::FromBytes(data.data() + 1, 4);
      break;
    case kAddrTypeIPv6:
      // An IPv4-mapped address becomes plain IPv4, matching what the writer does.
      dest.addr = IPAddr::FromBytes(data.data() + 1, 16).Unmap();
      break;
    default:
      if (data[1] == 0) return Error::New("empty domain name");
      dest.fqdn.assign(reinterpret_cast<const char*>(data.data() + 2), data[1]);
      break;
  }
  dest.port = static_cast<uint16_t>(data[size - 2] << 8 | data[size - 1]);
  return std::pair<Destination, size_t>(std::move(dest), size);
}

}  // namespace tarvex::socks
