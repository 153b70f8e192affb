/*
 * Turns user ids and requests into bytes and checks response headers, working on memory alone so
 * that callers decide when to read and write. Malformed input comes back as an error, while a
 * response that is merely incomplete gives an empty optional.
 */
#include "tarvex/outbound/vless/protocol.h"

#include <string>

#include "tarvex/common/packetencoding/packetencoding.h"

namespace tarvex::outbound::vless {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<UUID> ParseUUID(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing hyphen at the four fixed places and a stray one elsewhere, so
      // exactly 32 characters are left for the digit loop. There "7f" gives 7 << 4 | 15 = 0x7f.
      if (dash != (text[i] == '-')) return Error::New("invalid uuid: " + std::string(text));
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return Error::New("invalid uuid: " + std::string(text));
  }
  UUID out;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid uuid: " + std::string(text));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::vector<uint8_t>> EncodeRequest(const UUID& user, uint8_t command,
                                           const Destination& destination,
                                           std::span<const uint8_t> payload,
                                           std::span<const uint8_t> addons) {
  if (addons.size() > 255) return Error::New("addons too long");
  std::vector<uint8_t> out;
  // The final 256 covers the longest address, a length byte and a 255-byte name; the 1 before it
  // is the address type.
  out.reserve(1 + 16 + 1 + addons.size() + 1 + 2 + 1 + 256 + payload.size());
  out.push_back(0);
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(command);
  TVX_RETURN_IF_ERROR(common::packetencoding::AppendPortAddress(out, destination));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<size_t>> ParseResponseHeader(std::span<const uint8_t> data) {
  // The version is tested before the length, so a wrong one fails on a single byte. For 00 03 the
  // size is 2 + 3 = 5, and the result stays empty until five bytes are there.
  if (data.empty()) return std::optional<size_t>();
  if (data[0] != 0) {
    return Error::New("unexpected response version: " + std::to_string(data[0]));
  }
  if (data.size() < 2) return std::optional<size_t>();
  size_t size = 2 + size_t{data[1]};
  if (data.size() < size) return std::optional<size_t>();
  return std::optional<size_t>(size);
}

}  // namespace tarvex::outbound::vless
