#include "tarvex/transport/v2raywebsocket/frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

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
  for (size_t i = 0; i < 8; ++i) rotated[i] = mask[(k + i) & 3];
  uint64_t word;
  std::memcpy(&word, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= rotated[i & 7];
}

namespace {
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::span<const uint8_t> data, const char* alphabet) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}
}  // namespace

std::string EncodeRawURLBase64(std::span<const uint8_t> data) { return Encode(data, kURLAlphabet); }

Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view text) {
  auto bad = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return bad(i);
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // A lone trailing symbol cannot carry a byte; leftover bits must be zero.
  if (text.size() % 4 == 1) return bad(text.size() - 1);
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(text.size() - 1);
  return out;
}

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
  return option::EncodeBase64(std::vector<uint8_t>(digest, digest + sizeof digest));
}

}  // namespace tarvex::transport::v2raywebsocket
