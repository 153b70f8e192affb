/*
 * Derives keys with HKDF, seals and opens AES-GCM messages, encrypts single AES blocks and parses
 * bytes, with OpenSSL's EVP interface for the cryptography. HKDFExpandLabel packs its arguments
 * into an info string for HKDFExpand, which, like HKDFExtract, rests on the one HMAC helper.
 * Fetched algorithms and a per-thread HMAC context are kept between calls; each operation
 * otherwise works in its own short-lived context. OpenSSL failures become errors whose text comes
 * from the thread's error queue.
 */
#include "tarvex/common/sniff/internal/qtls/qtls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <memory>
#include <string>

#include "tarvex/common/binary.h"

namespace tarvex::common::sniff::internal::qtls {
namespace {

constexpr size_t kSHA256Size = 32;
constexpr std::string_view kLabelPrefix = "tls13 ";

// The text of the newest OpenSSL error, with the queue cleared, after `what`.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text.append(": ").append(buf);
  }
  // Stale entries could otherwise show up in the text of a later, unrelated failure on this
  // thread.
  ERR_clear_error();
  return Error::New(std::move(text));
}

// Algorithms are fetched once: fetching on every packet would cost more than the work.
const EVP_CIPHER* GCM(size_t key_size) {
  // Any size other than 16 selects the 256-bit cipher, so callers check the key size first. A
  // failed fetch stays null for good, hence their null tests.
  static EVP_CIPHER* gcm128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* gcm256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return key_size == 16 ? gcm128 : gcm256;
}

const EVP_CIPHER* ECB(size_t key_size) {
  static EVP_CIPHER* ecb128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static EVP_CIPHER* ecb256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return key_size == 16 ? ecb128 : ecb256;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An HMAC context with SHA-256 already chosen, one per thread. Choosing the digest by name
// fetches it again, which costs more than the MAC itself, so every MAC starts from a copy.
const EVP_MAC_CTX* HMACTemplate() {
  thread_local const MacCtx ctx = []() -> MacCtx {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    MacCtx c(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) <= 0) c.reset();
    return c;
  }();
  return ctx.get();
}

// HMAC-SHA256 of the concatenated `parts` under `key`.
Status HMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
            uint8_t out[kSHA256Size]) {
  if (HMACTemplate() == nullptr) return OpenSSLError("hmac unavailable");
  // The template must stay unkeyed and unused, so the key and data go into a duplicate that is
  // freed on return.
  MacCtx ctx(EVP_MAC_CTX_dup(HMACTemplate()));
  // An empty key still needs a pointer.
  static const uint8_t empty = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), nullptr) <= 0) {
    return OpenSSLError("hmac init");
  }
  for (auto part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) <= 0) {
      return OpenSSLError("hmac update");
    }
  }
  size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out, &n, kSHA256Size) <= 0 || n != kSHA256Size) {
    return OpenSSLError("hmac final");
  }
  return Ok();
}

}  // namespace

// Each block is the HMAC of the previous block, `info` and a counter that starts at 1. For a
// length of 42, two rounds give 64 bytes and the last 22 are dropped.
Result<std::vector<uint8_t>> HKDFExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                        size_t length) {
  if (length == 0 || length > 255 * kSHA256Size) {
    return Error::New("hkdf: invalid output length " + std::to_string(length));
  }
  std::vector<uint8_t> out;
  out.reserve(length + kSHA256Size);
  uint8_t block[kSHA256Size];
  size_t previous = 0;  // T(0) is empty
  // The one-byte counter is what limits the output to 255 blocks. At the full 8160 bytes it wraps
  // to 0 after block 255, but the size test ends the loop before that value is used.
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    const uint8_t c[1] = {counter};
    // `block` is both input and output: HMAC has consumed the previous block before it writes the
    // new one.
    TVX_RETURN_IF_ERROR(HMAC(prk, {std::span<const uint8_t>(block, previous), info, c}, block));
    previous = kSHA256Size;
    out.insert(out.end(), block, block + kSHA256Size);
  }
  out.resize(length);
  return out;
}

// The length is checked before anything moves, so a failed read leaves the position as it was,
// here and in the other Reader methods.
Result<uint8_t> Reader::ReadByte() {
  if (Len() < 1) return ErrSniffEOF();
  return data_[pos_++];
}

Result<uint32_t> Reader::ReadUint32() {
  if (Len() < 4) return ErrSniffEOF();
  const uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  return common::LoadBig32(p);
}

