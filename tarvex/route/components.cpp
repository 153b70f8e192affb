#include "tarvex/route/components.h"

#include "tarvex/dns/router/router.h"
#include "tarvex/route/dns_router.h"
#include "tarvex/route/router.h"
#include "tarvex/route/rule/rule.h"
#include "tarvex/route/ruleset/rule_set.h"
#include "tarvex/transport/fakeip/store.h"

namespace tarvex::route {

Components DefaultComponents() {
  Components c;
  c.new_rule = [](const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
                  const option::Rule& options) {
    return NewRule(ctx, router, logger.get(), options, /*check_outbound=*/true);
  };
  c.new_rule_set = [](const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
                      const option::RuleSet& options) {
    return ruleset::NewRuleSet(ctx, router, std::move(logger), options);
  };
  c.http_client_factory = ruleset::DownloadClientFactory();
  dns::router::Install(c);
  c.new_fake_ip_store =
      [](const Context& ctx, Router* router,
         const option::DNSFakeIPOptions& options) -> Result<std::shared_ptr<adapter::FakeIPStore>> {
    return std::shared_ptr<adapter::FakeIPStore>(
        fakeip::NewStore(ctx, router->Logger(), options.inet4_range, options.inet6_range));
  };
  c.new_power_listener = [](std::function<void(int)>) -> Result<std::shared_ptr<adapter::Service>> {
    return Error::New("power events are not included in this build");
  };
  c.new_process_searcher = [](std::shared_ptr<log::ContextLogger> logger)
      -> Result<std::shared_ptr<common::process::Searcher>> {
    auto searcher = common::process::NewSearcher(std::move(logger));
    if (!searcher.ok()) return searcher.error();
    return std::shared_ptr<common::process::Searcher>(std::move(*searcher));
  };
  return c;
}

}  // namespace tarvex::route
