#pragma once

// BLAKE3 (hash, keyed hash, key derivation and extendable output), a portable implementation
// of the published BLAKE3 design. The Shadowsocks 2022 methods derive their session and
// identity subkeys with `Blake3DeriveKey`. Not tuned for bulk hashing: callers hash keys and
// salts.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvex::outbound::shadowsocks {

class Blake3 {
 public:
  // The plain hash.
  Blake3();
  // The keyed hash with a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, 32> key);
  // The key-material hasher of the derive-key mode for `context`.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> input);
  void Update(std::string_view input) {
    Update(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  }
  // Writes `out.size()` bytes of output (any length; the first 32 are the default-length
  // hash). Does not change the hasher, so more input may follow.
  void Finalize(std::span<uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunk_counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return 64 * size_t{blocks_compressed} + block_len; }
  };
  struct Output {
    std::array<uint32_t, 8> input_cv;
    std::array<uint32_t, 16> block_words;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;
  };

  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  static ChunkState NewChunk(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags);
  static void ChunkUpdate(ChunkState& chunk, std::span<const uint8_t> input);
  static Output ChunkOutput(const ChunkState& chunk);
  static std::array<uint32_t, 8> ChainingValue(const Output& output);
  Output ParentOutput(const std::array<uint32_t, 8>& left,
                      const std::array<uint32_t, 8>& right) const;
  void PushChunkCV(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_;
  ChunkState chunk_;
  std::array<std::array<uint32_t, 8>, 54> cv_stack_;
  uint8_t cv_stack_len_ = 0;
  uint32_t flags_;
};

// BLAKE3 of `input` with `out.size()` bytes of output.
void Blake3Hash(std::span<const uint8_t> input, std::span<uint8_t> out);
// The derive-key mode: `out.size()` bytes derived from `material` for `context`.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out);

}  // namespace tarvex::outbound::shadowsocks
