/*
 * Checks key derivation, packet encryption and parsing against known vectors and at the edges of
 * their input ranges. Byte strings are written in hex and decoded by FromHex. The derivation test
 * feeds each result into the next step, down to a header protection mask; the AEAD test seals a
 * message and then varies one input of Open at a time.
 */
#include "tarvex/common/sniff/internal/qtls/qtls.h"
#include "tarvex/testing/bytes_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::common::sniff::internal::qtls {
namespace {

using Bytes = std::vector<uint8_t>;

using tarvex::testing::FromHex;

TEST(QtlsTest, ReadUvarint) {
  // In 9d 7f 3e 7d the top bits 10 mean four bytes, and clearing them leaves 0x1d7f3e7d, or
  // 494878333. The value 37 appears in one byte and in two because a longer form than needed is
  // accepted.
  struct Case {
    const char* hex;
    uint64_t value;
    size_t consumed;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652u, 8},
      {"9d7f3e7d", 494878333, 4},
      {"7bbd", 15293, 2},
      {"25", 37, 1},
      {"4025", 37, 2},
      {"3fff", 63, 1},  // one byte; the rest stays unread
  };
  for (const auto& c : cases) {
    Bytes b = FromHex(c.hex);
    Reader r(b);
    auto v = ReadUvarint(r);
    ASSERT_TRUE(v.ok()) << c.hex;
    EXPECT_EQ(*v, c.value) << c.hex;
    EXPECT_EQ(r.Offset(), c.consumed) << c.hex;
  }
  // The empty string has no first byte; the others are one byte shorter than their first byte
  // announces.
  for (const char* cut : {"", "c2197c5eff14e8", "9d7f3e", "7b"}) {
    Bytes b = FromHex(cut);
    Reader r(b);
    auto v = ReadUvarint(r);
    ASSERT_FALSE(v.ok()) << cut;
    EXPECT_TRUE(v.error().Is(ErrSniffEOF())) << cut;
  }
}

TEST(QtlsTest, ReaderStopsAtTheEnd) {
  Bytes b = {1, 2, 3, 4, 5};
  Reader r(b);
  EXPECT_EQ(*r.ReadUint32(), 0x01020304u);
  EXPECT_TRUE(r.Read(2).error().Is(ErrSniffEOF()));
  // 2^62 is far past the end, so the length check must hold for values beyond any real size. The
  // next two lines show that neither failure moved the position.
  EXPECT_TRUE(r.Skip(uint64_t{1} << 62).error().Is(ErrSniffEOF()));
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(*r.ReadByte(), 5);
  EXPECT_TRUE(r.ReadByte().error().Is(ErrSniffEOF()));
  EXPECT_TRUE(r.ReadUint32().error().Is(ErrSniffEOF()));
  // Skipping zero bytes succeeds even at the end.
  EXPECT_TRUE(r.Skip(0).ok());
}

