/*
 * Converts destinations to and from a type byte, address and big-endian port, with the type bytes
 * taken from a Format. Size and Write both unmap IPv4-mapped addresses, so Append can reserve the
 * exact space before writing. In the other direction SizeFromPrefix works out the length, Decode
 * uses it to slice the input, and Parse turns the outcome into errors or an owning Destination.
 */
#include "tarvex/common/socksaddr/socksaddr.h"

#include <cstring>
#include <string>

#include "tarvex/common/binary.h"

namespace tarvex::common::socksaddr {

namespace {

// Any family but IPv4 gives 16, so callers must rule out kFqdn first.
constexpr size_t AddrLength(Family family) { return family == Family::kIPv4 ? 4 : 16; }

}  // namespace

std::optional<Family> FamilyOf(uint8_t type, const Format& format) {
  if (type == format.ipv4) return Family::kIPv4;
  if (type == format.ipv6) return Family::kIPv6;
  if (type == format.fqdn) return Family::kFqdn;
  return std::nullopt;
}

size_t Size(const Destination& dest) {
  if (dest.IsIP())
    return 1 + AddrLength(dest.addr.Unmap().Is4() ? Family::kIPv4 : Family::kIPv6) + 2;
  return 1 + 1 + dest.fqdn.size() + 2;
}

Result<size_t> Write(uint8_t* out, const Destination& dest, const Format& format) {
  uint8_t* p = out;
  if (dest.IsIP()) {
    IPAddr ip = dest.addr.Unmap();
    *p++ = ip.Is4() ? format.ipv4 : format.ipv6;
    std::memcpy(p, ip.data(), ip.size());
    p += ip.size();
  } else {
    if (dest.fqdn.empty()) return Error::New("invalid destination");
    // The length travels in a single byte: 256 would be cast to 0. Both checks come before the
    // first store, so a failed Write leaves the buffer untouched.
    if (dest.fqdn.size() > kMaxDomainLength) {
      return Error::New("domain name too long: " + std::to_string(dest.fqdn.size()));
    }
    *p++ = format.fqdn;
    *p++ = static_cast<uint8_t>(dest.fqdn.size());
    std::memcpy(p, dest.fqdn.data(), dest.fqdn.size());
    p += dest.fqdn.size();
  }
  common::StoreBig16(p, dest.port);
  p += 2;
  return static_cast<size_t>(p - out);
}

Status Append(std::vector<uint8_t>& out, const Destination& dest, const Format& format) {
  size_t at = out.size();
  out.resize(at + Size(dest));
  auto n = Write(out.data() + at, dest, format);
  if (!n.ok()) {
    // Size counts an overlong name in full, so the vector has already grown when Write refuses it.
    out.resize(at);
    return n.error();
  }
  return Ok();
}

size_t SizeFromPrefix(std::span<const uint8_t> prefix, const Format& format) {
  if (prefix.empty()) return 1;
  auto family = FamilyOf(prefix[0], format);
  if (!family) return 0;
  if (*family != Family::kFqdn) return 1 + AddrLength(*family) + 2;
  // With prefix {3, 5} this is 2 + 5 + 2 = 9.
  return prefix.size() < 2 ? 2 : 2 + prefix[1] + 2;
}

Decoded Decode(std::span<const uint8_t> data, const Format& format) {
  Decoded d;
  if (data.empty()) return d;
  auto family = FamilyOf(data[0], format);
  if (!family) {
    d.status = Decoded::Status::kUnknownType;
    return d;
  }
  d.family = *family;
  // Leaves size at 0; SizeFromPrefix would answer 2 here, which is only the next amount to read.
  if (*family == Family::kFqdn && data.size() < 2) return d;
  d.size = SizeFromPrefix(data.first(std::min<size_t>(2, data.size())), format);
  // The size is already set, so a caller learns the full length along with kNeedMore.
  if (data.size() < d.size) return d;
  if (*family == Family::kFqdn) {
    d.domain = std::string_view(reinterpret_cast<const char*>(data.data() + 2), data[1]);
  } else {
    d.addr = IPAddr::FromBytes(data.data() + 1, AddrLength(*family));
  }
  d.port = common::LoadBig16(data.data() + d.size - 2);
  d.status = Decoded::Status::kDone;
  return d;
}

Result<std::pair<Destination, size_t>> Parse(std::span<const uint8_t> data, const Format& format) {
  Decoded d = Decode(data, format);
  switch (d.status) {
    case Decoded::Status::kNeedMore:
      return common::ErrUnexpectedEOF();
    case Decoded::Status::kUnknownType:
      return Error::New("unknown address type: " + std::to_string(data[0]));
    case Decoded::Status::kDone:
      break;
  }
  Destination dest;
  dest.port = d.port;
  if (d.family == Family::kFqdn) {
    // Decode accepts a zero length, so this error needs the port too: {3, 0, 0} is still an
    // unexpected EOF.
    if (d.domain.empty()) return Error::New("empty domain name");
    dest.fqdn.assign(d.domain);
  } else {
    dest.addr = format.unmap ? d.addr.Unmap() : std::move(d.addr);
  }
  return std::pair<Destination, size_t>(std::move(dest), d.size);
}

}  // namespace tarvex::common::socksaddr
