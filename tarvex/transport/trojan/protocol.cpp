/*
 * Turns trojan keys, addresses, requests and packet frames into bytes and back, on memory alone
 * and with no state between calls. The encoders build a fresh vector and rely on AppendAddress to
 * refuse destinations that cannot be written. The parsers first ask AddressLength how far the
 * address reaches, wait until that much and the fixed fields behind it are present, and only then
 * run ParseAddress on exactly those bytes. A nullopt from them is no error: the caller gathers
 * more input and calls again from the same start.
 */
#include "tarvex/transport/trojan/protocol.h"

#include <openssl/evp.h>

#include "tarvex/common/binary.h"
#include "tarvex/common/domain.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/socksaddr/socksaddr.h"

namespace tarvex::transport::trojan {

namespace {

Error ShortRead(const char* what) { return Error::Wrap(what, ErrUnexpectedEOF()); }

}  // namespace

// SHA-224 gives 28 bytes, so the result has the 56 characters of kKeyLength. The high half of each
// byte goes first: 0xd1 becomes "d1".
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

// The encoders here use this only to reserve room, so a 0 merely makes the reservation smaller;
// the refusal itself comes from AppendAddress.
size_t AddressSize(const Destination& dest) {
  if (!dest.IsIP() && (dest.fqdn.size() > 255 || dest.fqdn.empty())) return 0;
  return common::socksaddr::Size(dest);
}

Status AppendAddress(std::vector<uint8_t>& out, const Destination& dest) {
  // Both checks come before the first write, so a name refused here leaves `out` as it was. Length
  // goes first because the name's size travels in one byte: 256 characters report "fqdn too long",
  // whatever the characters are.
  if (!dest.IsIP()) {
    if (dest.fqdn.size() > 255) return Error::New("fqdn too long");
    if (!dest.IsValid() || dest.fqdn.empty()) return Error::New("unsupported address");
  }
  return common::socksaddr::Append(out, dest);
}

Result<std::optional<size_t>> AddressLength(std::span<const uint8_t> prefix) {
  if (prefix.empty()) return std::optional<size_t>();
  auto family = common::socksaddr::FamilyOf(prefix[0]);
  if (!family) return Error::New("unknown address family: " + std::to_string(prefix[0]));
  // An IP type fixes the size by itself, but a domain also needs its length byte. With 3, 7 the
  // answer is 1 + 1 + 7 + 2 = 11, the port included.
  if (*family == common::socksaddr::Family::kFqdn && prefix.size() < 2) return std::optional<size_t>();
  return std::optional<size_t>(
      common::socksaddr::SizeFromPrefix(prefix.first(std::min<size_t>(prefix.size(), 2))));
}

Result<std::pair<Destination, size_t>> ParseAddress(std::span<const uint8_t> data) {
  common::socksaddr::Decoded d = common::socksaddr::Decode(data);
  switch (d.status) {
    case common::socksaddr::Decoded::Status::kUnknownType:
      return Error::New("unknown address family: " + std::to_string(data[0]));
    case common::socksaddr::Decoded::Status::kNeedMore:
      // Named after the part the input ends in.
      if (data.empty()) return ShortRead("read address type");
      // The port is the last two bytes, so input reaching d.size - 2 has the whole host part. For
      // IPv4 the size is 7: six bytes report "read port", three report "read ipv4 address".
      if (d.size != 0 && data.size() >= d.size - 2) return ShortRead("read port");
      switch (d.family) {
        case common::socksaddr::Family::kIPv4:
          return ShortRead("read ipv4 address");
        case common::socksaddr::Family::kIPv6:
          return ShortRead("read ipv6 address");
        case common::socksaddr::Family::kFqdn:
          return ShortRead("read fqdn");
      }
      break;
    case common::socksaddr::Decoded::Status::kDone:
      break;
  }
  Destination dest;
  dest.port = d.port;
  if (d.family != common::socksaddr::Family::kFqdn) {
    dest.addr = d.addr.Unmap();
  } else if (auto ip = ParseAddr(d.domain); ip.ok()) {
    dest.addr = ip.value().Unmap();
  } else {
    dest.fqdn.assign(d.domain);
  }
  return std::make_pair(std::move(dest), d.size);
}

// The key is copied as given, without a length check. It has to be a result of Key, because
// ParseRequest looks for the first CR LF at offset 56.
Result<std::vector<uint8_t>> EncodeRequest(std::string_view key, uint8_t command,
                                           const Destination& dest,
                                           std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // The 5 covers two CR LF pairs and the command. An IPv4 destination with 5 payload bytes takes
  // 56 + 5 + 7 + 5 = 73.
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
  // Tested before the cast below, which would keep only the low 16 bits: 65,536 would be announced
  // as 0 and the reader would take the payload for the next frame.
  if (payload.size() > 0xFFFF) return Error::New("packet too large");
  std::vector<uint8_t> out;
  out.reserve(AddressSize(dest) + 4 + payload.size());
  TVX_RETURN_IF_ERROR(AppendAddress(out, dest));
  common::AppendBig16(out, static_cast<uint16_t>(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<PacketHeader>> ParsePacketHeader(std::span<const uint8_t> data) {
  auto length = AddressLength(data);
  if (!length.ok()) return Error::Wrap("read destination", length.error());
  // Waits for the header alone, so the payload may still be incomplete when a header is returned.
  // The 4 is the length field plus CR LF; an IPv4 header is complete at 11 bytes.
  if (!length.value() || data.size() < *length.value() + 4) {
    return std::optional<PacketHeader>();
  }
  size_t a = *length.value();
  auto parsed = ParseAddress(data.first(a));
  if (!parsed.ok()) return Error::Wrap("read destination", parsed.error());
  PacketHeader header;
  header.destination = std::move(parsed.value().first);
  header.length = common::LoadBig16(data.data() + a);
  header.header_size = a + 4;  // the CR LF is skipped unchecked
  return std::optional<PacketHeader>(std::move(header));
}

Result<std::optional<Request>> ParseRequest(std::span<const uint8_t> data) {
  // Key, CR LF and command make 59 bytes. Until they are there nothing is judged, not even a wrong
  // first byte.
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
  // From here offsets count from the address, not from the start of the request.
  auto rest = data.subspan(kKeyLength + 3);
  TVX_ASSIGN_OR_RETURN(auto length, AddressLength(rest));
  // The nullopt test must come first, since `*length` is read right after it. The 2 makes sure the
  // closing CR LF can be indexed below.
  if (!length || rest.size() < *length + 2) return std::optional<Request>();
  TVX_ASSIGN_OR_RETURN(auto parsed, ParseAddress(rest.first(*length)));
  request.destination = std::move(parsed.first);
  if (rest[*length] != '\r' || rest[*length + 1] != '\n') {
    return Error::New("bad request: missing crlf");
  }
  // Tells the caller where the payload starts: 56 + 3 + 7 + 2 = 68 for an IPv4 destination.
  request.size = kKeyLength + 3 + *length + 2;
  return std::optional<Request>(std::move(request));
}

}  // namespace tarvex::transport::trojan