// Comparing the full 64-bit `n` with Len() first keeps a huge length from being truncated by the
// cast or overflowing `pos_`.
Result<std::span<const uint8_t>> Reader::Read(uint64_t n) {
  if (Len() < n) return ErrSniffEOF();
  std::span<const uint8_t> out = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

Status Reader::Skip(uint64_t n) {
  if (Len() < n) return ErrSniffEOF();
  pos_ += static_cast<size_t>(n);
  return Ok();
}

// For 7b bd, the top bits 01 give two bytes, the low six bits are 0x3b, and 0x3b << 8 | 0xbd is
// 15293. If the tail is missing, the first byte has already been consumed.
Result<uint64_t> ReadUvarint(Reader& reader) {
  TVX_ASSIGN_OR_RETURN(uint8_t first, reader.ReadByte());
  const size_t length = size_t{1} << (first >> 6);
  uint64_t value = first & 0x3f;
  TVX_ASSIGN_OR_RETURN(auto rest, reader.Read(length - 1));
  for (uint8_t b : rest) value = value << 8 | b;
  return value;
}

Result<std::vector<uint8_t>> HKDFExtract(std::span<const uint8_t> salt,
                                         std::span<const uint8_t> secret) {
  // An absent salt is a block of zeros (RFC 5869 §2.2); HMAC pads the empty key the same way.
  std::vector<uint8_t> prk(kSHA256Size);
  TVX_RETURN_IF_ERROR(HMAC(salt, {secret}, prk.data()));
  return prk;
}

Result<std::vector<uint8_t>> HKDFExpandLabel(std::span<const uint8_t> secret,
                                             std::span<const uint8_t> context,
                                             std::string_view label, size_t length) {
  // Each length is stored in one byte, and the label's includes the six-byte prefix, which leaves
  // 249 for the label itself.
  if (label.size() > 255 - kLabelPrefix.size() || context.size() > 255) {
    return Error::New("hkdf: label or context too long");
  }
  std::vector<uint8_t> info;
  info.reserve(4 + kLabelPrefix.size() + label.size() + context.size());
  // The casts drop the high bits of a length above 65535, but HKDFExpand rejects such a length
  // anyway. For "quic key", length 16 and no context, the info is 00 10 0e, the 14 bytes of "tls13
  // quic key", then 00.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(kLabelPrefix.size() + label.size()));
  info.insert(info.end(), kLabelPrefix.begin(), kLabelPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HKDFExpand(secret, info, length);
}

Result<AEAD> AEADAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> iv_mask) {
  // Seal and Open choose the cipher from the size of `key_` without checking it again, so they
  // depend on this test.
  if (key.size() != 16 && key.size() != 32) return Error::New("aead: invalid key size");
  if (iv_mask.size() != 12) return Error::New("aead: invalid IV size");
  AEAD aead;
  aead.key_.assign(key.begin(), key.end());
  std::copy(iv_mask.begin(), iv_mask.end(), aead.iv_mask_.begin());
  return aead;
}

std::array<uint8_t, 12> AEAD::Nonce(uint64_t nonce) const {
  std::array<uint8_t, 12> out = iv_mask_;
  // Byte 4 takes the top byte of the nonce and byte 11 the lowest, so nonce 7 changes only the
  // last IV byte. The first four bytes stay as in the mask.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(nonce >> (56 - 8 * i));
  return out;
}

// A nonce must not be used twice for sealing with the same key, because GCM then loses secrecy and
// authenticity. The caller picks it; nothing here keeps track.
Result<std::vector<uint8_t>> AEAD::Seal(uint64_t nonce, std::span<const uint8_t> plaintext,
                                        std::span<const uint8_t> aad) const {
  if (plaintext.size() > INT_MAX - kOverhead || aad.size() > INT_MAX) {
    return Error::New("aead: message too long");
  }
  const std::array<uint8_t, 12> iv = Nonce(nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = GCM(key_.size());
  if (!ctx || cipher == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, key_.data(), iv.data(), nullptr) <= 0) {
    return OpenSSLError("aead: init");
  }
  int n = 0;
  // A null output marks the bytes as associated data, which has to go in before any plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) <= 0) {
    return OpenSSLError("aead: associated data");
  }
  std::vector<uint8_t> out(plaintext.size() + kOverhead);
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) <= 0) {
    return OpenSSLError("aead: seal");
  }
  // The tag can be fetched only after the final call, which adds no bytes of its own in GCM.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &n) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kOverhead,
                          out.data() + plaintext.size()) <= 0) {
    return OpenSSLError("aead: seal");
  }
  return out;
}

Result<size_t> AEAD::Open(std::span<uint8_t> in_out, uint64_t nonce,
                          std::span<const uint8_t> aad) const {
  if (in_out.size() < kOverhead) return Error::New("aead: message authentication failed");
  if (in_out.size() > INT_MAX || aad.size() > INT_MAX) {
    return Error::New("aead: message too long");
  }
  const size_t ciphertext_size = in_out.size() - kOverhead;
  const std::array<uint8_t, 12> iv = Nonce(nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = GCM(key_.size());
  if (!ctx || cipher == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, key_.data(), iv.data(), nullptr) <= 0) {
    return OpenSSLError("aead: init");
  }
  int n = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) <= 0) {
    return OpenSSLError("aead: associated data");
  }
  int written = 0;
  if (ciphertext_size > 0 && EVP_DecryptUpdate(ctx.get(), in_out.data(), &written, in_out.data(),
                                               static_cast<int>(ciphertext_size)) <= 0) {
    return OpenSSLError("aead: open");
  }
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kOverhead,
                          in_out.data() + ciphertext_size) <= 0) {
    return OpenSSLError("aead: open");
  }
  // The decrypted bytes are already in `in_out` at this point, so on failure the caller must
  // discard the buffer. The queue is cleared because this error does not use OpenSSL's text.
  if (EVP_DecryptFinal_ex(ctx.get(), in_out.data() + written, &n) <= 0) {
    ERR_clear_error();
    return Error::New("aead: message authentication failed");
  }
  return ciphertext_size;
}

Result<std::array<uint8_t, 16>> AESEncryptBlock(std::span<const uint8_t> key,
                                                std::span<const uint8_t> block) {
  if (key.size() != 16 && key.size() != 32) return Error::New("aes: invalid key size");
  if (block.size() != 16) return Error::New("aes: block must be 16 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = ECB(key.size());
  if (!ctx || cipher == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) <= 0) {
    return OpenSSLError("aes: init");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::array<uint8_t, 16> out{};
  int n = 0;
  // Padding would only appear in a final call, which is not made: 16 bytes in must give 16 out at
  // once.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), 16) <= 0 || n != 16) {
    return OpenSSLError("aes: encrypt");
  }
  return out;
}

}  // namespace tarvex::common::sniff::internal::qtls
