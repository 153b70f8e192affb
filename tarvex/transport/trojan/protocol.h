#pragma once

// The trojan wire format, apart from any I/O: the key derived from a password, the request
// that opens a connection, the SOCKS 5 address form it uses, and the packet frames that carry
// datagrams inside a stream.
//
//   request: key(56) CR LF command(1) address CR LF payload...
//   packet:  address length(2, big-endian) CR LF payload(length)
//
// The protocol encrypts nothing: TLS or a transport below provides confidentiality.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::transport::trojan {

inline constexpr size_t kKeyLength = 56;
inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x03;
inline constexpr uint8_t kCommandMux = 0x7F;
// The longest address: type, length byte, 255 name bytes, port.
inline constexpr size_t kMaxAddressLength = 259;
// Front room a stream's first write needs for the request, and a packet's for its frame.
inline constexpr size_t kStreamFrontHeadroom = kKeyLength + 2 + 1 + kMaxAddressLength + 2;
inline constexpr size_t kPacketFrontHeadroom = kMaxAddressLength + 4;
inline constexpr size_t kFirstPacketFrontHeadroom = kStreamFrontHeadroom + kPacketFrontHeadroom;

// The key of `password`: SHA-224 of its bytes as 56 lower-case hexadecimal characters.
std::string Key(std::string_view password);

// The encoded size of `dest` (IPv4-mapped IPv6 written as IPv4); 0 when it cannot be written.
size_t AddressSize(const Destination& dest);
// Appends `dest`. Fails with "fqdn too long" for names over 255 bytes and "unsupported
// address" for a destination that is neither an address nor a valid domain name.
Status AppendAddress(std::vector<uint8_t>& out, const Destination& dest);

// The bytes an address takes, known from its first two bytes (type and domain length):
// nullopt when `prefix` is too short to tell. Fails with "unknown address family: " and the
// type byte in decimal.
Result<std::optional<size_t>> AddressLength(std::span<const uint8_t> prefix);
// Parses a whole address at the start of `data`, returning it and its size. A domain that is
// an IP literal reads as that address; IPv4-mapped IPv6 reads as IPv4. Short input fails with
// "read ipv4 address", "read ipv6 address", "read fqdn" or "read port" and the cause
// "unexpected EOF".
Result<std::pair<Destination, size_t>> ParseAddress(std::span<const uint8_t> data);

// key CR LF command address CR LF payload.
Result<std::vector<uint8_t>> EncodeRequest(std::string_view key, uint8_t command,
                                           const Destination& dest,
                                           std::span<const uint8_t> payload);

// One packet frame. Fails for payloads over 65,535 bytes with "packet too large".
Result<std::vector<uint8_t>> EncodePacket(const Destination& dest,
                                          std::span<const uint8_t> payload);

struct PacketHeader {
  Destination destination;
  size_t header_size = 0;  // address + length + CR LF
  uint16_t length = 0;     // payload bytes that follow the header
};

// Parses a packet frame header at the start of `data`: nullopt when more bytes are needed.
// The two bytes after the length are not checked. Errors as `ParseAddress`, under
// "read destination".
Result<std::optional<PacketHeader>> ParsePacketHeader(std::span<const uint8_t> data);

struct Request {
  std::string key;
  uint8_t command = 0;
  Destination destination;
  size_t size = 0;  // bytes up to and including the second CR LF
};

// Parses a request at the start of `data`: nullopt when more bytes are needed. Failures:
// "bad request: unknown command " and the byte, "bad request: missing crlf", address errors.
Result<std::optional<Request>> ParseRequest(std::span<const uint8_t> data);

}  // namespace tarvex::transport::trojan
