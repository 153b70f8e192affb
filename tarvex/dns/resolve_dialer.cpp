/*
 * Wraps a dialer so that domain destinations are resolved by a chosen DNS server before anything
 * is opened. Both DialContext and ListenPacket pass address destinations straight through and send
 * domains to Resolve, which asks the shared client. The resulting list then goes to the parallel
 * dial for streams or to the one-by-one listen for packets. The object keeps no state between
 * calls beyond its settings.
 */
#include "tarvex/dns/resolve_dialer.h"

#include "tarvex/common/bufio/dial.h"
#include "tarvex/common/bufio/packet.h"

namespace tarvex::dns {
namespace {

class ResolveDialer final : public adapter::Dialer {
 public:
  ResolveDialer(std::shared_ptr<adapter::Dialer> dialer, std::shared_ptr<Client> client,
                std::shared_ptr<Transport> resolver, Strategy strategy,
                std::chrono::nanoseconds fallback_delay)
      : dialer_(std::move(dialer)),
        client_(std::move(client)),
        resolver_(std::move(resolver)),
        strategy_(strategy),
        fallback_delay_(fallback_delay) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override {
    // With an address there is nothing to resolve, so the context and destination can be moved on.
    // The domain path below needs both after the lookup and therefore passes them without moving.
    if (!destination.IsFqdn()) {
      co_return co_await dialer_->DialContext(std::move(ctx), network, std::move(destination));
    }
    // An owned copy of the network name stays in the coroutine's frame across the lookup and the
    // dial, whatever becomes of the view's source.
    std::string net(network);
    auto addresses = co_await Resolve(ctx, destination);
    if (!addresses.ok()) co_return addresses.error();
    co_return co_await common::bufio::DialParallel(
        ctx, dialer_, net, destination.port, std::move(*addresses),
        strategy_ == Strategy::kPreferIPv6, fallback_delay_);
  }

  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override {
    if (!destination.IsFqdn()) {
      co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
    }
    auto addresses = co_await Resolve(ctx, destination);
    if (!addresses.ok()) co_return addresses.error();
    // The addresses are tried in the order the lookup returned them, and the one that opened comes
    // back with the connection because the mapping below needs it.
    auto opened = co_await common::bufio::ListenSerial(ctx, *dialer_, destination.port,
                                                       std::move(*addresses));
    if (!opened.ok()) co_return opened.error();
    auto& [conn, address] = *opened;
    co_return common::bufio::NewNATPacketConn(std::move(conn),
                                              Destination(address, destination.port), destination);
  }

 private:
  // Gives a non-empty list or an error, so callers can hand the list on without checking it.
  asio::awaitable<Result<std::vector<IPAddr>>> Resolve(const Context& ctx,
                                                       const Destination& destination) {
    auto addresses = co_await client_->Lookup(ctx, resolver_, destination.fqdn, strategy_);
    if (!addresses.ok()) co_return addresses.error();
    // A lookup that succeeds with no addresses leaves nothing to dial and is reported like a name
    // that does not exist.
    if (addresses->empty()) co_return message::RcodeError(message::kRcodeNameError);
    co_return addresses;
  }

  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Transport> resolver_;
  Strategy strategy_;
  std::chrono::nanoseconds fallback_delay_;
};

}  // namespace

std::shared_ptr<adapter::Dialer> NewResolveDialer(std::shared_ptr<adapter::Dialer> dialer,
                                                  std::shared_ptr<Client> client,
                                                  std::shared_ptr<Transport> resolver,
                                                  Strategy strategy,
                                                  std::chrono::nanoseconds fallback_delay) {
  return std::make_shared<ResolveDialer>(std::move(dialer), std::move(client), std::move(resolver),
                                         strategy, fallback_delay);
}

}  // namespace tarvex::dns
