#pragma once

// The SOCKS 5 address form, shared by the SOCKS client and the Shadowsocks requests: one type
// byte (1 IPv4, 3 domain name, 4 IPv6), the address (a domain name with a length byte in
// front), then the port in network order.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::socks {

inline constexpr uint8_t kAddrTypeIPv4 = 1;
inline constexpr uint8_t kAddrTypeFqdn = 3;
inline constexpr uint8_t kAddrTypeIPv6 = 4;

// The encoded size of `dest` (an IPv4-mapped IPv6 address is written as IPv4).
size_t SocksAddrSize(const Destination& dest);

// Appends `dest`. Fails with "domain name too long: " and the length for names over 255 bytes
// and with "invalid destination" for a destination without a host.
Status AppendSocksAddr(std::vector<uint8_t>& out, const Destination& dest);
// Writes `dest` at `out`, which must hold `SocksAddrSize(dest)` bytes; same failures.
Result<size_t> WriteSocksAddr(uint8_t* out, const Destination& dest);

// Parses an address at the start of `data`: the destination and the bytes it took. Fails with
// "unexpected EOF" when `data` ends inside it, "unknown address type: " and the type byte, and
// "empty domain name" for a domain of length 0.
Result<std::pair<Destination, size_t>> ParseSocksAddr(std::span<const uint8_t> data);

// The bytes an address takes given its first two bytes (type and, for a domain, the length);
// 0 for an unknown type. With one byte only, domain names report 2 (read more).
size_t SocksAddrSizeFromPrefix(std::span<const uint8_t> prefix);

}  // namespace tarvex::socks
