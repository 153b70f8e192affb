/*
 * Frames payloads as tunnel messages and takes incoming message sequences apart again. The decoder
 * is a state machine that accepts input cut at any byte: a prefix, then for each field a key and a
 * varint, skipped bytes or data, until the message's byte count runs out and the next prefix is
 * due. The reader feeds it from a stream and tells it about payload that bypassed its buffer.
 * Message and field counts must drop together as field bytes are consumed, or the next header is
 * looked for in the wrong place.
 */
#include "tarvex/transport/v2raygrpc/hunk.h"

#include <algorithm>
#include <cstring>

#include "tarvex/common/binary.h"

namespace tarvex::transport::v2raygrpc {

namespace {

constexpr uint8_t kDataKey = 0x0A;  // field 1, length-delimited

Error Malformed(const char* what) {
  return Error::New(std::string("v2ray-grpc: malformed message: ") + what);
}

}  // namespace

size_t HunkHeaderSize(size_t payload_size) { return 6 + common::VarintSize(payload_size); }

// For 300 bytes the varint takes 2, so `m` is 1 + 2 + 300 = 303 and the header reads 00 00 00 01
// 2F 0A AC 02. The length field has 32 bits, so `m` must stay below 2^32.
size_t PutHunkHeader(std::span<uint8_t> out, size_t payload_size) {
  size_t v = common::VarintSize(payload_size);
  uint64_t m = 1 + v + static_cast<uint64_t>(payload_size);
  out[0] = 0;
  out[1] = static_cast<uint8_t>(m >> 24);
  out[2] = static_cast<uint8_t>(m >> 16);
  out[3] = static_cast<uint8_t>(m >> 8);
  out[4] = static_cast<uint8_t>(m);
  out[5] = kDataKey;
  uint64_t n = payload_size;
  size_t i = 6;
  // Low 7 bits go first, with the top bit set while more follow: 300 gives 0x2C | 0x80 = 0xAC,
  // then 300 >> 7 = 2.
  while (n >= 0x80) {
    out[i++] = static_cast<uint8_t>(n) | 0x80;
    n >>= 7;
  }
  out[i++] = static_cast<uint8_t>(n);
  return i;
}

std::vector<uint8_t> EncodeHunk(std::span<const uint8_t> payload) {
  // Room for the longest header, cut back once its real length is known: "abc" takes 16 + 3 bytes
  // at first and 7 + 3 in the end.
  std::vector<uint8_t> out(kMaxHunkHeaderSize + payload.size());
  size_t h = PutHunkHeader(out, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + h, payload.data(), payload.size());
  out.resize(h + payload.size());
  return out;
}

Error HunkDecoder::Fail(const Error& e) {
  state_ = State::kFailed;
  error_ = e;
  return e;
}

void HunkDecoder::EndField() { state_ = message_left_ == 0 ? State::kPrefix : State::kKey; }

void HunkDecoder::SkipData(uint64_t n) {
  if (state_ != State::kData) return;
  n = std::min(n, field_left_);
  field_left_ -= n;
  message_left_ -= n;
  if (field_left_ == 0) EndField();
}

Result<HunkDecoder::Step> HunkDecoder::Next(std::span<const uint8_t> in, size_t max_data) {
  Step step;
  while (step.consumed < in.size()) {
    const uint8_t* p = in.data() + step.consumed;
    size_t avail = in.size() - step.consumed;
    switch (state_) {
      case State::kFailed:
        return error_;
      case State::kPrefix: {
        // The prefix may arrive in pieces; `have_` carries the count over to the next call.
        size_t take = std::min(avail, sizeof(prefix_) - have_);
        std::memcpy(prefix_ + have_, p, take);
        have_ += take;
        step.consumed += take;
        if (have_ < sizeof(prefix_)) break;
        have_ = 0;
        if (prefix_[0] != 0) {
          return Fail(prefix_[0] == 1 ? Error::New("v2ray-grpc: compressed message")
                                      : Malformed("bad compression flag"));
        }
        message_left_ = (uint64_t{prefix_[1]} << 24) | (uint64_t{prefix_[2]} << 16) |
                        (uint64_t{prefix_[3]} << 8) | uint64_t{prefix_[4]};
        // An empty message is a `Hunk` without data: nothing to hand out.
        if (message_left_ > 0) {
          state_ = State::kKey;
          varint_ = 0;
          varint_shift_ = 0;
        }
        break;
      }
      case State::kKey:
      case State::kLength:
      case State::kSkipVarint: {
        // One varint byte at a time; each counts against the message length.
        if (message_left_ == 0) return Fail(Malformed("field runs past the message"));
        uint8_t b = *p;
        ++step.consumed;
        --message_left_;
        // The tenth byte lands at shift 63, where only its lowest bit still fits into 64 bits; an
        // eleventh would shift past the type's width.
        if (varint_shift_ >= 64 || (varint_shift_ == 63 && (b & 0x7F) > 1)) {
          return Fail(Malformed("varint overflow"));
        }
        varint_ |= uint64_t{b & 0x7Fu} << varint_shift_;
        varint_shift_ += 7;
        if (b & 0x80) break;
        uint64_t value = varint_;
        varint_ = 0;
        varint_shift_ = 0;
        if (state_ == State::kSkipVarint) {
          EndField();
        } else if (state_ == State::kKey) {
          key_ = value;
          // The low 3 bits are the wire type and the rest the field number: 0x22 is field 4, type
          // 2.
          if ((key_ >> 3) == 0) return Fail(Malformed("field number 0"));
          // Every wire type needs at least one more byte.
          if (message_left_ == 0) return Fail(Malformed("field runs past the message"));
          switch (key_ & 7) {
            case 0:
              state_ = State::kSkipVarint;
              break;
            case 1:
              field_left_ = 8;
              state_ = State::kSkipBytes;
              break;
            case 5:
              field_left_ = 4;
              state_ = State::kSkipBytes;
              break;
            case 2:
              state_ = State::kLength;
              break;
            default:
              return Fail(Malformed("unsupported wire type"));
          }
          // `message_left_` is unsigned and would wrap if a longer field were taken from it.
          if (state_ == State::kSkipBytes && field_left_ > message_left_) {
            return Fail(Malformed("field runs past the message"));
          }
        } else {
          if (value > message_left_) return Fail(Malformed("field runs past the message"));
          field_left_ = value;
          // An empty field ends at once; left open, it would hide the message boundary when the
          // input stops here.
          if (field_left_ == 0) {
            EndField();
          } else {
            state_ = key_ == kDataKey ? State::kData : State::kSkipBytes;
          }
        }
        break;
      }
      case State::kSkipBytes: {
        uint64_t take = std::min<uint64_t>(avail, field_left_);
        step.consumed += take;
        field_left_ -= take;
        message_left_ -= take;
        if (field_left_ == 0) EndField();
        break;
      }
      case State::kData: {
        uint64_t take = std::min<uint64_t>({avail, field_left_, max_data});
        // The slice points into `in`, so it is valid only as long as the caller's buffer.
        step.data = std::span(p, static_cast<size_t>(take));
        step.consumed += take;
        field_left_ -= take;
        message_left_ -= take;
        if (field_left_ == 0) EndField();
        return step;
      }
    }
  }
  // Empty input skips the loop, yet a failed decoder must still report its error.
  if (state_ == State::kFailed) return error_;
  return step;
}

// `out` must not be empty: `Next` could not move past payload with a `max_data` of 0.
asio::awaitable<Result<size_t>> HunkReader::Read(adapter::Stream& lower, std::span<uint8_t> out) {
  while (true) {
    while (start_ < end_) {
      auto step = decoder_.Next(std::span(buf_.data() + start_, end_ - start_), out.size());
      if (!step.ok()) co_return step.error();
      start_ += step->consumed;
      if (!step->data.empty()) {
        std::memcpy(out.data(), step->data.data(), step->data.size());
        co_return step->data.size();
      }
    }
    start_ = end_ = 0;
    Result<size_t> n;
    // Capping the read at the field's remaining bytes keeps the next header out of the caller's
    // slice: with 16 left and room for 1000, at most 16 are asked for.
    if (uint64_t left = decoder_.data_remaining(); left > 0) {
      // Payload that is not buffered yet goes straight to the caller.
      auto direct = out.first(static_cast<size_t>(std::min<uint64_t>(left, out.size())));
      n = co_await lower.ReadSome(direct);
      if (n.ok()) {
        // The decoder has not seen these bytes, so its counts are moved by hand.
        decoder_.SkipData(*n);
        co_return *n;
      }
    } else {
      n = co_await lower.ReadSome(buf_);
      if (n.ok()) end_ = *n;
    }
    if (!n.ok()) {
      // A message cut short reads as the end of the stream, like a clean end.
      if (n.error().Is(adapter::ErrEOF())) co_return adapter::ErrEOF();
      co_return n.error();
    }
  }
}

}  // namespace tarvex::transport::v2raygrpc
