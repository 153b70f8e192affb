/*
 * Turns the first bytes of a connection into a Header, and a Header back into bytes, keeping no
 * state between calls. Parse picks the version from the first byte, checks the rest of the prefix
 * or signature, then hands the same bytes to ParseV1 or ParseV2. Since nothing is remembered, a
 * caller that gets kNeedMore calls again with all the bytes from the start of the connection, not
 * just the new ones. Both directions reduce IPv4-mapped addresses to plain IPv4, and Format maps
 * them again only when the other address is IPv6.
 */
#include "tarvex/common/proxyproto/header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "tarvex/common/binary.h"

namespace tarvex::common::proxyproto {

namespace {

constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY";

ParseResult Invalid(std::string why) {
  ParseResult r;
  r.status = ParseStatus::kInvalid;
  r.error = Error::New("proxy protocol: " + why);
  return r;
}

// Relies on ParseResult starting out as kNeedMore; with another default this would report the
// wrong status.
ParseResult NeedMore() { return ParseResult{}; }

ParseResult NoHeader() {
  ParseResult r;
  r.status = ParseStatus::kNoHeader;
  return r;
}

// Whether `data` is a prefix of `pattern` or starts with it.
bool MatchesPrefix(std::span<const uint8_t> data, std::span<const uint8_t> pattern) {
  size_t n = std::min(data.size(), pattern.size());
  return std::equal(data.begin(), data.begin() + static_cast<ptrdiff_t>(n), pattern.begin());
}

// A decimal port: 1 to 5 digits, no leading zero (other than "0" itself), at most 65535.
bool ParsePort(std::string_view text, uint16_t& port) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow 32 bits and the range
  // check after the loop sees the true value.
  if (text.empty() || text.size() > 5) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

ParseResult ParseV1(std::span<const uint8_t> data) {
  size_t limit = std::min(data.size(), kMaxV1Length);
  size_t end = 0;
  bool found = false;
  for (size_t i = 0; i < limit; ++i) {
    if (data[i] == '\n') {
      if (i == 0 || data[i - 1] != '\r') return Invalid("invalid v1 header: bare line feed");
      end = i - 1;
      found = true;
      break;
    }
    // Only printable ASCII and the final CR belong to the line.
    if ((data[i] < 0x20 || data[i] > 0x7E) && data[i] != '\r') {
      return Invalid("invalid v1 header: unexpected byte");
    }
  }
  if (!found) {
    // At 107 bytes without a line feed no further input can complete the line; at 106 one more
    // byte still can.
    if (data.size() >= kMaxV1Length) return Invalid("invalid v1 header: line too long");
    return NeedMore();
  }
  std::string_view line(reinterpret_cast<const char*>(data.data()), end);
  // The byte check above lets CR through anywhere, so one inside the line is caught here, once the
  // line is complete.
  if (line.find('\r') != std::string_view::npos) return Invalid("invalid v1 header: stray CR");

  std::vector<std::string_view> fields;
  size_t start = 0;
  // With <= a trailing space yields one more, empty field, so it counts against the number of
  // fields expected below.
  while (start <= line.size()) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) sp = line.size();
    fields.push_back(line.substr(start, sp - start));
    start = sp + 1;
    if (fields.size() > 6) break;
  }
  if (fields.size() < 2 || fields[0] != kV1Prefix) return Invalid("invalid v1 header");

  ParseResult r;
  r.status = ParseStatus::kHeader;
  r.header.version = 1;
  r.header.length = end + 2;
  // Decided before the field count is checked, so any further fields after UNKNOWN are ignored.
  if (fields[1] == "UNKNOWN") {
    r.header.local = true;
    return r;
  }
  bool v4 = fields[1] == "TCP4";
  if (!v4 && fields[1] != "TCP6") return Invalid("invalid v1 header: unknown protocol");
  if (fields.size() != 6) return Invalid("invalid v1 header: wrong number of fields");
  auto parse_addr = [&](std::string_view text, IPAddr& out) {
    if (text.find('%') != std::string_view::npos) return false;
    auto addr = ParseAddr(text);
    if (!addr.ok()) return false;
    if (v4 ? !addr->Is4() : !addr->Is6()) return false;
    out = addr->Unmap();
    return true;
  };
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  if (!parse_addr(fields[2], src) || !parse_addr(fields[3], dst)) {
    return Invalid("invalid v1 header: bad address");
  }
  if (!ParsePort(fields[4], sport) || !ParsePort(fields[5], dport)) {
    return Invalid("invalid v1 header: bad port");
  }
  r.header.network = "tcp";
  r.header.source = Destination(src, sport);
  r.header.destination = Destination(dst, dport);
  return r;
}

