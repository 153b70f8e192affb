#include "nimbat/internal/clashtcpip/checksum.h"

#include <cstring>

namespace nimbat::internal::clashtcpip {

namespace {

using SumFunc = uint32_t (*)(std::span<const uint8_t>);

SumFunc ChooseSum() {
#if defined(__x86_64__) || defined(__i386__)
  // Static initialisers may run before the compiler's own processor probe.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return SumAVX2;
#endif
  return SumCompat;
}

const SumFunc kSum = ChooseSum();

}  // namespace

uint32_t Sum(std::span<const uint8_t> bytes) { return kSum(bytes); }

uint32_t SumCompat(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint32_t total = 0;
  // Eight bytes at a time: the four big-endian words of a 64-bit load go pairwise into two
  // 32-bit lanes of one 64-bit accumulator. A block of 4096 steps adds at most
  // 4096 × 0x1FFFE to a lane, so the low lane never carries into the high one.
  while (n >= 8) {
    size_t steps = n / 8 < 4096 ? n / 8 : 4096;
    uint64_t lanes = 0;
    for (size_t i = 0; i < steps; ++i, p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w = __builtin_bswap64(w);
      lanes += (w & 0x0000FFFF0000FFFFULL) + ((w >> 16) & 0x0000FFFF0000FFFFULL);
    }
    total += static_cast<uint32_t>(lanes) + static_cast<uint32_t>(lanes >> 32);
    n -= steps * 8;
  }
  for (; n >= 2; n -= 2, p += 2) total += (uint32_t{p[0]} << 8) | p[1];
  if (n == 1) total += uint32_t{p[0]} << 8;
  return total;
}

std::array<uint8_t, 2> Checksum(uint32_t initial, std::span<const uint8_t> bytes) {
  uint32_t s = initial + Sum(bytes);
  s = (s >> 16) + (s & 0xFFFF);
  s = s + (s >> 16);
  const auto c = static_cast<uint16_t>(~s);
  return {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

std::array<uint8_t, 2> UpdateChecksum(std::array<uint8_t, 2> checksum,
                                      std::span<const uint8_t> before,
                                      std::span<const uint8_t> after) {
  uint32_t s = static_cast<uint16_t>(~((checksum[0] << 8) | checksum[1]));
  // The sum of the complemented old words is 0xFFFF per word minus their sum.
  s += static_cast<uint32_t>(before.size() / 2) * 0xFFFF - SumCompat(before);
  s += SumCompat(after);
  s = (s >> 16) + (s & 0xFFFF);
  s = (s >> 16) + (s & 0xFFFF);
  uint16_t v = static_cast<uint16_t>(~s);
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

}  // namespace nimbat::internal::clashtcpip
