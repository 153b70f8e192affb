/*
 * Builds and parses the short messages that open a multiplexed connection and its streams, and
 * frames packets carried on them. The append functions fill a caller's vector and send nothing, so
 * several messages can share one write. The read functions take no byte beyond their own message,
 * because what follows belongs to the next message or to the payload. Two stream wrappers work in
 * place: one adds and strips padding on the first records of each direction, the other puts saved
 * bytes in front of the first write. Both keep themselves alive while a read or write is
 * suspended.
 */
#include "tarvex/common/mux/internal/protocol.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/socksaddr/socksaddr.h"

namespace tarvex::common::mux::internal {

namespace {

// One generator serves all callers, and the mutex is needed because std::mt19937 is not
// thread-safe. The remainder is 0 to 511, so the result runs from 256 to 767.
uint16_t RandomPadding() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  return static_cast<uint16_t>(256 + rng() % 512);
}

// Reads and drops n bytes in pieces of at most 1024; 2500 bytes take reads of 1024, 1024 and 452.
// Zero returns success without touching the stream.
asio::awaitable<Status> Skip(adapter::Stream& stream, size_t n) {
  uint8_t sink[1024];
  while (n > 0) {
    size_t take = std::min(n, sizeof(sink));
    auto st = co_await adapter::ReadFull(stream, std::span<uint8_t>(sink, take));
    if (!st.ok()) co_return st;
    n -= take;
  }
  co_return Ok();
}

asio::awaitable<Result<Destination>> ReadSocksAddr(adapter::Stream& stream) {
  uint8_t buf[260];
  auto st = co_await adapter::ReadFull(stream, std::span<uint8_t>(buf, 2));
  if (!st.ok()) co_return st.error();
  // Two bytes are enough to know the full size: the type, and for a domain its length. An IPv4
  // address with its port takes 7 bytes, so 5 more are read. The longest domain form is 1 + 1 +
  // 255 + 2 = 259 bytes, which fits the buffer.
  size_t size = common::socksaddr::SizeFromPrefix(std::span<const uint8_t>(buf, 2));
  // Parse is called here just for the error it gives on these two bytes.
  if (size == 0) co_return common::socksaddr::Parse(std::span<const uint8_t>(buf, 2)).error();
  if (size > 2) {
    st = co_await adapter::ReadFull(stream, std::span<uint8_t>(buf + 2, size - 2));
    if (!st.ok()) co_return st.error();
  }
  auto parsed = common::socksaddr::Parse(std::span<const uint8_t>(buf, size));
  if (!parsed.ok()) co_return parsed.error();
  co_return std::move(parsed->first);
}

// See NewPaddingStream.
class PaddingStream final : public adapter::OpaqueStream,
                            public std::enable_shared_from_this<PaddingStream> {
 public:
  using OpaqueStream::OpaqueStream;

  // Works through one record at a time: data, then its padding, then the next header. A header of
  // 00 05 01 00 sets 5 data bytes and 256 padding bytes. A record without data makes the loop go
  // on to the next one instead of returning.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    for (;;) {
      if (read_remaining_ > 0) {
        // The read is capped at the record's remaining data, or padding bytes would reach the
        // caller.
        auto n = co_await lower_->ReadSome(buf.first(std::min(buf.size(), read_remaining_)));
        if (!n.ok()) co_return n;
        read_remaining_ -= *n;
        co_return n;
      }
      if (padding_remaining_ > 0) {
        auto st = co_await Skip(*lower_, padding_remaining_);
        if (!st.ok()) co_return st.error();
        padding_remaining_ = 0;
      }
      // This test comes after the padding skip, so the padding of the last framed record is
      // removed before reads go straight to the lower stream.
      if (read_records_ >= kFirstPaddings) co_return co_await lower_->ReadSome(buf);
      uint8_t h[4];
      auto st = co_await adapter::ReadFull(*lower_, h);
      if (!st.ok()) co_return st.error();
      ++read_records_;
      read_remaining_ = size_t{h[0]} << 8 | h[1];
      padding_remaining_ = size_t{h[2]} << 8 | h[3];
    }
  }

  // Cuts the buffer into records until the quota is used up, then sends the rest as it is. A first
  // write of 70000 bytes becomes records of 65535 and 4465 data bytes. An empty write uses up no
  // record, which matters because the peer counts records to know when framing stops.
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    while (written_records_ < kFirstPaddings && !buf.empty()) {
      size_t n = std::min<size_t>(buf.size(), 0xffff);
      uint16_t padding = RandomPadding();
      std::vector<uint8_t> record;
      record.reserve(4 + n + padding);
      common::AppendBig16(record, static_cast<uint16_t>(n));
      common::AppendBig16(record, padding);
      record.insert(record.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      // The padding is zero-filled by resize; just its length is random.
      record.resize(record.size() + padding);
      ++written_records_;
      auto st = co_await lower_->Write(record);
      if (!st.ok()) co_return st;
      buf = buf.subspan(n);
    }
    // The loop may have sent everything already, in which case no empty write goes to the lower
    // stream.
    if (buf.empty()) co_return Ok();
    co_return co_await lower_->Write(buf);
  }

 private:
  size_t read_remaining_ = 0;
  size_t padding_remaining_ = 0;
  int read_records_ = 0;
  int written_records_ = 0;
};