// RFC 5869 test cases 1 and 3 (several output blocks; empty salt and info).
TEST(QtlsTest, HKDFMatchesTheRfcVectors) {
  const Bytes ikm(22, 0x0b);
  auto prk = HKDFExtract(FromHex("000102030405060708090a0b0c"), ikm);
  ASSERT_TRUE(prk.ok()) << prk.error().message();
  EXPECT_EQ(*prk, FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  EXPECT_EQ(
      *HKDFExpand(*prk, FromHex("f0f1f2f3f4f5f6f7f8f9"), 42),
      FromHex(
          "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));

  auto unsalted = HKDFExtract({}, ikm);
  ASSERT_TRUE(unsalted.ok());
  EXPECT_EQ(*unsalted, FromHex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"));
  EXPECT_EQ(
      *HKDFExpand(*unsalted, {}, 42),
      FromHex(
          "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));

  // Just outside and exactly on the allowed range: 0 and 8161 fail, while 8160 uses all 255
  // counter values.
  EXPECT_FALSE(HKDFExpand(*prk, {}, 0).ok());
  EXPECT_FALSE(HKDFExpand(*prk, {}, 255 * 32 + 1).ok());
  EXPECT_EQ(HKDFExpand(*prk, {}, 255 * 32)->size(), 255u * 32);
}

// The client Initial keys of RFC 9001 Appendix A.1.
TEST(QtlsTest, DerivesTheClientInitialKeys) {
  // Salt and connection ID give the initial secret, that gives the client secret, and that gives
  // key, IV and header key, so the first mismatch points to the broken step.
  const Bytes salt = FromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  const Bytes dcid = FromHex("8394c8f03e515708");
  auto initial = HKDFExtract(salt, dcid);
  ASSERT_TRUE(initial.ok()) << initial.error().message();
  EXPECT_EQ(*initial, FromHex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
  auto client = HKDFExpandLabel(*initial, {}, "client in", 32);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(*client, FromHex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(*HKDFExpandLabel(*client, {}, "quic key", 16),
            FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(*HKDFExpandLabel(*client, {}, "quic iv", 12), FromHex("fa044b2f42a3fd3b46fb255c"));
  const Bytes hp = *HKDFExpandLabel(*client, {}, "quic hp", 16);
  EXPECT_EQ(hp, FromHex("9f50449e04a0e810283a1e9933adedd2"));

  // Header protection mask of the same appendix.
  auto mask = AESEncryptBlock(hp, FromHex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  ASSERT_TRUE(mask.ok());
  // Only the first five of the 16 bytes are compared, as header protection uses no more.
  EXPECT_EQ(Bytes(mask->begin(), mask->begin() + 5), FromHex("437b9aec36"));

  EXPECT_FALSE(HKDFExpandLabel(*client, {}, "quic key", 0).ok());
  // With the six-byte prefix, 250 becomes 256, one more than the length byte can hold.
  EXPECT_FALSE(HKDFExpandLabel(*client, {}, std::string(250, 'x'), 16).ok());
  EXPECT_FALSE(AESEncryptBlock(hp, Bytes(15)).ok());
}

TEST(QtlsTest, AEADSealsAndOpens) {
  const Bytes key = FromHex("1f369613dd76d5467730efcbe3b1a22d");
  const Bytes iv = FromHex("fa044b2f42a3fd3b46fb255c");
  auto aead = AEADAESGCMTLS13(key, iv);
  ASSERT_TRUE(aead.ok());
  const Bytes aad = {0xc3, 0, 0, 0, 1};
  const Bytes plaintext = {'h', 'e', 'l', 'l', 'o'};
  Bytes sealed = *aead->Seal(7, plaintext, aad);
  ASSERT_EQ(sealed.size(), plaintext.size() + aead->Overhead());

  // Open decrypts in place, so each attempt works on a fresh copy of `sealed`.
  Bytes copy = sealed;
  auto n = aead->Open(copy, 7, aad);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(Bytes(copy.begin(), copy.begin() + *n), plaintext);

  // Wrong nonce, changed associated data, changed byte, or too short: no plaintext.
  copy = sealed;
  EXPECT_FALSE(aead->Open(copy, 8, aad).ok());
  copy = sealed;
  EXPECT_FALSE(aead->Open(copy, 7, Bytes{0xc3}).ok());
  copy = sealed;
  copy[0] ^= 1;
  EXPECT_FALSE(aead->Open(copy, 7, aad).ok());
  // One byte less than a tag.
  Bytes short_input(15);
  EXPECT_FALSE(aead->Open(short_input, 7, aad).ok());

  // An empty plaintext still carries and checks a tag.
  Bytes empty = *aead->Seal(1, {}, {});
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(*aead->Open(empty, 1, {}), 0u);

  // 15 is not an AES key size and 8 not an accepted IV size; 32 selects AES-256.
  EXPECT_FALSE(AEADAESGCMTLS13(Bytes(15), iv).ok());
  EXPECT_FALSE(AEADAESGCMTLS13(key, Bytes(8)).ok());
  EXPECT_TRUE(AEADAESGCMTLS13(Bytes(32), iv).ok());
}

}  // namespace
}  // namespace tarvex::common::sniff::internal::qtls
