/*
 * Computes SHAKE128 output as a sponge over 25 64-bit lanes. The constructor XORs the input into
 * the state in 168-byte blocks and permutes after each full one, but leaves the padded last block
 * unpermuted. Squeeze runs that outstanding permutation on its first call, then one more for each
 * further 168 bytes drawn. NextUint16 draws through Squeeze, so both advance the same output
 * position.
 */
#include "tarvex/outbound/vmess/internal/shake.h"

#include "tarvex/common/binary.h"

namespace tarvex::outbound::vmess::internal {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and the lane order of the combined rho and pi steps.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Packs bytes into lanes little-endian on any host: byte 9 lands in lane 1, shifted left by 8.
void XorBlock(std::array<uint64_t, 25>& state, const uint8_t* block, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    state[i / 8] ^= uint64_t{block[i]} << (8 * (i % 8));
  }
}

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // One saved lane is enough because the moves form a single cycle: lane 1 goes to lane 10
    // rotated by 1, old lane 10 to lane 7 rotated by 3, and so on back to lane 1. Lane 0 stays
    // put.
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      uint64_t next = a[j];
      a[j] = Rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // The row is copied first since each new lane needs the old values of its two right
      // neighbours.
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

Shake128::Shake128(std::span<const uint8_t> input) {
  while (input.size() >= kRate) {
    XorBlock(state_, input.data(), kRate);
    KeccakF1600(state_);
    input = input.subspan(kRate);
  }
  // Under 168 bytes remain here, so the index below is in range; empty input still gets a block of
  // padding alone.
  std::array<uint8_t, kRate> last{};
  std::copy(input.begin(), input.end(), last.begin());
  last[input.size()] ^= 0x1F;  // SHAKE domain bits and the first padding bit
  // With 167 bytes left both padding marks share the last byte, which XOR turns into 0x9F.
  last[kRate - 1] ^= 0x80;
  XorBlock(state_, last.data(), kRate);
}

void Shake128::Squeeze(std::span<uint8_t> out) {
  for (uint8_t& byte : out) {
    if (offset_ == kRate) {
      KeccakF1600(state_);
      for (size_t i = 0; i < kRate; ++i)
        block_[i] = static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8)));
      offset_ = 0;
    }
    byte = block_[offset_++];
  }
}

uint16_t Shake128::NextUint16() {
  uint8_t b[2];
  Squeeze(b);
  return common::LoadBig16(b);
}

}  // namespace tarvex::outbound::vmess::internal
