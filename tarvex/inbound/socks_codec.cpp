/*
 * Parses received bytes into SOCKS messages and writes replies as bytes, keeping no state between
 * calls. Each stream parser reads its message from the first byte again on every call and asks for
 * more until the message is whole, so the caller keeps the bytes and calls again with a longer
 * span. The consumed count then tells where the next message starts. SOCKS 5 addresses share
 * ParseAddress on the way in and AppendSocks5Address on the way out. Host names of both protocols
 * go through HostDestination and IsRequestableHost before a parser gives them out.
 */
#include "tarvex/inbound/socks_codec.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tarvex/common/binary.h"
#include "tarvex/common/socksaddr/socksaddr.h"

namespace tarvex::inbound {

namespace {

constexpr uint8_t kAddrIPv4 = common::socksaddr::kSocks5.ipv4;

Destination HostDestination(std::string_view host, uint16_t port) {
  Destination d = Destination::FromHostPort(host, port);
  if (d.IsIP()) d.addr = d.addr.Unmap();
  return d;
}

// The address at `data` (ATYP first): kNeedMore until all of it is there; a domain name must be
// a plausible host.
Parsed<Destination> ParseAddress(std::span<const uint8_t> data) {
  using P = Parsed<Destination>;
  common::socksaddr::Decoded d = common::socksaddr::Decode(data);
  switch (d.status) {
    case common::socksaddr::Decoded::Status::kNeedMore:
      return P::NeedMore();
    case common::socksaddr::Decoded::Status::kUnknownType:
      // Reading data[0] needs a type byte: both callers check for at least 4 bytes before they cut
      // off the first 3.
      return P::Invalid(Error::Wrap("socks5: address type " + std::to_string(data[0]),
                                    ErrAddressTypeNotSupported()));
    case common::socksaddr::Decoded::Status::kDone:
      break;
  }
  if (d.family != common::socksaddr::Family::kFqdn) {
    return P::Done(d.size, Destination(d.addr.Unmap(), d.port));
  }
  Destination dest = HostDestination(d.domain, d.port);
  if (!IsRequestableHost(dest)) {
    return P::Invalid(Error::Wrap("socks5: invalid domain name", ErrInvalidHostName()));
  }
  return P::Done(d.size, std::move(dest));
}

// A NUL-terminated text of at most kMaxSocks4Text bytes starting at `offset`; sets `end` to
// the offset after the NUL.
enum class TextStatus { kNeedMore, kDone, kTooLong };
TextStatus ReadText(std::span<const uint8_t> data, size_t offset, std::string& out, size_t& end) {
  // The window is the longest text plus its NUL, 256 bytes. From offset 8 it covers indexes 8 to
  // 263, so a text of 255 bytes with its NUL at 263 still passes.
  size_t limit = std::min(data.size(), offset + kMaxSocks4Text + 1);
  for (size_t i = offset; i < limit; ++i) {
    if (data[i] == 0) {
      out.assign(reinterpret_cast<const char*>(data.data() + offset), i - offset);
      end = i + 1;
      return TextStatus::kDone;
    }
  }
  // No NUL was found. If the whole window was there, the text is over the bound whatever follows;
  // otherwise the NUL may still arrive. Without this a client that never sends one would be waited
  // for without end.
  return limit == offset + kMaxSocks4Text + 1 ? TextStatus::kTooLong : TextStatus::kNeedMore;
}

}  // namespace

// Built on first use and never destroyed, so the reference stays valid until the process ends.
const Error& ErrInvalidHostName() {
  static const NoDestructor<Error> e = Error::New("not a host name");
  return e;
}

Parsed<Socks4Request> ParseSocks4Request(std::span<const uint8_t> data) {
  using P = Parsed<Socks4Request>;
  // The fixed part is 8 bytes: version, command, two for the port and four for the address. A
  // wrong version is refused from the first byte, without waiting for the other seven.
  if (data.size() < 8) {
    if (!data.empty() && data[0] != kVersion4) return P::Invalid(Error::New("socks4: bad version"));
    return P::NeedMore();
  }
  if (data[0] != kVersion4) return P::Invalid(Error::New("socks4: bad version"));
  Socks4Request req;
  req.command = data[1];
  uint16_t port = common::LoadBig16(data.data() + 2);
  IPAddr ip = IPAddr::FromBytes(data.data() + 4, 4);
  size_t end = 0;
  switch (ReadText(data, 8, req.user_id, end)) {
    case TextStatus::kNeedMore:
      return P::NeedMore();
    case TextStatus::kTooLong:
      return P::Invalid(Error::New("socks4: user ID too long"));
    case TextStatus::kDone:
      break;
  }
  // 0.0.0.x with x != 0: SOCKS 4a, the host name follows.
  auto b = ip.As4();
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0) {
    std::string host;
    size_t host_end = 0;
    // The host name starts where the user ID's NUL ended, and host_end, not end, becomes the
    // consumed count.
    switch (ReadText(data, end, host, host_end)) {
      case TextStatus::kNeedMore:
        return P::NeedMore();
      case TextStatus::kTooLong:
        return P::Invalid(Error::New("socks4: host name too long"));
      case TextStatus::kDone:
        break;
    }
    req.destination = HostDestination(host, port);
    // An empty name, sent as a lone NUL, is refused here too.
    if (!IsRequestableHost(req.destination)) {
      return P::Invalid(Error::Wrap("socks4: invalid host name", ErrInvalidHostName()));
    }
    return P::Done(host_end, std::move(req));
  }
  req.destination = Destination(ip, port);
  return P::Done(end, std::move(req));
}