ParseResult ParseV2(std::span<const uint8_t> data) {
  if (data.size() < kV2FixedLength) return NeedMore();
  uint8_t ver_cmd = data[12];
  uint8_t fam = data[13];
  size_t len = common::LoadBig16(data.data() + 14);
  // These checks need only the fixed 16 bytes, so a bad header is refused without waiting for a
  // block of up to 65535 bytes.
  if ((ver_cmd >> 4) != 2) return Invalid("invalid v2 header: unknown version");
  uint8_t command = ver_cmd & 0x0F;
  if (command > 1) return Invalid("invalid v2 header: unknown command");
  uint8_t family = fam >> 4;
  uint8_t transport = fam & 0x0F;
  if (family > 3 || transport > 2) return Invalid("invalid v2 header: unknown address family");
  if (data.size() < kV2FixedLength + len) return NeedMore();

  ParseResult r;
  r.status = ParseStatus::kHeader;
  r.header.version = 2;
  r.header.length = kV2FixedLength + len;
  const uint8_t* block = data.data() + kV2FixedLength;
  // LOCAL, and families we cannot present (UNSPEC, UNIX) or an unspecified transport: the
  // connection keeps its real endpoints.
  if (command == 0 || family == 0 || family == 3 || transport == 0) {
    // A PROXY command with the UNIX family must still carry a full block, though its content is
    // not used; LOCAL is accepted with any length.
    if (family == 3 && command == 1 && len < 216) {
      return Invalid("invalid v2 header: short address block");
    }
    r.header.local = true;
    return r;
  }
  size_t addr_len = family == 1 ? 4 : 16;
  // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6. A longer block is fine,
  // since header.length already counts what follows the ports.
  if (len < 2 * addr_len + 4) return Invalid("invalid v2 header: short address block");
  IPAddr src = IPAddr::FromBytes(block, addr_len).Unmap();
  IPAddr dst = IPAddr::FromBytes(block + addr_len, addr_len).Unmap();
  const uint8_t* ports = block + 2 * addr_len;
  uint16_t sport = common::LoadBig16(ports);
  uint16_t dport = common::LoadBig16(ports + 2);
  r.header.network = transport == 1 ? "tcp" : "udp";
  r.header.source = Destination(src, sport);
  r.header.destination = Destination(dst, dport);
  return r;
}

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
}

}  // namespace

ParseResult Parse(std::span<const uint8_t> data) {
  if (data.empty()) return NeedMore();
  if (data[0] == kV1Prefix[0]) {
    auto prefix = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kV1Prefix.data()),
                                           kV1Prefix.size());
    if (!MatchesPrefix(data, prefix)) return NoHeader();
    // The test of the sixth byte needs six, so exactly "PROXY" is still undecided.
    if (data.size() <= kV1Prefix.size()) return NeedMore();
    if (data[kV1Prefix.size()] != ' ') return NoHeader();
    return ParseV1(data);
  }
  if (data[0] == kV2Signature[0]) {
    if (!MatchesPrefix(data, kV2Signature)) return NoHeader();
    if (data.size() < kV2Signature.size()) return NeedMore();
    return ParseV2(data);
  }
  return NoHeader();
}

Result<std::vector<uint8_t>> Format(const Header& header) {
  // Unmapped first so that two IPv4-mapped addresses are written as IPv4, not IPv6.
  IPAddr src = header.source.addr.Unmap();
  IPAddr dst = header.destination.addr.Unmap();
  bool usable = !header.local && src.IsValid() && dst.IsValid();
  if (!header.local && !usable) return Error::New("proxy protocol: addresses needed");
  // Addresses of two families go out as IPv6, the IPv4 one mapped.
  bool v4 = src.Is4() && dst.Is4();
  if (usable && !v4) {
    src = IPAddr::V6(src.As16());
    dst = IPAddr::V6(dst.As16());
  }
  std::vector<uint8_t> out;
  if (header.version == 1) {
    std::string line = "PROXY ";
    if (!usable) {
      line += "UNKNOWN";
    } else {
      line += v4 ? "TCP4 " : "TCP6 ";
      line += src.WithZone("").ToString() + " " + dst.WithZone("").ToString() + " " +
              std::to_string(header.source.port) + " " + std::to_string(header.destination.port);
    }
    line += "\r\n";
    out.assign(line.begin(), line.end());
    return out;
  }
  if (header.version != 2) return Error::New("proxy protocol: unknown version");
  out.assign(kV2Signature.begin(), kV2Signature.end());
  if (!usable) {
    out.insert(out.end(), {0x20, 0x00, 0x00, 0x00});
    return out;
  }
  uint8_t transport = header.network == "udp" ? 2 : 1;
  out.push_back(0x21);
  out.push_back(static_cast<uint8_t>(((v4 ? 1 : 2) << 4) | transport));
  uint16_t len = v4 ? 12 : 36;
  // The block length has the same big-endian 16-bit form as a port; it must equal the bytes
  // appended below, 4 + 4 + 2 + 2 or 16 + 16 + 2 + 2.
  PutPort(out, len);
  out.insert(out.end(), src.data(), src.data() + src.size());
  out.insert(out.end(), dst.data(), dst.data() + dst.size());
  PutPort(out, header.source.port);
  PutPort(out, header.destination.port);
  return out;
}

}  // namespace tarvex::common::proxyproto
