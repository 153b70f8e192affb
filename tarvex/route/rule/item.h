#pragma once

// Rule items: the single conditions that route rules, DNS rules and the rules inside rule sets
// are made of. Each item tests one aspect of a connection (or DNS query) as its
// `InboundContext` records it, and describes itself for logs and rule listings.
//
// Items are immutable once built, apart from the geosite item (filled by `Update`) and the
// rule-set item (bound by `Start`), both of which run before any matching. `Match` runs on many
// tasks at once, each with its own context; it takes no lock and allocates nothing (the WIFI
// items copy the router's current state, which allocates for texts past the short-string size).
// The only context fields items write are the GeoIP code caches and, from the rule-set item,
// the two IP-CIDR flags of the rule-match cache.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/error.h"
#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/tvx/succinct_set.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarvex::route::rule {

class RuleItem {
 public:
  virtual ~RuleItem() = default;

  virtual bool Match(adapter::InboundContext& metadata) const = 0;
  virtual std::string String() const = 0;
};

using RuleItemPtr = std::shared_ptr<RuleItem>;

// A hash set of texts that is searched with string views.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Whether an address is public: not private (10/8, 172.16/12, 192.168/16, fc00::/7),
// loopback, multicast, link-local unicast, IPv6 interface-local multicast or unspecified. An
// IPv4-mapped IPv6 address is judged by its IPv4 address for the first four tests.
bool IsPublicAddr(const IPAddr& addr);

// ---------------------------------------------------------------------------------------------
// Items over one text field: a lookup of the field in the configured set. Their description
// lists every entry under the item's key.

class TextSetItem : public RuleItem {
 public:
  std::string String() const override;
  const std::vector<std::string>& entries() const { return entries_; }

 protected:
  // `excluded` (when not null) is listed but kept out of the set.
  TextSetItem(std::string_view key, std::vector<std::string> entries,
              const char* excluded = nullptr);
  bool Contains(std::string_view value) const { return set_.find(value) != set_.end(); }

 private:
  std::string_view key_;
  std::vector<std::string> entries_;
  TextSet set_;
};

// The tag of the accepting inbound.
class InboundItem final : public TextSetItem {
 public:
  explicit InboundItem(std::vector<std::string> inbounds);
  bool Match(adapter::InboundContext& metadata) const override;
};

// "tcp" or "udp" (any configured text is accepted).
class NetworkItem final : public TextSetItem {
 public:
  explicit NetworkItem(std::vector<std::string> networks);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The user name that the inbound authenticated.
class AuthUserItem final : public TextSetItem {
 public:
  explicit AuthUserItem(std::vector<std::string> users);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The sniffed protocol.
class ProtocolItem final : public TextSetItem {
 public:
  explicit ProtocolItem(std::vector<std::string> protocols);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The sniffed client.
class ClientItem final : public TextSetItem {
 public:
  explicit ClientItem(std::vector<std::string> clients);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The last element of the owning process's path ("/" and "\" both separate; a leading volume
// name is dropped). False without process information or path.
class ProcessItem final : public TextSetItem {
 public:
  explicit ProcessItem(std::vector<std::string> processes);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The whole path of the owning process.
class ProcessPathItem final : public TextSetItem {
 public:
  explicit ProcessPathItem(std::vector<std::string> paths);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The package name of the owning process.
class PackageNameItem final : public TextSetItem {
 public:
  explicit PackageNameItem(std::vector<std::string> package_names);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The user name of the owning process.
class UserItem final : public TextSetItem {
 public:
  explicit UserItem(std::vector<std::string> users);
  bool Match(adapter::InboundContext& metadata) const override;
};

// The outbound on whose behalf the request runs; the entry "any" matches every non-empty tag.
class OutboundItem final : public TextSetItem {
 public:
  explicit OutboundItem(std::vector<std::string> outbounds);
  bool Match(adapter::InboundContext& metadata) const override;

