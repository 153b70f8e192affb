/*
 * Lets rules be built and matched without a running engine. A test fills the public members of
 * FakeRouter, and rules read them back through the adapter interface when they start or match.
 * Lifecycle calls on the fakes succeed without doing anything, so state changes only where a test
 * sets it or a fake counts calls. GeoIP takes a detour: the router registers a lookup function and
 * hands out a disguised pointer, which only that function may read.
 */
#pragma once

// Test doubles for the rule tests and benchmarks: a router with settable rule sets, geosite rules,
// control API mode, WIFI state and GeoIP database; a rule set over built rules; a logger that keeps
// lines.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/clash.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/log/logger.h"
#include "tarvex/route/rule/item.h"

namespace tarvex::route::rule::testing {

namespace asio = boost::asio;

// Keeps the text alone and drops the context and level, so tests compare messages without regard
// to severity.
class CapturingLogger final : public log::ContextLogger {
 public:
  // The base is constructed before this class's own members, so the level it points to cannot be
  // one of them. A function-level static exists in time and outlives the loggers.
  CapturingLogger() : log::ContextLogger(&Gate()) {}
  // Messages in the order written. There is no lock, so loggers shared between threads need
  // outside ordering.
  std::vector<std::string> lines;

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    lines.push_back(std::move(message));
  }

 private:
  // One gate at trace level serves all capturing loggers; changing it would affect each of them.
  static const std::atomic<int>& Gate() {
    static std::atomic<int> gate{log::kLevelTrace};
    return gate;
  }
};

// Reports one fixed mode, for rules that test the control API's mode. To change modes, install
// another server in the router.
class FakeClashServer final : public adapter::ClashServer {
 public:
  explicit FakeClashServer(std::string mode) : mode_(std::move(mode)) {}
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  std::shared_ptr<common::urltest::HistoryStorage> HistoryStorage() override { return nullptr; }
  std::string Mode() const override { return mode_; }
  std::vector<std::string> ModeList() const override { return {mode_}; }
  // Gives the connection back unwrapped with a null tracker, so no traffic is counted.
  std::pair<adapter::StreamPtr, adapter::TrackerPtr> RoutedConnection(
      const Context&, adapter::StreamPtr conn, const adapter::InboundContext&,
      std::shared_ptr<adapter::Rule>) override {
    return {std::move(conn), nullptr};
  }
  std::pair<adapter::PacketConnPtr, adapter::TrackerPtr> RoutedPacketConnection(
      const Context&, adapter::PacketConnPtr conn, const adapter::InboundContext&,
      std::shared_ptr<adapter::Rule>) override {
    return {std::move(conn), nullptr};
  }

 private:
  std::string mode_;
};

// A rule set over built rules, walked in order on the caller's rule-match cache.
class FakeRuleSet final : public adapter::RuleSet {
 public:
  // The metadata is stored as given and not derived from the rules. A test with IP-CIDR rules must
  // set contains_ip_cidr_rule itself, or a referring rule sees no address limit.
  FakeRuleSet(std::string tag, std::vector<std::shared_ptr<adapter::HeadlessRule>> rules,
              adapter::RuleSetMetadata metadata = {})
      : tag_(std::move(tag)), rules_(std::move(rules)), metadata_(metadata) {}

  // Lets a test check that IncRef and DecRef calls balance. The count has no other effect:
  // reaching 0 releases nothing.
  int refs() const { return refs_; }

  // Stops at the first rule that matches, so later rules are not run; a set without rules matches
  // nothing.
  bool Match(adapter::InboundContext& metadata) override {
    for (const auto& rule : rules_)
      if (rule->Match(metadata)) return true;
    return false;
  }
  std::string String() const override { return tag_; }
  void Cleanup() override {}
  Status Close() override { return Ok(); }
  void DecRef() override { --refs_; }
  // Empty even when the rules hold prefixes, so this fake does not suit tests of IP set
  // extraction.
  std::vector<std::shared_ptr<const common::ipset::IPSet>> ExtractIPSet() override { return {}; }
  void IncRef() override { ++refs_; }
  adapter::RuleSetMetadata Metadata() override { return metadata_; }
  std::string Name() const override { return tag_; }
  Status PostStart() override { return Ok(); }
  // The callback is dropped and will not be called, and each registration gets the same handle 0.
  adapter::RuleSetCallbackHandle RegisterCallback(adapter::RuleSetUpdateCallback) override {
    return 0;
  }
  Status StartContext(const Context&, adapter::HTTPStartContext*) override { return Ok(); }
  void UnregisterCallback(adapter::RuleSetCallbackHandle) override {}

