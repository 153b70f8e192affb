// The "local" server: the operating system's resolver on a worker pool.

#include "tarvex/common/context_asio.h"
#include "tarvex/dns/errors.h"
#include "tarvex/dns/internal/base.h"
#include "tarvex/dns/system_resolver.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

class LocalTransport final : public internal::TransportBase {
 public:
  LocalTransport(const TransportOptions& options, std::shared_ptr<common::WorkerPool> pool)
      : TransportBase(options), pool_(pool ? std::move(pool) : SharedResolverPool()) {}

  Status Close() override { return Ok(); }
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context, DNSMessagePtr) override {
    co_return ErrNoRawSupport();
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t code) override {
    auto strategy = static_cast<Strategy>(code);
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    // getaddrinfo cannot be interrupted: when `ctx` ends first the call is abandoned and its
    // result dropped, so the job owns copies of what it uses.
    auto job = [domain, strategy] { return SystemLookup(domain, strategy); };
    co_return co_await common::AsyncRun(*pool_, ctx, std::move(job));
  }
  bool Raw() const override { return false; }
  void Reset() override {}
  Status Start() override { return Ok(); }

 private:
  std::shared_ptr<common::WorkerPool> pool_;
};

}  // namespace

std::shared_ptr<Transport> NewLocalTransport(const TransportOptions& options,
                                             std::shared_ptr<common::WorkerPool> pool) {
  return std::make_shared<LocalTransport>(options, std::move(pool));
}

}  // namespace tarvex::dns
