/*
 * Fills the table of constructors through which the router creates its exchangeable parts. The
 * lambdas adapt the router's context, logger and options to the functions that do the work and
 * hand failures back as error results. The geo databases and the fake-IP store are not opened here
 * but when the router calls their entries.
 */
#include "tarvex/route/components.h"

#include "tarvex/dns/router/router.h"
#include "tarvex/route/dns_router.h"
#include "tarvex/route/geodata/geodata.h"
#include "tarvex/route/router.h"
#include "tarvex/route/rule/item.h"
#include "tarvex/route/rule/rule.h"
#include "tarvex/route/ruleset/rule_set.h"
#include "tarvex/transport/fakeip/store.h"

namespace tarvex::route {
namespace {

// Builds geosite rules from the open database until the router closes it after the start.
class DatabaseGeositeLoader final : public GeositeLoader {
 public:
  DatabaseGeositeLoader(Router* router, std::unique_ptr<geosite::Reader> reader)
      : router_(router), reader_(std::move(reader)) {}
  Result<std::shared_ptr<adapter::Rule>> Load(std::string_view code) override {
    return geodata::LoadGeositeRule(router_->EngineContext(), router_, *reader_, code);
  }
  Status Close() override { return reader_->Close(); }

 private:
  // Borrowed and used again on every Load for the engine context, so the router must outlive the
  // loader.
  Router* router_;
  std::unique_ptr<geosite::Reader> reader_;
};

}  // namespace

Components DefaultComponents() {
  Components c;
  c.new_rule = [](const Context& ctx, Router* router, std::shared_ptr<log::ContextLogger> logger,
                  const option::Rule& options) {
    return NewRule(ctx, router, logger.get(), options, /*check_outbound=*/true);
  };
  c.new_rule_set = [](const Context& ctx, Router* router,
                      std::shared_ptr<log::ContextLogger> logger, const option::RuleSet& options) {
    return ruleset::NewRuleSet(ctx, router, std::move(logger), options);
  };
  c.http_client_factory = ruleset::DownloadClientFactory();
  c.new_geoip = [](Router* router, const option::GeoIPOptions& options) -> Result<GeoIPDatabase> {
    auto db =
        geodata::PrepareGeoIP(router->EngineContext(), router, router->Logger().get(), options);
    if (!db.ok()) return db.error();
    // Reached only once the database has opened, so a failed preparation registers nothing here.
    RegisterGeoIPLookup(&geodata::LookupCountry);
    auto reader = db->reader;
    // The closure holds its own share of the reader, which therefore stays alive while either half
    // of the GeoIPDatabase is kept.
    return GeoIPDatabase{reader, [reader] { return reader->Close(); }};
  };
  c.new_geosite =
      [](Router* router,
         const option::GeositeOptions& options) -> Result<std::unique_ptr<GeositeLoader>> {
    auto opened =
        geodata::PrepareGeosite(router->EngineContext(), router, router->Logger().get(), options);
    if (!opened.ok()) return opened.error();
    return std::unique_ptr<GeositeLoader>(
        std::make_unique<DatabaseGeositeLoader>(router, std::move(opened->reader)));
  };
  // Runs before the assignments below, so those replace whatever it may have set in the same
  // entries.
  dns::router::Install(c);
  c.new_fake_ip_store =
      [](const Context& ctx, Router* router,
         const option::DNSFakeIPOptions& options) -> Result<std::shared_ptr<adapter::FakeIPStore>> {
    return std::shared_ptr<adapter::FakeIPStore>(
        fakeip::NewStore(ctx, router->Logger(), options.inet4_range, options.inet6_range));
  };
  c.new_power_listener = [](std::function<void(int)>) -> Result<std::shared_ptr<adapter::Service>> {
    // The handler is dropped and every call fails, which the router treats as having no power
    // notifications.
    return Error::New("power events are not included in this build");
  };
  c.new_process_searcher = [](std::shared_ptr<log::ContextLogger> logger)
      -> Result<std::shared_ptr<common::process::Searcher>> {
    auto searcher = common::process::NewSearcher(std::move(logger));
    if (!searcher.ok()) return searcher.error();
    // A null searcher passes through as a success, which is how a platform without one is
    // reported.
    return std::shared_ptr<common::process::Searcher>(std::move(*searcher));
  };
  return c;
}

}  // namespace tarvex::route
