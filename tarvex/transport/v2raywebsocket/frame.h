#pragma once

// RFC 6455 frame headers, apart from any I/O: parsing a header from bytes, writing one, and
// masking payload bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tarvex/common/error.h"

namespace tarvex::transport::v2raywebsocket {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The largest header: 2 bytes, 8 length bytes, 4 mask bytes.
inline constexpr size_t kMaxFrameHeaderSize = 14;
// Control frames carry at most this many payload bytes.
inline constexpr size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = true;
  uint8_t opcode = kBinary;
  bool masked = false;
  std::array<uint8_t, 4> mask{};
  uint64_t length = 0;

  bool IsControl() const { return (opcode & 0x8) != 0; }
};

struct ParsedHeader {
  FrameHeader header;
  size_t size = 0;  // bytes the header took
};

// Parses the header at the start of `data`. Returns nullopt when more bytes are needed.
// Failures: "websocket: reserved bits set", "websocket: unknown opcode", "websocket: invalid
// length" (a 64-bit length with its top bit set, or a length not in its shortest form is
// accepted; only the top bit is refused), "websocket: invalid control frame" (a fragmented
// control frame or one longer than 125 bytes).
Result<std::optional<ParsedHeader>> ParseFrameHeader(std::span<const uint8_t> data);

// Writes the header into `out` (at least kMaxFrameHeaderSize bytes) and returns its size.
size_t EncodeFrameHeader(const FrameHeader& header, std::span<uint8_t> out);

// XORs `data` with `mask`, starting at mask position `offset % 4`.
void MaskBytes(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset);

// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5), as early data uses.
std::string EncodeRawURLBase64(std::span<const uint8_t> data);
// Failures: "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view text);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace tarvex::transport::v2raywebsocket
