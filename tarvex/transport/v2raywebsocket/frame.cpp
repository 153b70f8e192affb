/*
 * Translates WebSocket frame headers to and from wire bytes, and supplies the payload masking,
 * URL-safe base64 and accept-key hash used around them. Nothing here keeps state: a caller passes
 * the bytes it has buffered, and on nullopt tries again from the same start once more have
 * arrived. After a successful parse, `size` tells where the payload begins. MaskBytes can then
 * treat that payload in pieces, provided the caller carries the offset forward.
 */
#include "tarvex/transport/v2raywebsocket/frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarvex/common/base64/base64.h"
#include "tarvex/option/bytes.h"

namespace tarvex::transport::v2raywebsocket {

Result<std::optional<ParsedHeader>> ParseFrameHeader(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::optional<ParsedHeader>();
  ParsedHeader out;
  FrameHeader& h = out.header;
  uint8_t b0 = data[0];
  uint8_t b1 = data[1];
  if ((b0 & 0x70) != 0) return Error::New("websocket: reserved bits set");
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  switch (h.opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      break;
    default:
      return Error::New("websocket: unknown opcode");
  }
  h.masked = (b1 & 0x80) != 0;
  uint8_t code = b1 & 0x7F;
  size_t pos = 2;
  // Codes 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 126 followed by 01 00
  // means 256.
  if (code == 126) {
    if (data.size() < pos + 2) return std::optional<ParsedHeader>();
    h.length = (uint64_t{data[2]} << 8) | data[3];
    pos += 2;
  } else if (code == 127) {
    if (data.size() < pos + 8) return std::optional<ParsedHeader>();
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[pos + i];
    if (len >> 63) return Error::New("websocket: invalid length");
    h.length = len;
    pos += 8;
  } else {
    h.length = code;
  }
  // Checked before the mask bytes are required, so a bad control frame fails without waiting for
  // them.
  if (h.IsControl() && (!h.fin || h.length > kMaxControlPayload)) {
    return Error::New("websocket: invalid control frame");
  }
  if (h.masked) {
    if (data.size() < pos + 4) return std::optional<ParsedHeader>();
    for (int i = 0; i < 4; ++i) h.mask[i] = data[pos + i];
    pos += 4;
  }
  out.size = pos;
  return std::optional<ParsedHeader>(out);
}

size_t EncodeFrameHeader(const FrameHeader& h, std::span<uint8_t> out) {
  out[0] = static_cast<uint8_t>((h.fin ? 0x80 : 0) | (h.opcode & 0x0F));
  uint8_t mask_bit = h.masked ? 0x80 : 0;
  size_t pos;
  if (h.length <= 125) {
    out[1] = mask_bit | static_cast<uint8_t>(h.length);
    pos = 2;
  } else if (h.length <= 65535) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<uint8_t>(h.length >> 8);
    out[3] = static_cast<uint8_t>(h.length);
    pos = 4;
  } else {
    out[1] = mask_bit | 127;
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(h.length >> (56 - 8 * i));
    pos = 10;
  }
  if (h.masked) {
    for (int i = 0; i < 4; ++i) out[pos + i] = h.mask[i];
    pos += 4;
  }
  return pos;
}

void MaskBytes(std::span<uint8_t> data, const std::array<uint8_t, 4>& mask, uint64_t offset) {
  size_t k = offset & 3;
  uint8_t* p = data.data();
  size_t n = data.size();
  // The key rotated to the current offset, repeated over 8 bytes: whole words are XORed at a
  // time (the compiler widens the loop further), the tail byte by byte.
  uint8_t rotated[8];
  // With offset 6, k is 2 and the pattern is mask bytes 2, 3, 0, 1, 2, 3, 0, 1.
  for (size_t i = 0; i < 8; ++i) rotated[i] = mask[(k + i) & 3];
  uint64_t word;
  // memcpy allows unaligned data, and since key and data load in the same byte order, endianness
  // does not matter.
  std::memcpy(&word, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  // i is a multiple of 8 on entry, so the pattern continues in step.
  for (; i < n; ++i) p[i] ^= rotated[i & 7];
}

std::string EncodeRawURLBase64(std::span<const uint8_t> data) {
  return common::base64::Encode(data, common::base64::kRawUrl);
}

Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view text) {
  TVX_ASSIGN_OR_RETURN(auto decoded, common::base64::Decode(text, common::base64::kRawUrl));
  // Only the canonical form: the unused low bits of a last group must be zero. (Line breaks,
  // which the decoder skips, are not part of a URL path either.)
  if (common::base64::Encode(decoded, common::base64::kRawUrl) != text) {
    return Error::New("illegal base64 data at input byte " +
                      std::to_string(text.empty() ? 0 : text.size() - 1));
  }
  return std::vector<uint8_t>(decoded.begin(), decoded.end());
}

// The key is hashed as the base64 text sent, not decoded first.
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
  return option::EncodeBase64(std::vector<uint8_t>(digest, digest + sizeof digest));
}

}  // namespace tarvex::transport::v2raywebsocket