class PrefixStream final : public adapter::OpaqueStream,
                           public std::enable_shared_from_this<PrefixStream> {
 public:
  PrefixStream(adapter::StreamPtr lower, std::vector<uint8_t> prefix)
      : OpaqueStream(std::move(lower)), prefix_(std::move(prefix)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await lower_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    if (prefix_.empty()) co_return co_await lower_->Write(buf);
    std::vector<uint8_t> first = std::move(prefix_);
    // A moved-from vector has no guaranteed content, so it is cleared to make later writes take
    // the direct path. This happens before the write is awaited, and a failed write does not bring
    // the prefix back.
    prefix_.clear();
    first.insert(first.end(), buf.begin(), buf.end());
    co_return co_await lower_->Write(first);
  }

 private:
  std::vector<uint8_t> prefix_;
};

}  // namespace

// Version 0 ends after two bytes, whatever the padding field says. Version 1, protocol 2 with a
// padding length of 256 gives 01 02 01 01 00 and 256 zero bytes, 261 in all.
void AppendSessionRequest(std::vector<uint8_t>& out, const SessionRequest& request,
                          std::optional<uint16_t> padding_length) {
  out.push_back(request.version);
  out.push_back(request.protocol);
  if (request.version != kVersion1) return;
  out.push_back(request.padding ? 1 : 0);
  if (!request.padding) return;
  uint16_t n = padding_length ? *padding_length : RandomPadding();
  common::AppendBig16(out, n);
  out.resize(out.size() + n);
}

asio::awaitable<Result<SessionRequest>> ReadSessionRequest(adapter::Stream& stream) {
  uint8_t h[2];
  auto st = co_await adapter::ReadFull(stream, h);
  if (!st.ok()) co_return st.error();
  SessionRequest request;
  request.version = h[0];
  request.protocol = h[1];
  if (request.version > kVersion1) {
    co_return Error::New("unsupported version: " + std::to_string(request.version));
  }
  if (request.version == kVersion1) {
    uint8_t padding = 0;
    st = co_await adapter::ReadFull(stream, std::span<uint8_t>(&padding, 1));
    if (!st.ok()) co_return st.error();
    request.padding = padding != 0;
    if (request.padding) {
      uint8_t len[2];
      st = co_await adapter::ReadFull(stream, len);
      if (!st.ok()) co_return st.error();
      // The session's first frame starts right after the padding, so all of it must be consumed
      // here. A length of zero is accepted and skips nothing.
      st = co_await Skip(stream, size_t{len[0]} << 8 | len[1]);
      if (!st.ok()) co_return st.error();
    }
  }
  co_return request;
}

Status AppendStreamRequest(std::vector<uint8_t>& out, const StreamRequest& request) {
  uint16_t flags = 0;
  if (request.udp) flags |= kFlagUDP;
  // The address flag counts just together with UDP, and ReadStreamRequest applies the same rule.
  // UDP with addresses gives flags of 3, written as 00 03.
  if (request.udp && request.packet_addr) flags |= kFlagAddr;
  common::AppendBig16(out, flags);
  return common::socksaddr::Append(out, request.destination);
}

asio::awaitable<Result<StreamRequest>> ReadStreamRequest(adapter::Stream& stream) {
  uint8_t h[2];
  auto st = co_await adapter::ReadFull(stream, h);
  if (!st.ok()) co_return st.error();
  uint16_t flags = common::LoadBig16(h);
  auto dest = co_await ReadSocksAddr(stream);
  if (!dest.ok()) co_return dest.error();
  StreamRequest request;
  request.udp = (flags & kFlagUDP) != 0;
  request.packet_addr = request.udp && (flags & kFlagAddr) != 0;
  request.destination = std::move(dest).value();
  co_return request;
}

// Each length byte holds seven bits, lowest group first, and its top bit says that another
// follows. The bytes AC 02 give 44 + (2 << 7) = 300.
asio::awaitable<Result<std::string>> ReadVString(adapter::Stream& stream) {
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    uint8_t b = 0;
    auto st = co_await adapter::ReadFull(stream, std::span<uint8_t>(&b, 1));
    if (!st.ok()) co_return st.error();
    len |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
    // A fourth byte that still asks for another is refused, which keeps the shift at 21 or less.
    if (i >= 3) co_return Error::New("message too long");
  }
  // The limit is checked before the string is allocated, so a peer's length cannot cause a larger
  // allocation.
  if (len > 65536) co_return Error::New("message too long");
  std::string text(len, '\0');
  auto st = co_await adapter::ReadFull(
      stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!st.ok()) co_return st.error();
  co_return text;
}

