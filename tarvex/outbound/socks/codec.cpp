/*
 * Turns SOCKS handshake messages into bytes and back, keeping no state between calls, so the order
 * is the caller's to hold. For version 5 that is greeting, method reply, credentials if that
 * method was offered, then request and reply head. The parsers that take bytes test the length
 * before they index. Version 5 addresses go through common::socksaddr, while version 4 lays out
 * its own.
 */
#include "tarvex/outbound/socks/codec.h"

#include <string>

#include "tarvex/common/socksaddr/socksaddr.h"

namespace tarvex::outbound::socks {

Result<Version> ParseVersion(std::string_view text) {
  if (text.empty() || text == "5") return Version::kV5;
  if (text == "4") return Version::kV4;
  if (text == "4a") return Version::kV4A;
  return Error::New("unknown socks version: " + std::string(text));
}

Result<std::vector<uint8_t>> BuildSocks4Request(const Destination& dest, std::string_view user_id,
                                                bool socks4a) {
  // A zero byte ends the user ID on the wire, so one inside it would cut the ID short and shift
  // what the server reads next.
  if (user_id.find('\0') != std::string_view::npos) return Error::New("socks4: invalid user ID");
  // The port goes high byte first: 443 becomes 1, 187.
  std::vector<uint8_t> out{4, kCommandConnect, static_cast<uint8_t>(dest.port >> 8),
                           static_cast<uint8_t>(dest.port)};
  // The IPv4 test and the copied bytes both use this unmapped value, so what is checked is what is
  // sent.
  IPAddr ip = dest.addr.Unmap();
  bool by_name = !dest.IsIP();
  // A name needs socks4a, at least one byte and no zero byte, since zero also ends the name. An
  // address must be IPv4.
  if (by_name ? (!socks4a || dest.fqdn.empty() || dest.fqdn.find('\0') != std::string::npos)
              : !ip.Is4()) {
    return Error::New("socks4: IPv4 address required");
  }
  // Three zero bytes and a nonzero fourth tell a 4a server to look for a name after the user ID.
  if (by_name) {
    out.insert(out.end(), {0, 0, 0, 1});
  } else {
    out.insert(out.end(), ip.data(), ip.data() + 4);
  }
  out.insert(out.end(), user_id.begin(), user_id.end());
  // Sent even for an empty user ID, because the server finds the end of the field by it.
  out.push_back(0);
  if (by_name) {
    out.insert(out.end(), dest.fqdn.begin(), dest.fqdn.end());
    out.push_back(0);
  }
  return out;
}

Status ParseSocks4Reply(std::span<const uint8_t> reply) {
  if (reply.size() < kSocks4ReplySize) return Error::New("socks4: short reply");
  // The first byte is the reply version, 0 by the protocol; servers that answer 4 exist, so
  // it is not checked.
  if (reply[1] != kSocks4Granted) {
    return Error::New("socks4: request rejected, code= " + std::to_string(reply[1]));
  }
  return Ok();
}

std::vector<uint8_t> BuildSocks5Greeting(bool with_password) {
  return {5, 1, with_password ? kAuthUserPass : kAuthNone};
}

Result<uint8_t> ParseSocks5MethodReply(std::span<const uint8_t> reply, bool with_password) {
  if (reply.size() < 2) return Error::New("socks5: short reply");
  if (reply[0] != 5) {
    return Error::New("socks5: unexpected protocol version " + std::to_string(reply[0]));
  }
  // Tested before the mismatch below, which would otherwise report this refusal as method 255.
  if (reply[1] == kAuthNoAcceptable) {
    return Error::New("socks5: no acceptable authentication methods");
  }
  // A server that picks no authentication after a password was offered is refused too, so
  // with_password must match the greeting.
  if (reply[1] != (with_password ? kAuthUserPass : kAuthNone)) {
    return Error::New("socks5: unsupported authentication method " + std::to_string(reply[1]));
  }
  return reply[1];
}

Result<std::vector<uint8_t>> BuildSocks5AuthRequest(std::string_view username,
                                                    std::string_view password) {
  // Each length travels in one byte, so 256 would wrap to 0.
  if (username.size() > 255) return Error::New("socks5: username too long");
  if (password.size() > 255) return Error::New("socks5: password too long");
  std::vector<uint8_t> out;
  out.reserve(3 + username.size() + password.size());
  // This is the version of the password exchange, which is 1 and not 5.
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(username.size()));
  out.insert(out.end(), username.begin(), username.end());
  out.push_back(static_cast<uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

Status ParseSocks5AuthReply(std::span<const uint8_t> reply) {
  if (reply.size() < 2 || reply[1] != 0) return Error::New("socks5: authentication failed");
  return Ok();
}

Result<std::vector<uint8_t>> BuildSocks5Request(uint8_t command, const Destination& dest) {
  std::vector<uint8_t> out{5, command, 0};
  TVX_RETURN_IF_ERROR(common::socksaddr::Append(out, dest));
  return out;
}

std::string Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(code);
  }
}

Status ParseSocks5ReplyHead(std::span<const uint8_t> head) {
  if (head.size() < 4) return Error::New("socks5: short reply");
  if (head[0] != 5) {
    return Error::New("socks5: unexpected protocol version " + std::to_string(head[0]));
  }
  if (head[1] != 0) return Error::New("socks5: " + Socks5ReplyText(head[1]));
  return Ok();
}

Status AppendSocks5UDPHeader(std::vector<uint8_t>& out, const Destination& dest) {
  // Written before the address is encoded, so on an error out has already grown by three bytes.
  out.insert(out.end(), {0, 0, 0});
  return common::socksaddr::Append(out, dest);
}

Result<std::pair<Destination, size_t>> ParseSocks5UDPPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 3) return Error::New("socks5: short packet");
  if (packet[2] != 0) return Error::New("socks5: fragmented packet");
  TVX_ASSIGN_OR_RETURN(auto addr, common::socksaddr::Parse(packet.subspan(3)));
  // addr.second counts from the address, so the three header bytes are added: an IPv4 source takes
  // 7, and the payload starts at 10.
  return std::pair<Destination, size_t>(std::move(addr.first), 3 + addr.second);
}

}  // namespace tarvex::outbound::socks
