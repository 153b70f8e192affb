#pragma once

// The VLESS wire format (version 0), apart from any I/O.
//
//   request:  version(1)=0 uuid(16) addons-length(1) addons command(1) port(2) address payload
//   response: version(1)=0 addons-length(1) addons payload
//   address:  type(1: 1 IPv4, 2 domain, 3 IPv6) then 4 bytes, length + name, or 16 bytes
//             (common/packetencoding writes and parses port and address)
//   UDP payload in both directions: length(2, big-endian) datagram, repeated
//   request addons: the flow (protobuf field 1), only with one

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::outbound::vless {

using UUID = std::array<uint8_t, 16>;

inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x02;

// Parses the 36-character hyphenated form or 32 hexadecimal digits; "invalid uuid: " and the
// text otherwise.
Result<UUID> ParseUUID(std::string_view text);

// The request header (with `addons`, at most 255 bytes) followed by `payload`. Fails with
// "fqdn too long" and "unsupported address" as the address form cannot carry the destination.
Result<std::vector<uint8_t>> EncodeRequest(const UUID& user, uint8_t command,
                                           const Destination& destination,
                                           std::span<const uint8_t> payload,
                                           std::span<const uint8_t> addons = {});

// The size of the response header at the start of `data`, or nullopt when more bytes are
// needed. Fails with "unexpected response version: " and the byte.
Result<std::optional<size_t>> ParseResponseHeader(std::span<const uint8_t> data);

}  // namespace tarvex::outbound::vless
