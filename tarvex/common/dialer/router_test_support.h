/*
 * Stands in for the router that dialing code asks for addresses, outbounds and socket settings, so
 * that such code can run without real DNS or routing. The test fills the public fields, hands the
 * router to the code under test, and afterwards reads back what was asked. Both lookup coroutines
 * go through one private helper, which logs the call and then answers from a map. A mutex covers
 * the log alone; the settings are read without it, so they must be in place before lookups run on
 * other threads.
 */
#pragma once

// For tests only: a router whose look-ups, outbounds and settings the test sets, and which
// records the look-ups it was asked for. Routing calls are refused.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/log/context.h"

namespace tarvex::common::dialer::testing {

namespace asio = boost::asio;

// The lookup and routing coroutines use this object when they run, so it must outlive every
// awaitable it hands out.
class FakeRouter : public adapter::Router {
 public:
  // One entry per lookup that ran, including those that ended in an error.
  struct LookupCall {
    std::string domain;
    // -1 for LookupDefault.
    int strategy = -1;
    // The InboundContext the lookup's context held (a copy), if any.
    std::optional<adapter::InboundContext> metadata;
    // The level an info line of the lookup is written at.
    log::Level info_level = log::kLevelInfo;
  };

  // Settings the test changes before use.
  std::map<std::string, std::vector<IPAddr>> addresses;  // missing: "no such host"
  // Keyed by the tag the test chooses here; the outbound's own tag is not consulted.
  std::map<std::string, adapter::OutboundPtr> outbounds;
  adapter::OutboundPtr default_tcp, default_udp;
  uint32_t auto_redirect_mark = 0;
  uint32_t default_mark = 0;
  std::string default_interface;
  bool auto_detect = false;
  adapter::SocketControlFunc auto_detect_func;

  // Returns a copy taken under the lock, so a test can walk it while further lookups append.
  std::vector<LookupCall> Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }

  // Router implementation.
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override {
    // The body runs when awaited: a lookup that is called but never awaited leaves no record.
    co_return Record(ctx, domain, strategy);
  }
  asio::awaitable<Result<std::vector<IPAddr>>> LookupDefault(Context ctx,
                                                             std::string domain) override {
    // A uint8_t strategy widens to 0 to 255, so -1 cannot be mistaken for one passed to Lookup.
    co_return Record(ctx, domain, -1);
  }
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) override {
    auto it = outbounds.find(std::string(tag));
    return it == outbounds.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<adapter::Outbound>> DefaultOutbound(std::string_view network) override {
    // Only the exact name "tcp" selects the TCP default; "udp", but also "tcp4", falls through to
    // the UDP one.
    if (network == "tcp") {
      if (!default_tcp) return Error::New("missing default outbound for TCP connections");
      return default_tcp;
    }
    if (!default_udp) return Error::New("missing default outbound for UDP connections");
    return default_udp;
  }
  bool AutoDetectInterface() override { return auto_detect; }
  adapter::SocketControlFunc AutoDetectInterfaceFunc() override { return auto_detect_func; }
  uint32_t AutoRedirectOutputMark() override { return auto_redirect_mark; }
  std::string DefaultInterface() override { return default_interface; }
  uint32_t DefaultMark() override { return default_mark; }

  // Takes over the connection and closes it before failing, so a caller sees both the error and a
  // closed stream.
  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr conn,
                                          adapter::InboundContext) override {
    conn->Close();
    co_return Error::New("fake router routes nothing");
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr conn,
                                                adapter::InboundContext) override {
    conn->Close();
    co_return Error::New("fake router routes nothing");
  }
  std::shared_ptr<adapter::ClashServer> ClashServer() override { return nullptr; }
  // Lifecycle calls succeed and change nothing: lookups work before Start and still work after
  // Close.
  Status Cleanup() override { return Ok(); }
  void ClearDNSCache() override {}
  Status Close() override { return Ok(); }
  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context,
                                                           adapter::DNSMessagePtr) override {
    co_return Error::New("no DNS here");
  }
  std::shared_ptr<adapter::FakeIPStore> FakeIPStore() override { return nullptr; }
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return nullptr; }
  std::shared_ptr<adapter::InterfaceFinder> InterfaceFinder() override { return nullptr; }
  std::shared_ptr<adapter::DefaultInterfaceMonitor> InterfaceMonitor() override { return nullptr; }
  Result<std::shared_ptr<adapter::Rule>> LoadGeosite(std::string_view) override {
    return Error::New("no geosite");
  }
  bool NeedWIFIState() override { return false; }
  std::shared_ptr<adapter::NetworkUpdateMonitor> NetworkMonitor() override { return nullptr; }
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override {
    std::vector<std::shared_ptr<adapter::Outbound>> out;
    // Map order, so tags "b" and "a" come back as a, b. The two defaults appear only if they were
    // also added to the map.
    for (auto& [tag, o] : outbounds) out.push_back(o);
    return out;
  }
  std::shared_ptr<adapter::PackageManager> PackageManager() override { return nullptr; }
  Status PostStart() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  // Overwrites whatever the test set, and a second registration replaces the first without an
  // error; AutoRedirectOutputMark then reports the latest mark.
  Status RegisterAutoRedirectOutputMark(uint32_t mark) override {
    auto_redirect_mark = mark;
    return Ok();
  }
  Status ResetNetwork() override { return Ok(); }
  std::shared_ptr<adapter::RuleSet> RuleSet(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<adapter::Rule>> Rules() override { return {}; }
  void SetClashServer(std::shared_ptr<adapter::ClashServer>) override {}
  void SetV2RayServer(std::shared_ptr<adapter::V2RayServer>) override {}
  std::vector<std::shared_ptr<adapter::Outbound>> SortedOutboundsByDependenciesKelvane() override {
    return Outbounds();
  }
  Status Start() override { return Ok(); }
  Status UpdateInterfaces() override { return Ok(); }
  std::shared_ptr<adapter::V2RayServer> V2RayServer() override { return nullptr; }
  adapter::WIFIState WIFIState() override { return {}; }

 private:
  // Logs first and answers second, so a failed lookup is visible too. The strategy is recorded but
  // does not filter: a domain listed with IPv4 and IPv6 addresses returns both.
  Result<std::vector<IPAddr>> Record(const Context& ctx, const std::string& domain, int strategy) {
    LookupCall call;
    call.domain = domain;
    call.strategy = strategy;
    // Copied, so later changes to the context's own object do not alter the record.
    if (auto held = adapter::ContextFrom(ctx)) call.metadata = *held;
    call.info_level = log::OverrideLevelFromContext(log::kLevelInfo, ctx);
    {
      // Held just for the append; the address map is read after release.
      std::lock_guard lock(mu_);
      lookups_.push_back(call);
    }
    auto it = addresses.find(domain);
    // A domain mapped to an empty list succeeds with no addresses; only an unlisted one fails.
    if (it == addresses.end()) return Error::New("lookup " + domain + ": no such host");
    return it->second;
  }

  std::mutex mu_;
  std::vector<LookupCall> lookups_;  // guarded by mu_
};

}  // namespace tarvex::common::dialer::testing
