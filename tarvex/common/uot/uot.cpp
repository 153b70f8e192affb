/*
 * Carries datagrams over a byte stream by framing them, and connects that framing to a dialer on
 * the client side and to a wrapped router on the server side. A client's dial ends in a packet
 * connection whose writes build frames with AppendRequest and AppendPacket. An incoming stream is
 * sorted by its destination name, has its request read if its version sends one, and then goes to
 * the wrapped router as a packet connection. That request has to be consumed before the connection
 * is built, because the connection's reads expect to start at a datagram.
 */
#include "tarvex/common/uot/uot.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/io.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/socksaddr/read.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::uot {

namespace {

// The request's address form is SOCKS 5's, the datagrams' is this protocol's own; both read
// IPv4-mapped IPv6 addresses as they came.
constexpr common::socksaddr::Format kSocksForm{.ipv4 = 1, .fqdn = 3, .ipv6 = 4, .unmap = false};
// Type byte 1 means IPv6 here but IPv4 in the form above, so using the wrong one would read 16
// address bytes where 4 were sent and lose the frame boundary.
constexpr common::socksaddr::Format kOwnForm{.ipv4 = 0, .fqdn = 2, .ipv6 = 1, .unmap = false};

// The UDP-over-TCP packet connection. Reads go through a buffer of its own so that the small
// header reads cost no extra stream reads.
class Conn final : public adapter::PacketConn, public std::enable_shared_from_this<Conn> {
 public:
  // The two flags are computed from the member `request_`, since the parameter is moved from by
  // then. This relies on `request_` being declared before them.
  Conn(adapter::StreamPtr stream, std::optional<Request> request, bool write_request)
      : stream_(std::move(stream)),
        request_(std::move(request)),
        pending_request_(request_.has_value() && write_request),
        connect_(request_.has_value() && request_->is_connect),
        buf_(kBufferSize) {}
  ~Conn() override { stream_->Close(); }

  adapter::Executor GetExecutor() override { return stream_->GetExecutor(); }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> out) override {
    // Keeps the connection, and so its buffer and stream, alive across suspensions even if the
    // caller drops its pointer meanwhile.
    auto self = shared_from_this();
    // The address is read through Take like the rest of the frame. Reading it from the stream
    // directly would miss bytes already sitting in `buf_`.
    auto read = [this](std::span<uint8_t> dst) { return Take(dst); };
    Destination source;
    if (connect_) {
      source = request_->destination;
    } else {
      auto addr = co_await common::socksaddr::Read(read, kOwnForm);
      if (!addr.ok()) co_return addr.error();
      source = std::move(addr).value();
    }
    uint8_t len_bytes[2];
    auto st = co_await Take(len_bytes);
    if (!st.ok()) co_return st.error();
    // At most 65535; the bytes 1 and 44 give 300. Zero is a valid empty datagram, returned with
    // length 0, and does not mean the end of the stream.
    size_t len = common::LoadBig16(len_bytes);
    if (len > out.size()) {
      // Skipped whole, so that the next read starts at the next datagram.
      std::vector<uint8_t> sink(len);
      st = co_await Take(sink);
      if (!st.ok()) co_return st.error();
      co_return Error::Wrap("UoT read", Error::New("short buffer"));
    }
    st = co_await Take(out.first(len));
    if (!st.ok()) co_return st.error();
    co_return std::make_pair(len, std::move(source));
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    auto self = shared_from_this();
    // The request (if still due), the header and the payload are gathered into one buffer and sent
    // with a single stream write. The reserve is only a hint, as the vector grows when the headers
    // need more.
    std::vector<uint8_t> frame;
    frame.reserve(packet.size() + 280);
    if (pending_request_) {
      auto st = AppendRequest(frame, *request_);
      if (!st.ok()) co_return st;
      pending_request_ = false;
    }
    // In connect mode the caller's `dest` is ignored, so it may be empty.
    const Destination& to = connect_ ? request_->destination : dest;
    auto st = AppendPacket(frame, connect_, to, packet);
    if (!st.ok()) co_return st;
    co_return co_await stream_->Write(frame);
  }

