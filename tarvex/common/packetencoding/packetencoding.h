#pragma once

// The datagram encodings that the VLESS and VMess clients share, beyond plain UDP to one
// destination, and the port-first address form of their request headers.
//
// Address: port(2, big-endian) type(1: 1 IPv4, 2 domain, 3 IPv6) then 4 bytes, a length byte
// and the name, or 16 bytes.
//
// XUDP: the protocol's request names its multiplex command and "v1.mux.cool":666; every
// datagram then travels as one frame in the Mux.Cool layout, each with its own destination:
//
//   frame: metadata length(2) session(2)=0 status(1) option(1)=1 [network(1)=2 port(2) address]
//          [global id(8), first frame only] data length(2) data
//   status: 1 new (the first frame), 2 keep (every later frame); 4 keep-alive frames are
//   skipped on reading, and an end or unknown status ends the stream.
//
// Packet address: a plain UDP connection of the protocol to the marker domain with port 0
// whose datagrams each start with the peer's address: type(1: 1 IPv4, 2 IPv6), address,
// port(2). Only IP destinations can be written.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/adapter/stream.h"

namespace tarvex::common::packetencoding {

namespace asio = boost::asio;

enum class Encoding { kNone, kPacketAddr, kXUDP };

// The `packet_encoding` option: the empty text is none, "packetaddr" and "xudp" their
// encodings; else "unknown packet encoding: " and the text.
Result<Encoding> ParseEncoding(std::string_view text);

// The marker domain of packet-address connections, and their destination (with port 0).
inline constexpr std::string_view kPacketAddrDomain = "sp.packet-addr.v2fly.arpa";
const Destination& PacketAddrDestination();

// Whether the packet-address encoding can carry `destination`: IP destinations only, else
// "packetaddr: domain destination is not supported".
Status CheckPacketAddr(const Destination& destination);

// Appends port and address in the form above. Fails with "fqdn too long" and "unsupported
// address".
Status AppendPortAddress(std::vector<uint8_t>& out, const Destination& destination);

// Parses port and address at the start of `data`: the destination and the bytes it took, or
// nullopt when more are needed. "unknown address type: " and the byte.
Result<std::optional<std::pair<Destination, size_t>>> ParsePortAddress(
    std::span<const uint8_t> data);

// Appends one XUDP frame. `first` writes the new-session frame with its global id (zero: no
// full-cone mapping is asked for).
Status AppendXUDPFrame(std::vector<uint8_t>& out, bool first, const Destination& destination,
                       std::span<const uint8_t> payload);

// The request and response of a protocol whose body is the frames themselves (VLESS); empty
// when the stream under the frames sends and reads them on its own (a VMess stream, a Vision
// stream).
struct Handshake {
  // What the first write sends instead of the first frame: the request with the frame.
  std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t> first_frame)> request;
  // Reads the response header before the first frame is read.
  std::function<asio::awaitable<Status>(adapter::Stream&)> response;
};

// An XUDP datagram connection over `conn` (owned). Reads fail with "xudp: " and what went
// wrong; the end frame reads as ErrEOF(). A failed first write of a handshake request reads
// "write request" and the cause.
adapter::PacketConnPtr NewXUDPConn(adapter::StreamPtr conn, Destination destination,
                                   Handshake handshake = {});

// The packet-address encoding over `inner`, a datagram connection to the marker destination.
// Writes to a domain fail as `CheckPacketAddr` does.
adapter::PacketConnPtr NewPacketAddrConn(adapter::PacketConnPtr inner);

}  // namespace tarvex::common::packetencoding
