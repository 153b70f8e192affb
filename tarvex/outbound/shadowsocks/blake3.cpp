/*
 * Computes a tree hash over input that may arrive in pieces, in three modes that differ only in
 * the starting key words and a mode flag. Update fills the current chunk, and once input continues
 * past a full one, PushChunkCV merges its chaining value with the finished subtrees on the stack.
 * Finalize joins the open chunk to that stack and stretches the root node to the requested length.
 * The newest block and chunk stay uncompressed until more input comes, because the flags of a
 * final node differ from those of an inner one.
 */
#include "tarvex/outbound/shadowsocks/blake3.h"

#include <algorithm>
#include <cstring>

namespace tarvex::outbound::shadowsocks {

namespace {

// Separate bits, so they can be combined in one word. They enter the compression state, so the
// same block gives a different result in each role.
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;
constexpr uint32_t kDeriveKeyContext = 1 << 5;
constexpr uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr size_t kChunkLen = 1024;

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Additions wrap modulo 2^32, which unsigned arithmetic guarantees. Each step uses the result of
// the one before, so the statements cannot be reordered.
inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Seen as a 4x4 matrix, the state is mixed by columns in the first four calls and by diagonals in
// the last four, which spreads a change across columns. Each message word is used once per round.
inline void Round(uint32_t* s, const uint32_t* m) {
  G(s, 0, 4, 8, 12, m[0], m[1]);
  G(s, 1, 5, 9, 13, m[2], m[3]);
  G(s, 2, 6, 10, 14, m[4], m[5]);
  G(s, 3, 7, 11, 15, m[6], m[7]);
  G(s, 0, 5, 10, 15, m[8], m[9]);
  G(s, 1, 6, 11, 12, m[10], m[11]);
  G(s, 2, 7, 8, 13, m[12], m[13]);
  G(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv,
                                  const std::array<uint32_t, 16>& block, uint64_t counter,
                                  uint32_t block_len, uint32_t flags) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  uint32_t m[16];
  std::copy(block.begin(), block.end(), m);
  for (int r = 0; r < 7; ++r) {
    Round(s, m);
    // The message is reordered only between rounds, so the seventh needs no permutation after it.
    if (r == 6) break;
    uint32_t p[16];
    // Goes through a second array because writing into m directly would overwrite words still to
    // be read. The new word 0 is the old word 2, for example.
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    std::copy(p, p + 16, m);
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    // The first eight words serve as the chaining value. The last eight, which mix the input
    // chaining value back in, matter only for root output.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 16> WordsFromBlock(const uint8_t* block) {
  std::array<uint32_t, 16> w;
  for (int i = 0; i < 16; ++i) {
    // Assembles little-endian words by shifts, whatever the host byte order: bytes 01 02 03 04
    // become 0x04030201.
    w[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  return w;
}

std::array<uint32_t, 8> KeyWords(const uint8_t* key) {
  std::array<uint32_t, 8> w;
  for (int i = 0; i < 8; ++i) {
    w[i] = uint32_t{key[4 * i]} | uint32_t{key[4 * i + 1]} << 8 | uint32_t{key[4 * i + 2]} << 16 |
           uint32_t{key[4 * i + 3]} << 24;
  }
  return w;
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

// Members are initialised in declaration order, and chunk_ comes before flags_, so it must be
// built from the parameter and not from the member.
Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags)
    : key_(key), chunk_(NewChunk(key, 0, flags)), flags_(flags) {}

Blake3 Blake3::Keyed(std::span<const uint8_t, 32> key) {
  return Blake3(KeyWords(key.data()), kKeyedHash);
}

// Takes two passes: the context is hashed under its own flag, and the 32-byte result becomes the
// key for the material. The returned hasher has absorbed no material yet.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 context_hasher(kIV, kDeriveKeyContext);
  context_hasher.Update(context);
  uint8_t context_key[32];
  context_hasher.Finalize(context_key);
  return Blake3(KeyWords(context_key), kDeriveKeyMaterial);
}

Blake3::ChunkState Blake3::NewChunk(const std::array<uint32_t, 8>& key, uint64_t counter,
                                    uint32_t flags) {
  ChunkState c;
  c.cv = key;
  c.chunk_counter = counter;
  c.flags = flags;
  return c;
}

// The caller must not pass more than the chunk has room for, as no chunk limit is checked here.
void Blake3::ChunkUpdate(ChunkState& chunk, std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full block is compressed only when another byte follows, since the last block needs the
    // end flag. With 64 bytes the block stays buffered; with 65 it is compressed and one byte
    // remains.
    if (chunk.block_len == 64) {
      uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      auto out = Compress(chunk.cv, WordsFromBlock(chunk.block.data()), chunk.chunk_counter, 64,
                          chunk.flags | start);
      std::copy(out.begin(), out.begin() + 8, chunk.cv.begin());
      ++chunk.blocks_compressed;
      // The buffer must be zeroed because all 64 bytes are read later, even if the next block is
      // short.
      chunk.block.fill(0);
      chunk.block_len = 0;
    }
    size_t take = std::min<size_t>(64 - chunk.block_len, input.size());
    std::memcpy(chunk.block.data() + chunk.block_len, input.data(), take);
    chunk.block_len = static_cast<uint8_t>(chunk.block_len + take);
    input = input.subspan(take);
  }
}

// Returns the inputs of the final compression without running it, so Finalize can still add the
// root flag.
Blake3::Output Blake3::ChunkOutput(const ChunkState& chunk) {
  uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{chunk.cv, WordsFromBlock(chunk.block.data()), chunk.chunk_counter, chunk.block_len,
                chunk.flags | start | kChunkEnd};
}

std::array<uint32_t, 8> Blake3::ChainingValue(const Output& o) {
  auto out = Compress(o.input_cv, o.block_words, o.counter, o.block_len, o.flags);
  std::array<uint32_t, 8> cv;
  std::copy(out.begin(), out.begin() + 8, cv.begin());
  return cv;
}

// Parents start from the mode's key, not from a child's value, and use counter 0. Left and right
// are not interchangeable.
Blake3::Output Blake3::ParentOutput(const std::array<uint32_t, 8>& left,
                                    const std::array<uint32_t, 8>& right) const {
  std::array<uint32_t, 16> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key_, block, 0, 64, flags_ | kParent};
}

// With a count of 4, the new value joins chunk 2, then the pair 0-1, and one entry is pushed. The
// stack then holds one entry per set bit of the count. The count must not be 0, or the loop would
// not end.
void Blake3::PushChunkCV(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = ChainingValue(ParentOutput(cv_stack_[--cv_stack_len_], cv));
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is closed only when input remains, as it could be the root: exactly 1024 bytes
    // leave the stack empty.
    if (chunk_.Len() == kChunkLen) {
      auto cv = ChainingValue(ChunkOutput(chunk_));
      uint64_t total = chunk_.chunk_counter + 1;
      PushChunkCV(cv, total);
      chunk_ = NewChunk(key_, total, flags_);
    }
    size_t take = std::min(kChunkLen - chunk_.Len(), input.size());
    ChunkUpdate(chunk_, input.first(take));
    input = input.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output output = ChunkOutput(chunk_);
  // The top entry is the newest and smallest subtree, so it is joined first, as the left child.
  // With three chunks, the open chunk 2 is paired with the parent of chunks 0 and 1.
  for (size_t i = cv_stack_len_; i > 0; --i) {
    output = ParentOutput(cv_stack_[i - 1], ChainingValue(output));
  }
  uint64_t block = 0;
  while (!out.empty()) {
    // The output block number replaces the node's own counter, so a shorter output is a prefix of
    // a longer one. A request for 100 bytes takes 64 from block 0 and 36 from block 1.
    auto words = Compress(output.input_cv, output.block_words, block++, output.block_len,
                          output.flags | kRoot);
    uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) {
      bytes[4 * i] = static_cast<uint8_t>(words[i]);
      bytes[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
      bytes[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
      bytes[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
    }
    size_t take = std::min<size_t>(64, out.size());
    std::memcpy(out.data(), bytes, take);
    out = out.subspan(take);
  }
}

void Blake3Hash(std::span<const uint8_t> input, std::span<uint8_t> out) {
  Blake3 h;
  h.Update(input);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace tarvex::outbound::shadowsocks
