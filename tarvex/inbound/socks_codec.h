#pragma once

// The SOCKS 4, 4a and 5 messages a server reads and writes, as bytes (RFC 1928, RFC 1929 and
// the SOCKS 4/4a notes). No I/O here: socks.h drives these over a connection.
//
// Every parser takes the bytes received so far from the point where the message starts and
// says whether they hold the whole message (see parse.h). Texts in messages are bounded by
// their length bytes (at most 255); the SOCKS 4 user ID and 4a host name are bounded at 255
// bytes each.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarvex/common/errors.h"
#include "tarvex/common/netip.h"
#include "tarvex/inbound/parse.h"

namespace tarvex::inbound {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kCommandUDPAssociate = 3;

inline constexpr uint8_t kAuthNone = 0x00;
inline constexpr uint8_t kAuthUserPass = 0x02;
inline constexpr uint8_t kAuthNoAcceptable = 0xFF;

// SOCKS 4 reply codes.
inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;

// SOCKS 5 reply codes.
inline constexpr uint8_t kReplySuccess = 0;
inline constexpr uint8_t kReplyGeneralFailure = 1;
inline constexpr uint8_t kReplyHostUnreachable = 4;
inline constexpr uint8_t kReplyCommandNotSupported = 7;
inline constexpr uint8_t kReplyAddressTypeNotSupported = 8;

inline constexpr size_t kMaxSocks4Text = 255;

struct Socks4Request {
  uint8_t command = 0;
  // The address, or for 4a (address 0.0.0.x, x not 0) the host name that follows the user ID.
  Destination destination;
  std::string user_id;
};

struct Socks5Greeting {
  std::vector<uint8_t> methods;
};

struct Socks5UserPass {
  std::string username;
  std::string password;
};

struct Socks5Request {
  uint8_t command = 0;
  Destination destination;
};

// One datagram of a UDP association: the header and where the payload starts.
struct Socks5Datagram {
  uint8_t fragment = 0;
  Destination destination;
  size_t header_length = 0;
};

// A requested host name that names no host (see IsRequestableHost), wrapped in the parsers'
// errors so that the server can refuse it with its protocol's reply.
const Error& ErrInvalidHostName();

// From the version byte (4) on.
Parsed<Socks4Request> ParseSocks4Request(std::span<const uint8_t> data);
// From the version byte (5) on.
Parsed<Socks5Greeting> ParseSocks5Greeting(std::span<const uint8_t> data);
// The RFC 1929 sub-negotiation, from its version byte (1) on.
Parsed<Socks5UserPass> ParseSocks5UserPass(std::span<const uint8_t> data);
// From the version byte (5) on. An unknown address type is invalid with the error
// ErrAddressTypeNotSupported() (wrapped), so that the server can answer code 8.
Parsed<Socks5Request> ParseSocks5Request(std::span<const uint8_t> data);
// A whole datagram; kNeedMore never occurs (a short datagram is invalid).
Parsed<Socks5Datagram> ParseSocks5Datagram(std::span<const uint8_t> data);

using ::tarvex::ErrAddressTypeNotSupported;

// Replies. An address that is not IPv4 goes into a SOCKS 4 reply as 0.0.0.0.
std::vector<uint8_t> Socks4Reply(uint8_t code, const Destination& bound);
std::vector<uint8_t> Socks5MethodReply(uint8_t method);
std::vector<uint8_t> Socks5UserPassReply(bool ok);
// An empty `bound` is written as 0.0.0.0:0.
std::vector<uint8_t> Socks5Reply(uint8_t code, const Destination& bound);
// The header of a datagram from `source` (fragment 0). A domain longer than 255 bytes cannot
// be written and gives an empty vector.
std::vector<uint8_t> Socks5DatagramHeader(const Destination& source);

// Writes the address and port in SOCKS 5 form (ATYP, address, port). False for a domain
// longer than 255 bytes or an empty destination.
bool AppendSocks5Address(std::vector<uint8_t>& out, const Destination& dest);

}  // namespace tarvex::inbound
