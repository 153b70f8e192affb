/*
 * Wraps raw session streams so that the opening exchange travels with ordinary reads and writes.
 * On the client side, the first write carries the stream request and the first read takes off the
 * server's status; on the server side, the first write carries the success status unless a failure
 * was reported before it. The packet types add length framing, and addresses where asked for, on
 * top of these stream types, so they get the same exchange without code of their own. Once-only
 * flags decide who sends the request or the status, and destruction closes the raw stream.
 */
#include "tarvex/common/mux/internal/streams.h"

#include <atomic>
#include <mutex>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/mux/internal/protocol.h"

namespace tarvex::common::mux::internal {

namespace {

// The request half of the client layers: written once, in front of the first write.
class RequestOnce {
 public:
  explicit RequestOnce(StreamRequest request) : request_(std::move(request)) {}
  // Appends the request when it has not gone out yet.
  Status Take(std::vector<uint8_t>& out) {
    // The exchange checks and marks in one step, so of two racing callers just one appends the
    // request.
    if (written_.exchange(true)) return Ok();
    return AppendStreamRequest(out, request_);
  }
  bool Written() const { return written_.load(); }

 private:
  StreamRequest request_;
  std::atomic<bool> written_{false};
};

class ClientStream final : public adapter::OpaqueStream,
                           public adapter::EarlyConn,
                           public std::enable_shared_from_this<ClientStream> {
 public:
  // The destination is copied before the request is moved from, which relies on destination_ being
  // declared before request_.
  ClientStream(adapter::StreamPtr raw, StreamRequest request)
      : OpaqueStream(std::move(raw)),
        destination_(request.destination),
        request_(std::move(request)) {}
  // The coroutines below hold a shared pointer to this object, so this cannot run and close the
  // stream under a suspended read or write.
  ~ClientStream() override { lower_->Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    // The status comes ahead of the server's data, so it is taken off once, before the first bytes
    // are handed out. A refusal by the server therefore shows up as the error of a read, not of
    // the write that sent the request.
    if (!response_read_) {
      auto st = co_await ReadStreamResponse(*lower_);
      if (!st.ok()) co_return st.error();
      response_read_ = true;
    }
    co_return co_await lower_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    if (request_.Written()) co_return co_await lower_->Write(buf);
    std::vector<uint8_t> first;
    auto st = request_.Take(first);
    if (!st.ok()) co_return st;
    // Request and data go out in a single lower write. With an empty buffer the request goes out
    // alone.
    first.insert(first.end(), buf.begin(), buf.end());
    co_return co_await lower_->Write(first);
  }
  // True until the request has been taken for sending, which tells a caller that the server has
  // not yet been told the destination.
  bool NeedHandshake() const override { return !request_.Written(); }
  Destination RemoteAddr() const override { return destination_; }

 private:
  Destination destination_;
  RequestOnce request_;
  bool response_read_ = false;
};

// Packets over a client stream, one write per packet.
class ClientPacketStream final : public adapter::OpaqueStream,
                                 public adapter::EarlyConn,
                                 public std::enable_shared_from_this<ClientPacketStream> {
 public:
  // The base is initialised first and copies the destination into the request, so moving it into
  // the member afterwards is fine. The flags ask for UDP without addresses, as all packets belong
  // to one destination.
  ClientPacketStream(adapter::StreamPtr raw, Destination destination)
      : OpaqueStream(std::make_shared<ClientStream>(std::move(raw),
                                                    StreamRequest{true, false, destination})),
        destination_(std::move(destination)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    for (;;) {
      auto packet = co_await ReadPacket(*lower_, false, buf);
      if (!packet.ok()) co_return packet.error();
      // Empty packets are passed over, so a successful read returns at least one byte.
      if (packet->first > 0) co_return packet->first;
    }
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    std::vector<uint8_t> frame;
    // An empty write only sends the request.
    if (!buf.empty() || !adapter::NeedHandshake(lower_.get())) {
      // A payload of 3 bytes becomes 00 03 and the bytes; on the first write the lower stream puts
      // the request in front of that. Once the request is out, an empty buffer is sent as a packet
      // of length 0.
      auto st = AppendPacket(frame, false, destination_, buf);
      if (!st.ok()) co_return st;
    }
    co_return co_await lower_->Write(frame);
  }
  // Reports success without ending the lower stream's write side, so packets can still be sent
  // afterwards.
  asio::awaitable<Status> CloseWrite() override { co_return Ok(); }
  bool NeedHandshake() const override { return adapter::NeedHandshake(lower_.get()); }
  Destination RemoteAddr() const override { return destination_; }

 private:
  Destination destination_;
};

// Here each packet names its own address, so one stream can serve many peers; the destination
// given at construction goes just into the request. The status is handled inside stream_, whose
// first read removes it before ReadPacket sees any bytes.
class ClientPacketAddrConn final : public adapter::PacketConn,
                                   public std::enable_shared_from_this<ClientPacketAddrConn> {
 public:
  ClientPacketAddrConn(adapter::StreamPtr raw, Destination destination)
      : stream_(std::make_shared<ClientStream>(
            std::move(raw), StreamRequest{true, true, std::move(destination)})) {}
  ~ClientPacketAddrConn() override { stream_->Close(); }

  adapter::Executor GetExecutor() override { return stream_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await ReadPacket(*stream_, true, buf);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    auto self = shared_from_this();
    std::vector<uint8_t> frame;
    auto st = AppendPacket(frame, true, dest, packet);
    // The frame is built in a local buffer, so a packet that cannot be encoded puts nothing on the
    // stream and leaves its framing intact.
    if (!st.ok()) co_return st;
    co_return co_await stream_->Write(frame);
  }
  void Close() override { stream_->Close(); }
  Destination LocalAddr() const override { return stream_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return stream_->SetReadDeadline(deadline);
  }

 private:
  adapter::StreamPtr stream_;
};

// The status half of the server layers: success in front of the first write, or a failure.
class Response {
 public:
  // Appends the success status when no status went out yet.
  void Take(std::vector<uint8_t>& out) {
    if (!written_.exchange(true)) out.push_back(kStatusSuccess);
  }
  bool TakeFailure(std::vector<uint8_t>& out, std::string_view message) {
    // After a status has gone out, another one would be read by the client as stream data, so the
    // failure is not encoded and the caller is told so.
    if (written_.exchange(true)) return false;
    AppendErrorResponse(out, message);
    return true;
  }

