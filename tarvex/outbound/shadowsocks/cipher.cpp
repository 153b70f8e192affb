/*
 * Wraps OpenSSL and libsodium primitives behind two small interfaces, plus key derivation,
 * single-block AES and random bytes. The factories choose an implementation by kind, and callers
 * then work only with the abstract type. AEAD objects take a nonce with each message, while stream
 * objects take their IV once and carry their position from call to call. Failed context or key
 * derivation setup ends the process, whereas a message that does not authenticate is reported as
 * false.
 */
#include "tarvex/outbound/shadowsocks/cipher.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace tarvex::outbound::shadowsocks {

namespace {

// OpenSSL and libsodium set up built-in ciphers with valid key sizes without fail unless memory
// runs out; that is treated as the invariant failure it is.
void Check(bool ok) {
  if (!ok) std::abort();
}

// The static initialiser runs once even with concurrent callers. sodium_init returns 1 when the
// library is already set up, so only a negative result is a failure.
void InitSodium() {
  static const bool done = sodium_init() >= 0;
  Check(done);
}

// XChaCha20-Poly1305 has no OpenSSL cipher here; NewAEAD handles that kind before it gets to this
// function.
const EVP_CIPHER* EVPAEAD(AEADKind kind) {
  switch (kind) {
    case AEADKind::kAES128GCM:
      return EVP_aes_128_gcm();
    case AEADKind::kAES192GCM:
      return EVP_aes_192_gcm();
    case AEADKind::kAES256GCM:
      return EVP_aes_256_gcm();
    case AEADKind::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
    case AEADKind::kXChaCha20Poly1305:
      return nullptr;
  }
  return nullptr;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// One key, two contexts (OpenSSL contexts are set up for one direction). Only the nonce is
// set per message, so the key schedule is computed once.
class EVPAEADCipher final : public AEADCipher {
 public:
  // Sets cipher and key but no nonce. Only the key pointer reaches OpenSSL, so the span must be as
  // long as the cipher's key. The default 12-byte nonce length stays in force, matching
  // AEADNonceSize.
  EVPAEADCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
      : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
    Check(seal_ && open_ &&
          EVP_EncryptInit_ex(seal_.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
          EVP_DecryptInit_ex(open_.get(), cipher, nullptr, key.data(), nullptr) == 1);
  }

  // The output is the ciphertext followed by the tag, the layout Open expects. A nonce must not be
  // reused for another message under the same key.
  void Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    int len = 0;
    // Null cipher and key keep what the constructor set up; the new nonce starts a new message.
    EVP_EncryptInit_ex(seal_.get(), nullptr, nullptr, nullptr, nonce);
    if (!in.empty()) {
      EVP_EncryptUpdate(seal_.get(), out, &len, in.data(), static_cast<int>(in.size()));
    }
    int fin = 0;
    EVP_EncryptFinal_ex(seal_.get(), out + len, &fin);
    // The tag exists only after the final call. Ciphertext is as long as the plaintext, so the tag
    // starts at in.size(); for an empty message it is the whole output.
    EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size());
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    if (in.size() < kTagSize) return false;
    size_t n = in.size() - kTagSize;
    // Copied because the control call takes a non-const pointer and the input is read-only.
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + n, kTagSize);
    int len = 0;
    if (EVP_DecryptInit_ex(open_.get(), nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (n > 0 && EVP_DecryptUpdate(open_.get(), out, &len, in.data(), static_cast<int>(n)) != 1) {
      return false;
    }
    // The expected tag must be in place before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
    int fin = 0;
    // Plaintext has been written to out before this result is known, so the caller must discard it
    // on false.
    return EVP_DecryptFinal_ex(open_.get(), out + len, &fin) == 1;
  }

 private:
  CtxPtr seal_, open_;
};

class XChaChaCipher final : public AEADCipher {
 public:
  // Reads exactly 32 bytes, so a shorter key span is not allowed. The raw key is kept because
  // libsodium takes it with every call.
  explicit XChaChaCipher(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~XChaChaCipher() override { sodium_memzero(key_, sizeof(key_)); }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    // The detached form takes a separate tag address; pointing it just past the ciphertext gives
    // the same layout as EVPAEADCipher. There is no additional data.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out, out + in.size(), nullptr, in.data(), in.size(), nullptr, 0, nullptr, nonce, key_);
  }
  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out) override {
    if (in.size() < kTagSize) return false;
    size_t n = in.size() - kTagSize;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               out, nullptr, in.data(), n, in.data() + n, nullptr, 0, nonce, key_) == 0;
  }

 private:
  uint8_t key_[32];
};

