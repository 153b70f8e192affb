/*
 * Builds the VMess request header, checks the response header and supplies the keys, nonces and
 * ciphers for the body chunks. EncodeHeader lays out the plain header, which SealHeader wraps for
 * the AEAD form and LegacySealHeader for the legacy one. Response keys are derived from the
 * request's, so both directions follow from one set of random values. ChunkCipher keeps one keyed
 * context per direction and calls the OpenSSL provider directly where it can, falling back to the
 * EVP layer; CFBStream does the same job for the legacy body as one continuous stream.
 */
#include "tarvex/outbound/vmess/protocol.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/common/binary.h"
#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/outbound/vmess/legacy_body.h"

namespace tarvex::outbound::vmess {

namespace {

using Hash = std::function<std::array<uint8_t, 32>(std::span<const uint8_t>)>;
constexpr size_t kBlockSize = 64;

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes16 Md5(std::span<const uint8_t> data) {
  Bytes16 out;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// HMAC over an arbitrary 32-byte hash of block size 64; keys here are short.
std::array<uint8_t, 32> Hmac(const Hash& hash, std::span<const uint8_t> key,
                             std::span<const uint8_t> data) {
  // Shorter keys are padded with zeros to the block size; a longer one is replaced by its hash, as
  // HMAC prescribes.
  std::array<uint8_t, kBlockSize> k{};
  if (key.size() > kBlockSize) {
    auto hashed = hash(key);
    std::copy(hashed.begin(), hashed.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::vector<uint8_t> inner(kBlockSize + data.size());
  for (size_t i = 0; i < kBlockSize; ++i) inner[i] = k[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + kBlockSize);
  // `hash` may itself be an HMAC, and each level calls the one below twice. A KDF with three path
  // elements therefore runs SHA-256 16 times.
  auto inner_hash = hash(inner);
  std::vector<uint8_t> outer(kBlockSize + 32);
  for (size_t i = 0; i < kBlockSize; ++i) outer[i] = k[i] ^ 0x5c;
  std::copy(inner_hash.begin(), inner_hash.end(), outer.begin() + kBlockSize);
  return hash(outer);
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::span<const uint8_t> First(std::span<const uint8_t> s, size_t n) { return s.first(n); }

}  // namespace

// Names match exactly, case included, and an empty one is an error. "auto" does not look at the
// hardware: it is AES-128-GCM everywhere.
Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return Security::kAES128GCM;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  if (name == "aes-128-cfb") return Security::kAES128CFB;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  return Error::New("vmess: unsupported security type: " + std::string(name));
}

// The suffix is hashed as its text, dashes included, not as the 16 bytes it would parse to.
Bytes16 CommandKey(const std::array<uint8_t, 16>& user) {
  static constexpr std::string_view kSuffix = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  std::vector<uint8_t> data(user.begin(), user.end());
  data.insert(data.end(), kSuffix.begin(), kSuffix.end());
  return Md5(data);
}

// Nests one HMAC per path element. The fixed label keys the innermost, the last element keys the
// outermost, and `key` is the message rather than an HMAC key. The order of the path thus changes
// the result.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key,
                            std::initializer_list<std::string_view> path) {
  Hash hash = [](std::span<const uint8_t> data) {
    return Hmac(Sha256, AsBytes("VMess AEAD KDF"), data);
  };
  for (std::string_view element : path) {
    std::string k(element);
    // The previous hash is captured by value because `hash` is being reassigned; a reference would
    // make the new closure call itself without end.
    hash = [inner = hash, k](std::span<const uint8_t> data) {
      return Hmac(inner, AsBytes(k), data);
    };
  }
  return hash(key);
}

// Fills one AES block: 8 bytes of big-endian time, 4 of `random`, then a CRC-32 over those 12. The
// block is encrypted with the first 16 bytes of the derived key.
Bytes16 CreateAuthID(const Bytes16& cmd_key, int64_t unix_time, uint32_t random) {
  uint8_t plain[16];
  for (int i = 0; i < 8; ++i)
    plain[i] = static_cast<uint8_t>(static_cast<uint64_t>(unix_time) >> (56 - 8 * i));
  common::StoreBig32(plain + 8, random);
  common::StoreBig32(plain + 12, static_cast<uint32_t>(crc32(0, plain, 12)));
  auto key = KDF(cmd_key, {"AES Auth ID Encryption"});
  Bytes16 out;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // One full block with padding off leaves nothing buffered, so no final call follows.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, plain, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Returns the ciphertext followed by the 16-byte tag. Any security other than ChaCha20-Poly1305
// selects AES-128-GCM, and the key length is not checked: the caller must pass at least 16 bytes,
// or 32 for ChaCha20-Poly1305.
std::vector<uint8_t> Seal(Security security, std::span<const uint8_t> key,
                          std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                          std::span<const uint8_t> ad) {
  const EVP_CIPHER* cipher =
      security == Security::kChacha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_128_gcm();
  std::vector<uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce is read.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  // A null output marks the input as associated data, which has to go in before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  // The tag exists only once the final call has run.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Result<std::vector<uint8_t>> Open(Security security, std::span<const uint8_t> key,
                                  std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> ad) {
  // Input shorter than a tag is refused here; otherwise the size below would wrap around.
  if (sealed.size() < 16) return Error::New("message authentication failed");
  const EVP_CIPHER* cipher =
      security == Security::kChacha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_128_gcm();
  size_t n = sealed.size() - 16;
  std::vector<uint8_t> out(n);
  std::array<uint8_t, 16> tag;
  std::copy(sealed.begin() + n, sealed.end(), tag.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  if (!ad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
  // The expected tag must be in place before the final call, which does the comparison. The bytes
  // already decrypted into `out` are dropped if it fails.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok <= 0) return Error::New("message authentication failed");
  return out;
}

// Key and IV are hashed separately, and each 32-byte digest is cut to its first 16 bytes. The
// check byte carries over unchanged.
RequestKeys ResponseKeys(const RequestKeys& request) {
  RequestKeys out;
  auto key = Sha256(request.body_key);
  auto iv = Sha256(request.body_iv);
  std::copy_n(key.begin(), 16, out.body_key.begin());
  std::copy_n(iv.begin(), 16, out.body_iv.begin());
  out.response_auth = request.response_auth;
  return out;
}

// The legacy counterpart uses MD5, whose digest is already 16 bytes, so nothing is cut.
RequestKeys LegacyResponseKeys(const RequestKeys& request) {
  RequestKeys out;
  out.body_key = Md5(request.body_key);
  out.body_iv = Md5(request.body_iv);
  out.response_auth = request.response_auth;
  return out;
}

// The options tell the server how the body is framed, so they have to match what the session then
// writes. "none" gets the chunk stream alone even if padding or sealed lengths are asked for,
// since its chunk overhead is 0.
uint8_t RequestOptions(Security security, bool global_padding, bool authenticated_length) {
  if (security == Security::kZero) return 0;
  uint8_t options = kOptionChunkStream;
  if (ChunkOverhead(security) > 0) {
    options |= kOptionChunkMasking;
    if (global_padding) options |= kOptionGlobalPadding;
    // Sealed lengths need a body cipher; the legacy body has none.
    if (authenticated_length && security != Security::kAES128CFB) {
      options |= kOptionAuthenticatedLength;
    }
  }
  return options;
}

// Each id is hashed from the one before it, so a larger count only extends the list. The user's
// own id starts the chain but is not in the result; a count of 0 gives an empty list.
std::vector<std::array<uint8_t, 16>> AlterIDs(const std::array<uint8_t, 16>& user, uint16_t count) {
  static constexpr std::string_view kNext = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  static constexpr std::string_view kRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
  std::vector<std::array<uint8_t, 16>> out;
  std::array<uint8_t, 16> previous = user;
  for (uint16_t i = 0; i < count; ++i) {
    std::vector<uint8_t> data(previous.begin(), previous.end());
    data.insert(data.end(), kNext.begin(), kNext.end());
    Bytes16 next = Md5(data);
    // An id equal to the one before is skipped by hashing on with a second suffix.
    while (next == previous) {
      data.insert(data.end(), kRetry.begin(), kRetry.end());
      next = Md5(data);
    }
    out.push_back(next);
    previous = next;
  }
  return out;
}

// Returns a 16-byte HMAC-MD5 of the time, keyed by `id`, followed by the encrypted header. The
// time itself is not sent in the clear, yet it also determines the IV, so both uses must take the
// same `unix_time`.
std::vector<uint8_t> LegacySealHeader(const std::array<uint8_t, 16>& id, const Bytes16& cmd_key,
                                      std::span<const uint8_t> header, int64_t unix_time) {
  uint8_t time[8];
  for (int i = 0; i < 8; ++i) {
    time[i] = static_cast<uint8_t>(static_cast<uint64_t>(unix_time) >> (56 - 8 * i));
  }
  std::vector<uint8_t> out(16 + header.size());
  unsigned int len = 0;
  HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), time, sizeof(time), out.data(), &len);
  uint8_t times4[32];
  // The IV is the MD5 of the 8 time bytes repeated four times, 32 bytes in all.
  for (int i = 0; i < 4; ++i) std::copy(time, time + 8, times4 + 8 * i);
  Bytes16 iv = Md5(times4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, cmd_key.data(), iv.data());
  // CFB works as a stream: the output is as long as the header and no final call is needed.
  EVP_EncryptUpdate(ctx, out.data() + 16, &n, header.data(), static_cast<int>(header.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The context holds the position in the stream, so one object serves one direction and must see
// each byte once, in wire order.
CFBStream::CFBStream(const Bytes16& key, const Bytes16& iv, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_CipherInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), EVP_aes_128_cfb128(), nullptr, key.data(),
                    iv.data(), encrypt ? 1 : 0);
}

CFBStream::~CFBStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void CFBStream::Apply(std::span<uint8_t> data) {
  // CFB keeps the offset into its last block in the context, so partial blocks carry over.
  while (!data.empty()) {
    // EVP lengths are ints, so input goes through in pieces of at most 1 GiB; 3 GiB takes three
    // rounds.
    int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int out = 0;
    EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data(), &out, data.data(), n);
    data = data.subspan(static_cast<size_t>(n));
  }
}

// The fields before the address take 38 bytes: version, IV (16), key (16), check byte, options,
// padding and security, reserved, command. Address, padding and a 4-byte hash follow. Under the
// multiplex command with 3 padding bytes the header is 45 bytes long.
Result<std::vector<uint8_t>> EncodeHeader(const RequestKeys& keys, Security security,
                                          uint8_t options, uint8_t command,
                                          const Destination& destination, uint8_t padding_length) {
  std::vector<uint8_t> out;
  out.push_back(1);  // version
  out.insert(out.end(), keys.body_iv.begin(), keys.body_iv.end());
  out.insert(out.end(), keys.body_key.begin(), keys.body_key.end());
  out.push_back(keys.response_auth);
  out.push_back(options);
  // "zero" has no code of its own on the wire; it goes out as "none", with the options telling
  // them apart.
  uint8_t sent = static_cast<uint8_t>(security == Security::kZero ? Security::kNone : security);
  // The padding count takes the high four bits. Only its low nibble counts, here and where the
  // padding is added: 0x25 announces 5 bytes and adds 5.
  out.push_back(static_cast<uint8_t>((padding_length & 0x0F) << 4 | sent));
  out.push_back(0);  // reserved
  out.push_back(command);
  // The multiplex command names no destination: the frames do.
  if (command != kCommandMux) {
    // An address that can't be encoded ends the call with the error, and the partial header is
    // discarded.
    TVX_RETURN_IF_ERROR(common::packetencoding::AppendPortAddress(out, destination));
  }
  // Padding bytes: the caller's random generator is not needed for their content.
  out.insert(out.end(), padding_length & 0x0F, 0);
  // The hash covers everything before it, padding included, so nothing may be appended or changed
  // after this point.
  uint8_t check[4];
  common::StoreBig32(check, Fnv1a32(out));
  out.insert(out.end(), check, check + 4);
  return out;
}

// The result is the auth id (16 bytes), the sealed length (18), the connection nonce (8) and the
// sealed header, 58 bytes more than the plain one: a 60-byte header becomes 118. The auth id is
// associated data for both seals, which ties them to it.
std::vector<uint8_t> SealHeader(const Bytes16& cmd_key, std::span<const uint8_t> header,
                                int64_t unix_time, uint32_t random,
                                const std::array<uint8_t, 8>& connection_nonce) {
  Bytes16 auth_id = CreateAuthID(cmd_key, unix_time, random);
  // Views with explicit sizes keep zero bytes inside the binary values; they point into `auth_id`
  // and `connection_nonce`.
  std::string_view id(reinterpret_cast<const char*>(auth_id.data()), 16);
  std::string_view nonce(reinterpret_cast<const char*>(connection_nonce.data()), 8);
  std::vector<uint8_t> length;
  // This is the plain header's length without the tag, and it has to fit in 16 bits.
  common::AppendBig16(length, static_cast<uint16_t>(header.size()));
  // Four different labels give the length and the header separate keys and nonces. Each 32-byte
  // result is cut to 16 bytes for a key and 12 for a nonce.
  auto length_key = KDF(cmd_key, {"VMess Header AEAD Key_Length", id, nonce});
  auto length_nonce = KDF(cmd_key, {"VMess Header AEAD Nonce_Length", id, nonce});
  auto sealed_length =
      Seal(Security::kAES128GCM, First(length_key, 16), First(length_nonce, 12), length, auth_id);
  auto header_key = KDF(cmd_key, {"VMess Header AEAD Key", id, nonce});
  auto header_nonce = KDF(cmd_key, {"VMess Header AEAD Nonce", id, nonce});
  auto sealed_header =
      Seal(Security::kAES128GCM, First(header_key, 16), First(header_nonce, 12), header, auth_id);
  std::vector<uint8_t> out(auth_id.begin(), auth_id.end());
  out.insert(out.end(), sealed_length.begin(), sealed_length.end());
  out.insert(out.end(), connection_nonce.begin(), connection_nonce.end());
  out.insert(out.end(), sealed_header.begin(), sealed_header.end());
  return out;
}

// The 18 bytes are a two-byte big-endian length and its tag, sealed without associated data.
Result<uint16_t> OpenResponseLength(const RequestKeys& response,
                                    std::span<const uint8_t, 18> sealed) {
  auto key = KDF(response.body_key, {"AEAD Resp Header Len Key"});
  auto iv = KDF(response.body_iv, {"AEAD Resp Header Len IV"});
  auto plain = Open(Security::kAES128GCM, First(key, 16), First(iv, 12), sealed, {});
  if (!plain.ok() || plain.value().size() != 2) {
    return Error::New("failed to decrypt response header length");
  }
  return common::LoadBig16(plain.value().data());
}

// `sealed` must include the 16-byte tag.
Status OpenResponseHeader(const RequestKeys& response, uint8_t response_auth,
                          std::span<const uint8_t> sealed) {
  auto key = KDF(response.body_key, {"AEAD Resp Header Key"});
  auto iv = KDF(response.body_iv, {"AEAD Resp Header IV"});
  auto plain = Open(Security::kAES128GCM, First(key, 16), First(iv, 12), sealed, {});
  if (!plain.ok()) return Error::New("failed to decrypt response header");
  // At least 4 bytes are required before the check byte and the command length are read. The
  // length must then match exactly: a command length of 2 needs 6 bytes. The command bytes
  // themselves are ignored.
  const auto& h = plain.value();
  // check byte, option, command, command length, command bytes
  if (h.size() < 4 || h[0] != response_auth || h.size() != 4 + size_t{h[3]}) {
    return Error::New("unexpected response header");
  }
  return Ok();
}

// ChaCha20-Poly1305 needs 32 bytes, so the 16-byte key is stretched to its MD5 followed by the MD5
// of that digest. Other kinds use the key as it is.
std::vector<uint8_t> BodyCipherKey(Security security, const Bytes16& key) {
  if (security != Security::kChacha20Poly1305) return {key.begin(), key.end()};
  auto first = Md5(key);
  auto second = Md5(first);
  std::vector<uint8_t> out(first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

namespace {

// The ciphers fetched once: every use of an implicitly fetched cipher looks it up again.
const EVP_CIPHER* FetchedCipher(Security security) {
  // Each cipher is fetched on first use and held for the life of the process; a failed fetch
  // leaves null, which FindDirect checks for.
  static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return security == Security::kChacha20Poly1305 ? chacha : aes;
}

// The functions of a fetched cipher's implementation in its provider. A chunk is sealed or
// opened by calling them directly: on every call the EVP layer asks the provider for the IV
// length (a parameter looked up by name) and marks the error queue, which on a 2 KiB chunk
// costs about as much as the cipher's own work.
struct DirectCipher {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;

  // Seal and Open call these pointers without testing them, so a table lacking even one is not
  // used.
  bool complete() const {
    return newctx && freectx && einit && dinit && update && final && get_ctx_params &&
           set_ctx_params;
  }
};

// The implementation behind `cipher` among its provider's ciphers, or nullopt (the EVP layer is
// used then).
std::optional<DirectCipher> FindDirect(const EVP_CIPHER* cipher) {
  if (cipher == nullptr) return std::nullopt;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  if (prov == nullptr) return std::nullopt;
  int no_store = 0;
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_store);
  std::optional<DirectCipher> found;
  for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
    // One of the implementation's names, up to the first colon, names the fetched cipher.
    std::string_view names = a->algorithm_names;
    std::string first(names.substr(0, names.find(':')));
    if (!EVP_CIPHER_is_a(cipher, first.c_str())) continue;
    DirectCipher d;
    d.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    // The dispatch table ends at function id 0.
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
          d.newctx = OSSL_FUNC_cipher_newctx(f);
          break;
        case OSSL_FUNC_CIPHER_FREECTX:
          d.freectx = OSSL_FUNC_cipher_freectx(f);
          break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          d.einit = OSSL_FUNC_cipher_encrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          d.dinit = OSSL_FUNC_cipher_decrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_UPDATE:
          d.update = OSSL_FUNC_cipher_update(f);
          break;
        case OSSL_FUNC_CIPHER_FINAL:
          d.final = OSSL_FUNC_cipher_final(f);
          break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          d.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(f);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          d.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(f);
          break;
        // Functions the chunk path doesn't call are passed over.
        default:
          break;
      }
    }
    // The search stops at the first match whether or not its table is complete; an incomplete one
    // yields nullopt.
    if (d.complete()) found = d;
    break;
  }
  // Gives the algorithm list back only after the loop, which still reads names and tables from it.
  if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algorithms);
  return found;
}

// The lookup runs once per cipher. The returned pointer refers to a static, so a ChunkCipher can
// keep it in `direct_`.
const DirectCipher* Direct(Security security) {
  static const std::optional<DirectCipher> aes = FindDirect(FetchedCipher(Security::kAES128GCM));
  static const std::optional<DirectCipher> chacha =
      FindDirect(FetchedCipher(Security::kChacha20Poly1305));
  const auto& d = security == Security::kChacha20Poly1305 ? chacha : aes;
  return d ? &*d : nullptr;
}

}  // namespace

// Sets the key once, without a nonce, so that each chunk only has to supply its nonce. `direct_`
// is set only when the provider's own context was created and keyed, and it decides which path
// Seal and Open take.
ChunkCipher::ChunkCipher(Security security, std::span<const uint8_t> key, bool encrypt) {
  if (const DirectCipher* d = Direct(security)) {
    void* algctx = d->newctx(d->provctx);
    if (algctx != nullptr) {
      int ok = encrypt ? d->einit(algctx, key.data(), key.size(), nullptr, 0, nullptr)
                       : d->dinit(algctx, key.data(), key.size(), nullptr, 0, nullptr);
      if (ok == 1) {
        direct_ = d;
        algctx_ = algctx;
        return;
      }
      // The provider context is released before falling back to EVP, since nothing else holds it.
      d->freectx(algctx);
    }
  }
  ctx_ = EVP_CIPHER_CTX_new();
  // Both ciphers take 12-byte nonces by default.
  EVP_CipherInit_ex2(static_cast<EVP_CIPHER_CTX*>(ctx_), FetchedCipher(security), key.data(),
                     nullptr, encrypt ? 1 : 0, nullptr);
}

ChunkCipher::~ChunkCipher() {
  // A provider context has to go back to the provider's own free function. EVP_CIPHER_CTX_free
  // accepts null.
  if (direct_ != nullptr) static_cast<const DirectCipher*>(direct_)->freectx(algctx_);
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// Per chunk only the nonce is set, and the tag moves through the parameter interface directly:
// the control-code path costs more than the work on a 2 KiB chunk.
void ChunkCipher::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain,
                       uint8_t* out) {
  // The parameter points just past the ciphertext, so the tag is written straight into place;
  // `out` needs room for 16 bytes more than `plain`.
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plain.size(), 16),
      OSSL_PARAM_construct_end()};
  if (direct_ != nullptr) {
    const auto* d = static_cast<const DirectCipher*>(direct_);
    size_t len = 0;
    size_t tail = 0;
    // A null key keeps the one set in the constructor and changes only the nonce.
    d->einit(algctx_, nullptr, 0, nonce.data(), nonce.size(), nullptr);
    d->update(algctx_, out, &len, plain.size(), plain.data(), plain.size());
    // Neither cipher emits bytes at the end, hence the output size of 0. This call completes the
    // tag, so it must come before the tag is read.
    d->final(algctx_, out + len, &tail, 0);
    d->get_ctx_params(algctx_, params);
    return;
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  int len = 0;
  EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr);
  EVP_CipherUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_CipherFinal_ex(ctx, out + len, &len);
  EVP_CIPHER_CTX_get_params(ctx, params);
}