 private:
  std::atomic<bool> written_{false};
};

class ServerStream final : public adapter::OpaqueStream,
                           public adapter::HandshakeReporter,
                           public std::enable_shared_from_this<ServerStream> {
 public:
  // The raw stream must already be past the stream request, since reads are handed through
  // unchanged.
  ServerStream(adapter::StreamPtr raw, Destination destination)
      : OpaqueStream(std::move(raw)), destination_(std::move(destination)) {}
  ~ServerStream() override { lower_->Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await lower_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    std::vector<uint8_t> first;
    response_.Take(first);
    // An empty buffer here means that a status went out earlier, so the data is passed on without
    // a copy.
    if (first.empty()) co_return co_await lower_->Write(buf);
    first.insert(first.end(), buf.begin(), buf.end());
    co_return co_await lower_->Write(first);
  }
  asio::awaitable<Status> HandshakeFailure(Error error) override {
    auto self = shared_from_this();
    std::vector<uint8_t> out;
    // Too late to report: the call succeeds without writing. When the failure is sent, the stream
    // stays open and closing it is left to the caller.
    if (!response_.TakeFailure(out, error.message())) co_return Ok();
    co_return co_await lower_->Write(out);
  }
  // Sends the status by itself, for a server that has no data yet; without this call the first
  // write carries it. Repeated calls write nothing.
  asio::awaitable<Status> HandshakeSuccess() override {
    auto self = shared_from_this();
    std::vector<uint8_t> out;
    response_.Take(out);
    if (out.empty()) co_return Ok();
    co_return co_await lower_->Write(out);
  }
  // Gives the address the client asked for, not that of the underlying connection.
  Destination LocalAddr() const override { return destination_; }

 private:
  Destination destination_;
  Response response_;
};

// Serves both packet forms, chosen once by packet_addr_. Handshake calls and packet writes share
// the status flag inside stream_, so whichever comes first sends the single status byte.
class ServerPacketConn final : public adapter::PacketConn,
                               public adapter::HandshakeReporter,
                               public std::enable_shared_from_this<ServerPacketConn> {
 public:
  // stream_ is declared first and takes a copy of the destination before the member initialiser
  // moves from it.
  ServerPacketConn(adapter::StreamPtr raw, Destination destination, bool packet_addr)
      : stream_(std::make_shared<ServerStream>(std::move(raw), destination)),
        destination_(std::move(destination)),
        packet_addr_(packet_addr) {}
  ~ServerPacketConn() override { stream_->Close(); }

  adapter::Executor GetExecutor() override { return stream_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    auto packet = co_await ReadPacket(*stream_, packet_addr_, buf);
    // ReadPacket leaves the address empty when packets carry none, so the stream's destination is
    // filled in.
    if (packet.ok() && !packet_addr_) packet->second = destination_;
    co_return packet;
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    auto self = shared_from_this();
    std::vector<uint8_t> frame;
    // Without packet addresses, dest is not sent and the client takes the packet as coming from
    // the stream's destination.
    auto st = AppendPacket(frame, packet_addr_, dest, packet);
    if (!st.ok()) co_return st;
    co_return co_await stream_->Write(frame);
  }
  asio::awaitable<Status> HandshakeFailure(Error error) override {
    auto self = shared_from_this();
    co_return co_await stream_->HandshakeFailure(std::move(error));
  }
  asio::awaitable<Status> HandshakeSuccess() override {
    auto self = shared_from_this();
    co_return co_await stream_->HandshakeSuccess();
  }
  void Close() override { stream_->Close(); }
  Destination LocalAddr() const override { return destination_; }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return stream_->SetReadDeadline(deadline);
  }

