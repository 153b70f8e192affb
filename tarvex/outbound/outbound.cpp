#include "tarvex/outbound/outbound.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tarvex/adapter/context.h"
#include "tarvex/outbound/direct.h"
#include "tarvex/outbound/forward.h"

namespace tarvex::outbound {

namespace {

Result<adapter::OutboundPtr> BuildBlock(const BuildArgs& args) {
  return NewBlock(args.logger, args.tag);
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Constructor, std::less<>> constructors;

  Registry() {
    constructors.emplace(
        "direct", static_cast<Result<adapter::OutboundPtr> (*)(const BuildArgs&)>(&NewDirect));
    constructors.emplace("block", &BuildBlock);
  }
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void Register(std::string type, Constructor constructor) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.constructors[std::move(type)] = std::move(constructor);
}

bool IsRegistered(std::string_view type) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.constructors.find(type) != r.constructors.end();
}

Result<adapter::OutboundPtr> New(const Context& ctx, adapter::Router* router,
                                 std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                 const option::Outbound& options) {
  BuildArgs args;
  args.ctx = ctx;
  if (!tag.empty()) {
    // Lookups made while building (a server name, say) run on behalf of this outbound.
    auto metadata = std::make_shared<adapter::InboundContext>();
    metadata->outbound = tag;
    args.ctx = adapter::WithContext(args.ctx, std::move(metadata));
  }
  if (options.type.empty()) return Error::New("missing outbound type");
  args.ctx = adapter::ContextWithTag(args.ctx, tag);
  if (options.type == "shadowsocksr") {
    return Error::New("ShadowsocksR is deprecated and removed in Tarvex 1.6.0");
  }
  Constructor constructor;
  {
    auto& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.constructors.find(options.type);
    if (it == r.constructors.end()) return Error::New("unknown outbound type: " + options.type);
    constructor = it->second;
  }
  args.router = router;
  args.logger = std::move(logger);
  args.tag = std::move(tag);
  args.options = &options;
  return constructor(args);
}

// OutboundAdapter

OutboundAdapter::OutboundAdapter(std::string protocol, std::vector<std::string> network,
                                 adapter::Router* router,
                                 std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                 std::vector<std::string> dependencies)
    : protocol_(std::move(protocol)),
      network_(std::move(network)),
      router_(router),
      logger_(std::move(logger)),
      tag_(std::move(tag)),
      dependencies_(std::move(dependencies)) {}

void OutboundAdapter::NewError(const Context& ctx, const Error& error) const {
  outbound::NewError(logger_.get(), ctx, error);
}

std::vector<std::string> DetourDependencies(const std::string& detour) {
  if (detour.empty()) return {};
  return {detour};
}

// Block and InvalidConfig

namespace {

class Block final : public OutboundAdapter {
 public:
  Block(std::shared_ptr<log::ContextLogger> logger, std::string tag)
      : OutboundAdapter("block", {"tcp", "udp"}, nullptr, std::move(logger), std::move(tag), {}) {}

  // Dialer implementation.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view,
                                                          Destination destination) override {
    if (logger()) logger()->InfoContext(ctx, "blocked connection to ", destination);
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override {
    if (logger()) logger()->InfoContext(ctx, "blocked packet connection to ", destination);
    co_return adapter::ErrEOF();
  }

  // Outbound implementation.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    conn->Close();
    if (logger()) logger()->InfoContext(ctx, "blocked connection to ", metadata.destination);
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override {
    conn->Close();
    if (logger()) {
      logger()->InfoContext(ctx, "blocked packet connection to ", metadata.destination);
    }
    co_return Ok();
  }
};

class InvalidConfig final : public OutboundAdapter {
 public:
  InvalidConfig(std::shared_ptr<log::ContextLogger> logger, std::string tag, Error error)
      : OutboundAdapter("invalid", {"udp", "tcp"}, nullptr, std::move(logger), std::move(tag), {}),
        error_(std::move(error)) {}

  // Dialer implementation.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view,
                                                          Destination destination) override {
    Report(ctx, "InvalidConfiged connection to ", destination);
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override {
    Report(ctx, "InvalidConfiged packet connection to ", destination);
    co_return adapter::ErrEOF();
  }

  // Outbound implementation.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    conn->Close();
    if (logger()) {
      logger()->InfoContext(ctx, "InvalidConfiged connection to ", metadata.destination);
    }
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override {
    conn->Close();
    if (logger()) {
      logger()->InfoContext(ctx, "InvalidConfiged packet connection to ", metadata.destination);
    }
    co_return Ok();
  }
  // The construction error, not the protocol.
  std::string Type() const override { return error_.message(); }

 private:
  void Report(const Context& ctx, std::string_view what, const Destination& destination) {
    if (!logger()) return;
    logger()->InfoContext(ctx, what, destination);
    logger()->ErrorContext(ctx, Tag(), error_);
  }

  const Error error_;
};

}  // namespace

adapter::OutboundPtr NewBlock(std::shared_ptr<log::ContextLogger> logger, std::string tag) {
  return std::make_shared<Block>(std::move(logger), std::move(tag));
}

adapter::OutboundPtr NewInvalidConfig(std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                      Error error) {
  return std::make_shared<InvalidConfig>(std::move(logger), std::move(tag), std::move(error));
}

}  // namespace tarvex::outbound