bool ChunkCipher::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed,
                       uint8_t* out) {
  if (sealed.size() < 16) return false;
  size_t n = sealed.size() - 16;
  // The tag is copied out because the parameter takes a writable pointer and `sealed` is const.
  uint8_t tag[16];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                          OSSL_PARAM_construct_end()};
  if (direct_ != nullptr) {
    const auto* d = static_cast<const DirectCipher*>(direct_);
    size_t len = 0;
    size_t tail = 0;
    if (d->dinit(algctx_, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1) return false;
    if (d->update(algctx_, out, &len, n, sealed.data(), n) != 1) return false;
    // The tag has to be set before the final call compares it. By then the plaintext is already in
    // `out`, so the caller must ignore it when the result is false.
    if (d->set_ctx_params(algctx_, params) != 1) return false;
    return d->final(algctx_, out + len, &tail, 0) == 1;
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  int len = 0;
  EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr);
  EVP_CipherUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_set_params(ctx, params);
  return EVP_CipherFinal_ex(ctx, out + len, &len) > 0;
}

// The counter goes first, big-endian, followed by bytes 2 to 11 of the IV: counter 258 gives 1, 2
// and then the IV bytes.
std::array<uint8_t, 12> ChunkNonce(uint16_t counter, const Bytes16& iv) {
  std::array<uint8_t, 12> nonce;
  nonce[0] = static_cast<uint8_t>(counter >> 8);
  nonce[1] = static_cast<uint8_t>(counter);
  std::copy(iv.begin() + 2, iv.begin() + 12, nonce.begin() + 2);
  return nonce;
}

// The legacy body adds its 4-byte hash, the AEAD ciphers their 16-byte tag, "none" and "zero"
// nothing. RequestOptions also reads a nonzero value as leave to mask chunk lengths, so a change
// here alters the options sent.
size_t ChunkOverhead(Security security) {
  if (security == Security::kAES128CFB) return 4;
  return security == Security::kAES128GCM || security == Security::kChacha20Poly1305 ? 16 : 0;
}

}  // namespace tarvex::outbound::vmess