 private:
  bool match_any_ = false;
};

// The SSID, or the BSSID, of the router's current WIFI state.
class WIFISSIDItem final : public TextSetItem {
 public:
  WIFISSIDItem(adapter::Router* router, std::vector<std::string> ssids);
  bool Match(adapter::InboundContext& metadata) const override;

 private:
  adapter::Router* router_;
};

class WIFIBSSIDItem final : public TextSetItem {
 public:
  WIFIBSSIDItem(adapter::Router* router, std::vector<std::string> bssids);
  bool Match(adapter::InboundContext& metadata) const override;

 private:
  adapter::Router* router_;
};

// ---------------------------------------------------------------------------------------------
// Numeric items.

class IPVersionItem final : public RuleItem {
 public:
  explicit IPVersionItem(bool is_ipv6) : is_ipv6_(is_ipv6) {}
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  bool is_ipv6_;
};

// The DNS question type; never matches a context without one (0).
class QueryTypeItem final : public RuleItem {
 public:
  explicit QueryTypeItem(std::vector<uint16_t> types);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<uint16_t> types_;
  std::unordered_set<uint16_t> set_;
};

class PortItem final : public RuleItem {
 public:
  PortItem(bool is_source, std::vector<uint16_t> ports);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<uint16_t> ports_;
  std::unordered_set<uint16_t> set_;
  bool is_source_;
};

class PortRangeItem final : public RuleItem {
 public:
  struct Range {
    uint16_t start;
    uint16_t end;  // inclusive; a start above the end matches nothing
  };
  PortRangeItem(bool is_source, std::vector<std::string> texts, std::vector<Range> ranges);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  bool is_source_;
  std::vector<std::string> texts_;
  std::vector<Range> ranges_;
};

// The user id of the owning process; never matches the absent id -1.
class UserIdItem final : public RuleItem {
 public:
  explicit UserIdItem(std::vector<int32_t> user_ids);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<int32_t> user_ids_;
  std::unordered_set<int32_t> set_;
};

// ---------------------------------------------------------------------------------------------
// Domain items. They test the context's `domain`, else the domain of `destination`, lower-cased;
// without either they answer false. Configured values are used as written.

class DomainItem final : public RuleItem {
 public:
  // `match_trailing_dot`: the configured suffix list held the empty suffix, which matches
  // exactly the names that end in a dot.
  DomainItem(std::shared_ptr<const common::tvx::SuccinctDomainSet> matcher, std::string description,
             bool match_trailing_dot = false);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override { return description_; }

 private:
  std::shared_ptr<const common::tvx::SuccinctDomainSet> matcher_;
  std::string description_;
  bool match_trailing_dot_;
};

class DomainKeywordItem final : public RuleItem {
 public:
  explicit DomainKeywordItem(std::vector<std::string> keywords);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  std::vector<std::string> keywords_;
};

// Unanchored searches of compiled expressions, in list order; over the domain, or over the
// process path (not lower-cased).
class RegexItem final : public RuleItem {
 public:
  enum class Subject { kDomain, kProcessPath };
  RegexItem(Subject subject, std::vector<std::unique_ptr<const re2::RE2>> matchers,
            std::string description);
  ~RegexItem() override;
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override { return description_; }

 private:
  Subject subject_;
  std::vector<std::unique_ptr<const re2::RE2>> matchers_;
  std::string description_;
};

class AdGuardDomainItem final : public RuleItem {
 public:
  explicit AdGuardDomainItem(std::shared_ptr<const common::tvx::SuccinctDomainSet> matcher);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override { return "!adguard_domain_rules=<binary>"; }

 private:
  std::shared_ptr<const common::tvx::SuccinctDomainSet> matcher_;
};

// ---------------------------------------------------------------------------------------------
// Address items.

class IPCIDRItem final : public RuleItem {
 public:
  IPCIDRItem(bool is_source, std::shared_ptr<const common::ipset::IPSet> ip_set,
             std::string description);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override { return description_; }

