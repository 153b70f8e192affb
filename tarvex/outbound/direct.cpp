#include "tarvex/outbound/direct.h"

#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/buffer_pool.h"

namespace tarvex::outbound {

namespace {

using namespace boost::asio::experimental::awaitable_operators;  // NOLINT(build/namespaces)

constexpr size_t kRelayBufferSize = 32 * 1024;

// Copies `from` into `to` until the end of `from`, then half-closes `to`. On failure both are
// closed, which also ends the other direction.
asio::awaitable<Status> CopyStream(adapter::StreamPtr from, adapter::StreamPtr to) {
  auto buffer = common::GetBuffer(kRelayBufferSize);
  for (;;) {
    auto n = co_await from->ReadSome(buffer.span());
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) {
        co_await to->CloseWrite();
        co_return Ok();
      }
      from->Close();
      to->Close();
      co_return n.error();
    }
    auto written = co_await to->Write(std::span<const uint8_t>(buffer.data(), *n));
    if (!written.ok()) {
      from->Close();
      to->Close();
      co_return written.error();
    }
  }
}

// Both packet directions end the flow when they stop: closing the two connections ends the
// other direction's pending read.
Status EndFlow(adapter::PacketConn& a, adapter::PacketConn& b, Error error) {
  a.Close();
  b.Close();
  return error;
}

// Forwards packets from the client side to `remote`: domain destinations go to `resolved`.
asio::awaitable<Status> ForwardPackets(adapter::PacketConnPtr client, adapter::PacketConnPtr remote,
                                       IPAddr resolved) {
  auto buffer = common::GetBuffer(65535);
  for (;;) {
    auto packet = co_await client->ReadFrom(buffer.span());
    if (!packet.ok()) co_return EndFlow(*client, *remote, packet.error());
    Destination to = packet->second;
    if (!to.IsIP()) to = Destination(resolved, to.port);
    if (!to.IsIP()) continue;
    auto sent =
        co_await remote->WriteTo(std::span<const uint8_t>(buffer.data(), packet->first), to);
    if (!sent.ok()) co_return EndFlow(*client, *remote, sent.error());
  }
}

// Sends replies back to the client; a reply from `resolved` shows as coming from `domain`.
asio::awaitable<Status> ReturnPackets(adapter::PacketConnPtr remote, adapter::PacketConnPtr client,
                                      IPAddr resolved, std::string domain) {
  auto buffer = common::GetBuffer(65535);
  for (;;) {
    auto packet = co_await remote->ReadFrom(buffer.span());
    if (!packet.ok()) co_return EndFlow(*client, *remote, packet.error());
    Destination from = packet->second;
    if (!domain.empty() && from.addr.Unmap() == resolved.Unmap()) {
      from = Destination(domain, from.port);
    }
    auto sent =
        co_await client->WriteTo(std::span<const uint8_t>(buffer.data(), packet->first), from);
    if (!sent.ok()) co_return EndFlow(*client, *remote, sent.error());
  }
}

class Direct final : public adapter::Outbound {
 public:
  Direct(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag)
      : router_(router), logger_(std::move(logger)), tag_(std::move(tag)) {}

  // Dialer implementation.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override {
    if (network.substr(0, 3) != "tcp") {
      co_return Error::New("direct: unsupported network " + std::string(network));
    }
    auto addresses = co_await Resolve(ctx, destination);
    if (!addresses.ok()) co_return addresses.error();
    co_return co_await DialFirst(*addresses, destination.port);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override {
    auto executor = co_await asio::this_coro::executor;
    auto local = destination.addr.Is6() ? Destination(IPAddr::V6({}), 0)
                                        : Destination(IPAddr::V4(0, 0, 0, 0), 0);
    auto conn = adapter::ListenUdp(executor, local);
    if (!conn.ok()) co_return conn.error();
    co_return adapter::PacketConnPtr(*conn);
  }

  // Outbound implementation.
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    if (logger_) logger_->InfoContext(ctx, "outbound connection to ", metadata.destination);
    Result<adapter::StreamPtr> remote = Error::New("no address");
    if (!metadata.destination_addresses.empty()) {
      remote = co_await DialFirst(metadata.destination_addresses, metadata.destination.port);
    } else {
      remote = co_await DialContext(ctx, "tcp", metadata.destination);
    }
    if (!remote.ok()) {
      conn->Close();
      co_return remote.error();
    }
    co_return co_await RelayStreams(std::move(conn), std::move(*remote));
  }
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override {
    if (logger_) {
      logger_->InfoContext(ctx, "outbound packet connection to ", metadata.destination);
    }
    IPAddr resolved = metadata.destination.addr;
    std::string domain;
    if (!resolved.IsValid()) {
      std::vector<IPAddr> addresses = metadata.destination_addresses;
      if (addresses.empty() && metadata.destination.IsFqdn()) {
        auto looked_up = co_await Resolve(ctx, metadata.destination);
        if (!looked_up.ok()) {
          conn->Close();
          co_return looked_up.error();
        }
        addresses = std::move(*looked_up);
      }
      if (!addresses.empty()) resolved = addresses.front();
      if (metadata.destination.IsFqdn() && !metadata.inbound_options.udp_disable_domain_unmapping) {
        domain = metadata.destination.fqdn;
      }
    }
    auto remote = co_await ListenPacket(ctx, Destination(resolved, metadata.destination.port));
    if (!remote.ok()) {
      conn->Close();
      co_return remote.error();
    }
    auto [forwarded, returned] = co_await (ForwardPackets(conn, *remote, resolved) &&
                                           ReturnPackets(*remote, conn, resolved, domain));
    co_return forwarded.ok() || forwarded.error().Is(adapter::ErrClosed()) ? returned : forwarded;
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "direct"; }

 private:
  asio::awaitable<Result<std::vector<IPAddr>>> Resolve(const Context& ctx,
                                                       const Destination& destination) {
    if (destination.IsIP()) co_return std::vector<IPAddr>{destination.addr};
    if (router_ == nullptr) co_return Error::New("direct: cannot resolve " + destination.fqdn);
    co_return co_await router_->LookupDefault(ctx, destination.fqdn);
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialFirst(const std::vector<IPAddr>& addresses,
                                                        uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    Error last = Error::New("no address to dial");
    for (const auto& address : addresses) {
      auto stream = co_await adapter::DialTcp(executor, Destination(address, port));
      if (stream.ok()) co_return adapter::StreamPtr(*stream);
      last = stream.error();
    }
    co_return last;
  }

  adapter::Router* router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
};

}  // namespace

asio::awaitable<Status> RelayStreams(adapter::StreamPtr a, adapter::StreamPtr b) {
  auto [up, down] = co_await (CopyStream(a, b) && CopyStream(b, a));
  a->Close();
  b->Close();
  co_return up.ok() ? down : up;
}

Result<adapter::OutboundPtr> NewDirect(const BuildArgs& args) {
  return adapter::OutboundPtr(std::make_shared<Direct>(args.router, args.logger, args.tag));
}

}  // namespace tarvex::outbound
