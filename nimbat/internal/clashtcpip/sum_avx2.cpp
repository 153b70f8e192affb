// The AVX2 partial sum. Only this function is compiled for AVX2, so the rest of the program
// runs on any processor; `Sum` calls it only where the processor has AVX2.
#include "nimbat/internal/clashtcpip/checksum.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nimbat::internal::clashtcpip {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Thirty-two bytes as sixteen big-endian words, swapped into host order and split over two
// sets of eight 32-bit lanes: the even words' values in `low`, the odd words' in `high`.
__attribute__((target("avx2"))) inline void AddWords(const uint8_t* p, __m256i* low,
                                                     __m256i* high) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i words =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
  *low = _mm256_add_epi32(*low, _mm256_and_si256(words, _mm256_set1_epi32(0xFFFF)));
  *high = _mm256_add_epi32(*high, _mm256_srli_epi32(words, 16));
}

}  // namespace

__attribute__((target("avx2"))) uint32_t SumAVX2(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // Lanes wrap on their own; their total is the same sum modulo 2^32.
  __m256i low = _mm256_setzero_si256();
  __m256i high = _mm256_setzero_si256();
  for (; n >= 64; n -= 64, p += 64) {
    AddWords(p, &low, &high);
    AddWords(p + 32, &low, &high);
  }
  if (n >= 32) {
    AddWords(p, &low, &high);
    n -= 32;
    p += 32;
  }
  const __m256i lanes = _mm256_add_epi32(low, high);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
  if (n >= 16) {
    // Eight words widened to eight 32-bit lanes, then folded as four.
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i words =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
    s = _mm_add_epi32(s, _mm_and_si128(words, _mm_set1_epi32(0xFFFF)));
    s = _mm_add_epi32(s, _mm_srli_epi32(words, 16));
    n -= 16;
    p += 16;
  }
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  auto total = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  for (; n >= 2; n -= 2, p += 2) total += (uint32_t{p[0]} << 8) | p[1];
  if (n == 1) total += uint32_t{p[0]} << 8;
  return total;
}

#else

uint32_t SumAVX2(std::span<const uint8_t> bytes) { return SumCompat(bytes); }

#endif

}  // namespace nimbat::internal::clashtcpip
