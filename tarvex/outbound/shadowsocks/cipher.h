#pragma once

// The ciphers and key derivations under the Shadowsocks methods: AEADs (AES-GCM and
// ChaCha20-Poly1305 from OpenSSL, XChaCha20-Poly1305 from libsodium), the stream ciphers of the
// legacy methods, the password-to-key function, HKDF-SHA1 subkeys and AES block encryption of
// the 2022 packet headers.
//
// Cipher objects keep per-key state and are used by one task at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::outbound::shadowsocks {

inline constexpr size_t kTagSize = 16;

enum class AEADKind { kAES128GCM, kAES192GCM, kAES256GCM, kChaCha20Poly1305, kXChaCha20Poly1305 };

size_t AEADKeySize(AEADKind kind);
// 12, or 24 for XChaCha20-Poly1305.
size_t AEADNonceSize(AEADKind kind);

class AEADCipher {
 public:
  virtual ~AEADCipher() = default;
  // Encrypts `in` into `out` (in.size() + kTagSize bytes; `out` may equal `in.data()`).
  virtual void Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) = 0;
  // Decrypts `in` (ciphertext and tag) into `out` (in.size() - kTagSize bytes; may equal
  // `in.data()`). False when the tag does not match or `in` is shorter than a tag.
  [[nodiscard]] virtual bool Open(const uint8_t* nonce, std::span<const uint8_t> in,
                                  uint8_t* out) = 0;
};

// `key` has `AEADKeySize(kind)` bytes.
std::unique_ptr<AEADCipher> NewAEAD(AEADKind kind, std::span<const uint8_t> key);

using ::tarvex::ErrAuthentication;

enum class StreamKind {
  kAES128CTR,
  kAES192CTR,
  kAES256CTR,
  kAES128CFB,
  kAES192CFB,
  kAES256CFB,
  kRC4MD5,
  kChaCha20IETF,
  kXChaCha20,
};

size_t StreamKeySize(StreamKind kind);
size_t StreamIVSize(StreamKind kind);

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // Encrypts or decrypts (by the direction it was made for) `in` into `out` (same size; may be
  // the same memory).
  virtual void Apply(std::span<const uint8_t> in, uint8_t* out) = 0;
};

std::unique_ptr<StreamCipher> NewStreamCipher(StreamKind kind, std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv, bool encrypt);

// The legacy password-to-key function (OpenSSL's EVP_BytesToKey with MD5, one round, no salt).
std::vector<uint8_t> PasswordToKey(std::string_view password, size_t key_size);
// HKDF-SHA1 with info "ss-subkey": the session subkey of the legacy AEAD methods.
std::vector<uint8_t> HKDFSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// AES (128 or 256 by key size) on single 16-byte blocks, both directions.
class AESBlock {
 public:
  explicit AESBlock(std::span<const uint8_t> key);
  ~AESBlock();
  AESBlock(const AESBlock&) = delete;
  AESBlock& operator=(const AESBlock&) = delete;
  void Encrypt(const uint8_t* in, uint8_t* out);
  void Decrypt(const uint8_t* in, uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void RandomBytes(std::span<uint8_t> out);

}  // namespace tarvex::outbound::shadowsocks