 private:
  // Held as the concrete type because the handshake calls are forwarded to it.
  std::shared_ptr<ServerStream> stream_;
  Destination destination_;
  bool packet_addr_;
};

}  // namespace

// The two false flags mark a plain byte stream, so neither UDP bit is set in the request.
adapter::StreamPtr NewClientStream(adapter::StreamPtr raw, Destination destination) {
  return std::make_shared<ClientStream>(std::move(raw),
                                        StreamRequest{false, false, std::move(destination)});
}
adapter::StreamPtr NewClientPacketStream(adapter::StreamPtr raw, Destination destination) {
  return std::make_shared<ClientPacketStream>(std::move(raw), std::move(destination));
}
adapter::PacketConnPtr NewClientPacketAddrConn(adapter::StreamPtr raw, Destination destination) {
  return std::make_shared<ClientPacketAddrConn>(std::move(raw), std::move(destination));
}
adapter::StreamPtr NewServerStream(adapter::StreamPtr raw, Destination destination) {
  return std::make_shared<ServerStream>(std::move(raw), std::move(destination));
}
// packet_addr must equal the flag from the client's request. With a mismatch, address bytes would
// be taken for a packet length, or the other way round.
adapter::PacketConnPtr NewServerPacketConn(adapter::StreamPtr raw, Destination destination,
                                           bool packet_addr) {
  return std::make_shared<ServerPacketConn>(std::move(raw), std::move(destination), packet_addr);
}

}  // namespace tarvex::common::mux::internal
