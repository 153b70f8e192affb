/*
 * Checks the hasher against a file of known answers in all three modes, then checks that the way
 * input is split does not affect the result. Both tests use the same generated byte pattern.
 */
#include "tarvex/outbound/shadowsocks/blake3.h"
#include "tarvex/testing/bytes_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvex::outbound::shadowsocks {
namespace {

using tarvex::testing::ToHex;

struct Vector {
  size_t input_len;
  std::string hash, keyed_hash, derive_key;
};

// If the file cannot be opened the list stays empty, and the count assertion in the test reports
// it.
std::vector<Vector> LoadVectors() {
  std::ifstream in("testdata/blake3_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    fields >> v.input_len >> v.hash >> v.keyed_hash >> v.derive_key;
    out.push_back(v);
  }
  return out;
}

// The pattern repeats every 251 bytes, which does not divide the block or chunk size, so
// neighbouring blocks differ and a mix-up in their order shows.
std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

TEST(Blake3Test, OfficialVectors) {
  auto vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 22u);
  const std::string key_text = "whats the Elvish word for friend";
  std::span<const uint8_t, 32> key(reinterpret_cast<const uint8_t*>(key_text.data()), 32);
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  for (const auto& v : vectors) {
    auto input = Input(v.input_len);
    // Two hex digits stand for one byte, so the vector itself sets the output length.
    std::vector<uint8_t> out(v.hash.size() / 2);

    Blake3Hash(input, out);
    EXPECT_EQ(ToHex(out), v.hash) << v.input_len;
    uint8_t short_out[32];
    Blake3Hash(input, short_out);
    // The first 64 hex digits are 32 bytes: a short output must be a prefix of the long one.
    EXPECT_EQ(ToHex(short_out), v.hash.substr(0, 64)) << v.input_len;

    Blake3 keyed = Blake3::Keyed(key);
    keyed.Update(input);
    keyed.Finalize(out);
    EXPECT_EQ(ToHex(out), v.keyed_hash) << v.input_len;

    Blake3DeriveKey(context, input, out);
    EXPECT_EQ(ToHex(out), v.derive_key) << v.input_len;
  }
}

TEST(Blake3Test, IncrementalUpdatesMatchOneShot) {
  auto input = Input(102400);
  uint8_t whole[40];
  Blake3Hash(input, whole);
  // The sizes fall on and around the 64-byte block and the 1024-byte chunk, where buffering
  // decisions change. The input is exactly 100 chunks, so the last one is full.
  for (size_t piece : {1, 63, 64, 65, 1023, 1024, 1025, 4096 + 7}) {
    Blake3 h;
    for (size_t at = 0; at < input.size(); at += piece) {
      h.Update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
    }
    uint8_t out[40];
    h.Finalize(out);
    EXPECT_EQ(ToHex(out), ToHex(whole)) << piece;
  }
}

}  // namespace
}  // namespace tarvex::outbound::shadowsocks
