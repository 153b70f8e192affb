#pragma once

// The trojan client side: an established server connection (as a rule TLS-protected) turned
// into a proxied stream or a proxied datagram connection. Nothing trojan-specific is sent until
// the first write, which carries the request and the first payload in one write.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/transport/trojan/protocol.h"

namespace tarvex::transport::trojan {

namespace asio = boost::asio;

// A proxied stream to `destination`. The first `Write` sends key, connect command, destination
// and the payload in one write ("write request" and the cause on failure; address errors as
// they are); later writes pass straight through, as do reads, close and deadlines. One writer at
// a time.
class ClientConn final : public adapter::PassthroughStream, public adapter::EarlyConn {
 public:
  ClientConn(adapter::StreamPtr conn, std::string key, Destination destination);

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Status> CloseWrite() override;

  bool NeedHandshake() const override { return !header_written_; }
  size_t FrontHeadroom() const { return header_written_ ? 0 : kStreamFrontHeadroom; }
  // Once the request is out, the connection adds nothing: the relay may use the socket below.
  int NativeHandle() const override { return header_written_ ? lower_->NativeHandle() : -1; }

 private:
  std::string key_;
  Destination destination_;
  std::atomic<bool> header_written_{false};
};

// Datagrams through the server connection. The first packet sends the associate request with
// that packet's destination and the first frame; a failed first packet still counts as the
// request sent. Reads return one frame each: a payload longer than the buffer fails with
// "short buffer" (the stream is then out of step). Reads fail with "read destination", "read
// chunk length", "skip crlf" and the cause.
class ClientPacketConn final : public adapter::PacketConn {
 public:
  ClientPacketConn(adapter::StreamPtr conn, std::string key);

  adapter::Executor GetExecutor() override { return conn_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override;
  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }

  bool NeedHandshake() const { return !header_written_.load(); }
  size_t FrontHeadroom() const {
    return header_written_.load() ? kPacketFrontHeadroom : kFirstPacketFrontHeadroom;
  }
  adapter::Stream* Upstream() { return conn_.get(); }

 private:
  adapter::StreamPtr conn_;
  std::string key_;
  std::atomic<bool> header_written_{false};
};

// Reads one address in the trojan form (exact reads: nothing after it is taken). Failures:
// the read's own, "unknown address family: " and the type byte, as `ParseAddress`.
asio::awaitable<Result<Destination>> ReadAddress(adapter::Stream& conn);

// Reads one packet frame from `conn` into `buf` (see ClientPacketConn for the failures).
// Also used by the server side.
asio::awaitable<Result<std::pair<size_t, Destination>>> ReadPacket(adapter::Stream& conn,
                                                                   std::span<uint8_t> buf);
// Writes one packet frame in one write ("write packet" and the cause on failure).
asio::awaitable<Status> WritePacket(adapter::Stream& conn, std::span<const uint8_t> payload,
                                    const Destination& dest);

}  // namespace tarvex::transport::trojan
