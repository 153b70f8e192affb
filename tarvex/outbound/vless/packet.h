#pragma once

// VLESS's side of XUDP (common/packetencoding has the frames): the request names the
// multiplex command and "v1.mux.cool":666 and carries the first frame; the response header
// comes before the first frame read.

#include <memory>

#include "tarvex/adapter/stream.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound::vless {

inline constexpr uint8_t kCommandMux = 0x03;

// An XUDP datagram connection over a server connection (owned). With `request_in_stream`,
// `conn` itself sends the request and reads the response (a Vision stream of the multiplex
// command), and only frames are written and read here.
adapter::PacketConnPtr NewXUDPConn(adapter::StreamPtr conn, UUID user, Destination destination,
                                   bool request_in_stream = false);

}  // namespace tarvex::outbound::vless
