/*
 * Parses, prints, classifies and compares IP addresses, prefixes and host-port pairs. A valid
 * address fills 16 bytes, an IPv4 one in the last four behind the mapped prefix, so the prefix
 * arithmetic works on one layout with an offset of 96 bits for IPv4. The family field alone tells
 * an IPv4 address from its mapped IPv6 form, and the two never compare equal. ParsePrefix and
 * FromHostPort build on ParseAddr, and ParseDestination splits off the port before it calls
 * FromHostPort.
 */
#include "tarvex/common/netip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "tarvex/common/domain.h"

namespace tarvex {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads exactly four decimal parts and must end at the end of the text. `out` may be partly
// written when this returns false.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size()) return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so `v` cannot overflow: "256" stops at its third digit, and a
      // fourth digit is refused even after zeros.
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || (digits > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

// Writes the mapped prefix as well, so As16 can return the bytes unchanged and equal addresses
// have equal bytes.
IPAddr IPAddr::V4(const std::array<uint8_t, 4>& bytes) {
  IPAddr ip;
  ip.family_ = 4;
  std::memcpy(ip.bytes_.data(), kV4MappedPrefix.data(), 12);
  std::memcpy(ip.bytes_.data() + 12, bytes.data(), 4);
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IPAddr ip;
  ip.family_ = 6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

IPAddr IPAddr::FromBytes(const uint8_t* data, size_t len) {
  if (len == 4) return V4({data[0], data[1], data[2], data[3]});
  if (len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return V6(b);
  }
  return IPAddr();
}

bool IPAddr::Is4In6() const {
  return family_ == 6 && std::memcmp(bytes_.data(), kV4MappedPrefix.data(), 12) == 0;
}

// Goes through V4, so a zone on the mapped address is lost.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

// Only IPv6 addresses take a zone; for others the copy is returned as it was.
IPAddr IPAddr::WithZone(std::string zone) const {
  IPAddr ip = *this;
  if (family_ == 6) ip.zone_ = std::move(zone);
  return ip;
}

bool IPAddr::IsUnspecified() const {
  if (family_ == 4) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (family_ == 6) {
    for (auto b : bytes_)
      if (b != 0) return false;
    return true;
  }
  return false;
}

bool IPAddr::IsLoopback() const {
  if (family_ == 4) return bytes_[12] == 127;
  if (family_ == 6) {
    for (int i = 0; i < 15; ++i)
      if (bytes_[i] != 0) return false;
    return bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsMulticast() const {
  // The top four bits 1110 cover first bytes 224 to 239.
  if (family_ == 4) return (bytes_[12] & 0xf0) == 0xe0;
  if (family_ == 6) return bytes_[0] == 0xff;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (family_ == 4) return bytes_[12] == 169 && bytes_[13] == 254;
  // Only the top two bits of the second byte count, so fe80 to febf match.
  if (family_ == 6) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsPrivate() const {
  if (family_ == 4) {
    uint8_t a = bytes_[12], b = bytes_[13];
    // The mask keeps the upper half of the second byte: 31 & 0xf0 is 16, so 172.16 to 172.31 match
    // and 172.32 does not.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  if (family_ == 6) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (family_ == 4 && bytes_[12] == 255 && bytes_[13] == 255 && bytes_[14] == 255 &&
      bytes_[15] == 255)
    return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::array<uint8_t, 4> IPAddr::As4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::array<uint8_t, 16> IPAddr::As16() const { return bytes_; }

std::string IPAddr::ToString() const {
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) {
    std::string s;
    s.reserve(15);
    for (int i = 12; i < 16; ++i) {
      if (i > 12) s.push_back('.');
      s += std::to_string(bytes_[i]);
    }
    return s;
  }
  // Printed in dotted form; the general path below would give ::ffff:102:304 for ::ffff:1.2.3.4.
  if (Is4In6()) {
    std::string s = "::ffff:" + Unmap().ToString();
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  // RFC 5952: lower-case hex, the longest run (two or more) of zero groups becomes "::".
  uint16_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison lets the first of equally long runs win, and a lone zero group is
    // never shortened.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      s += "::";
      // Stops on the last group of the run; the loop's own increment then leaves it.
      i += best_len - 1;
      continue;
    }
    // No separator goes after "::", which already ends in a colon. Groups 2001, db8, 0, 0, 1, 0,
    // 0, 1 become 2001:db8::1:0:0:1.
    if (!s.empty() && s.back() != ':') s.push_back(':');
    auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), words[i], 16);
    s.append(buf, p);
  }
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

bool operator<(const IPAddr& a, const IPAddr& b) {
  if (a.family_ != b.family_) return a.family_ < b.family_;
  if (a.bytes_ != b.bytes_) return a.bytes_ < b.bytes_;
  return a.zone_ < b.zone_;
}

// Covers the same fields as operator==, so equal addresses hash alike.
size_t IPAddr::Hash() const {
  uint64_t h = 1469598103934665603ull ^ family_;
  for (auto b : bytes_) h = (h ^ b) * 1099511628211ull;
  if (!zone_.empty()) h ^= std::hash<std::string>()(zone_);
  return static_cast<size_t>(h);
}

IPAddr IPAddr::Next() const {
  if (!IsValid()) return IPAddr();
  IPAddr ip = *this;
  // For IPv4 the carry must stop at byte 12, or it would run into the mapped prefix.
  int lo = family_ == 4 ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (++ip.bytes_[i] != 0) return ip;
  }
  return IPAddr();
}

IPAddr IPAddr::Prev() const {
  if (!IsValid()) return IPAddr();
  IPAddr ip = *this;
  int lo = family_ == 4 ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (ip.bytes_[i]-- != 0) return ip;
  }
  return IPAddr();
}

Result<IPAddr> ParseAddr(std::string_view text) {
  auto fail = [&](const char* why) {
    return Error::New("ParseAddr(\"" + std::string(text) + "\"): " + why);
  };
  if (text.empty()) return fail("empty string");
  // A colon decides the family, so text without one is only tried as IPv4.
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (!ParseV4(text, b)) return fail("invalid IPv4 address");
    return IPAddr::V4(b);
  }
  std::string_view host = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    host = text.substr(0, pct);
    if (zone.empty()) return fail("zone must be a non-empty string");
  }
  // Keeps the copy and its terminating zero, which inet_pton needs, within `buf`.
  if (host.size() > 45) return fail("invalid IPv6 address");
  char buf[64];
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = 0;
  std::array<uint8_t, 16> b;
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return fail("invalid IPv6 address");
  return IPAddr::V6(b, std::move(zone));
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  // Counts bits from the start of the 16 bytes: an IPv4 /16 keeps 96 + 16 = 112, so bytes 14 and
  // 15 are cleared.
  int keep = offset + bits_;
  for (int i = 0; i < 16; ++i) {
    int bit0 = i * 8;
    if (bit0 >= keep) {
      b[i] = 0;
    } else if (bit0 + 8 > keep) {
      // Only the byte that the boundary cuts gets here. For an IPv6 /33, byte 4 starts at bit 32
      // and keeps one bit, mask 0x80.
      b[i] &= static_cast<uint8_t>(0xff << (8 - (keep - bit0)));
    }
  }
  IPAddr masked = addr_.Is4() ? IPAddr::V4({b[12], b[13], b[14], b[15]}) : IPAddr::V6(b);
  return IPPrefix(masked, bits_);
}

