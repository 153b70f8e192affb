#pragma once

// The TLS 1.3 pieces that QUIC Initial packet protection is made of (RFC 9001 §5): HKDF with
// SHA-256 and the TLS 1.3 label form, AES-GCM with the per-packet nonce, the single AES block
// of header protection, and a bounds-checked reader of bytes and QUIC variable-length
// integers (RFC 9000 §16). Everything works on caller memory and allocates only results.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::sniff::internal::qtls {

// The end-of-data failure of `Reader` (a read or skip ran past the last byte).
using ::tarvex::ErrSniffEOF;

// A forward-only reader over bytes it does not own.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Bytes consumed so far and bytes left.
  size_t Offset() const { return pos_; }
  size_t Len() const { return data_.size() - pos_; }

  Result<uint8_t> ReadByte();
  Result<uint32_t> ReadUint32();  // big-endian
  // The next `n` bytes, as a view into the reader's data.
  Result<std::span<const uint8_t>> Read(uint64_t n);
  Status Skip(uint64_t n);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A QUIC variable-length integer: the first byte's two high bits give the length (1, 2, 4 or
// 8 bytes), the remaining bits the big-endian value. ErrSniffEOF() when the bytes run out.
Result<uint64_t> ReadUvarint(Reader& reader);

// HKDF-Extract (RFC 5869) with SHA-256: the 32-byte pseudo-random key.
Result<std::vector<uint8_t>> HKDFExtract(std::span<const uint8_t> salt,
                                         std::span<const uint8_t> secret);

// HKDF-Expand (RFC 5869) with SHA-256; `length` is 1 to 255 * 32.
Result<std::vector<uint8_t>> HKDFExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                        size_t length);

// HKDF-Expand-Label of RFC 8446 §7.1 with SHA-256: HKDF-Expand of `secret` with the info
// {uint16 length, uint8 len("tls13 " + label), "tls13 " + label, uint8 len(context),
// context}. `length` is at most 255 * 32, the label at most 249 bytes, the context at most
// 255 bytes.
Result<std::vector<uint8_t>> HKDFExpandLabel(std::span<const uint8_t> secret,
                                             std::span<const uint8_t> context,
                                             std::string_view label, size_t length);

// AES-GCM with the TLS 1.3 / QUIC nonce: the 64-bit nonce is XORed big-endian into the last
// 8 bytes of the 12-byte IV mask. The 16-byte tag follows the ciphertext; no nonce is
// carried in the output.
class AEAD {
 public:
  static constexpr size_t kOverhead = 16;

  size_t Overhead() const { return kOverhead; }

  // Encrypts `plaintext` and returns ciphertext followed by the tag.
  Result<std::vector<uint8_t>> Seal(uint64_t nonce, std::span<const uint8_t> plaintext,
                                    std::span<const uint8_t> aad) const;
  // Decrypts ciphertext-and-tag in place; returns the plaintext length (the input length
  // minus the tag). Fails when the input is shorter than the tag or does not authenticate.
  Result<size_t> Open(std::span<uint8_t> in_out, uint64_t nonce,
                      std::span<const uint8_t> aad) const;

 private:
  friend Result<AEAD> AEADAESGCMTLS13(std::span<const uint8_t> key,
                                      std::span<const uint8_t> iv_mask);
  AEAD() = default;
  std::array<uint8_t, 12> Nonce(uint64_t nonce) const;

  std::vector<uint8_t> key_;
  std::array<uint8_t, 12> iv_mask_{};
};

// An AEAD over AES-128-GCM (16-byte key) or AES-256-GCM (32-byte key); the IV mask must be
// 12 bytes.
Result<AEAD> AEADAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> iv_mask);

// One AES-128 block encryption (ECB), the header-protection mask of RFC 9001 §5.4.3.
Result<std::array<uint8_t, 16>> AESEncryptBlock(std::span<const uint8_t> key,
                                                std::span<const uint8_t> block);

}  // namespace tarvex::common::sniff::internal::qtls
