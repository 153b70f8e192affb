#pragma once

// SHAKE128 (FIPS 202) with incremental output: absorb once, then squeeze any number of bytes
// in pieces of any size. VMess draws two bytes per chunk from it to mask chunk lengths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvex::outbound::vmess::internal {

// Keccak-f[1600] on a state of 25 lanes.
void KeccakF1600(std::array<uint64_t, 25>& state);

class Shake128 {
 public:
  // Absorbs `input` whole and gets ready to squeeze.
  explicit Shake128(std::span<const uint8_t> input);

  // The next `out.size()` bytes of output.
  void Squeeze(std::span<uint8_t> out);
  // The next two bytes of output, big-endian.
  uint16_t NextUint16();

 private:
  static constexpr size_t kRate = 168;

  std::array<uint64_t, 25> state_{};
  std::array<uint8_t, kRate> block_{};
  size_t offset_ = kRate;  // bytes of block_ already handed out
};

}  // namespace tarvex::outbound::vmess::internal
