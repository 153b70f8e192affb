#pragma once

// IP addresses, prefixes and socket addresses as plain values. `Destination` is the socket
// address that travels with every connection: an IP address or a domain name, and a port.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex {

// An IPv4 or IPv6 address (with an optional IPv6 zone), or the invalid address.
// IPv4 addresses are stored as such; an IPv4-mapped IPv6 address stays IPv6 until `Unmap`.
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(const std::array<uint8_t, 4>& bytes);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});
  // From 4 or 16 raw bytes; any other length gives the invalid address.
  static IPAddr FromBytes(const uint8_t* data, size_t len);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
  IPAddr Unmap() const;
  // 32, 128, or 0 for the invalid address.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsGlobalUnicast() const;

  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  // Network-order bytes: 4 for IPv4, 16 for IPv6 (IPv4 as ::ffff:a.b.c.d in As16).
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const;
  const uint8_t* data() const { return family_ == 4 ? bytes_.data() + 12 : bytes_.data(); }
  size_t size() const { return family_ == 4 ? 4 : family_ == 6 ? 16 : 0; }

  // "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0"; "invalid IP" when invalid.
  std::string ToString() const;

  // Orders IPv4 before IPv6, then by bytes, then by zone.
  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  friend bool operator<(const IPAddr& a, const IPAddr& b);
  size_t Hash() const;

  // The next and previous address in the same family (wrapping yields the invalid address).
  IPAddr Next() const;
  IPAddr Prev() const;

 private:
  uint8_t family_ = 0;
  std::array<uint8_t, 16> bytes_{};  // IPv4 lives in the last four bytes
  std::string zone_;
};

// Parses "1.2.3.4", "2001:db8::1", "fe80::1%eth0" (no brackets, no port). IPv4 octets with
// leading zeros are refused.
Result<IPAddr> ParseAddr(std::string_view text);

// An address and a prefix length.
class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  // The single-address prefix (/32 or /128).
  static IPPrefix Single(const IPAddr& addr) { return IPPrefix(addr, addr.BitLen()); }

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with the host bits cleared.
  IPPrefix Masked() const;
  // Whether `ip` (same family, zone ignored) lies in the prefix. Host bits of the prefix's
  // own address are ignored.
  bool Contains(const IPAddr& ip) const;
  // The first and last address of the range.
  IPAddr First() const { return Masked().addr_; }
  IPAddr Last() const;
  std::string ToString() const;  // "10.0.0.0/8"

  friend bool operator==(const IPPrefix& a, const IPPrefix& b) {
    return a.bits_ == b.bits_ && a.addr_ == b.addr_;
  }

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Parses "10.0.0.0/8" or "2001:db8::/32" (zones refused).
Result<IPPrefix> ParsePrefix(std::string_view text);

// A socket address: an IP address or a domain name, and a port.
struct Destination {
  IPAddr addr;       // set when the host is an address
  std::string fqdn;  // set when the host is a domain name
  uint16_t port = 0;

  Destination() = default;
  Destination(IPAddr a, uint16_t p) : addr(std::move(a)), port(p) {}
  Destination(std::string domain, uint16_t p) : fqdn(std::move(domain)), port(p) {}

  bool IsIP() const { return addr.IsValid(); }
  bool IsFqdn() const { return !addr.IsValid() && !fqdn.empty(); }
  // Holds an address, or a syntactically valid domain name.
  bool IsValid() const;
  // The host text: the address's usual text form, or the domain.
  std::string Host() const;
  // host ":" port, the host in square brackets when it contains a colon.
  std::string ToString() const;

  // A destination whose host is `host`: an address when it parses as one, else a domain.
  static Destination FromHostPort(std::string_view host, uint16_t port);

  friend bool operator==(const Destination& a, const Destination& b) {
    return a.port == b.port && a.addr == b.addr && a.fqdn == b.fqdn;
  }
};

// Parses "host:port", "[v6]:port".
Result<Destination> ParseDestination(std::string_view text);

// "host:port" with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tarvex

template <>
struct std::hash<tarvex::IPAddr> {
  size_t operator()(const tarvex::IPAddr& a) const noexcept { return a.Hash(); }
};
