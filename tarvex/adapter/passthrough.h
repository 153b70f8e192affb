#pragma once

// Bases for a layer that owns the connection below it and passes down every call it does not
// change itself. A layer derives from one of two flavours and overrides only what it does:
//
//   PassthroughStream / PassthroughPacketConn: for layers that leave the bytes as they are
//   (counters, trackers, interrupt groups, replayed prefixes once drained). They pass the lower
//   socket's descriptor on, so a relay may splice(2) around them, and take the spliced bytes
//   back in `AddSplicedBytes`.
//
//   OpaqueStream / OpaquePacketConn: for layers that change the bytes (TLS, framing,
//   encryption, address translation). Their `NativeHandle` is -1 and `AddSplicedBytes` does
//   nothing, and both are final: a relay must never move bytes past such a layer.
//
// Every other call (executor, reads, writes, half-close, close, addresses, read deadlines,
// `Lower`) reaches the lower layer directly, without a coroutine frame of its own.

#include <utility>

#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

namespace internal {

// What both stream flavours pass down.
class StreamLayer : public Stream {
 public:
  explicit StreamLayer(StreamPtr lower) : lower_(std::move(lower)) {}

  // Stream implementation (part).
  Executor GetExecutor() override { return lower_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    return lower_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    return lower_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { return lower_->CloseWrite(); }
  void Close() override { lower_->Close(); }
  Destination LocalAddr() const override { return lower_->LocalAddr(); }
  Destination RemoteAddr() const override { return lower_->RemoteAddr(); }
  bool SetReadDeadline(Deadline deadline) override { return lower_->SetReadDeadline(deadline); }
  Stream* Lower() override { return lower_.get(); }

 protected:
  const StreamPtr lower_;
};

// What both packet-connection flavours pass down.
class PacketConnLayer : public PacketConn {
 public:
  explicit PacketConnLayer(PacketConnPtr lower) : lower_(std::move(lower)) {}

  // PacketConn implementation (part).
  Executor GetExecutor() override { return lower_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    return lower_->ReadFrom(buf);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    return lower_->WriteTo(packet, dest);
  }
  void Close() override { lower_->Close(); }
  Destination LocalAddr() const override { return lower_->LocalAddr(); }
  bool SetReadDeadline(Deadline deadline) override { return lower_->SetReadDeadline(deadline); }
  PacketConn* Lower() override { return lower_.get(); }

 protected:
  const PacketConnPtr lower_;
};

}  // namespace internal

// A layer that leaves the bytes unchanged: the lower socket may be spliced past it.
class PassthroughStream : public internal::StreamLayer {
 public:
  using StreamLayer::StreamLayer;

  int NativeHandle() const override { return lower_->NativeHandle(); }
  void AddSplicedBytes(size_t read, size_t written) override {
    lower_->AddSplicedBytes(read, written);
  }
};

// A layer that changes the bytes: it hides the lower socket from relays.
class OpaqueStream : public internal::StreamLayer {
 public:
  using StreamLayer::StreamLayer;

  int NativeHandle() const final { return -1; }
  void AddSplicedBytes(size_t read, size_t written) final {}
};

// A packet layer that leaves the packets unchanged.
class PassthroughPacketConn : public internal::PacketConnLayer {
 public:
  using PacketConnLayer::PacketConnLayer;

  int NativeHandle() const override { return lower_->NativeHandle(); }
};

// A packet layer that changes packets or their addresses: it hides the lower socket.
class OpaquePacketConn : public internal::PacketConnLayer {
 public:
  using PacketConnLayer::PacketConnLayer;

  int NativeHandle() const final { return -1; }
};

}  // namespace tarvex::adapter