// RC4, which OpenSSL 3 keeps only in its legacy provider.
class RC4Cipher final : public StreamCipher {
 public:
  // Key setup shuffles the 256-byte table, repeating the key as needed. The key must not be empty,
  // since its size is the divisor; the factory passes 16 bytes.
  explicit RC4Cipher(std::span<const uint8_t> key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = static_cast<uint8_t>(j + s_[k] + key[k % key.size()]);
      std::swap(s_[k], s_[j]);
    }
  }
  // Encryption and decryption are the same XOR. The table and both indexes persist, so splitting
  // data over several calls gives the same result. Byte arithmetic wraps at 256, which keeps every
  // index inside the table.
  void Apply(std::span<const uint8_t> in, uint8_t* out) override {
    for (size_t k = 0; k < in.size(); ++k) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      out[k] = in[k] ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
    }
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

class EVPStreamCipher final : public StreamCipher {
 public:
  EVPStreamCipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    // Direction matters for CFB, which feeds ciphertext back into the cipher. CTR and ChaCha20 do
    // the same work either way.
    Check(ctx_ && EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1);
  }
  void Apply(std::span<const uint8_t> in, uint8_t* out) override {
    // EVP_CipherUpdate takes int lengths.
    while (!in.empty()) {
      // The limit of 2^30 fits an int. A 3 GiB input goes through in three calls, and the context
      // keeps its position between them.
      size_t n = std::min<size_t>(in.size(), 1 << 30);
      int len = 0;
      EVP_CipherUpdate(ctx_.get(), out, &len, in.data(), static_cast<int>(n));
      in = in.subspan(n);
      // These ciphers return as many bytes as they take, so the output moves on by the input
      // length.
      out += n;
    }
  }

 private:
  CtxPtr ctx_;
};

}  // namespace

size_t AEADKeySize(AEADKind kind) {
  switch (kind) {
    case AEADKind::kAES128GCM:
      return 16;
    case AEADKind::kAES192GCM:
      return 24;
    // Covers AES-256-GCM and both ChaCha20 kinds.
    default:
      return 32;
  }
}

size_t AEADNonceSize(AEADKind kind) { return kind == AEADKind::kXChaCha20Poly1305 ? 24 : 12; }

// The key length is not checked here, so the caller must supply AEADKeySize(kind) bytes.
std::unique_ptr<AEADCipher> NewAEAD(AEADKind kind, std::span<const uint8_t> key) {
  InitSodium();
  if (kind == AEADKind::kXChaCha20Poly1305) return std::make_unique<XChaChaCipher>(key);
  return std::make_unique<EVPAEADCipher>(EVPAEAD(kind), key);
}

size_t StreamKeySize(StreamKind kind) {
  switch (kind) {
    case StreamKind::kAES128CTR:
    case StreamKind::kAES128CFB:
    case StreamKind::kRC4MD5:
      return 16;
    case StreamKind::kAES192CTR:
    case StreamKind::kAES192CFB:
      return 24;
    default:
      return 32;
  }
}

size_t StreamIVSize(StreamKind kind) {
  switch (kind) {
    case StreamKind::kChaCha20IETF:
      return 12;
    case StreamKind::kXChaCha20:
      return 24;
    // The AES modes need a 16-byte IV, the AES block size. RC4-MD5 also takes 16 bytes, but hashes
    // them into its key.
    default:
      return 16;
  }
}