  bool is_source() const { return is_source_; }
  const std::shared_ptr<const common::ipset::IPSet>& ip_set() const { return ip_set_; }

 private:
  std::shared_ptr<const common::ipset::IPSet> ip_set_;
  bool is_source_;
  std::string description_;
};

class IPIsPrivateItem final : public RuleItem {
 public:
  explicit IPIsPrivateItem(bool is_source) : is_source_(is_source) {}
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  bool is_source_;
};

// ---------------------------------------------------------------------------------------------
// Items that ask the router.

// The control API's current mode, compared ignoring case; false without a control API server.
class ClashModeItem final : public RuleItem {
 public:
  ClashModeItem(adapter::Router* router, std::string mode);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override { return "clash_mode=" + mode_; }

 private:
  adapter::Router* router_;
  std::string mode_;
};

// Country codes of the source or destination address. The code found first is cached in the
// context and reused by every later GeoIP item on it.
class GeoIPItem final : public RuleItem {
 public:
  GeoIPItem(adapter::Router* router, log::ContextLogger* logger, bool is_source,
            std::vector<std::string> codes);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

 private:
  // Tests one address: stores its code in the context and looks it up.
  bool MatchAddr(adapter::InboundContext& metadata, const IPAddr& addr) const;

  adapter::Router* router_;
  log::ContextLogger* logger_;  // kept for the router's use, never written to
  bool is_source_;
  std::vector<std::string> codes_;
  TextSet code_set_;
};

// Geosite codes; the compiled rule of each code is loaded from the router by `Update`.
class GeositeItem final : public RuleItem {
 public:
  GeositeItem(adapter::Router* router, log::ContextLogger* logger, std::vector<std::string> codes);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

  // Loads every code's rule; the first failure ("read geosite: ...") leaves the item as it was.
  Status Update();

 private:
  adapter::Router* router_;
  log::ContextLogger* logger_;
  std::vector<std::string> codes_;
  std::vector<std::shared_ptr<adapter::Rule>> matchers_;
};

// Rule sets named by tag, bound by `Start`. One matching set suffices.
class RuleSetItem final : public RuleItem {
 public:
  RuleSetItem(adapter::Router* router, std::vector<std::string> tags, bool ip_cidr_match_source,
              bool ip_cidr_accept_empty);
  bool Match(adapter::InboundContext& metadata) const override;
  std::string String() const override;

  // Finds and counts every set ("rule-set not found: " + tag for a missing one).
  Status Start();
  // Whether a bound set holds destination IP-CIDR rules that this item does not turn into
  // source tests.
  bool ContainsDestinationIPCIDRRule() const;

