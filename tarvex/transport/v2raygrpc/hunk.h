#pragma once

// The wire format of the gRPC tunnel: each write travels as one gRPC message (a compression
// flag 0 and the message length as 4 bytes big-endian) holding one protobuf `Hunk` whose
// field 1 (`data`, bytes) is the payload:
//
//   00 | M (4 bytes) | 0A | varint N | N payload bytes        with M = 1 + len(varint N) + N
//
// `HunkDecoder` reads such a sequence incrementally. It goes by the gRPC length prefix, so a
// message of length 0 (how a library encodes a `Hunk` with empty `data`) is an empty message,
// and fields other than 1 are skipped. It never buffers a payload: the bytes of `data` are
// handed out as slices of the input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::transport::v2raygrpc {

namespace asio = boost::asio;

// The most bytes `PutHunkHeader` writes: 5 prefix bytes, the key, a 10-byte varint.
inline constexpr size_t kMaxHunkHeaderSize = 16;
// The largest payload put into one message; longer writes are split. Library peers refuse
// messages above 4 MiB by default.
inline constexpr size_t kMaxHunkPayload = 1 << 20;

// Writes the header of a message with a `payload_size`-byte payload at the start of `out`
// (which must hold `kMaxHunkHeaderSize` bytes); returns its length (6 + varint length).
size_t PutHunkHeader(std::span<uint8_t> out, size_t payload_size);
// Bytes `PutHunkHeader` writes for `payload_size`.
size_t HunkHeaderSize(size_t payload_size);
// One whole message carrying `payload`.
std::vector<uint8_t> EncodeHunk(std::span<const uint8_t> payload);

// "v2ray-grpc: compressed message", "v2ray-grpc: malformed message: <what>".
class HunkDecoder {
 public:
  struct Step {
    size_t consumed = 0;            // bytes of the input used, `data` included
    std::span<const uint8_t> data;  // payload bytes found (empty when none yet)
  };

  // Consumes framing bytes of `in` until payload bytes are reached, and returns the payload
  // bytes available in `in` (at most the rest of the current field and at most `max_data`,
  // which must be above 0). Consumes nothing only when `in` is empty. Errors are final.
  Result<Step> Next(std::span<const uint8_t> in, size_t max_data = SIZE_MAX);

  // Payload bytes of the current `data` field that have not been handed out yet.
  uint64_t data_remaining() const { return state_ == State::kData ? field_left_ : 0; }
  // Marks `n` payload bytes (at most `data_remaining()`) as consumed without going through
  // `Next`: for a caller that read them straight into its own buffer.
  void SkipData(uint64_t n);
  // True between messages: the end of input here is a clean end of stream.
  bool AtMessageBoundary() const { return state_ == State::kPrefix && have_ == 0; }

 private:
  enum class State { kPrefix, kKey, kLength, kData, kSkipBytes, kSkipVarint, kFailed };

  Error Fail(const Error& e);
  // Called after a field ends: the next key, or the next message.
  void EndField();

  State state_ = State::kPrefix;
  uint8_t prefix_[5] = {};
  size_t have_ = 0;            // prefix bytes collected
  uint64_t message_left_ = 0;  // bytes of the current message not yet consumed
  uint64_t varint_ = 0;        // varint being collected
  unsigned varint_shift_ = 0;
  uint64_t key_ = 0;
  uint64_t field_left_ = 0;  // bytes left of a length-delimited field
  Error error_;
};

// Reads the payload bytes of a message sequence from a stream, through a buffer of its own;
// payload bytes beyond what is buffered go straight into the caller's slice. The end of the
// stream, between messages or inside one, reads as `adapter::ErrEOF()`; a decoding error is
// returned and is final. One reader at a time.
class HunkReader {
 public:
  explicit HunkReader(size_t buffer_size = 4096) : buf_(buffer_size) {}

  asio::awaitable<Result<size_t>> Read(adapter::Stream& lower, std::span<uint8_t> out);

 private:
  HunkDecoder decoder_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace tarvex::transport::v2raygrpc