// Key and IV mostly travel on as bare pointers, so their lengths must match StreamKeySize and
// StreamIVSize. RC4 ignores the direction.
std::unique_ptr<StreamCipher> NewStreamCipher(StreamKind kind, std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv, bool encrypt) {
  InitSodium();
  switch (kind) {
    case StreamKind::kAES128CTR:
      return std::make_unique<EVPStreamCipher>(EVP_aes_128_ctr(), key.data(), iv.data(), encrypt);
    case StreamKind::kAES192CTR:
      return std::make_unique<EVPStreamCipher>(EVP_aes_192_ctr(), key.data(), iv.data(), encrypt);
    case StreamKind::kAES256CTR:
      return std::make_unique<EVPStreamCipher>(EVP_aes_256_ctr(), key.data(), iv.data(), encrypt);
    case StreamKind::kAES128CFB:
      return std::make_unique<EVPStreamCipher>(EVP_aes_128_cfb128(), key.data(), iv.data(),
                                               encrypt);
    case StreamKind::kAES192CFB:
      return std::make_unique<EVPStreamCipher>(EVP_aes_192_cfb128(), key.data(), iv.data(),
                                               encrypt);
    case StreamKind::kAES256CFB:
      return std::make_unique<EVPStreamCipher>(EVP_aes_256_cfb128(), key.data(), iv.data(),
                                               encrypt);
    case StreamKind::kRC4MD5: {
      // The RC4 key is MD5(key || iv).
      std::vector<uint8_t> material(key.begin(), key.end());
      material.insert(material.end(), iv.begin(), iv.end());
      uint8_t rc4_key[16];
      unsigned len = 0;
      // RC4 has no IV input of its own, so hashing the IV with the key is what gives each stream a
      // different keystream. The 16-byte digest is used whole.
      EVP_Digest(material.data(), material.size(), rc4_key, &len, EVP_md5(), nullptr);
      return std::make_unique<RC4Cipher>(std::span<const uint8_t>(rc4_key, 16));
    }
    case StreamKind::kChaCha20IETF: {
      // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) and the 96-bit nonce.
      uint8_t full_iv[16] = {};
      // The first four bytes stay zero, so the keystream starts at block 0.
      std::memcpy(full_iv + 4, iv.data(), 12);
      return std::make_unique<EVPStreamCipher>(EVP_chacha20(), key.data(), full_iv, encrypt);
    }
    case StreamKind::kXChaCha20: {
      // XChaCha20: a subkey from HChaCha20 over the first 16 nonce bytes, then ChaCha20 with a
      // 64-bit counter and the last 8 nonce bytes.
      uint8_t subkey[32];
      crypto_core_hchacha20(subkey, iv.data(), key.data(), nullptr);
      uint8_t full_iv[16] = {};
      // Nonce bytes 16 to 23 land in positions 8 to 15, leaving the 64-bit counter in front at
      // zero.
      std::memcpy(full_iv + 8, iv.data() + 16, 8);
      auto cipher = std::make_unique<EVPStreamCipher>(EVP_chacha20(), subkey, full_iv, encrypt);
      // The context has already taken in the subkey, so the local copy can be wiped.
      sodium_memzero(subkey, sizeof(subkey));
      return cipher;
    }
  }
  return nullptr;
}

// Each digest covers the previous digest and the password; the first covers the password alone.
// For 24 bytes, two digests give 32 and the last 8 are cut off. An empty password still yields a
// full key.
std::vector<uint8_t> PasswordToKey(std::string_view password, size_t key_size) {
  std::vector<uint8_t> key;
  std::vector<uint8_t> prev;
  while (key.size() < key_size) {
    std::vector<uint8_t> input(prev);
    input.insert(input.end(), password.begin(), password.end());
    uint8_t md[16];
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
    prev.assign(md, md + 16);
    key.insert(key.end(), md, md + 16);
  }
  key.resize(key_size);
  return key;
}

// The subkey is as long as the master key.
std::vector<uint8_t> HKDFSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(key.size());
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const char kInfo[] = "ss-subkey";
  size_t out_len = out.size();
  // The chain stops at the first failure, and the settings must follow derive_init. The info
  // length leaves out the terminating zero of the string literal.
  bool ok = pctx != nullptr && EVP_PKEY_derive_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo),
                                        sizeof(kInfo) - 1) == 1 &&
            EVP_PKEY_derive(pctx, out.data(), &out_len) == 1;
  // Freed before the check, which may not return; a null context is accepted.
  EVP_PKEY_CTX_free(pctx);
  Check(ok);
  return out;
}

struct AESBlock::Impl {
  CtxPtr enc{EVP_CIPHER_CTX_new()};
  CtxPtr dec{EVP_CIPHER_CTX_new()};
};

AESBlock::AESBlock(std::span<const uint8_t> key) : impl_(std::make_unique<Impl>()) {
  // Any length other than 16 selects AES-256, so such a key must have 32 bytes.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  Check(EVP_EncryptInit_ex(impl_->enc.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
        EVP_DecryptInit_ex(impl_->dec.get(), cipher, nullptr, key.data(), nullptr) == 1);
  // With padding on, OpenSSL holds back the last block when decrypting, so a single-block Decrypt
  // would write nothing.
  EVP_CIPHER_CTX_set_padding(impl_->enc.get(), 0);
  EVP_CIPHER_CTX_set_padding(impl_->dec.get(), 0);
}

// Defined here because destroying the pointer needs the complete Impl type.
AESBlock::~AESBlock() = default;

void AESBlock::Encrypt(const uint8_t* in, uint8_t* out) {
  int len = 0;
  // ECB does not chain blocks, so the same context serves call after call without a reset.
  EVP_EncryptUpdate(impl_->enc.get(), out, &len, in, 16);
}

void AESBlock::Decrypt(const uint8_t* in, uint8_t* out) {
  int len = 0;
  EVP_DecryptUpdate(impl_->dec.get(), out, &len, in, 16);
}

// If OpenSSL's generator fails, libsodium fills the whole buffer instead; it must be initialised
// first, as no factory may have run yet.
void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    InitSodium();
    randombytes_buf(out.data(), out.size());
  }
}

}  // namespace tarvex::outbound::shadowsocks
