#pragma once

// The "aes-128-cfb" body. Each chunk's payload is the FNV-1a hash of its data (4 bytes,
// big-endian) followed by the data; the chunk lengths are framed and masked as for the other
// kinds. The whole body byte stream of a direction (lengths, hashes, data, padding) then runs
// through one AES-128-CFB stream: the request body key and IV upward, the response ones
// downward. Under the legacy header the downward stream is the one that carried the response
// header; under the AEAD header it starts fresh at the first body byte.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/outbound/vmess/protocol.h"

namespace tarvex::outbound::vmess {

// Bytes the hash adds to a chunk's data.
inline constexpr size_t kLegacyChunkOverhead = 4;

// The 32-bit FNV-1a hash.
uint32_t Fnv1a32(std::span<const uint8_t> data);

// Writes the hash of `data` and `data` to `out` (data.size() + 4 bytes, not aliasing `data`).
void SealLegacyChunk(std::span<const uint8_t> data, uint8_t* out);
// Writes the data of `chunk` (chunk.size() - 4 bytes) to `out` (which may alias it); false when
// the chunk is shorter than its hash or the hash does not match.
bool OpenLegacyChunk(std::span<const uint8_t> chunk, uint8_t* out);

// Both body streams of one connection. Received bytes are decrypted as they arrive once
// reading has started: at once under the legacy header (`from_first_byte`), which then also
// decrypts the response header; after the response header under the AEAD one.
class LegacyBody {
 public:
  LegacyBody(const RequestKeys& request, const RequestKeys& response, bool from_first_byte);

  void Encrypt(std::span<uint8_t> data) { write_.Apply(data); }
  bool reading() const { return reading_; }
  // Decrypts newly received bytes; nothing before reading has started.
  void Received(std::span<uint8_t> data) {
    if (reading_) read_.Apply(data);
  }
  // Starts reading with the body bytes already received (decrypted here).
  void StartReading(std::span<uint8_t> buffered) {
    reading_ = true;
    read_.Apply(buffered);
  }

 private:
  CFBStream write_;
  CFBStream read_;
  bool reading_;
};

}  // namespace tarvex::outbound::vmess
