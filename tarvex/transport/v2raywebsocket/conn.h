#pragma once

// One stream carried in a WebSocket connection: binary frames both ways, masked from the
// client, control frames answered as they arrive.

#include <memory>
#include <vector>

#include "tarvex/adapter/stream.h"

namespace tarvex::transport::v2raywebsocket {

namespace asio = boost::asio;

enum class Side { kClient, kServer };

// Builds a WebSocket stream over `lower` (owned). `remote` replaces the remote address when
// valid (the server side's client source). `frame_prefix` holds bytes of frames read ahead of
// the stream (after the handshake answer); `payload_prefix` holds stream bytes delivered before
// any frame (early data).
//
// Reads return the payload of binary messages (also fragmented ones), taking in one read every
// binary frame already buffered up to a control frame; text messages are skipped whole; a
// ping is answered with a pong of the same payload; a close frame is answered with a close
// frame repeating its code and ends reads with an error that `Is(ErrEOF())` and reads
// "websocket: close <code> <reason>". Writes send one final binary frame per call. `Close`
// sends a close frame with code 1000 (within 15 s), closes `lower` and ignores errors.
adapter::StreamPtr NewConn(adapter::StreamPtr lower, Destination remote, Side side,
                           std::vector<uint8_t> frame_prefix = {},
                           std::vector<uint8_t> payload_prefix = {});

}  // namespace tarvex::transport::v2raywebsocket