Parsed<Socks5Greeting> ParseSocks5Greeting(std::span<const uint8_t> data) {
  using P = Parsed<Socks5Greeting>;
  if (data.empty()) return P::NeedMore();
  if (data[0] != kVersion5) return P::Invalid(Error::New("socks5: bad version"));
  if (data.size() < 2) return P::NeedMore();
  size_t n = data[1];
  // With n = 0 the message is whole at two bytes and gives an empty method list; refusing it is
  // left to the caller.
  if (data.size() < 2 + n) return P::NeedMore();
  Socks5Greeting g;
  g.methods.assign(data.begin() + 2, data.begin() + 2 + static_cast<ptrdiff_t>(n));
  return P::Done(2 + n, std::move(g));
}

Parsed<Socks5UserPass> ParseSocks5UserPass(std::span<const uint8_t> data) {
  using P = Parsed<Socks5UserPass>;
  if (data.empty()) return P::NeedMore();
  if (data[0] != 1) return P::Invalid(Error::New("socks5: bad authentication version"));
  if (data.size() < 2) return P::NeedMore();
  size_t ulen = data[1];
  // The extra byte is the password length, which sits behind the name and must have arrived before
  // it is read. For a 4-byte name it is at index 6, so 7 bytes are needed; a 7-byte password then
  // makes the total 14.
  if (data.size() < 2 + ulen + 1) return P::NeedMore();
  size_t plen = data[2 + ulen];
  size_t total = 2 + ulen + 1 + plen;
  if (data.size() < total) return P::NeedMore();
  Socks5UserPass up;
  up.username.assign(reinterpret_cast<const char*>(data.data() + 2), ulen);
  up.password.assign(reinterpret_cast<const char*>(data.data() + 3 + ulen), plen);
  return P::Done(total, std::move(up));
}

Parsed<Socks5Request> ParseSocks5Request(std::span<const uint8_t> data) {
  using P = Parsed<Socks5Request>;
  if (data.empty()) return P::NeedMore();
  if (data[0] != kVersion5) return P::Invalid(Error::New("socks5: bad version"));
  if (data.size() < 4) return P::NeedMore();
  Socks5Request req;
  req.command = data[1];
  // The address type is byte 3; the byte before it is skipped unread.
  auto addr = ParseAddress(data.subspan(3));
  if (addr.status != ParseStatus::kDone) return P::From(addr);
  req.destination = std::move(addr.value);
  return P::Done(3 + addr.consumed, std::move(req));
}

Parsed<Socks5Datagram> ParseSocks5Datagram(std::span<const uint8_t> data) {
  using P = Parsed<Socks5Datagram>;
  if (data.size() < 4) return P::Invalid(Error::New("socks5: short datagram"));
  Socks5Datagram d;
  d.fragment = data[2];
  auto addr = ParseAddress(data.subspan(3));
  // A datagram gets no more bytes later, so an address that is cut off is a failure here and not a
  // reason to wait.
  if (addr.status == ParseStatus::kNeedMore)
    return P::Invalid(Error::New("socks5: short datagram"));
  if (addr.status == ParseStatus::kInvalid) return P::Invalid(addr.error);
  d.destination = std::move(addr.value);
  // For IPv4 this is 3 + 7 = 10: type, four address bytes and two port bytes follow the first
  // three.
  d.header_length = 3 + addr.consumed;
  return P::Done(d.header_length, std::move(d));
}

bool AppendSocks5Address(std::vector<uint8_t>& out, const Destination& dest) {
  return common::socksaddr::Append(out, dest).ok();
}

std::vector<uint8_t> Socks4Reply(uint8_t code, const Destination& bound) {
  std::vector<uint8_t> out = {0, code};
  common::AppendBig16(out, bound.port);
  IPAddr ip = bound.addr.Unmap();
  if (ip.Is4()) {
    out.insert(out.end(), ip.data(), ip.data() + 4);
  } else {
    out.insert(out.end(), 4, 0);
  }
  return out;
}

std::vector<uint8_t> Socks5MethodReply(uint8_t method) { return {kVersion5, method}; }

std::vector<uint8_t> Socks5UserPassReply(bool ok) { return {1, static_cast<uint8_t>(ok ? 0 : 1)}; }

std::vector<uint8_t> Socks5Reply(uint8_t code, const Destination& bound) {
  std::vector<uint8_t> out = {kVersion5, code, 0};
  // The reply needs an address field even when there is nothing to report, so type IPv4 with a
  // zero address and port is written.
  if (!bound.IsIP() && bound.fqdn.empty()) {
    out.insert(out.end(), {kAddrIPv4, 0, 0, 0, 0, 0, 0});
    return out;
  }
  if (!AppendSocks5Address(out, bound)) {
    // Cutting back to the three fixed bytes drops anything a failed append may have left, so the
    // zero address starts at the right place.
    out.resize(3);
    out.insert(out.end(), {kAddrIPv4, 0, 0, 0, 0, 0, 0});
  }
  return out;
}

std::vector<uint8_t> Socks5DatagramHeader(const Destination& source) {
  std::vector<uint8_t> out = {0, 0, 0};
  if (!AppendSocks5Address(out, source)) return {};
  return out;
}

}  // namespace tarvex::inbound
