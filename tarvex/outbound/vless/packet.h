#pragma once

// The VLESS datagram encodings beyond plain UDP to one destination.
//
// XUDP: the request names the multiplex command and "v1.mux.cool":666; every datagram then
// travels as one frame in the Mux.Cool layout, each with its own destination:
//
//   frame: metadata length(2) session(2)=0 status(1) option(1)=1 [network(1)=2 port(2) address]
//          [global id(8), first frame only] data length(2) data
//   status: 1 new (the first frame), 2 keep (every later frame); 4 keep-alive frames are
//   skipped on reading, and an end or unknown status ends the stream.
//
// Packet address: a plain VLESS UDP connection to the marker domain with port 0 whose
// datagrams each start with the peer's address: type(1: 1 IPv4, 2 IPv6), address, port(2).
// Only IP destinations can be written.

#include <memory>
#include <string_view>

#include "tarvex/adapter/stream.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound::vless {

inline constexpr uint8_t kCommandMux = 0x03;
inline constexpr std::string_view kMuxDomain = "v1.mux.cool";
inline constexpr uint16_t kMuxPort = 666;
inline constexpr std::string_view kPacketAddrDomain = "sp.packet-addr.v2fly.arpa";

// Parses port and address (the form of `AppendPortAddress`) at the start of `data`: the
// destination and the bytes it took, or nullopt when more are needed. "unknown address type: "
// and the byte.
Result<std::optional<std::pair<Destination, size_t>>> ParsePortAddress(
    std::span<const uint8_t> data);

// Appends one XUDP frame. `first` writes the new-session frame with its global id (zero: no
// full-cone mapping is asked for).
Status AppendXUDPFrame(std::vector<uint8_t>& out, bool first, const Destination& destination,
                       std::span<const uint8_t> payload);

// An XUDP datagram connection over a server connection (owned). Reads fail with "xudp: " and
// what went wrong; the end frame reads as ErrEOF(). With `request_in_stream`, `conn` itself
// sends the request and reads the response (a Vision stream of the multiplex command), and
// only frames are written and read here.
adapter::PacketConnPtr NewXUDPConn(adapter::StreamPtr conn, UUID user, Destination destination,
                                   bool request_in_stream = false);

// The packet-address encoding over `inner`, a datagram connection to the marker domain. Writes
// to a domain fail with "packetaddr: domain destination is not supported".
adapter::PacketConnPtr NewPacketAddrConn(adapter::PacketConnPtr inner);

}  // namespace tarvex::outbound::vless
