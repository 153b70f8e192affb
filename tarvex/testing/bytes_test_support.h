#pragma once

// Bytes from text and hex, for building and comparing wire data in tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::testing {

// The bytes of `text`, as a view (valid as long as `text` is).
inline std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The bytes of `text`, copied.
inline std::vector<uint8_t> ByteVector(std::string_view text) { return {text.begin(), text.end()}; }

// The bytes that the hex digits of `hex` spell; anything that is not a hex digit (spaces, line
// feeds, colons) is skipped, and an odd last digit is dropped.
std::vector<uint8_t> FromHex(std::string_view hex);

// Lower-case hex of `bytes`, two digits a byte, no separators.
std::string ToHex(std::span<const uint8_t> bytes);

// Lower-case hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::span<const uint8_t> data);
std::string Sha256Hex(std::string_view text);

}  // namespace tarvex::testing
