// DNS over UDP, falling back to TCP for truncated answers.

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "tarvex/adapter/socket_addr.h"
#include "tarvex/common/errors.h"
#include "tarvex/dns/internal/base.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

// The longest UDP answer a query lets the server send: 512 bytes, or the payload size its OPT
// record announces when that is more (RFC 6891 treats less than 512 as 512).
size_t AnswerLimit(const message::Message& query) {
  const message::ResourceRecord* opt = query.Opt();
  return opt != nullptr ? std::max<size_t>(512, opt->dns_class) : 512;
}

// Connects the kernel socket `fd` to `server`, so that the kernel passes on only the server's
// datagrams and reports a closed port (ICMP port unreachable) to the next read as "connection
// refused" instead of leaving the query to wait for its time limit.
void Connect(int fd, const Destination& server) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  IPAddr addr = server.addr.Unmap();
  // A dual-stack socket reaches an IPv4 server at its IPv4-mapped address.
  if (local.ss_family == AF_INET6 && addr.Is4()) addr = IPAddr::V6(addr.As16());
  if (local.ss_family == AF_INET && !addr.Is4()) return;
  auto endpoint = adapter::ToUdpEndpoint(Destination(addr, server.port));
  if (!endpoint.ok()) return;
  // Best effort: without it the query still works, it only waits out a closed port.
  (void)::connect(fd, endpoint->data(), endpoint->size());
}

class UDPTransport final : public internal::TransportBase {
 public:
  UDPTransport(const TransportOptions& options, Destination server)
      : TransportBase(options), server_(server), tcp_(NewTCPTransport(options, server)) {}

  Status Close() override { return tcp_->Close(); }

  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    if (!message) co_return ErrInvalidArgument();
    message::Message query = *message;
    query.id = internal::RandomId();
    auto packed = message::Pack(query);
    if (!packed.ok()) co_return packed.error();
    auto answer = co_await RoundTrip(ctx, *packed, query);
    if (!answer.ok()) co_return answer.error();
    // Truncated, or cut because it came longer than the query allowed: the whole answer only
    // comes over TCP.
    if (!*answer || (*answer)->tc) {
      if (logger_) logger_->InfoContext(ctx, "response truncated, retrying with TCP");
      co_return co_await tcp_->Exchange(std::move(ctx), std::move(message));
    }
    (*answer)->id = message->id;
    co_return std::make_shared<message::Message>(std::move(**answer));
  }

  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  void Reset() override { tcp_->Reset(); }
  Status Start() override { return Ok(); }

 private:
  // The answer, or none when the server's answer was longer than the query allowed.
  using Answer = std::optional<message::Message>;

  asio::awaitable<Result<Answer>> RoundTrip(const Context& ctx, const std::vector<uint8_t>& packet,
                                            const message::Message& query) {
    auto listened = co_await dialer_->ListenPacket(ctx, server_);
    if (!listened.ok()) co_return listened.error();
    adapter::PacketConnPtr conn = std::move(*listened);
    // A socket of our own whose packets go out unchanged (not one that a proxy layer
    // rewrites) can be tied to an address server.
    if (server_.IsIP() && conn->NativeHandle() >= 0) Connect(conn->NativeHandle(), server_);
    auto closer = ctx.OnDone([conn] { conn->Close(); });
    Result<Answer> out = co_await ReadAnswer(ctx, *conn, packet, query);
    conn->Close();
    co_return out;
  }

  asio::awaitable<Result<Answer>> ReadAnswer(const Context& ctx, adapter::PacketConn& conn,
                                             const std::vector<uint8_t>& packet,
                                             const message::Message& query) {
    Status sent = co_await conn.WriteTo(packet, server_);
    if (!sent.ok()) co_return Failed(ctx, "write", sent.error());
    // Room for the longest answer the query allows and one byte more, which only a server that
    // ignores the limit fills (the kernel cuts its datagram to the buffer).
    const size_t limit = AnswerLimit(query);
    std::vector<uint8_t> buf(limit + 1);
    for (;;) {
      auto got = co_await conn.ReadFrom(buf);
      if (!got.ok()) co_return Failed(ctx, "read", got.error());
      auto& [size, from] = *got;
      // Datagrams from anyone but the server, and answers to other queries, are not ours.
      if (server_.IsIP() && (from.addr.Unmap() != server_.addr || from.port != server_.port)) {
        continue;
      }
      if (size > limit) {
        // Cut by the kernel; ours when it carries the query's id.
        if (size >= 2 && (buf[0] << 8 | buf[1]) == query.id) co_return Answer();
        continue;
      }
      auto answer = message::Unpack(std::span<const uint8_t>(buf.data(), size));
      if (!answer.ok() || !internal::Answers(query, *answer)) continue;
      co_return Answer(std::move(*answer));
    }
  }

  Error Failed(const Context& ctx, std::string_view op, const Error& error) const {
    if (ctx.Done()) return ctx.Err();
    return Error::Wrap(std::string(op) + " udp " + server_.ToString(), error);
  }

  Destination server_;
  std::shared_ptr<Transport> tcp_;
};

}  // namespace

std::shared_ptr<Transport> NewUDPTransport(const TransportOptions& options, Destination server) {
  return std::make_shared<UDPTransport>(options, std::move(server));
}

}  // namespace tarvex::dns
