#pragma once

// The Internet checksum (the one's-complement sum of RFC 1071) over packet bytes.
//
// `Sum` is the partial sum: the bytes read as big-endian 16-bit words from the start, added
// into a wrapping unsigned 32-bit accumulator, an odd last byte counting as its word's high
// byte (byte × 256). Nothing is folded. `Checksum` folds a sum and complements it.
//
// Two routines compute the partial sum with equal results for every input: `SumCompat`, plain
// portable code, and `SumAVX2`, which needs a processor with AVX2. `Sum` calls the one chosen
// once when the program starts (`SumAVX2` where the processor has AVX2).
//
// None of these allocates; all may be called from any thread.

#include <array>
#include <cstdint>
#include <span>

namespace nimbat::internal::clashtcpip {

// The partial sum through the routine chosen at start.
uint32_t Sum(std::span<const uint8_t> bytes);

// The portable routine.
uint32_t SumCompat(std::span<const uint8_t> bytes);

// The AVX2 routine: 32-bit lanes, 64 bytes a step, added up only at the end. Only for
// processors with AVX2 (`Sum` checks); on other architectures it is `SumCompat`.
uint32_t SumAVX2(std::span<const uint8_t> bytes);

// `initial` plus the partial sum of `bytes` (wrapping), folded to 16 bits and complemented:
// the checksum as its two bytes in network order. A result of 0 stays 0.
std::array<uint8_t, 2> Checksum(uint32_t initial, std::span<const uint8_t> bytes);

// `checksum` (two bytes in network order) updated for data in which the bytes `before` were
// replaced by `after`, without reading the rest of the data (RFC 1624: HC' = ~(~HC + ~m + m')).
// Both spans have the same even length and start at even offsets of the data. The result
// checks exactly as a full recomputation does, though it may carry 0xFFFF where that gives 0.
std::array<uint8_t, 2> UpdateChecksum(std::array<uint8_t, 2> checksum,
                                      std::span<const uint8_t> before,
                                      std::span<const uint8_t> after);

}  // namespace nimbat::internal::clashtcpip