  void Close() override { stream_->Close(); }
  Destination LocalAddr() const override { return stream_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return stream_->SetReadDeadline(deadline);
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  // Copies exactly `dst.size()` bytes out of the buffer, refilling it from the stream.
  asio::awaitable<Status> Take(std::span<uint8_t> dst) {
    size_t got = 0;
    while (got < dst.size()) {
      // A refill happens only once the buffer is drained, so unread bytes are not overwritten.
      if (begin_ == end_) {
        if (dst.size() - got >= buf_.size()) {
          // Large remainder: read straight into the caller's buffer.
          auto st = co_await adapter::ReadFull(*stream_, dst.subspan(got));
          if (!st.ok() && st.error().Is(adapter::ErrEOF()) && got > 0) {
            co_return common::ErrUnexpectedEOF();
          }
          co_return st;
        }
        auto n = co_await stream_->ReadSome(buf_);
        if (!n.ok()) {
          // A plain EOF is reported only when none of the wanted bytes arrived. If the stream ends
          // after one byte of a 2-byte length, the caller gets the unexpected EOF instead.
          if (n.error().Is(adapter::ErrEOF()) && got > 0) co_return common::ErrUnexpectedEOF();
          co_return n.error();
        }
        begin_ = 0;
        end_ = *n;
      }
      // With 10 bytes buffered and 2 wanted, 2 are copied and 8 stay for the next call. With 1
      // buffered and 2 wanted, that one is copied and the loop refills for the other.
      size_t take = std::min(end_ - begin_, dst.size() - got);
      std::memcpy(dst.data() + got, buf_.data() + begin_, take);
      begin_ += take;
      got += take;
    }
    co_return Ok();
  }

  adapter::StreamPtr stream_;
  std::optional<Request> request_;
  bool pending_request_;
  bool connect_;
  std::vector<uint8_t> buf_;
  // The unread bytes of `buf_` are those from `begin_` up to `end_`; equal values mean there are
  // none.
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

Destination RequestDestination(uint8_t version) {
  return Destination(std::string(version == kLegacyVersion ? kLegacyMagicAddress : kMagicAddress),
                     0);
}

// If the destination cannot be encoded, `out` still holds the mode byte pushed before it, so a
// caller should discard the buffer on failure.
Status AppendRequest(std::vector<uint8_t>& out, const Request& request) {
  out.push_back(request.is_connect ? 1 : 0);
  return common::socksaddr::Append(out, request.destination, kSocksForm);
}

asio::awaitable<Result<Request>> ReadRequest(adapter::Stream& stream) {
  // ReadFull takes just the bytes asked for, which leaves the first datagram in the stream for the
  // connection created later. A read-ahead buffer here would swallow it.
  auto read = [&stream](std::span<uint8_t> dst) { return adapter::ReadFull(stream, dst); };
  uint8_t connect = 0;
  auto st = co_await adapter::ReadFull(stream, std::span<uint8_t>(&connect, 1));
  if (!st.ok()) co_return st.error();
  auto dest = co_await common::socksaddr::Read(read, kSocksForm);
  if (!dest.ok()) co_return dest.error();
  co_return Request{connect != 0, std::move(dest).value()};
}

Status AppendPacket(std::vector<uint8_t>& out, bool connect, const Destination& destination,
                    std::span<const uint8_t> payload) {
  // Checked before anything is appended, so `out` is unchanged on this failure and the cast to 16
  // bits below cannot truncate.
  if (payload.size() > 0xffff) return Error::New("UoT write: packet too large");
  if (!connect) TVX_RETURN_IF_ERROR(common::socksaddr::Append(out, destination, kOwnForm));
  common::AppendBig16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return Ok();
}

adapter::PacketConnPtr NewConn(adapter::StreamPtr stream, std::optional<Request> request,
                               bool write_request) {
  // Shared ownership is required, because the read and write methods call shared_from_this.
  return std::make_shared<Conn>(std::move(stream), std::move(request), write_request);
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::Open(Context ctx, bool connect,
                                                             const Destination& destination) {
  // The dial comes before the version check, so an unsupported version still opens a stream, under
  // the current name.
  auto stream = co_await dialer_->DialContext(ctx, "tcp", RequestDestination(version_));
  if (!stream.ok()) co_return stream.error();
  switch (version_) {
    case 0:
    case kVersion:
      // Nothing is sent yet. The request waits for the first WriteTo, so until then the server
      // does not learn the destination.
      co_return NewConn(std::move(stream).value(), Request{connect, destination}, true);
    case kLegacyVersion:
      // Version 1 has no request to hold `connect` or `destination`, so each datagram goes to the
      // address given to WriteTo.
      co_return NewConn(std::move(stream).value(), std::nullopt, false);
    default:
      (*stream)->Close();
      co_return Error::New("unknown protocol version: " + std::to_string(version_));
  }
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::DialPacket(Context ctx,
                                                                   Destination destination) {
  co_return co_await Open(std::move(ctx), true, destination);
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::ListenPacket(Context ctx,
                                                                     Destination destination) {
  co_return co_await Open(std::move(ctx), false, destination);
}

// This is a plain function, not a coroutine: the name check and the hand-off happen during the
// call, and the chosen route's awaitable is returned as is.
asio::awaitable<Status> Router::RouteConnection(Context ctx, adapter::StreamPtr conn,
                                                adapter::InboundContext metadata) {
  const std::string& name = metadata.destination.fqdn;
  // The port is not looked at, so a magic name matches with any port.
  if (!metadata.destination.IsFqdn() || (name != kLegacyMagicAddress && name != kMagicAddress)) {
    // Handed straight on: no frame of this router stays while the wrapped one works.
    if (auto* hand_off =
            adapter::TakeRelayHandOff(ctx, static_cast<adapter::ConnectionRouter*>(this))) {
      hand_off->PassTo(router_.get());
    }
    return router_->RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }
  return RouteUoT(std::move(ctx), std::move(conn), std::move(metadata));
}

asio::awaitable<Status> Router::RouteUoT(Context ctx, adapter::StreamPtr conn,
                                         adapter::InboundContext metadata) {
  const std::string& name = metadata.destination.fqdn;
  if (name == kLegacyMagicAddress) {
    if (logger_) logger_->InfoContext(ctx, "inbound legacy UoT connection");
    // `name` refers to the string inside `metadata.destination`, so it must be copied before the
    // next line replaces that destination.
    metadata.domain = name;
    // A stream without a request names no single destination; the real ones come with the
    // datagrams.
    metadata.destination = Destination(IPAddr::V4(0, 0, 0, 0), 0);
    co_return co_await router_->RoutePacketConnection(
        std::move(ctx), NewConn(std::move(conn), std::nullopt, false), std::move(metadata));
  }
  auto request = co_await ReadRequest(*conn);
  if (!request.ok()) {
    // No packet connection owns the stream yet, so it is closed here.
    conn->Close();
    co_return Error::Wrap("read UoT request", request.error());
  }
  if (logger_) {
    logger_->InfoContext(
        ctx,
        request->is_connect ? "inbound UoT connect connection to " : "inbound UoT connection to ",
        request->destination);
  }
  metadata.domain = name;
  // Copied, not moved, because the same request is moved into the packet connection below, which
  // in connect mode needs its destination for each datagram. `domain` is set first for the same
  // reason as in the legacy branch.
  metadata.destination = request->destination;
  co_return co_await router_->RoutePacketConnection(
      std::move(ctx), NewConn(std::move(conn), std::move(request).value(), false),
      std::move(metadata));
}

asio::awaitable<Status> Router::RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                      adapter::InboundContext metadata) {
  co_return co_await router_->RoutePacketConnection(std::move(ctx), std::move(conn),
                                                    std::move(metadata));
}

}  // namespace tarvex::common::uot
