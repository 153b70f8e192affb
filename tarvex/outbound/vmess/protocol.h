#pragma once

// The VMess wire format with the AEAD header, apart from any I/O.
//
// Request: auth id (16: time, random, CRC-32, AES-128 encrypted under a key derived from the
// user), the sealed header length (2 + 16), a connection nonce (8), the sealed header. The
// header names the body key and IV, the response check byte, the options, the security, the
// command and the destination (none for the multiplex command), followed by an FNV-1a check. The
// response header is sealed under keys derived from SHA-256 of the body key and IV. The body is a
// chunk stream: each chunk a 2-byte length and the (sealed) payload, nonces counting per chunk; an
// empty chunk ends the stream. Security "zero" sends the body without chunks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::outbound::vmess {

enum class Security : uint8_t {
  kAES128CFB = 1,  // the legacy body (legacy_body.h)
  kAES128GCM = 3,
  kChacha20Poly1305 = 4,
  kNone = 5,
  kZero = 6,  // sent as kNone without the chunk stream
};

inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x02;
// The multiplex command (to the Mux.Cool marker destination): XUDP frames in a stream body.
inline constexpr uint8_t kCommandMux = 0x03;
inline constexpr uint8_t kOptionChunkStream = 0x01;
// Chunk lengths XORed with a SHAKE128 stream of the body IV.
inline constexpr uint8_t kOptionChunkMasking = 0x04;
// Random padding after each chunk, its length drawn from the same stream.
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
// Chunk lengths sealed with AES-128-GCM under a key derived from the body key.
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;
// The largest payload one chunk carries.
inline constexpr size_t kMaxChunkPayload = 16384;

// "auto" (aes-128-gcm here), "none", "zero", "aes-128-cfb", "aes-128-gcm",
// "chacha20-poly1305"; else "vmess: unsupported security type: " and the name.
Result<Security> ParseSecurity(std::string_view name);

using Bytes16 = std::array<uint8_t, 16>;

// MD5 of the user id and the fixed VMess suffix.
Bytes16 CommandKey(const std::array<uint8_t, 16>& user);

// The key derivation: HMAC-SHA-256 nested once per path element under "VMess AEAD KDF".
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key,
                            std::initializer_list<std::string_view> path);

// The encrypted auth id for `unix_time` with the 4 random bytes `random`.
Bytes16 CreateAuthID(const Bytes16& cmd_key, int64_t unix_time, uint32_t random);

// One AEAD seal / open (AES-128-GCM with a 16-byte key, ChaCha20-Poly1305 with 32). Open
// fails with "message authentication failed".
std::vector<uint8_t> Seal(Security security, std::span<const uint8_t> key,
                          std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                          std::span<const uint8_t> ad);
Result<std::vector<uint8_t>> Open(Security security, std::span<const uint8_t> key,
                                  std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> ad);

struct RequestKeys {
  Bytes16 body_key;
  Bytes16 body_iv;
  uint8_t response_auth = 0;
};

// The response body key and IV: the first 16 bytes of SHA-256 of the request ones.
RequestKeys ResponseKeys(const RequestKeys& request);

// The legacy (alter id) response key and IV: MD5 of the request ones.
RequestKeys LegacyResponseKeys(const RequestKeys& request);

// The options a client sends: chunk stream except for "zero"; masking for the sealed and
// hashed kinds, with global padding and (sealed kinds only) authenticated length when asked for.
uint8_t RequestOptions(Security security, bool global_padding, bool authenticated_length);

// The plain header (through the FNV-1a check). Address errors: "fqdn too long", "unsupported
// address".
Result<std::vector<uint8_t>> EncodeHeader(const RequestKeys& keys, Security security,
                                          uint8_t options, uint8_t command,
                                          const Destination& destination, uint8_t padding_length);

// The alter ids of a user: each the MD5 of the one before (the user first) and a fixed suffix.
std::vector<std::array<uint8_t, 16>> AlterIDs(const std::array<uint8_t, 16>& user, uint16_t count);

// The legacy request header: HMAC-MD5 of the time under `id`, then the header encrypted with
// AES-128-CFB under `cmd_key` and MD5 of the time written four times.
std::vector<uint8_t> LegacySealHeader(const std::array<uint8_t, 16>& id, const Bytes16& cmd_key,
                                      std::span<const uint8_t> header, int64_t unix_time);

// One direction of AES-128-CFB in place, keeping its stream position between calls (any split
// of the stream gives the same bytes).
class CFBStream {
 public:
  CFBStream(const Bytes16& key, const Bytes16& iv, bool encrypt);
  ~CFBStream();
  CFBStream(const CFBStream&) = delete;
  CFBStream& operator=(const CFBStream&) = delete;
  void Apply(std::span<uint8_t> data);

 private:
  void* ctx_;
};

// The sealed request header: auth id, sealed length, connection nonce, sealed header.
std::vector<uint8_t> SealHeader(const Bytes16& cmd_key, std::span<const uint8_t> header,
                                int64_t unix_time, uint32_t random,
                                const std::array<uint8_t, 8>& connection_nonce);

// Response header, in two steps: the length from the first 18 bytes, then the header of that
// length (+16) checked against the response check byte. Failures: "failed to decrypt response
// header length", "failed to decrypt response header", "unexpected response header".
Result<uint16_t> OpenResponseLength(const RequestKeys& response,
                                    std::span<const uint8_t, 18> sealed);
Status OpenResponseHeader(const RequestKeys& response, uint8_t response_auth,
                          std::span<const uint8_t> sealed);

// The key a body cipher uses: the body key for AES-128-GCM, MD5(k) || MD5(MD5(k)) for
// ChaCha20-Poly1305.
std::vector<uint8_t> BodyCipherKey(Security security, const Bytes16& key);

// A body cipher with its key set once (AES-128-GCM or ChaCha20-Poly1305); each call sets the
// nonce only. Not thread-safe.
class ChunkCipher {
 public:
  ChunkCipher(Security security, std::span<const uint8_t> key, bool encrypt);
  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // Writes `plain.size() + 16` bytes to `out` (which may alias `plain`).
  void Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain, uint8_t* out);
  // Writes `sealed.size() - 16` bytes to `out` (which may alias `sealed`); false when the tag
  // does not match.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed, uint8_t* out);

 private:
  // The provider's own cipher context and functions when they could be found (see the .cpp),
  // else an EVP context.
  const void* direct_ = nullptr;
  void* algctx_ = nullptr;
  void* ctx_ = nullptr;
};

// One chunk's nonce: the counter (big-endian, 2 bytes) then bytes 2..11 of the IV.
std::array<uint8_t, 12> ChunkNonce(uint16_t counter, const Bytes16& iv);

// Sealed bytes a chunk adds to its payload (16 for the AEAD kinds, 4 for the hash of
// aes-128-cfb, 0 for none).
size_t ChunkOverhead(Security security);

}  // namespace tarvex::outbound::vmess