 private:
  adapter::Router* router_;
  std::vector<std::string> tags_;
  std::vector<std::shared_ptr<adapter::RuleSet>> sets_;
  bool ip_cidr_match_source_;
  bool ip_cidr_accept_empty_;
};

// ---------------------------------------------------------------------------------------------
// Constructors. Only those that parse texts can fail.

std::shared_ptr<InboundItem> NewInboundRule(std::vector<std::string> inbounds);
std::shared_ptr<NetworkItem> NewNetworkItem(std::vector<std::string> networks);
std::shared_ptr<AuthUserItem> NewAuthUserItem(std::vector<std::string> users);
std::shared_ptr<ProtocolItem> NewProtocolItem(std::vector<std::string> protocols);
std::shared_ptr<ClientItem> NewClientItem(std::vector<std::string> clients);
std::shared_ptr<ProcessItem> NewProcessItem(std::vector<std::string> processes);
std::shared_ptr<ProcessPathItem> NewProcessPathItem(std::vector<std::string> paths);
std::shared_ptr<PackageNameItem> NewPackageNameItem(std::vector<std::string> package_names);
std::shared_ptr<UserItem> NewUserItem(std::vector<std::string> users);
std::shared_ptr<UserIdItem> NewUserIDItem(std::vector<int32_t> user_ids);
std::shared_ptr<OutboundItem> NewOutboundRule(std::vector<std::string> outbounds);
std::shared_ptr<WIFISSIDItem> NewWIFISSIDItem(adapter::Router* router,
                                              std::vector<std::string> ssids);
std::shared_ptr<WIFIBSSIDItem> NewWIFIBSSIDItem(adapter::Router* router,
                                                std::vector<std::string> bssids);
std::shared_ptr<IPVersionItem> NewIPVersionItem(bool is_ipv6);
std::shared_ptr<QueryTypeItem> NewQueryTypeItem(std::vector<uint16_t> types);
std::shared_ptr<PortItem> NewPortItem(bool is_source, std::vector<uint16_t> ports);
// "bad port range: <text>" for a text without ":" or with a part that is not a port number
// (then with the number's error as cause).
Result<std::shared_ptr<PortRangeItem>> NewPortRangeItem(bool is_source,
                                                        std::vector<std::string> texts);
std::shared_ptr<IPIsPrivateItem> NewIPIsPrivateItem(bool is_source);
std::shared_ptr<ClashModeItem> NewClashModeItem(adapter::Router* router, std::string mode);
std::shared_ptr<GeoIPItem> NewGeoIPItem(adapter::Router* router, log::ContextLogger* logger,
                                        bool is_source, std::vector<std::string> codes);
std::shared_ptr<GeositeItem> NewGeositeItem(adapter::Router* router, log::ContextLogger* logger,
                                            std::vector<std::string> codes);
std::shared_ptr<RuleSetItem> NewRuleSetItem(adapter::Router* router, std::vector<std::string> tags,
                                            bool ip_cidr_match_source, bool ip_cidr_accept_empty);

// Exact domains and suffixes (a suffix beginning with "." matches only names below it, any
// other suffix also the name itself). Either list may be empty, not both.
Result<std::shared_ptr<DomainItem>> NewDomainItem(const std::vector<std::string>& domains,
                                                  const std::vector<std::string>& suffixes);
// A set read from a binary rule set.
std::shared_ptr<DomainItem> NewRawDomainItem(
    std::shared_ptr<const common::tvx::SuccinctDomainSet> set);
std::shared_ptr<DomainKeywordItem> NewDomainKeywordItem(std::vector<std::string> keywords);
// "parse expression <index>" with the compiler's error as cause.
Result<std::shared_ptr<RegexItem>> NewDomainRegexItem(const std::vector<std::string>& expressions);
Result<std::shared_ptr<RegexItem>> NewProcessPathRegexItem(
    const std::vector<std::string>& expressions);
// "adguard rule[<index>]: empty rule" for an empty rule.
Result<std::shared_ptr<AdGuardDomainItem>> NewAdGuardDomainItem(
    const std::vector<std::string>& rules);
std::shared_ptr<AdGuardDomainItem> NewRawAdGuardDomainItem(
    std::shared_ptr<const common::tvx::SuccinctDomainSet> set);

// Prefixes or single addresses; "parse [<index>]" with the prefix parser's error as cause.
Result<std::shared_ptr<IPCIDRItem>> NewIPCIDRItem(bool is_source,
                                                  const std::vector<std::string>& texts);
// A set read from a binary rule set.
std::shared_ptr<IPCIDRItem> NewRawIPCIDRItem(bool is_source,
                                             std::shared_ptr<const common::ipset::IPSet> set);

// ---------------------------------------------------------------------------------------------
// The GeoIP reader's lookup, as GeoIP items call it: the country code of a public address,
// "unknown" when the database has no entry. The reader type belongs to the GeoIP package, which
// this package does not depend on, so whoever links that package in (the router) registers its
// lookup here once before rules match. Until one is registered, a router's reader gives no code,
// as if the router had none.
using GeoIPLookupFunc = std::string (*)(common::geoip::Reader& reader, const IPAddr& addr);
void RegisterGeoIPLookup(GeoIPLookupFunc func);

}  // namespace tarvex::route::rule