// On success just the status byte is consumed, leaving the stream at the first byte of its data.
asio::awaitable<Status> ReadStreamResponse(adapter::Stream& stream) {
  uint8_t status = 0;
  auto st = co_await adapter::ReadFull(stream, std::span<uint8_t>(&status, 1));
  if (!st.ok()) co_return st;
  if (status == kStatusSuccess) co_return Ok();
  if (status != kStatusError) {
    co_return Error::New("unexpected response status: " + std::to_string(status));
  }
  auto message = co_await ReadVString(stream);
  if (!message.ok()) co_return message.error();
  co_return Error::New("remote error: " + *message);
}

void AppendErrorResponse(std::vector<uint8_t>& out, std::string_view message) {
  out.push_back(kStatusError);
  // Cut to the longest text ReadVString accepts; otherwise the peer would report the length
  // instead of the message.
  message = message.substr(0, 65536);
  common::AppendVarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
}

Status AppendPacket(std::vector<uint8_t>& out, bool with_addr, const Destination& dest,
                    std::span<const uint8_t> payload) {
  // Checked before anything is appended: the length field has 16 bits, and 65536 would be written
  // as 0.
  if (payload.size() > 0xffff) return Error::New("packet too large");
  if (with_addr) TVX_RETURN_IF_ERROR(common::socksaddr::Append(out, dest));
  common::AppendBig16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return Ok();
}

asio::awaitable<Result<std::pair<size_t, Destination>>> ReadPacket(adapter::Stream& stream,
                                                                   bool with_addr,
                                                                   std::span<uint8_t> buf) {
  Destination from;
  if (with_addr) {
    auto dest = co_await ReadSocksAddr(stream);
    if (!dest.ok()) co_return dest.error();
    from = std::move(dest).value();
  }
  uint8_t h[2];
  auto st = co_await adapter::ReadFull(stream, h);
  if (!st.ok()) co_return st.error();
  size_t len = size_t{h[0]} << 8 | h[1];
  // With a length of 1500 and a buffer of 1000, 1000 bytes are kept and 500 skipped below, so the
  // next call starts at a packet boundary. Without addresses the returned destination stays
  // default-constructed, and the caller has to know the peer.
  size_t keep = std::min(len, buf.size());
  st = co_await adapter::ReadFull(stream, buf.first(keep));
  if (!st.ok()) co_return st.error();
  st = co_await Skip(stream, len - keep);
  if (!st.ok()) co_return st.error();
  co_return std::make_pair(keep, std::move(from));
}

void AppendBrutalRequest(std::vector<uint8_t>& out, uint64_t receive_bps) {
  // Highest byte first: 1000000 becomes 00 00 00 00 00 0F 42 40.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(receive_bps >> (8 * i)));
}

asio::awaitable<Result<uint64_t>> ReadBrutalRequest(adapter::Stream& stream) {
  uint8_t b[8];
  auto st = co_await adapter::ReadFull(stream, b);
  if (!st.ok()) co_return st.error();
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  co_return v;
}

void AppendBrutalResponse(std::vector<uint8_t>& out, bool ok, uint64_t receive_bps,
                          std::string_view message) {
  // Here 1 means success, the reverse of the stream status byte, where 0 does.
  out.push_back(ok ? 1 : 0);
  if (ok) {
    AppendBrutalRequest(out, receive_bps);
    return;
  }
  common::AppendVarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
}

asio::awaitable<Result<uint64_t>> ReadBrutalResponse(adapter::Stream& stream) {
  uint8_t ok = 0;
  auto st = co_await adapter::ReadFull(stream, std::span<uint8_t>(&ok, 1));
  if (!st.ok()) co_return st.error();
  // Any nonzero byte counts as success, and the rate has the same 8-byte form as in the request.
  if (ok != 0) co_return co_await ReadBrutalRequest(stream);
  auto message = co_await ReadVString(stream);
  if (!message.ok()) co_return message.error();
  co_return Error::New("brutal exchange: " + *message);
}

adapter::StreamPtr NewPaddingStream(adapter::StreamPtr lower) {
  // The wrapper has to be owned by a shared_ptr, since its methods call shared_from_this, which
  // throws otherwise. The same holds for the prefix stream below.
  return std::make_shared<PaddingStream>(std::move(lower));
}

adapter::StreamPtr NewPrefixStream(adapter::StreamPtr lower, std::vector<uint8_t> prefix) {
  return std::make_shared<PrefixStream>(std::move(lower), std::move(prefix));
}

}  // namespace tarvex::common::mux::internal
