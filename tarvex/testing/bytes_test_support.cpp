/*
 * Turns hex text into bytes and back, and encodes SHA-256 digests with the same lower-case
 * encoder, so both compare as plain strings.
 */
#include "tarvex/testing/bytes_test_support.h"

#include <openssl/evp.h>

namespace tarvex::testing {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // -1 means no digit is waiting; otherwise this is the upper half of the next byte. "4 a:f" gives
  // 0x4a, and the lone f is never pushed.
  int high = -1;
  for (char c : hex) {
    int v = DigitValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest stores the real length in `len`, 32 for SHA-256, so only that part of the larger
  // buffer is encoded.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return ToHex(std::span<const uint8_t>(digest, len));
}

std::string Sha256Hex(std::string_view text) { return Sha256Hex(Bytes(text)); }

}  // namespace tarvex::testing
