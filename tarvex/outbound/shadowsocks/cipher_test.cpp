/*
 * Tests the ciphers and the password function in three ways: against the same algorithm called
 * directly in OpenSSL or libsodium, against a published AES answer, and by round trips. Keys,
 * nonces and data are counting byte sequences, so runs are repeatable. Several cases also work in
 * place or feed data in uneven pieces, as the interfaces allow.
 */
#include "tarvex/outbound/shadowsocks/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <numeric>

namespace tarvex::outbound::shadowsocks {
namespace {

// Values wrap after 255, so long sequences repeat every 256 bytes.
std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ShadowsocksCipherTest, PasswordToKeyMatchesOpenSSL) {
  // The sizes need exactly one digest, one and a half, and two.
  for (size_t size : {16, 24, 32}) {
    // An empty password, a short one, and one longer than MD5's 64-byte block.
    for (const std::string& password :
         std::vector<std::string>{"", "barfoo!", std::string(100, 'p')}) {
      uint8_t iv[16];
      // EVP_BytesToKey gives 32 key bytes for AES-256; its prefix is the shorter keys.
      std::vector<uint8_t> full(32);
      // The null salt and count of 1 match the function under test. The call also derives an IV,
      // which is not compared.
      EVP_BytesToKey(EVP_aes_256_cfb(), EVP_md5(), nullptr,
                     reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, full.data(), iv);
      EXPECT_EQ(PasswordToKey(password, size),
                std::vector<uint8_t>(full.begin(), full.begin() + size));
    }
  }
}

TEST(ShadowsocksCipherTest, ChaChaStreamsMatchLibsodiumAcrossPieces) {
  // Needed here because libsodium is called directly before any factory has initialised it.
  ASSERT_GE(sodium_init(), 0);
  auto key = Seq(32, 1);
  auto plain = Seq(1000, 7);
  struct Case {
    StreamKind kind;
    size_t iv_size;
  } cases[] = {{StreamKind::kChaCha20IETF, 12}, {StreamKind::kXChaCha20, 24}};
  for (const auto& c : cases) {
    auto iv = Seq(c.iv_size, 100);
    std::vector<uint8_t> expected(plain.size());
    if (c.kind == StreamKind::kChaCha20IETF) {
      crypto_stream_chacha20_ietf_xor(expected.data(), plain.data(), plain.size(), iv.data(),
                                      key.data());
    } else {
      crypto_stream_xchacha20_xor(expected.data(), plain.data(), plain.size(), iv.data(),
                                  key.data());
    }
    // Pieces that do not line up with the 64-byte blocks.
    auto cipher = NewStreamCipher(c.kind, key, iv, true);
    std::vector<uint8_t> out(plain.size());
    // Pieces grow as 1, 4, 13, 40, 121 and 364, and the last is cut to the 457 bytes left. Most
    // start in the middle of a block, so lost keystream position would show.
    for (size_t at = 0, piece = 1; at < plain.size(); at += piece, piece = piece * 3 + 1) {
      size_t n = std::min(piece, plain.size() - at);
      cipher->Apply(std::span(plain).subspan(at, n), out.data() + at);
    }
    EXPECT_EQ(out, expected);
    auto decrypt = NewStreamCipher(c.kind, key, iv, false);
    // Decrypts in place and in one call, though the data was encrypted in pieces.
    decrypt->Apply(out, out.data());
    EXPECT_EQ(out, plain);
  }
}

TEST(ShadowsocksCipherTest, StreamCiphersRoundTripInPlace) {
  for (StreamKind kind : {StreamKind::kAES128CTR, StreamKind::kAES192CTR, StreamKind::kAES256CTR,
                          StreamKind::kAES128CFB, StreamKind::kAES192CFB, StreamKind::kAES256CFB,
                          StreamKind::kRC4MD5}) {
    auto key = Seq(StreamKeySize(kind));
    auto iv = Seq(StreamIVSize(kind), 50);
    auto data = Seq(777, 3);
    auto enc = NewStreamCipher(kind, key, iv, true);
    // The cut at 100 falls four bytes into a 16-byte AES block, so the second call must resume
    // mid-block.
    enc->Apply(std::span(data).first(100), data.data());
    enc->Apply(std::span(data).subspan(100), data.data() + 100);
    // Without this, a cipher that leaves the data unchanged would pass the round trip.
    EXPECT_NE(data, Seq(777, 3));
    auto dec = NewStreamCipher(kind, key, iv, false);
    dec->Apply(data, data.data());
    EXPECT_EQ(data, Seq(777, 3)) << static_cast<int>(kind);
  }
}

TEST(ShadowsocksCipherTest, AEADsSealOpenAndRefuseTampering) {
  for (AEADKind kind : {AEADKind::kAES128GCM, AEADKind::kAES192GCM, AEADKind::kAES256GCM,
                        AEADKind::kChaCha20Poly1305, AEADKind::kXChaCha20Poly1305}) {
    auto key = Seq(AEADKeySize(kind));
    auto nonce = Seq(AEADNonceSize(kind), 9);
    auto cipher = NewAEAD(kind, key);
    // Size 0 covers a message that consists of the tag alone.
    for (size_t n : {0, 1, 100}) {
      auto plain = Seq(n, 5);
      std::vector<uint8_t> sealed(n + kTagSize);
      cipher->Seal(nonce.data(), plain, sealed.data());
      std::vector<uint8_t> opened(n);
      ASSERT_TRUE(cipher->Open(nonce.data(), sealed, opened.data()));
      EXPECT_EQ(opened, plain);
      // Flips one bit in the middle. For sizes 0 and 1, byte 8 lies in the tag; for 100, byte 58
      // lies in the ciphertext, so both kinds of damage are tried.
      sealed[sealed.size() / 2] ^= 1;
      EXPECT_FALSE(cipher->Open(nonce.data(), sealed, opened.data()));
    }
    // Three bytes cannot hold a 16-byte tag, so Open must refuse before reading one.
    uint8_t short_input[3] = {};
    uint8_t out[1];
    EXPECT_FALSE(cipher->Open(nonce.data(), short_input, out));
  }
  // XChaCha20-Poly1305 agrees with libsodium's combined form.
  auto key = Seq(32);
  auto nonce = Seq(24, 1);
  auto plain = Seq(50);
  std::vector<uint8_t> expected(50 + 16);
  unsigned long long len = 0;
  // The combined form appends the tag itself, so equality confirms where Seal puts it: 50 bytes of
  // ciphertext, then 16 of tag.
  crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), &len, plain.data(), plain.size(),
                                             nullptr, 0, nullptr, nonce.data(), key.data());
  std::vector<uint8_t> sealed(66);
  NewAEAD(AEADKind::kXChaCha20Poly1305, key)->Seal(nonce.data(), plain, sealed.data());
  EXPECT_EQ(sealed, expected);
}

TEST(ShadowsocksCipherTest, AESBlockRoundTrips) {
  // The two key sizes cover both branches of the constructor's cipher choice.
  for (size_t size : {16, 32}) {
    AESBlock block(Seq(size));
    auto in = Seq(16, 200);
    uint8_t enc[16], dec[16];
    block.Encrypt(in.data(), enc);
    block.Decrypt(enc, dec);
    EXPECT_EQ(std::vector<uint8_t>(dec, dec + 16), in);
  }
  // FIPS-197 appendix C.1.
  AESBlock fips(Seq(16));
  uint8_t in[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  uint8_t out[16];
  // A fixed answer is needed as well, since a round trip would also succeed with a wrong cipher
  // that is merely reversible.
  fips.Encrypt(in, out);
  const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(expected, expected + 16));
}

}  // namespace
}  // namespace tarvex::outbound::shadowsocks
