/*
 * Helpers over `Stream` and `PacketConn`: exact-length reads, closing a stream when its context
 * ends, choosing the error to report, and two wrappers that present one kind of connection as the
 * other. The wrappers hold a shared reference to the inner connection and pass closing and read
 * deadlines to it.
 */
#include "tarvex/adapter/io.h"

#include <utility>

#include "tarvex/common/binary.h"

namespace tarvex::adapter {

asio::awaitable<Status> ReadFull(Stream& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.ReadSome(buf.subspan(done));
    if (!n.ok()) {
      // An end after some bytes is a truncated read, an end before the first is a plain EOF. For a
      // 10-byte buffer, 4 bytes and then EOF give `ErrUnexpectedEOF`, while EOF at once gives
      // `ErrEOF`.
      if (done > 0 && n.error().Is(ErrEOF())) co_return common::ErrUnexpectedEOF();
      co_return n.error();
    }
    done += *n;
  }
  co_return Ok();
}

DoneRegistration CloseOnDone(const Context& ctx, StreamPtr stream) {
  return ctx.OnDone([stream = std::move(stream)] { stream->Close(); });
}

Error HandshakeError(const Context& ctx, Error error) {
  // Once the context is done, a failure may just be the result of `CloseOnDone` closing the
  // stream, so the context's own error is reported instead.
  if (ctx.Done()) return ctx.Err();
  return error;
}

namespace {

class BoundPacketStream final : public Stream {
 public:
  BoundPacketStream(PacketConnPtr conn, Destination destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  // Stream implementation.
  Executor GetExecutor() override { return conn_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      auto read = co_await conn_->ReadFrom(buf);
      if (!read.ok()) co_return read.error();
      // An empty packet is skipped and the next one awaited, so success always means at least one
      // byte.
      if (read->first > 0) co_return read->first;
    }
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    co_return co_await conn_->WriteTo(buf, destination_);
  }
  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  Destination RemoteAddr() const override { return destination_; }
  bool SetReadDeadline(Deadline deadline) override { return conn_->SetReadDeadline(deadline); }

 private:
  PacketConnPtr conn_;
  Destination destination_;
};

class StreamPacketConn final : public PacketConn {
 public:
  StreamPacketConn(StreamPtr stream, Destination remote)
      : stream_(std::move(stream)), remote_(std::move(remote)) {}

  // PacketConn implementation.
  Executor GetExecutor() override { return stream_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto n = co_await stream_->ReadSome(buf);
    if (!n.ok()) co_return n.error();
    // Whatever one `ReadSome` yields counts as one packet, labelled with the fixed remote.
    co_return std::pair<size_t, Destination>(*n, remote_);
  }
  // The destination argument is ignored, as the stream has just one peer.
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet, const Destination&) override {
    co_return co_await stream_->Write(packet);
  }
  void Close() override { stream_->Close(); }
  Destination LocalAddr() const override { return stream_->LocalAddr(); }
  bool SetReadDeadline(Deadline deadline) override { return stream_->SetReadDeadline(deadline); }

 private:
  StreamPtr stream_;
  Destination remote_;
};

}  // namespace

StreamPtr NewBoundPacketStream(PacketConnPtr conn, Destination destination) {
  return std::make_shared<BoundPacketStream>(std::move(conn), std::move(destination));
}

PacketConnPtr NewStreamPacketConn(StreamPtr stream, Destination remote) {
  return std::make_shared<StreamPacketConn>(std::move(stream), std::move(remote));
}

}  // namespace tarvex::adapter
