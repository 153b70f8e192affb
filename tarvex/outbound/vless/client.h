#pragma once

// VLESS connections over an established server connection. The request goes out with the
// first write (with the first payload, in one write); the response header is read and checked
// before the first bytes are handed to the reader.

#include <atomic>
#include <memory>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound::vless {

namespace asio = boost::asio;

// A proxied stream. First write failures: "write request" and the cause; first read failures:
// "read response" and the cause (a server that refuses the user just closes, which reads as
// the end of the stream).
class ClientConn final : public adapter::PassthroughStream, public adapter::EarlyConn {
 public:
  ClientConn(adapter::StreamPtr conn, UUID user, Destination destination);

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Status> CloseWrite() override;
  bool NeedHandshake() const override { return !request_written_; }
  // Once the request is out and the response header read, the connection adds nothing: the
  // relay may use the socket below directly.
  int NativeHandle() const override {
    return request_written_ && response_read_ ? lower_->NativeHandle() : -1;
  }

 private:
  UUID user_;
  Destination destination_;
  // Set by the writer and the reader respectively; both read by `NativeHandle`.
  std::atomic<bool> request_written_{false};
  std::atomic<bool> response_read_{false};
};

// Datagrams to one destination (the UDP command), each framed by a 2-byte length. Writes to
// any other destination still go to the bound one; reads report it as the source. A datagram
// longer than the read buffer is truncated.
class ClientPacketConn final : public adapter::PacketConn {
 public:
  // `addons` go into the request.
  ClientPacketConn(adapter::StreamPtr conn, UUID user, Destination destination,
                   std::vector<uint8_t> addons = {});

  adapter::Executor GetExecutor() override { return conn_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override;
  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }

 private:
  adapter::StreamPtr conn_;
  UUID user_;
  Destination destination_;
  std::vector<uint8_t> addons_;
  bool request_written_ = false;
  bool response_read_ = false;
  std::vector<uint8_t> packet_;
};

// Reads and checks the response header on `conn` (exact reads: no payload byte is taken). The
// end of the stream comes back as it is (a refused user), other failures as "read response"
// and the cause.
asio::awaitable<Status> ReadResponse(adapter::Stream& conn);

}  // namespace tarvex::outbound::vless
