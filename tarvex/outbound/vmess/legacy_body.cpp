/*
 * Seals and opens the hash-prefixed chunks of the legacy body and sets up its two cipher streams.
 * The chunk functions handle plaintext only; LegacyBody encrypts and decrypts apart from them.
 */
#include "tarvex/outbound/vmess/legacy_body.h"

#include <openssl/evp.h>

#include <algorithm>

#include "tarvex/common/binary.h"

namespace tarvex::outbound::vmess {

uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    // The product wraps modulo 2^32, as the hash requires; empty data returns the starting value.
    h *= 16777619u;
  }
  return h;
}

void SealLegacyChunk(std::span<const uint8_t> data, uint8_t* out) {
  uint32_t h = Fnv1a32(data);
  out[0] = static_cast<uint8_t>(h >> 24);
  out[1] = static_cast<uint8_t>(h >> 16);
  out[2] = static_cast<uint8_t>(h >> 8);
  out[3] = static_cast<uint8_t>(h);
  std::copy(data.begin(), data.end(), out + kLegacyChunkOverhead);
}

// The hash is compared before anything is copied, so a failed call leaves `out` untouched. A
// 4-byte chunk can succeed with no data.
bool OpenLegacyChunk(std::span<const uint8_t> chunk, uint8_t* out) {
  if (chunk.size() < kLegacyChunkOverhead) return false;
  uint32_t want = common::LoadBig32(chunk.data());
  auto data = chunk.subspan(kLegacyChunkOverhead);
  if (Fnv1a32(data) != want) return false;
  // `out` may be the chunk itself: the data moves down by the hash's size.
  std::copy(data.begin(), data.end(), out);
  return true;
}

LegacyBody::LegacyBody(const RequestKeys& request, const RequestKeys& response,
                       bool from_first_byte)
    : write_(request.body_key, request.body_iv, true),
      read_(response.body_key, response.body_iv, false),
      reading_(from_first_byte) {}

}  // namespace tarvex::outbound::vmess
