#pragma once

// Mux.Cool, the stream multiplexing of VMess servers, in its single-stream client form: one
// sub-stream over a connection, as a v2ray-plugin server with mux expects.
//
// Frame: metadata length (2 bytes), metadata, then, when option bit 0x01 is set, a data length
// (2 bytes) and the data. Metadata: session ID (2), status (1: 0x01 new, 0x02 keep, 0x03 end,
// 0x04 keep-alive), option (1); a "new" frame adds the network (0x01 TCP, 0x02 UDP), the port
// (2) and the address (type 0x01 IPv4, 0x02 domain with a length byte, 0x03 IPv6). All numbers
// big-endian.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarvex/adapter/stream.h"

namespace tarvex::common::muxcool {

// The pseudo-destination of mux sessions.
inline constexpr std::string_view kMarkerDomain = "v1.mux.cool";
inline constexpr uint16_t kMarkerPort = 666;

inline constexpr uint8_t kStatusNew = 0x01;
inline constexpr uint8_t kStatusKeep = 0x02;
inline constexpr uint8_t kStatusEnd = 0x03;
inline constexpr uint8_t kStatusKeepAlive = 0x04;
inline constexpr uint8_t kOptionData = 0x01;

// Largest data part of one frame this client writes.
inline constexpr size_t kMaxFrameData = 16384;

// Appends a frame of session `id` with `status` (a "new" frame names TCP to `destination`) and
// `data` (none: no data part). Fails for a destination without a host or a name over 255 bytes.
Status AppendFrame(std::vector<uint8_t>& out, uint16_t id, uint8_t status,
                   const Destination& destination, std::span<const uint8_t> data, bool with_data);

struct FrameHead {
  uint16_t id = 0;
  uint8_t status = 0;
  bool has_data = false;
};
// Parses metadata (the bytes after the metadata length). Fails with "mux: short metadata" and
// "mux: unknown status " and the number.
Result<FrameHead> ParseMetadata(std::span<const uint8_t> metadata);

// The one sub-stream over `conn` (owned), to `destination` over TCP. The "new" frame goes out
// with the first write; reads deliver the data of this session and end with ErrEOF() at its
// "end" frame; frames of other sessions and keep-alives are skipped. Close sends nothing: the
// connection below is closed.
adapter::StreamPtr NewClientConn(adapter::StreamPtr conn, Destination destination);

}  // namespace tarvex::common::muxcool
