// DNS over UDP, falling back to TCP for truncated answers.

#include "tarvex/common/errors.h"
#include "tarvex/dns/internal/base.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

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
    if (answer->tc) {
      if (logger_) logger_->InfoContext(ctx, "response truncated, retrying with TCP");
      co_return co_await tcp_->Exchange(std::move(ctx), std::move(message));
    }
    answer->id = message->id;
    co_return std::make_shared<message::Message>(std::move(*answer));
  }

  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  void Reset() override { tcp_->Reset(); }
  Status Start() override { return Ok(); }

 private:
  asio::awaitable<Result<message::Message>> RoundTrip(const Context& ctx,
                                                      const std::vector<uint8_t>& packet,
                                                      const message::Message& query) {
    auto listened = co_await dialer_->ListenPacket(ctx, server_);
    if (!listened.ok()) co_return listened.error();
    adapter::PacketConnPtr conn = std::move(*listened);
    auto closer = ctx.OnDone([conn] { conn->Close(); });
    Result<message::Message> out = co_await ReadAnswer(ctx, *conn, packet, query);
    conn->Close();
    co_return out;
  }

  asio::awaitable<Result<message::Message>> ReadAnswer(const Context& ctx,
                                                       adapter::PacketConn& conn,
                                                       const std::vector<uint8_t>& packet,
                                                       const message::Message& query) {
    Status sent = co_await conn.WriteTo(packet, server_);
    if (!sent.ok()) co_return ctx.Done() ? ctx.Err() : sent.error();
    // Large enough for any datagram: queries may announce an EDNS0 size above 512.
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto got = co_await conn.ReadFrom(buf);
      if (!got.ok()) co_return ctx.Done() ? ctx.Err() : got.error();
      auto& [size, from] = *got;
      // Datagrams from anyone but the server, and answers to other queries, are not ours.
      if (server_.IsIP() && (from.addr.Unmap() != server_.addr || from.port != server_.port)) {
        continue;
      }
      auto answer = message::Unpack(std::span<const uint8_t>(buf.data(), size));
      if (!answer.ok() || !internal::Answers(query, *answer)) continue;
      co_return answer;
    }
  }

  Destination server_;
  std::shared_ptr<Transport> tcp_;
};

}  // namespace

std::shared_ptr<Transport> NewUDPTransport(const TransportOptions& options, Destination server) {
  return std::make_shared<UDPTransport>(options, std::move(server));
}

}  // namespace tarvex::dns
