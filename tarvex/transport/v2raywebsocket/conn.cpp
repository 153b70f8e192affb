#include "tarvex/transport/v2raywebsocket/conn.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/transport/v2raywebsocket/frame.h"

namespace tarvex::transport::v2raywebsocket {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Payload left in a frame below this is read with a full chunk into the buffer (with the
// frames behind it), larger rests straight into the caller's buffer.
constexpr size_t kDirectReadMin = 16 * 1024;

using WriteLock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Received bytes. Unlike a vector's, its growth leaves the new room unwritten: a vector would
// clear the 64 KiB of every lower read first.
class ReadBuffer {
 public:
  explicit ReadBuffer(const std::vector<uint8_t>& initial)
      : data_(new uint8_t[initial.size()]), size_(initial.size()), cap_(initial.size()) {
    if (size_ > 0) std::memcpy(data_.get(), initial.data(), size_);
  }

  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> From(size_t pos) const {
    return std::span<const uint8_t>(data_.get() + pos, size_ - pos);
  }
  // Drops the first `n` bytes.
  void Consume(size_t n) {
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= std::min(n, size_);
  }
  // Room for at least `n` more bytes after the current ones; `Added` then counts what came.
  std::span<uint8_t> Room(size_t n) {
    if (cap_ - size_ < n) {
      size_t cap = std::max(size_ + n, 2 * cap_);
      std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      cap_ = cap;
    }
    return std::span<uint8_t>(data_.get() + size_, cap_ - size_);
  }
  void Added(size_t n) { size_ += n; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
  size_t cap_;
};

std::array<uint8_t, 4> RandomMask() {
  std::array<uint8_t, 4> m{};
  RAND_bytes(m.data(), 4);
  return m;
}

class WebsocketConn final : public adapter::OpaqueStream,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(adapter::StreamPtr lower, Destination remote, Side side,
                std::vector<uint8_t> frame_prefix, std::vector<uint8_t> payload_prefix)
      : OpaqueStream(std::move(lower)),
        remote_(std::move(remote)),
        client_(side == Side::kClient),
        rbuf_(frame_prefix),
        payload_prefix_(std::move(payload_prefix)),
        lock_(lower_->GetExecutor(), 1) {}

  ~WebsocketConn() override { lower_->Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    if (read_error_) co_return *read_error_;
    if (prefix_pos_ < payload_prefix_.size()) {
      size_t n = std::min(buf.size(), payload_prefix_.size() - prefix_pos_);
      std::memcpy(buf.data(), payload_prefix_.data() + prefix_pos_, n);
      prefix_pos_ += n;
      if (prefix_pos_ == payload_prefix_.size()) {
        payload_prefix_.clear();
        prefix_pos_ = 0;
      }
      co_return n;
    }
    // One read goes on through the binary frames already buffered, so a peer that writes small
    // frames does not cost a read (and a relay write) per frame; it waits for more bytes only
    // before its first byte.
    size_t total = 0;
    while (true) {
      if (remaining_ > 0) {
        if (total > 0 && rpos_ == rbuf_.size()) co_return total;
        auto n = co_await ReadPayload(
            buf.subspan(total).first(std::min<uint64_t>(buf.size() - total, remaining_)));
        if (!n.ok()) co_return Fail(n.error());
        total += *n;
        if (total == buf.size()) co_return total;
        continue;
      }
      if (total > 0) {
        // Only a whole binary frame header continues this read; control frames, other data
        // frames and partial headers are left to the next one.
        auto p = ParseFrameHeader(rbuf_.From(rpos_));
        if (!p.ok() || !p->has_value() || (**p).header.IsControl()) co_return total;
        if (!IsStreamData((**p).header)) co_return total;
        NoteDataFrame((**p).header);
        rpos_ += (**p).size;
        cur_ = (**p).header;
        offset_ = 0;
        remaining_ = cur_.length;
        continue;
      }
      auto st = co_await NextFrame();
      if (!st.ok()) co_return Fail(st.error());
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    co_return co_await WriteFrame(kBinary, buf);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    auto task = [self]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // A close frame when no other write holds the connection; the lower close ends that one.
      if (self->lock_.try_send(boost::system::error_code())) {
        std::vector<uint8_t> frame = self->Frame(kClose, std::array<uint8_t, 2>{0x03, 0xE8});
        asio::steady_timer timer(self->GetExecutor(), std::chrono::seconds(15));
        auto lower = self->lower_;
        co_await (lower->Write(frame) || timer.async_wait(asio::use_awaitable));
        self->lower_->Close();
        // Let a frame that waits for the connection go on to fail on the closed stream; the
        // reader answering the peer's close frame would otherwise wait for ever.
        self->lock_.try_receive([](boost::system::error_code) {});
        co_return;
      }
      self->lower_->Close();
    };
    asio::co_spawn(GetExecutor(), std::move(task), asio::detached);
  }

  Destination RemoteAddr() const override {
    return remote_.IsValid() ? remote_ : lower_->RemoteAddr();
  }
  // Ending the sending side ends the connection (with a close frame), and reads keep no
  // deadlines here: both answer as a plain stream does.
  asio::awaitable<Status> CloseWrite() override { return Stream::CloseWrite(); }
  bool SetReadDeadline(adapter::Deadline deadline) override { return false; }

 private:
  Error Fail(const Error& e) {
    read_error_ = e;
    return e;
  }

  // Fills rbuf_ until it holds at least `need` unread bytes.
  asio::awaitable<Status> Fill(size_t need) {
    // Large reads: the payload that arrives with a header is handed out in one piece, so an
    // echoing peer does not answer with a run of small writes.
    while (rbuf_.size() - rpos_ < need) {
      if (rpos_ > 0) {
        rbuf_.Consume(rpos_);
        rpos_ = 0;
      }
      auto n = co_await lower_->ReadSome(rbuf_.Room(kReadChunk));
      if (!n.ok()) co_return n.error();
      rbuf_.Added(*n);
    }
    co_return Ok();
  }

  asio::awaitable<Result<size_t>> ReadPayload(std::span<uint8_t> out) {
    // The end of a frame cut by the last read comes with what follows it: a peer that writes
    // small frames (2 KiB is common) then costs one lower read per chunk, not one more for the
    // short rest of the frame at each chunk's end.
    if (rpos_ == rbuf_.size() && remaining_ < kDirectReadMin) {
      if (auto st = co_await Fill(1); !st.ok()) co_return st.error();
    }
    size_t n;
    if (rpos_ < rbuf_.size()) {
      n = std::min(out.size(), rbuf_.size() - rpos_);
      std::memcpy(out.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
    } else {
      auto r = co_await lower_->ReadSome(out);
      if (!r.ok()) co_return r.error();
      n = *r;
    }
    if (cur_.masked) MaskBytes(out.first(n), cur_.mask, offset_);
    offset_ += n;
    remaining_ -= n;
    co_return n;
  }

  // Whether a data frame's payload belongs to the stream: binary frames and the continuation
  // frames of a fragmented binary message. Follows which message is open.
  bool IsStreamData(const FrameHeader& h) const {
    return h.opcode == kBinary || (h.opcode == kContinuation && binary_message_);
  }
  // Notes a data frame taken from the buffer.
  void NoteDataFrame(const FrameHeader& h) {
    if (h.opcode != kContinuation) binary_message_ = h.opcode == kBinary;
    if (h.fin) binary_message_ = false;
  }

  // Takes the next frame header; handles control frames and skips non-binary data frames.
  asio::awaitable<Status> NextFrame() {
    std::optional<ParsedHeader> parsed;
    while (true) {
      auto p = ParseFrameHeader(rbuf_.From(rpos_));
      if (!p.ok()) co_return p.error();
      if (p->has_value()) {
        parsed = **p;
        break;
      }
      if (auto st = co_await Fill(rbuf_.size() - rpos_ + 1); !st.ok()) co_return st;
    }
    rpos_ += parsed->size;
    cur_ = parsed->header;
    offset_ = 0;
    remaining_ = cur_.length;
    if (cur_.IsControl()) {
      if (auto st = co_await Fill(remaining_); !st.ok()) co_return st;
      std::vector<uint8_t> payload(rbuf_.data() + rpos_, rbuf_.data() + rpos_ + remaining_);
      rpos_ += remaining_;
      remaining_ = 0;
      if (cur_.masked) MaskBytes(payload, cur_.mask, 0);
      co_return co_await Control(cur_.opcode, payload);
    }
    bool data = IsStreamData(cur_);
    NoteDataFrame(cur_);
    if (!data) {
      // Text messages (and their continuation frames) are skipped whole.
      uint8_t scratch[4096];
      while (remaining_ > 0) {
        auto n = co_await ReadPayload(
            std::span(scratch, std::min<uint64_t>(sizeof scratch, remaining_)));
        if (!n.ok()) co_return n.error();
      }
    }
    co_return Ok();
  }

  asio::awaitable<Status> Control(uint8_t opcode, std::vector<uint8_t> payload) {
    if (opcode == kPing) {
      // A failed pong shows up on the next read or write.
      co_await WriteFrame(kPong, payload);
      co_return Ok();
    }
    if (opcode == kPong) co_return Ok();
    // Close.
    int code = 1005;
    std::string reason;
    std::vector<uint8_t> answer;
    bool valid = true;
    if (payload.size() == 1) valid = false;
    if (payload.size() >= 2) {
      code = (payload[0] << 8) | payload[1];
      reason.assign(payload.begin() + 2, payload.end());
      valid = ValidCloseCode(code) && ValidUTF8(reason);
      answer.assign(payload.begin(), payload.begin() + 2);
    }
    if (!valid) answer = {0x03, 0xEA};  // 1002: protocol error
    co_await WriteFrame(kClose, answer);
    if (!valid) co_return Error::New("websocket: invalid close frame");
    co_return Error::Wrap(
        "websocket: close " + std::to_string(code) + (reason.empty() ? "" : " " + reason),
        adapter::ErrEOF());
  }

  static bool ValidCloseCode(int code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
  }

  static bool ValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = s[i];
      int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
      if (n < 0 || i + n >= s.size()) return false;
      for (int k = 1; k <= n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
      }
      i += n + 1;
    }
    return true;
  }

  std::vector<uint8_t> Frame(uint8_t opcode, std::span<const uint8_t> payload) {
    FrameHeader h;
    h.opcode = opcode;
    h.length = payload.size();
    h.masked = client_;
    if (client_) h.mask = RandomMask();
    std::array<uint8_t, kMaxFrameHeaderSize> header;
    size_t hs = EncodeFrameHeader(h, header);
    // Filled by copying, not cleared first.
    std::vector<uint8_t> out;
    out.reserve(hs + payload.size());
    out.insert(out.end(), header.begin(), header.begin() + hs);
    out.insert(out.end(), payload.begin(), payload.end());
    if (client_) MaskBytes(std::span(out).subspan(hs), h.mask, 0);
    return out;
  }

  asio::awaitable<Status> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
    // Once closed, only the close task writes (its close frame).
    if (closed_) co_return adapter::ErrClosed();
    std::vector<uint8_t> frame = Frame(opcode, payload);
    auto [ec] =
        co_await lock_.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return adapter::ErrClosed();
    Status st = co_await lower_->Write(frame);
    lock_.try_receive([](boost::system::error_code) {});
    co_return st;
  }

  Destination remote_;
  bool client_;
  std::atomic<bool> closed_{false};
  // Reader state.
  ReadBuffer rbuf_;
  size_t rpos_ = 0;
  std::vector<uint8_t> payload_prefix_;
  size_t prefix_pos_ = 0;
  FrameHeader cur_;
  bool binary_message_ = false;  // a fragmented binary message is open
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;
  std::optional<Error> read_error_;
  // Held while a frame is being written (pongs from the reader share the connection).
  WriteLock lock_;
};

}  // namespace

adapter::StreamPtr NewConn(adapter::StreamPtr lower, Destination remote, Side side,
                           std::vector<uint8_t> frame_prefix, std::vector<uint8_t> payload_prefix) {
  return std::make_shared<WebsocketConn>(std::move(lower), std::move(remote), side,
                                         std::move(frame_prefix), std::move(payload_prefix));
}

}  // namespace tarvex::transport::v2raywebsocket
