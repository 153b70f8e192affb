/*
 * Turns a JSON configuration into a started router that uses the simple DNS side and one direct
 * outbound, so that a test needs a single call.
 */
#pragma once

// Test support for the DNS side through the router: a router built and started from a
// configuration.

#include <gtest/gtest.h>

#include "tarvex/dns/testing/dns_test_support.h"
#include "tarvex/outbound/outbound.h"
#include "tarvex/route/internal/route_test_support.h"
#include "tarvex/route/router.h"
#include "tarvex/route/dns_router.h"

namespace tarvex::route::testing {

// Null comes back just when NewRouter refuses the configuration, with the cause in `error` if
// given; failures in the other steps are reported as test failures.
inline std::shared_ptr<Router> BuildRouter(const std::string& config, Logs& logs, Error* error = nullptr) {
  auto options = option::ParseOptions(config);
  EXPECT_TRUE(options.ok()) << options.error().message();
  RouterArgs args;
  args.log_factory = logs.factory;
  args.dns = options->dns ? &*options->dns : nullptr;
  args.components.new_dns_router = NewSimpleDNSRouter;
  args.components.new_static_dns = nullptr;
  auto router = NewRouter(args);
  if (!router.ok()) {
    if (error != nullptr) *error = router.error();
    return nullptr;
  }
  option::Outbound direct;
  direct.type = "direct";
  auto out = outbound::New(Context(), router->get(), nullptr, "direct", direct);
  EXPECT_TRUE((*router)->Initialize({}, {*out}, nullptr).ok());
  EXPECT_TRUE((*router)->Start().ok());
  return *router;
}

}  // namespace tarvex::route::testing
