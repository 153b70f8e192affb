// The stream of the stream-cipher methods (an IV each way, then the encrypted bytes) and of
// "none" (no IV, no encryption). The first write carries the request address in front of the
// payload.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/io.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/socksaddr/socksaddr.h"
#include "tarvex/outbound/shadowsocks/internal/conns.h"

namespace tarvex::outbound::shadowsocks::internal {

namespace asio = boost::asio;

namespace {

// One reader and one writer may use the connection at once, since each direction has its own
// cipher. A null `spec_` means "none": both ciphers then stay null and bytes pass through
// unchanged.
class StreamCipherConn final : public EarlyConnBase {
 public:
  StreamCipherConn(std::shared_ptr<const StreamSpec> spec, adapter::StreamPtr conn,
                   Destination destination)
      : EarlyConnBase(std::move(conn)),
        spec_(std::move(spec)),
        destination_(std::move(destination)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed()) co_return adapter::ErrClosed();
    // The server's IV is read on the first read, not at dial time, because the server may send
    // nothing before it has the request.
    if (spec_ && !decrypt_) {
      std::vector<uint8_t> iv(StreamIVSize(spec_->kind));
      TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, iv));
      decrypt_ = NewStreamCipher(spec_->kind, spec_->key, iv, false);
    }
    auto n = co_await lower_->ReadSome(buf);
    if (!n.ok()) co_return n.error();
    // Decrypts in place, and just the bytes received; the cipher keeps its position between calls,
    // so every byte must pass through it once and in order.
    if (decrypt_) decrypt_->Apply(buf.first(*n), buf.data());
    co_return *n;
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed()) co_return adapter::ErrClosed();
    if (!request_sent_.load(std::memory_order_relaxed)) {
      // A failed address encoding leaves `request_sent_` false, so a later write starts here again
      // with an empty buffer and a new IV.
      wbuf_.clear();
      size_t iv_size = spec_ ? StreamIVSize(spec_->kind) : 0;
      wbuf_.resize(iv_size);
      RandomBytes(wbuf_);
      TVX_CO_RETURN_IF_ERROR(common::socksaddr::Append(wbuf_, destination_));
      wbuf_.insert(wbuf_.end(), buf.begin(), buf.end());
      if (spec_) {
        // The IV stays in clear and the rest is encrypted in place. With a 16-byte IV, an IPv4
        // address (7 bytes) and 100 payload bytes, the write is 123 bytes, encrypted from offset
        // 16.
        encrypt_ = NewStreamCipher(spec_->kind, spec_->key, std::span(wbuf_).first(iv_size), true);
        encrypt_->Apply(std::span(wbuf_).subspan(iv_size), wbuf_.data() + iv_size);
      }
      // Set before the write, so the request is not built a second time even if that write fails.
      request_sent_.store(true, std::memory_order_release);
      co_return co_await lower_->Write(wbuf_);
    }
    if (!encrypt_) co_return co_await lower_->Write(buf);
    // The caller's bytes are const, so they are encrypted into `wbuf_` in pieces of at most 64
    // KiB: 150000 bytes go out as 65536, 65536 and 18928.
    wbuf_.resize(std::min<size_t>(buf.size(), 64 * 1024));
    while (!buf.empty()) {
      size_t n = std::min(buf.size(), wbuf_.size());
      encrypt_->Apply(buf.first(n), wbuf_.data());
      TVX_CO_RETURN_IF_ERROR(co_await lower_->Write(std::span(wbuf_).first(n)));
      buf = buf.subspan(n);
    }
    co_return Ok();
  }

 private:
  const std::shared_ptr<const StreamSpec> spec_;
  const Destination destination_;
  std::unique_ptr<StreamCipher> encrypt_;  // writer only
  std::vector<uint8_t> wbuf_;              // writer only
  std::unique_ptr<StreamCipher> decrypt_;  // reader only
};

}  // namespace

adapter::StreamPtr NewStreamCipherConn(std::shared_ptr<const StreamSpec> spec,
                                       adapter::StreamPtr conn, Destination destination) {
  return std::make_shared<StreamCipherConn>(std::move(spec), std::move(conn),
                                            std::move(destination));
}

}  // namespace tarvex::outbound::shadowsocks::internal
