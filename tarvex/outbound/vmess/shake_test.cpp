/*
 * Checks the streaming Shake128 against fixed digests and against OpenSSL's one-shot XOF, which
 * stands as the independent reference when the same stream is drawn in uneven pieces.
 */
#include "tarvex/outbound/vmess/internal/shake.h"
#include "tarvex/testing/bytes_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace tarvex::outbound::vmess::internal {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::ToHex;

TEST(Shake128, PublishedVectors) {
  struct Case {
    std::vector<uint8_t> input;
    const char* first32;
  };
  const Case cases[] = {
      {{}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {{'a', 'b', 'c'}, "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      // 200 bytes of 0xa3 (the 1600-bit message of the FIPS 202 examples): two blocks absorbed.
      {std::vector<uint8_t>(200, 0xa3),
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
  };
  for (const auto& c : cases) {
    Shake128 shake(c.input);
    uint8_t out[32];
    shake.Squeeze(out);
    EXPECT_EQ(ToHex(out), c.first32);
  }
}

TEST(Shake128, PiecewiseOutputMatchesOneShot) {
  // A 16-byte IV as VMess uses it; output over several blocks in pieces of odd sizes.
  auto iv = Bytes("0123456789abcdef");
  constexpr size_t kTotal = 1000;
  std::vector<uint8_t> expected(kTotal);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, iv.data(), iv.size());
  EVP_DigestFinalXOF(ctx, expected.data(), expected.size());
  EVP_MD_CTX_free(ctx);

  Shake128 shake(iv);
  std::vector<uint8_t> got;
  // The sizes run 1, 3, 5, 7, 2, 4, 6, 8 and then from 3 again, so pieces start at odd and even
  // offsets and some cross a 168-byte block: one runs from byte 333 to 337, over the edge at 336.
  size_t piece = 1;
  while (got.size() < kTotal) {
    std::vector<uint8_t> part(std::min(piece, kTotal - got.size()));
    shake.Squeeze(part);
    got.insert(got.end(), part.begin(), part.end());
    piece = piece % 7 + 2;
  }
  EXPECT_EQ(ToHex(got), ToHex(expected));

  Shake128 again(iv);
  // Needs a fresh instance, since `shake` has already moved 1000 bytes on. The value is
  // big-endian: stream bytes 0x12 0x34 give 0x1234.
  EXPECT_EQ(again.NextUint16(), expected[0] << 8 | expected[1]);
}

}  // namespace
}  // namespace tarvex::outbound::vmess::internal
