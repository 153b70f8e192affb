#pragma once

// The SOCKS 4, 4a and 5 client messages (SOCKS 5 of RFC 1928 with the username and password
// method of RFC 1929) as functions over bytes, without I/O. Builders return the complete
// message; parsers take exactly the bytes of their message (or its fixed part) and fail with a
// text that starts with "socks4: " or "socks5: ".

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::outbound::socks {

enum class Version { kV4, kV4A, kV5 };

// "5" for the empty text, else "4", "4a" or "5"; anything else fails with
// "unknown socks version: " and the text.
Result<Version> ParseVersion(std::string_view text);

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandUDPAssociate = 3;

inline constexpr uint8_t kAuthNone = 0x00;
inline constexpr uint8_t kAuthUserPass = 0x02;
inline constexpr uint8_t kAuthNoAcceptable = 0xff;

// SOCKS 4 reply code "request granted".
inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr size_t kSocks4ReplySize = 8;

// SOCKS 4: a CONNECT request for an IPv4 destination, or with `socks4a` also for a domain name
// (address 0.0.0.1 and the name after the user ID). Fails with "socks4: IPv4 address required"
// for an IPv6 destination or a domain name without `socks4a`, and with
// "socks4: invalid user ID" for an ID that holds a NUL byte.
Result<std::vector<uint8_t>> BuildSocks4Request(const Destination& dest, std::string_view user_id,
                                                bool socks4a);
// The 8-byte reply. Fails with "socks4: request rejected, code= " and the code in decimal for a
// code other than 90.
Status ParseSocks4Reply(std::span<const uint8_t> reply);

// SOCKS 5 greeting offering one method: username and password when `with_password`, else none.
std::vector<uint8_t> BuildSocks5Greeting(bool with_password);
// The 2-byte method choice against the one offered. Failures: "socks5: unexpected protocol
// version " and the byte; "socks5: no acceptable authentication methods"; "socks5: unsupported
// authentication method " and the number.
Result<uint8_t> ParseSocks5MethodReply(std::span<const uint8_t> reply, bool with_password);

// The RFC 1929 request. Fails with "socks5: username too long" / "socks5: password too long"
// beyond 255 bytes.
Result<std::vector<uint8_t>> BuildSocks5AuthRequest(std::string_view username,
                                                    std::string_view password);
// The 2-byte status; anything but success fails with "socks5: authentication failed".
Status ParseSocks5AuthReply(std::span<const uint8_t> reply);

// A request of `command` for `dest`.
Result<std::vector<uint8_t>> BuildSocks5Request(uint8_t command, const Destination& dest);
// The text of a SOCKS 5 reply code ("connection refused"; "unknown code " and the number).
std::string Socks5ReplyText(uint8_t code);
// The first 4 bytes of a reply (version, code, reserved, address type). Failures: "socks5:
// unexpected protocol version " and the byte; for a code other than 0 "socks5: " and
// `Socks5ReplyText`.
Status ParseSocks5ReplyHead(std::span<const uint8_t> head);

// The header of a SOCKS 5 UDP datagram: two zero bytes, fragment 0, the address.
Status AppendSocks5UDPHeader(std::vector<uint8_t>& out, const Destination& dest);
// A received datagram: its source and where its payload starts. Fragments (a fragment number
// other than 0) fail with "socks5: fragmented packet"; bad headers with the address errors.
Result<std::pair<Destination, size_t>> ParseSocks5UDPPacket(std::span<const uint8_t> packet);

}  // namespace tarvex::outbound::socks
