#pragma once

// The SOCKS 5 address form that several protocols carry (SOCKS itself, Shadowsocks, trojan,
// the multiplex and UDP-over-TCP headers): one type byte, the address (4 bytes for IPv4, 16
// for IPv6, a length byte and up to 255 bytes for a domain name), then the port in network
// order. Some protocols use other type bytes for the same three families; `Format` names them.
//
// `Decode` is the parser every reader builds on: it takes bytes as received so far and says
// whether they hold a whole address, leaving the meaning of the domain text (IP literals,
// allowed characters) and the error texts to the caller. `Parse` and `Read` are the strict
// readers most callers use. No allocation except the domain text of a parsed destination.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::socksaddr {

enum class Family : uint8_t { kIPv4, kFqdn, kIPv6 };

// The type bytes of a protocol's address form, and whether an IPv4-mapped IPv6 address reads
// as IPv4 (`Parse`, `Read`). Writers always write IPv4-mapped IPv6 addresses as IPv4.
struct Format {
  uint8_t ipv4 = 1;
  uint8_t fqdn = 3;
  uint8_t ipv6 = 4;
  bool unmap = true;
};
inline constexpr Format kSocks5{};

inline constexpr size_t kMaxDomainLength = 255;
// The longest address: type, length byte, 255 name bytes, port.
inline constexpr size_t kMaxSize = 1 + 1 + kMaxDomainLength + 2;

// The family of type byte `type`; nullopt for none of the format's.
std::optional<Family> FamilyOf(uint8_t type, const Format& format = kSocks5);

// The encoded size of `dest` (an IPv4-mapped IPv6 address is written as IPv4). Not checked:
// a domain name over 255 bytes counts in full.
size_t Size(const Destination& dest);

// Writes `dest` at `out`, which must hold `Size(dest)` bytes. Fails with "invalid destination"
// for a destination without a host and "domain name too long: " and the length for names over
// 255 bytes.
Result<size_t> Write(uint8_t* out, const Destination& dest, const Format& format = kSocks5);
// Appends `dest`; same failures, and `out` is unchanged after one.
Status Append(std::vector<uint8_t>& out, const Destination& dest, const Format& format = kSocks5);

// The bytes an address takes given its first two bytes (type and, for a domain, the length):
// 0 for an unknown type, 1 for no bytes and 2 for a domain's type byte alone (read that many,
// then ask again).
size_t SizeFromPrefix(std::span<const uint8_t> prefix, const Format& format = kSocks5);

struct Decoded {
  enum class Status : uint8_t { kDone, kNeedMore, kUnknownType };
  Status status = Status::kNeedMore;
  Family family = Family::kIPv4;  // unless kUnknownType or empty input
  // The bytes the address takes; 0 while that is not known (no bytes, or a domain without
  // its length byte).
  size_t size = 0;
  // kDone only: the address as on the wire, or the domain text (a view into the input).
  IPAddr addr;
  std::string_view domain;
  uint16_t port = 0;
};

// Decodes the address at the start of `data`: kNeedMore while `data` ends inside it,
// kUnknownType for a type byte of none of the format's families.
Decoded Decode(std::span<const uint8_t> data, const Format& format = kSocks5);

// Parses the address at the start of `data`: the destination (the domain text as it stands)
// and the bytes it took. Fails with "unexpected EOF" (`common::ErrUnexpectedEOF`) when `data`
// ends inside it, "unknown address type: " and the type byte, and "empty domain name" for a
// domain of length 0.
Result<std::pair<Destination, size_t>> Parse(std::span<const uint8_t> data,
                                             const Format& format = kSocks5);

}  // namespace tarvex::common::socksaddr
