#pragma once

// The chunked transfer coding of HTTP/1.1 bodies, decoded as bytes arrive (no I/O here).
//
// Every line is bounded: a chunk header (the size and its extensions) holds at most
// kMaxChunkHeader bytes and the trailer section at most the trailer limit, so a peer cannot
// make the decoder hold more than that whatever it sends. Chunk data is not held: it is
// appended to the caller's body as it comes. Lines end in CRLF.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tarvex/common/error.h"

namespace tarvex {

class ChunkedDecoder {
 public:
  // A chunk-size line with its extensions and line end.
  static constexpr size_t kMaxChunkHeader = 8 * 1024;
  static constexpr size_t kDefaultTrailerLimit = 64 * 1024;

  // `body_limit`: the most data the chunks may carry in all.
  explicit ChunkedDecoder(uint64_t body_limit, size_t trailer_limit = kDefaultTrailerLimit)
      : body_limit_(body_limit), trailer_limit_(trailer_limit) {}

  // Takes the next bytes and appends the chunks' data to `body`. Returns how many bytes were
  // used: all of `in`, or fewer once the body is complete (the rest follows the message).
  // Failures: "chunk header too large", "malformed chunk size", "malformed chunk extension",
  // "malformed chunk end", "trailer too large", "malformed trailer", "body too large" (see
  // `too_large`). After a failure the decoder takes nothing more.
  Result<size_t> Decode(std::span<const uint8_t> in, std::string& body);

  // Whether the last chunk and the trailer section have been read.
  bool done() const { return state_ == State::kDone; }
  // Whether the failure was the body limit.
  bool too_large() const { return too_large_; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };

  Status TakeSizeLine();
  Status TakeTrailerLine();
  Error Fail(const char* text);

  uint64_t body_limit_;
  size_t trailer_limit_;
  State state_ = State::kSize;
  uint64_t left_ = 0;       // data left in the current chunk
  uint64_t received_ = 0;   // data of all chunks so far
  size_t trailer_size_ = 0;
  bool too_large_ = false;
  std::string line_;        // the line being read (without its end)
};

}  // namespace tarvex