 private:
  std::string tag_;
  std::vector<std::shared_ptr<adapter::HeadlessRule>> rules_;
  adapter::RuleSetMetadata metadata_;
  int refs_ = 0;
};

// A GeoIP database: address text -> country code ("unknown" for others). Reached through the
// registered lookup, which reads the fake behind the router's opaque reader pointer.
struct FakeGeoIPDatabase {
  // Keys must be spelled as IPAddr::ToString prints the address, otherwise the lookup reports
  // "unknown".
  std::map<std::string, std::string> codes;
  // Counts hits and misses alike, so a test can tell whether a result was reused or looked up
  // again.
  std::atomic<int> lookups{0};
};

// The reference is not a real Reader. The cast is valid only because FakeRouter::GeoIPReader made
// the pointer from a FakeGeoIPDatabase, so this function must not be given a reader from
// elsewhere.
inline std::string FakeGeoIPLookup(common::geoip::Reader& reader, const IPAddr& addr) {
  auto& db = reinterpret_cast<FakeGeoIPDatabase&>(reader);
  ++db.lookups;
  auto it = db.codes.find(addr.ToString());
  return it == db.codes.end() ? "unknown" : it->second;
}

// The engine's test router, with what rules use of it: rule sets, geosite, GeoIP, WIFI state
// and the control-API server.
class FakeRouter final : public common::dialer::testing::FakeRouter {
 public:
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::shared_ptr<adapter::RuleSet>, std::less<>> rule_sets;
  std::map<std::string, std::shared_ptr<adapter::Rule>, std::less<>> geosite;
  std::shared_ptr<adapter::ClashServer> clash_server;
  adapter::WIFIState wifi;
  // Not owned: the database must outlive the readers handed out. Null means that the router has no
  // GeoIP database.
  FakeGeoIPDatabase* geoip_db = nullptr;

  std::shared_ptr<adapter::ClashServer> ClashServer() override { return clash_server; }
  void SetClashServer(std::shared_ptr<adapter::ClashServer> server) override {
    clash_server = std::move(server);
  }
  // The pointer returned has no owner behind it: it is non-null but does not keep the database
  // alive.
  std::shared_ptr<common::geoip::Reader> GeoIPReader() override {
    if (geoip_db == nullptr) return nullptr;
    // Must come before the pointer is handed out, since a lookup meant for real readers would
    // misread the fake.
    RegisterGeoIPLookup(&FakeGeoIPLookup);
    // A non-owning pointer of the opaque type, read back by FakeGeoIPLookup.
    return std::shared_ptr<common::geoip::Reader>(
        std::shared_ptr<void>(), reinterpret_cast<common::geoip::Reader*>(geoip_db));
  }
  // An unknown code is an error here, whereas an unknown rule-set tag below gives a null pointer.
  Result<std::shared_ptr<adapter::Rule>> LoadGeosite(std::string_view code) override {
    auto it = geosite.find(code);
    if (it == geosite.end()) return Error::New("code " + std::string(code) + " not exists!");
    return it->second;
  }
  std::shared_ptr<adapter::RuleSet> RuleSet(std::string_view tag) override {
    auto it = rule_sets.find(tag);
    return it == rule_sets.end() ? nullptr : it->second;
  }
  adapter::WIFIState WIFIState() override { return wifi; }
};

// Context builders.
inline IPAddr Addr(std::string_view text) { return ParseAddr(text).value(); }

// The destination holds a name and no address, and destination_addresses stays empty, so IP
// conditions have nothing to test until a test adds addresses.
inline adapter::InboundContext ToDomain(std::string domain, uint16_t port = 443) {
  adapter::InboundContext m;
  m.network = "tcp";
  m.source = Destination(Addr("192.168.1.10"), 50000);
  m.destination = Destination(std::move(domain), port);
  return m;
}

// The counterpart with a literal address and no domain. The text must parse, since the result is
// unwrapped unchecked.
inline adapter::InboundContext ToAddr(std::string_view addr, uint16_t port = 443) {
  adapter::InboundContext m;
  m.network = "tcp";
  m.source = Destination(Addr("192.168.1.10"), 50000);
  m.destination = Destination(Addr(addr), port);
  return m;
}

}  // namespace tarvex::route::rule::testing