IPAddr IPPrefix::Last() const {
  if (!IsValid()) return IPAddr();
  auto b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  int keep = offset + bits_;
  for (int i = 0; i < 16; ++i) {
    int bit0 = i * 8;
    if (bit0 >= keep) {
      b[i] = 0xff;
    } else if (bit0 + 8 > keep) {
      // The complement of the mask in Masked: one kept bit gives 0xff >> 1 = 0x7f.
      b[i] |= static_cast<uint8_t>(0xff >> (keep - bit0));
    }
  }
  return addr_.Is4() ? IPAddr::V4({b[12], b[13], b[14], b[15]}) : IPAddr::V6(b);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  auto a = addr_.As16();
  auto b = ip.As16();
  int offset = addr_.Is4() ? 96 : 0;
  int keep = offset + bits_;
  for (int i = offset / 8; i < 16; ++i) {
    int bit0 = i * 8;
    // With a length of 0 this ends the loop at once, so each address of the family matches.
    if (bit0 >= keep) break;
    uint8_t mask = bit0 + 8 > keep ? static_cast<uint8_t>(0xff << (8 - (keep - bit0))) : 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.ToString() + "/" + std::to_string(bits_);
}

Result<IPPrefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): no '/'");
  }
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr.ok()) {
    return Error::New("netip.ParsePrefix(\"" + std::string(text) +
                      "\"): " + addr.error().message());
  }
  if (!addr->Zone().empty()) {
    return Error::New("netip.ParsePrefix(\"" + std::string(text) +
                      "\"): IPv6 zones cannot be present in a prefix");
  }
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // Requires the number to fill the text after the slash. "-1" parses and is caught by the range
  // test; "08" is refused for its leading zero.
  if (bits_text.empty() || ec != std::errc() || p != bits_text.data() + bits_text.size() ||
      (bits_text.size() > 1 && bits_text[0] == '0') || bits < 0 || bits > addr->BitLen()) {
    return Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): bad bits after slash: \"" +
                      std::string(bits_text) + "\"");
  }
  // Host bits are kept as written; Masked clears them.
  return IPPrefix(*addr, bits);
}

bool Destination::IsValid() const { return addr.IsValid() || IsValidDomainName(fqdn); }

std::string Destination::Host() const { return addr.IsValid() ? addr.ToString() : fqdn; }

std::string Destination::ToString() const { return JoinHostPort(Host(), port); }

Destination Destination::FromHostPort(std::string_view host, uint16_t port) {
  auto ip = ParseAddr(host);
  if (ip.ok()) return Destination(*ip, port);
  // Text that is no address is taken as a domain without a syntax check; IsValid makes that check.
  return Destination(std::string(host), port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string s;
  // Two brackets, a colon and up to five port digits make 8.
  s.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    s.push_back('[');
    s.append(host);
    s.push_back(']');
  } else {
    s.append(host);
  }
  s.push_back(':');
  s += std::to_string(port);
  return s;
}

Result<Destination> ParseDestination(std::string_view text) {
  auto fail = [&](const char* why) {
    return Error::New("address " + std::string(text) + ": " + why);
  };
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("missing port in address");
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = text.substr(0, colon);
    // An IPv6 host needs brackets, since its last group could not be told from a port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Refuses an empty port, trailing characters and values such as 70000, which fit `unsigned` but
  // not a port.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid port");
  }
  return Destination::FromHostPort(host, static_cast<uint16_t>(port));
}

}  // namespace tarvex
