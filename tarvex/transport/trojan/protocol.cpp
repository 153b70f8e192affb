#include "tarvex/transport/trojan/protocol.h"

#include <openssl/evp.h>

#include "tarvex/common/domain.h"
#include "tarvex/common/errors.h"

namespace tarvex::trojan {

namespace {

constexpr uint8_t kTypeIPv4 = 0x01;
constexpr uint8_t kTypeFqdn = 0x03;
constexpr uint8_t kTypeIPv6 = 0x04;

Error ShortRead(const char* what) { return Error::Wrap(what, ErrUnexpectedEOF()); }

}  // namespace

std::string Key(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0F]);
  }
  return key;
}

size_t AddressSize(const Destination& dest) {
  if (dest.IsIP()) return dest.addr.Unmap().Is4() ? 7 : 19;
  if (dest.fqdn.size() > 255 || dest.fqdn.empty()) return 0;
  return dest.fqdn.size() + 4;
}

Status AppendAddress(std::vector<uint8_t>& out, const Destination& dest) {
  if (dest.IsIP()) {
    IPAddr addr = dest.addr.Unmap();
    if (addr.Is4()) {
      out.push_back(kTypeIPv4);
      auto b = addr.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kTypeIPv6);
      auto b = addr.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (dest.fqdn.size() > 255) return Error::New("fqdn too long");
    if (!dest.IsValid() || dest.fqdn.empty()) return Error::New("unsupported address");
    out.push_back(kTypeFqdn);
    out.push_back(static_cast<uint8_t>(dest.fqdn.size()));
    out.insert(out.end(), dest.fqdn.begin(), dest.fqdn.end());
  }
  out.push_back(static_cast<uint8_t>(dest.port >> 8));
  out.push_back(static_cast<uint8_t>(dest.port));
  return Ok();
}

Result<std::optional<size_t>> AddressLength(std::span<const uint8_t> prefix) {
  if (prefix.empty()) return std::optional<size_t>();
  switch (prefix[0]) {
    case kTypeIPv4:
      return std::optional<size_t>(7);
    case kTypeIPv6:
      return std::optional<size_t>(19);
    case kTypeFqdn:
      if (prefix.size() < 2) return std::optional<size_t>();
      return std::optional<size_t>(size_t{prefix[1]} + 4);
    default:
      return Error::New("unknown address family: " + std::to_string(prefix[0]));
  }
}

Result<std::pair<Destination, size_t>> ParseAddress(std::span<const uint8_t> data) {
  if (data.empty()) return ShortRead("read address type");
  Destination dest;
  size_t pos = 1;
  switch (data[0]) {
    case kTypeIPv4:
      if (data.size() < 5) return ShortRead("read ipv4 address");
      dest.addr = IPAddr::FromBytes(data.data() + 1, 4);
      pos = 5;
      break;
    case kTypeIPv6:
      if (data.size() < 17) return ShortRead("read ipv6 address");
      dest.addr = IPAddr::FromBytes(data.data() + 1, 16).Unmap();
      pos = 17;
      break;
    case kTypeFqdn: {
      if (data.size() < 2) return ShortRead("read fqdn");
      size_t n = data[1];
      if (data.size() < 2 + n) return ShortRead("read fqdn");
      std::string name(reinterpret_cast<const char*>(data.data() + 2), n);
      if (auto ip = ParseAddr(name); ip.ok()) {
        dest.addr = ip.value().Unmap();
      } else {
        dest.fqdn = std::move(name);
      }
      pos = 2 + n;
      break;
    }
    default:
      return Error::New("unknown address family: " + std::to_string(data[0]));
  }
  if (data.size() < pos + 2) return ShortRead("read port");
  dest.port = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
  return std::make_pair(std::move(dest), pos + 2);
}

Result<std::vector<uint8_t>> EncodeRequest(std::string_view key, uint8_t command,
                                           const Destination& dest,
                                           std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kKeyLength + 5 + AddressSize(dest) + payload.size());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(command);
  TVX_RETURN_IF_ERROR(AppendAddress(out, dest));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::vector<uint8_t>> EncodePacket(const Destination& dest,
                                          std::span<const uint8_t> payload) {
  if (payload.size() > 0xFFFF) return Error::New("packet too large");
  std::vector<uint8_t> out;
  out.reserve(AddressSize(dest) + 4 + payload.size());
  TVX_RETURN_IF_ERROR(AppendAddress(out, dest));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<PacketHeader>> ParsePacketHeader(std::span<const uint8_t> data) {
  auto length = AddressLength(data);
  if (!length.ok()) return Error::Wrap("read destination", length.error());
  if (!length.value() || data.size() < *length.value() + 4) {
    return std::optional<PacketHeader>();
  }
  size_t a = *length.value();
  auto parsed = ParseAddress(data.first(a));
  if (!parsed.ok()) return Error::Wrap("read destination", parsed.error());
  PacketHeader header;
  header.destination = std::move(parsed.value().first);
  header.length = static_cast<uint16_t>((data[a] << 8) | data[a + 1]);
  header.header_size = a + 4;  // the CR LF is skipped unchecked
  return std::optional<PacketHeader>(std::move(header));
}

Result<std::optional<Request>> ParseRequest(std::span<const uint8_t> data) {
  if (data.size() < kKeyLength + 3) return std::optional<Request>();
  Request request;
  request.key.assign(reinterpret_cast<const char*>(data.data()), kKeyLength);
  if (data[kKeyLength] != '\r' || data[kKeyLength + 1] != '\n') {
    return Error::New("bad request: missing crlf");
  }
  request.command = data[kKeyLength + 2];
  if (request.command != kCommandTCP && request.command != kCommandUDP &&
      request.command != kCommandMux) {
    return Error::New("bad request: unknown command " + std::to_string(request.command));
  }
  auto rest = data.subspan(kKeyLength + 3);
  TVX_ASSIGN_OR_RETURN(auto length, AddressLength(rest));
  if (!length || rest.size() < *length + 2) return std::optional<Request>();
  TVX_ASSIGN_OR_RETURN(auto parsed, ParseAddress(rest.first(*length)));
  request.destination = std::move(parsed.first);
  if (rest[*length] != '\r' || rest[*length + 1] != '\n') {
    return Error::New("bad request: missing crlf");
  }
  request.size = kKeyLength + 3 + *length + 2;
  return std::optional<Request>(std::move(request));
}

}  // namespace tarvex::trojan
