/*
 * Decodes an HTTP/1.1 chunked body incrementally, appending chunk data to the caller's string as
 * input arrives in pieces of whatever size. Decode runs a state machine that cycles from size line
 * to data to the CRLF after the data, until a zero-size chunk moves it on to trailer lines and an
 * empty line ends the body. Line-based states gather bytes in line_, which survives between calls,
 * so a line may be split anywhere. The Take methods interpret a finished line and choose the next
 * state, while the free functions only check syntax. Failure is final, because Fail parks the
 * decoder in kFailed.
 */
#include "tarvex/common/http_chunked.h"

#include <algorithm>
#include <string_view>

#include "tarvex/common/http_token.h"

namespace tarvex {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsHTTPTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// A quoted-string at the front of `s` (RFC 9110 section 5.6.4), removed; false when malformed.
bool TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  // Starts past the opening quote. The unsigned cast matters: with a signed char, bytes from 0x80
  // up would be negative and be rejected as control characters.
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash consumes the next byte too, so an escaped quote does not end the string; a
      // backslash as the last byte is malformed.
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return false;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), then blanks.
bool ValidExtensions(std::string_view s) {
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    size_t name = TokenLength(s);
    if (name == 0) return false;
    s.remove_prefix(name);
    SkipBlanks(s);
    // A name without a value is complete; the next pass demands another semicolon or the end. So
    // ";a;b=1" passes, while "; " fails for lack of a name.
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (!s.empty() && s.front() == '"') {
      if (!TakeQuoted(s)) return false;
      continue;
    }
    size_t value = TokenLength(s);
    if (value == 0) return false;
    s.remove_prefix(value);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidField(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsHTTPToken(line.substr(0, colon))) return false;
  return std::all_of(line.begin() + static_cast<ptrdiff_t>(colon) + 1, line.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

}  // namespace

// Body bytes appended before the failure stay with the caller.
Error ChunkedDecoder::Fail(const char* text) {
  state_ = State::kFailed;
  line_.clear();
  line_.shrink_to_fit();
  return Error::New(text);
}

Status ChunkedDecoder::TakeSizeLine() {
  std::string_view line = line_;
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    int v = HexDigit(line[digits]);
    if (v < 0) break;
    // Checked before the shift, which would otherwise drop the top four bits and turn a huge size
    // into a small one. Leading zeros are harmless; "1a" gives 1, then 1 * 16 + 10 = 26.
    if (size > (UINT64_MAX >> 4)) return Fail("malformed chunk size");
    size = (size << 4) | static_cast<uint64_t>(v);
  }
  if (digits == 0) return Fail("malformed chunk size");
  if (!ValidExtensions(line.substr(digits))) return Fail("malformed chunk extension");
  // Subtracting avoids the overflow that received_ + size could hit. The test also keeps received_
  // within body_limit_, so the subtraction cannot wrap on later chunks.
  if (size > body_limit_ - received_) {
    too_large_ = true;
    return Fail("body too large");
  }
  // The whole chunk is counted when announced, before its data arrives.
  received_ += size;
  left_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  return Ok();
}

// Trailer fields are checked for syntax and then dropped.
Status ChunkedDecoder::TakeTrailerLine() {
  if (line_.empty()) {
    state_ = State::kDone;
    return Ok();
  }
  if (!ValidField(line_)) return Fail("malformed trailer");
  return Ok();
}

Result<size_t> ChunkedDecoder::Decode(std::span<const uint8_t> in, std::string& body) {
  const auto* p = reinterpret_cast<const char*>(in.data());
  const char* const end = p + in.size();
  while (p < end) {
    switch (state_) {
      case State::kDone:
        // Bytes after the body are left unconsumed; the returned count tells the caller where they
        // begin.
        return static_cast<size_t>(p - reinterpret_cast<const char*>(in.data()));
      case State::kFailed:
        return Error::New("malformed chunked body");
      case State::kData: {
        // The minimum is taken in 64 bits so that a large left_ is not truncated where size_t is
        // narrower.
        auto n = static_cast<size_t>(std::min<uint64_t>(left_, static_cast<uint64_t>(end - p)));
        body.append(p, n);
        p += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kSize:
      case State::kDataEnd:
      case State::kTrailer: {
        // One line, up to its LF; its bound counts the line end too.
        size_t bound = state_ == State::kSize      ? kMaxChunkHeader
                       : state_ == State::kDataEnd ? 2
                                                   : trailer_limit_ - trailer_size_;
        const char* nl = std::find(p, end, '\n');
        size_t take = static_cast<size_t>(nl - p) + (nl < end ? 1 : 0);
        if (line_.size() + take > bound) {
          if (state_ == State::kSize) return Fail("chunk header too large");
          if (state_ == State::kDataEnd) return Fail("malformed chunk end");
          return Fail("trailer too large");
        }
        if (state_ == State::kTrailer) trailer_size_ += take;
        line_.append(p, static_cast<size_t>(nl - p));
        p += take;
        // No LF yet: the partial line waits in line_ for the next call.
        if (nl == end) break;
        // The line is complete: it must end in CRLF and hold no other CR.
        if (line_.empty() || line_.back() != '\r' ||
            line_.find('\r') != line_.size() - 1) {
          if (state_ == State::kDataEnd) return Fail("malformed chunk end");
          return Fail(state_ == State::kSize ? "malformed chunk size" : "malformed trailer");
        }
        line_.pop_back();
        Status taken = Ok();
        if (state_ == State::kSize) {
          taken = TakeSizeLine();
        } else if (state_ == State::kDataEnd) {
          if (!line_.empty()) return Fail("malformed chunk end");
          state_ = State::kSize;
        } else {
          taken = TakeTrailerLine();
        }
        if (!taken.ok()) return taken.error();
        // Clearing comes last, since the Take methods read line_, and the next line must start
        // empty.
        line_.clear();
        break;
      }
    }
  }
  return in.size();
}

}  // namespace tarvex
