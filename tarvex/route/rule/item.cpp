/*
 * Tests one condition of a rule against the metadata of a connection or query, and builds such
 * tests from configuration values. The constructor functions at the end parse and compile the
 * values once and return errors there, so Match never has a failure to report. Domain items share
 * one choice of name and lower-case it first. GeoIP items cache codes in the context, and rule-set
 * items set flags in it that the IP range items read. Geosite and rule-set items match nothing
 * until Update or Start has loaded their rules.
 */
#include "tarvex/route/rule/item.h"

#include <atomic>
#include <utility>

#include <re2/re2.h>

#include "tarvex/adapter/clash.h"
#include "tarvex/option/types.h"
#include "tarvex/route/rule/internal/text.h"

namespace tarvex::route::rule {

namespace {

using adapter::InboundContext;

// Shared by all GeoIP items and null until RegisterGeoIPLookup is called. Until then `private` is
// the only code an item can work out itself.
std::atomic<GeoIPLookupFunc> g_geoip_lookup{nullptr};

// The domain a domain item tests: the sniffed or queried domain, else the destination's.
std::string_view ContextDomain(const InboundContext& metadata) {
  // The order matters when both names are present: with `domain` as a.test and a destination of
  // b.test, only a.test is tested.
  if (!metadata.domain.empty()) return metadata.domain;
  if (metadata.destination.IsFqdn()) return metadata.destination.fqdn;
  return {};
}

// The process path, or empty without process information.
std::string_view ProcessPath(const InboundContext& metadata) {
  return metadata.process_info ? std::string_view(metadata.process_info->process_path)
                               : std::string_view();
}

// The last element of a path whose elements "/" and "\" both separate, without a leading
// volume name ("C:").
std::string_view BaseName(std::string_view path) {
  // The drive letter goes first, so that `C:curl.exe`, which has no separator, still gives
  // `curl.exe`. `C:\bin\curl.exe` gives the same, and `/usr/bin/curl/` gives `curl`.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.remove_prefix(2);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Without a separator the whole rest is the name. A path made only of separators is already
  // empty here and is returned so.
  size_t pos = path.find_last_of("/\\");
  if (pos != std::string_view::npos) path.remove_prefix(pos + 1);
  return path;
}

template <class T>
std::vector<std::string> Decimal(const std::vector<T>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (T v : values) out.push_back(std::to_string(v));
  return out;
}

// A decimal port number, 0 to 65535.
Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return Error::New("invalid port number \"\"");
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::New("invalid port number \"" + std::string(text) + "\"");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65535 before the next multiplication and
    // cannot overflow, however long the text is. Leading zeros are accepted: `0080` is 80.
    if (value > 65535) return Error::New("port number out of range \"" + std::string(text) + "\"");
  }
  return static_cast<uint16_t>(value);
}

// Compiles in order and stops at the first bad expression, whose zero-based position goes into the
// error.
Result<std::vector<std::unique_ptr<const re2::RE2>>> CompileAll(
    const std::vector<std::string>& expressions) {
  std::vector<std::unique_ptr<const re2::RE2>> out;
  out.reserve(expressions.size());
  re2::RE2::Options options;
  // The error text is returned to the caller, so RE2 does not need to log it as well.
  options.set_log_errors(false);
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto re = std::make_unique<const re2::RE2>(expressions[i], options);
    if (!re->ok())
      return Error::Wrap("parse expression " + std::to_string(i), Error::New(re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

}  // namespace

// Decides both what the is-private items match and whether GeoIPItem uses the database or the
// fixed code `private`. An invalid address counts as public.
bool IsPublicAddr(const IPAddr& addr) {
  if (!addr.IsValid()) return true;
  const uint8_t* b = addr.data();
  if (addr.Is4() || addr.Is4In6()) {
    const uint8_t* v4 = addr.Is4() ? b : b + 12;
    // The mask keeps the upper four bits of the second byte: 172.16 to 172.31 all give 16, while
    // 172.32 gives 32 and stays public. In the multicast test, first bytes 224 to 239 give 0xE0 in
    // the same way.
    bool not_public = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) ||
                      (v4[0] == 192 && v4[1] == 168) ||  // private
                      v4[0] == 127 ||                    // loopback
                      (v4[0] & 0xF0) == 0xE0 ||          // multicast
                      (v4[0] == 169 && v4[1] == 254);    // link-local
    // Only the IPv4 form is unspecified; ::ffff:0.0.0.0 is not ::.
    if (addr.Is4() && v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) not_public = true;
    return !not_public;
  }
  // The masks cut at the prefix length: first bytes fc and fd both give 0xFC, which makes a /7,
  // and after fe the second bytes 80 to bf give 0x80, which makes a /10.
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local
  if (b[0] == 0xFF) return false;                           // multicast, interface-local too
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
  bool zero_head = true;
  // With the first fifteen bytes zero, the last one alone tells :: (0) and ::1 (1) from an address
  // such as ::2, which counts as public.
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  return true;
}

// The release store pairs with the acquire load in GeoIPItem::MatchAddr, so a thread that sees the
// function also sees whatever was set up before it was registered. Storing null switches the
// database lookup off again.
void RegisterGeoIPLookup(GeoIPLookupFunc func) {
  g_geoip_lookup.store(func, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Text set items.

TextSetItem::TextSetItem(std::string_view key, std::vector<std::string> entries,
                         const char* excluded)
    : key_(key), entries_(std::move(entries)) {
  // The excluded text stays in the list for the description but is kept out of the set, so it is
  // not compared as an ordinary value. OutboundItem uses this for `any`.
  for (const auto& e : entries_)
    if (excluded == nullptr || e != excluded) set_.insert(e);
}

std::string TextSetItem::String() const { return internal::JoinAll(key_, entries_); }

InboundItem::InboundItem(std::vector<std::string> v) : TextSetItem("inbound", std::move(v)) {}
bool InboundItem::Match(InboundContext& m) const { return Contains(m.inbound); }

NetworkItem::NetworkItem(std::vector<std::string> v) : TextSetItem("network", std::move(v)) {}
bool NetworkItem::Match(InboundContext& m) const { return Contains(m.network); }

AuthUserItem::AuthUserItem(std::vector<std::string> v) : TextSetItem("auth_user", std::move(v)) {}
bool AuthUserItem::Match(InboundContext& m) const { return Contains(m.user); }

ProtocolItem::ProtocolItem(std::vector<std::string> v) : TextSetItem("protocol", std::move(v)) {}
bool ProtocolItem::Match(InboundContext& m) const { return Contains(m.protocol); }

ClientItem::ClientItem(std::vector<std::string> v) : TextSetItem("client", std::move(v)) {}
bool ClientItem::Match(InboundContext& m) const { return Contains(m.client); }

ProcessItem::ProcessItem(std::vector<std::string> v) : TextSetItem("process_name", std::move(v)) {}
bool ProcessItem::Match(InboundContext& m) const {
  std::string_view path = ProcessPath(m);
  // The path is checked first, so that a connection without a known process does not match an
  // empty entry in the list.
  return !path.empty() && Contains(BaseName(path));
}

ProcessPathItem::ProcessPathItem(std::vector<std::string> v)
    : TextSetItem("process_path", std::move(v)) {}
bool ProcessPathItem::Match(InboundContext& m) const {
  std::string_view path = ProcessPath(m);
  return !path.empty() && Contains(path);
}

PackageNameItem::PackageNameItem(std::vector<std::string> v)
    : TextSetItem("package_name", std::move(v)) {}
bool PackageNameItem::Match(InboundContext& m) const {
  // Missing process information and an empty package name both count as unknown and do not match,
  // whatever is listed.
  return m.process_info && !m.process_info->package_name.empty() &&
         Contains(m.process_info->package_name);
}

UserItem::UserItem(std::vector<std::string> v) : TextSetItem("user", std::move(v)) {}
bool UserItem::Match(InboundContext& m) const {
  return m.process_info && !m.process_info->user.empty() && Contains(m.process_info->user);
}

OutboundItem::OutboundItem(std::vector<std::string> v)
    : TextSetItem("outbound", std::move(v), "any") {
  // One `any` among the entries is enough, whatever its position.
  for (const auto& e : entries()) match_any_ = match_any_ || e == "any";
}
bool OutboundItem::Match(InboundContext& m) const {
  // `any` asks for some outbound to be present. With an empty one the test goes on to the set,
  // which then decides on the listed values alone.
  if (match_any_ && !m.outbound.empty()) return true;
  return Contains(m.outbound);
}

WIFISSIDItem::WIFISSIDItem(adapter::Router* router, std::vector<std::string> v)
    : TextSetItem("wifi_ssid", std::move(v)), router_(router) {}
bool WIFISSIDItem::Match(InboundContext&) const {
  // Without a router the network name counts as empty, so only a listed empty entry can match.
  if (router_ == nullptr) return Contains("");
  // Read from the router at each match and not stored, so the rule need not be rebuilt when the
  // network changes.
  return Contains(router_->WIFIState().ssid);
}

WIFIBSSIDItem::WIFIBSSIDItem(adapter::Router* router, std::vector<std::string> v)
    : TextSetItem("wifi_bssid", std::move(v)), router_(router) {}
bool WIFIBSSIDItem::Match(InboundContext&) const {
  if (router_ == nullptr) return Contains("");
  return Contains(router_->WIFIState().bssid);
}

// ---------------------------------------------------------------------------------------------
// Numeric items.

bool IPVersionItem::Match(InboundContext& m) const {
  // A recorded version that agrees settles the test, but one that differs does not: the
  // destination address is still looked at. 0 means that no version was recorded, and then only an
  // IP destination can match.
  if (m.ip_version != 0 && (m.ip_version == 6) == is_ipv6_) return true;
  if (!m.destination.IsIP()) return false;
  return m.destination.addr.Is6() == is_ipv6_;
}

std::string IPVersionItem::String() const { return is_ipv6_ ? "ip_version=6" : "ip_version=4"; }

// The set is filled from the member, because the parameter has been moved from by then. This needs
// `types_` to be declared before `set_`, since members are initialised in order of declaration;
// the port, user id and GeoIP items rely on the same order.
QueryTypeItem::QueryTypeItem(std::vector<uint16_t> types)
    : types_(std::move(types)), set_(types_.begin(), types_.end()) {}

bool QueryTypeItem::Match(InboundContext& m) const {
  // 0 stands for a context without a query type, so it fails even if 0 is listed.
  return m.query_type != 0 && set_.count(m.query_type) != 0;
}

std::string QueryTypeItem::String() const {
  std::vector<std::string> names;
  names.reserve(types_.size());
  for (uint16_t t : types_) {
    std::string_view name = option::DNSTypeName(t);
    // A type without a known name is shown by its number, so the description still lists every
    // configured type.
    names.push_back(name.empty() ? std::to_string(t) : std::string(name));
  }
  return internal::JoinAll("query_type", names);
}

PortItem::PortItem(bool is_source, std::vector<uint16_t> ports)
    : ports_(std::move(ports)), set_(ports_.begin(), ports_.end()), is_source_(is_source) {}

bool PortItem::Match(InboundContext& m) const {
  return set_.count(is_source_ ? m.source.port : m.destination.port) != 0;
}

std::string PortItem::String() const {
  return internal::JoinAll(is_source_ ? "source_port" : "port", Decimal(ports_));
}

PortRangeItem::PortRangeItem(bool is_source, std::vector<std::string> texts,
                             std::vector<Range> ranges)
    : is_source_(is_source), texts_(std::move(texts)), ranges_(std::move(ranges)) {}

bool PortRangeItem::Match(InboundContext& m) const {
  uint16_t port = is_source_ ? m.source.port : m.destination.port;
  // Both ends belong to the range, so 80:80 matches port 80 alone.
  for (const Range& r : ranges_)
    if (port >= r.start && port <= r.end) return true;
  return false;
}

std::string PortRangeItem::String() const {
  return internal::JoinAll(is_source_ ? "source_port_range" : "port_range", texts_);
}

UserIdItem::UserIdItem(std::vector<int32_t> ids)
    : user_ids_(std::move(ids)), set_(user_ids_.begin(), user_ids_.end()) {}

bool UserIdItem::Match(InboundContext& m) const {
  // -1 marks an unknown user id, so an entry of -1 matches nothing.
  return m.process_info && m.process_info->user_id != -1 &&
         set_.count(m.process_info->user_id) != 0;
}

std::string UserIdItem::String() const { return internal::JoinAll("user_id", Decimal(user_ids_)); }

// ---------------------------------------------------------------------------------------------
// Domain items.

DomainItem::DomainItem(std::shared_ptr<const common::tvx::SuccinctDomainSet> matcher,
                       std::string description, bool match_trailing_dot)
    : matcher_(std::move(matcher)),
      description_(std::move(description)),
      match_trailing_dot_(match_trailing_dot) {}

bool DomainItem::Match(InboundContext& m) const {
  std::string_view domain = ContextDomain(m);
  if (domain.empty()) return false;
  // Owns the lower-cased copy that `domain` may point into from here on, so it has to live until
  // the lookup is done.
  internal::LowerBuffer buffer;
  domain = buffer.Lower(domain);
  // `back()` is valid because an empty name has already returned. The flag stands for an empty
  // configured suffix, so with it `a.test.` matches whatever the set holds.
  if (match_trailing_dot_ && domain.back() == '.') return true;
  return matcher_->Match(domain);
}

DomainKeywordItem::DomainKeywordItem(std::vector<std::string> keywords)
    : keywords_(std::move(keywords)) {}

bool DomainKeywordItem::Match(InboundContext& m) const {
  std::string_view domain = ContextDomain(m);
  if (domain.empty()) return false;
  internal::LowerBuffer buffer;
  // Only the name is lower-cased; the keywords are used as configured. They may be found anywhere
  // in the name, not just at label borders: `ads` matches `loads.test`.
  domain = buffer.Lower(domain);
  for (const auto& k : keywords_)
    if (domain.find(k) != std::string_view::npos) return true;
  return false;
}

std::string DomainKeywordItem::String() const {
  return internal::JoinFirstThree("domain_keyword", keywords_, true);
}

RegexItem::RegexItem(Subject subject, std::vector<std::unique_ptr<const re2::RE2>> matchers,
                     std::string description)
    : subject_(subject), matchers_(std::move(matchers)), description_(std::move(description)) {}

// Defined where re2.h is included, since destroying the owned expressions needs the complete RE2
// type.
RegexItem::~RegexItem() = default;

bool RegexItem::Match(InboundContext& m) const {
  // Declared outside the branch because `subject` may still view it while the expressions run.
  internal::LowerBuffer buffer;
  std::string_view subject;
  if (subject_ == Subject::kDomain) {
    subject = ContextDomain(m);
    if (subject.empty()) return false;
    subject = buffer.Lower(subject);
  } else {
    // Paths keep their case, unlike domains, so an expression has to fit the path as it was
    // reported.
    subject = ProcessPath(m);
    if (subject.empty()) return false;
  }
  // PartialMatch finds an expression anywhere in the subject. One that is meant to cover the whole
  // text must bring its own ^ and $.
  for (const auto& re : matchers_)
    if (re2::RE2::PartialMatch(subject, *re)) return true;
  return false;
}

AdGuardDomainItem::AdGuardDomainItem(std::shared_ptr<const common::tvx::SuccinctDomainSet> matcher)
    : matcher_(std::move(matcher)) {}

bool AdGuardDomainItem::Match(InboundContext& m) const {
  std::string_view domain = ContextDomain(m);
  if (domain.empty()) return false;
  internal::LowerBuffer buffer;
  return matcher_->MatchAdGuard(buffer.Lower(domain));
}

// ---------------------------------------------------------------------------------------------
// Address items.

IPCIDRItem::IPCIDRItem(bool is_source, std::shared_ptr<const common::ipset::IPSet> ip_set,
                       std::string description)
    : ip_set_(std::move(ip_set)), is_source_(is_source), description_(std::move(description)) {}

bool IPCIDRItem::Match(InboundContext& m) const {
  if (is_source_ || m.ip_cidr_match_source) return ip_set_->Contains(m.source.addr);
  if (m.destination.IsIP()) return ip_set_->Contains(m.destination.addr);
  if (!m.destination_addresses.empty()) {
    for (const auto& addr : m.destination_addresses)
      if (ip_set_->Contains(addr)) return true;
    return false;
  }
  // No destination address is known here, as for a name that has not been resolved. The enclosing
  // rule-set item chooses whether such a context passes.
  return m.ip_cidr_accept_empty;
}

bool IPIsPrivateItem::Match(InboundContext& m) const {
  if (is_source_) return m.source.IsIP() && !IsPublicAddr(m.source.addr);
  if (m.destination.IsIP()) return !IsPublicAddr(m.destination.addr);
  // One private address in the list is enough. An empty list gives false, as the accept-empty flag
  // of IPCIDRItem has no part in this test.
  for (const auto& addr : m.destination_addresses)
    if (!IsPublicAddr(addr)) return true;
  return false;
}

std::string IPIsPrivateItem::String() const {
  return is_source_ ? "source_ip_is_private=true" : "ip_is_private=true";
}

// ---------------------------------------------------------------------------------------------
// Router items.

ClashModeItem::ClashModeItem(adapter::Router* router, std::string mode)
    : router_(router), mode_(std::move(mode)) {}

bool ClashModeItem::Match(InboundContext&) const {
  // Without a router or a server there is no current mode to compare, so the item fails. The mode
  // is read at each match, and a switch needs no rebuilt rule.
  if (router_ == nullptr) return false;
  auto server = router_->ClashServer();
  if (!server) return false;
  // Case is ignored, so a configured `Global` matches the mode `global`.
  return internal::EqualFold(server->Mode(), mode_);
}

GeoIPItem::GeoIPItem(adapter::Router* router, log::ContextLogger* logger, bool is_source,
                     std::vector<std::string> codes)
    : router_(router),
      logger_(logger),
      is_source_(is_source),
      codes_(std::move(codes)),
      code_set_(codes_.begin(), codes_.end()) {}

bool GeoIPItem::Match(InboundContext& m) const {
  const std::string& cached = is_source_ ? m.source_geoip_code : m.geoip_code;
  // A code left by an earlier GeoIP item for the same side is used without looking at an address,
  // which saves repeated database lookups. Code that gives the context another address must
  // therefore also clear the cached code.
  if (!cached.empty()) return code_set_.find(cached) != code_set_.end();
  if (is_source_) return m.source.IsIP() && MatchAddr(m, m.source.addr);
  if (m.destination.IsIP()) return MatchAddr(m, m.destination.addr);
  for (const auto& addr : m.destination_addresses)
    if (MatchAddr(m, addr)) return true;
  return false;
}

// Finds the code of one address, stores it in the context for later items and compares it with the
// configured codes. The code is stored even when it is not a listed one, since another item may
// ask for it.
bool GeoIPItem::MatchAddr(InboundContext& m, const IPAddr& addr) const {
  std::string& slot = is_source_ ? m.source_geoip_code : m.geoip_code;
  // Needs neither the reader nor the lookup function, so a rule that lists only `private` works
  // without a database.
  if (!IsPublicAddr(addr)) {
    slot = "private";
  } else {
    // Holding the shared pointer keeps the reader alive during the lookup, even if the router lets
    // go of it meanwhile.
    std::shared_ptr<common::geoip::Reader> reader = router_ ? router_->GeoIPReader() : nullptr;
    GeoIPLookupFunc lookup = g_geoip_lookup.load(std::memory_order_acquire);
    // Here and for an empty code the slot stays as it was, so a later item can try again and does
    // not take a failure for a result.
    if (!reader || lookup == nullptr) return false;
    std::string code = lookup(*reader, addr);
    if (code.empty()) return false;
    slot = std::move(code);
  }
  return code_set_.find(slot) != code_set_.end();
}

std::string GeoIPItem::String() const {
  return internal::JoinFirstThree(is_source_ ? "source_geoip" : "geoip", codes_, true);
}

GeositeItem::GeositeItem(adapter::Router* router, log::ContextLogger* logger,
                         std::vector<std::string> codes)
    : router_(router), logger_(logger), codes_(std::move(codes)) {}

bool GeositeItem::Match(InboundContext& m) const {
  // Each loaded geosite is a rule in its own right and gets the same context; one match is enough.
  for (const auto& rule : matchers_)
    if (rule->Match(m)) return true;
  return false;
}

std::string GeositeItem::String() const {
  return internal::JoinFirstThree("geosite", codes_, true);
}

Status GeositeItem::Update() {
  // Filled apart and moved over only when every code has loaded, so a failure leaves the rules of
  // the last successful call in place. With codes {a, b} and b missing, the newly loaded a is
  // dropped too.
  std::vector<std::shared_ptr<adapter::Rule>> loaded;
  loaded.reserve(codes_.size());
  for (const auto& code : codes_) {
    // Checked inside the loop, so an empty code list succeeds even without a router.
    if (router_ == nullptr) return Error::Wrap("read geosite", Error::New("no router"));
    auto rule = router_->LoadGeosite(code);
    if (!rule.ok()) return Error::Wrap("read geosite", rule.error());
    loaded.push_back(std::move(rule).value());
  }
  matchers_ = std::move(loaded);
  return Ok();
}

RuleSetItem::RuleSetItem(adapter::Router* router, std::vector<std::string> tags,
                         bool ip_cidr_match_source, bool ip_cidr_accept_empty)
    : router_(router),
      tags_(std::move(tags)),
      ip_cidr_match_source_(ip_cidr_match_source),
      ip_cidr_accept_empty_(ip_cidr_accept_empty) {}

bool RuleSetItem::Match(InboundContext& m) const {
  // Both flags must be in place before the sets are asked, because IPCIDRItem reads them from the
  // context. Writing them at every match, false values included, keeps those of another rule-set
  // item from carrying over.
  m.ip_cidr_match_source = ip_cidr_match_source_;
  m.ip_cidr_accept_empty = ip_cidr_accept_empty_;
  for (const auto& set : sets_)
    if (set->Match(m)) return true;
  return false;
}

std::string RuleSetItem::String() const { return internal::JoinAll("rule_set", tags_); }

// Resolves the tags in order and stops at the first unknown one. To be called once, before
// matching, since the sets are appended to the list that Match walks.
Status RuleSetItem::Start() {
  for (const auto& tag : tags_) {
    std::shared_ptr<adapter::RuleSet> set = router_ ? router_->RuleSet(tag) : nullptr;
    if (!set) return Error::New("rule-set not found: " + tag);
    set->IncRef();
    sets_.push_back(std::move(set));
  }
  return Ok();
}

// With the match-source flag the `ip_cidr` entries of the sets test the source address, so none of
// them counts as a destination range. The answer comes from the loaded sets and is false before
// Start.
bool RuleSetItem::ContainsDestinationIPCIDRRule() const {
  if (ip_cidr_match_source_) return false;
  for (const auto& set : sets_)
    if (set->Metadata().contains_ip_cidr_rule) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Constructors.

std::shared_ptr<InboundItem> NewInboundRule(std::vector<std::string> v) {
  return std::make_shared<InboundItem>(std::move(v));
}
std::shared_ptr<NetworkItem> NewNetworkItem(std::vector<std::string> v) {
  return std::make_shared<NetworkItem>(std::move(v));
}
std::shared_ptr<AuthUserItem> NewAuthUserItem(std::vector<std::string> v) {
  return std::make_shared<AuthUserItem>(std::move(v));
}
std::shared_ptr<ProtocolItem> NewProtocolItem(std::vector<std::string> v) {
  return std::make_shared<ProtocolItem>(std::move(v));
}
std::shared_ptr<ClientItem> NewClientItem(std::vector<std::string> v) {
  return std::make_shared<ClientItem>(std::move(v));
}
std::shared_ptr<ProcessItem> NewProcessItem(std::vector<std::string> v) {
  return std::make_shared<ProcessItem>(std::move(v));
}
std::shared_ptr<ProcessPathItem> NewProcessPathItem(std::vector<std::string> v) {
  return std::make_shared<ProcessPathItem>(std::move(v));
}
std::shared_ptr<PackageNameItem> NewPackageNameItem(std::vector<std::string> v) {
  return std::make_shared<PackageNameItem>(std::move(v));
}
std::shared_ptr<UserItem> NewUserItem(std::vector<std::string> v) {
  return std::make_shared<UserItem>(std::move(v));
}
std::shared_ptr<UserIdItem> NewUserIDItem(std::vector<int32_t> v) {
  return std::make_shared<UserIdItem>(std::move(v));
}
std::shared_ptr<OutboundItem> NewOutboundRule(std::vector<std::string> v) {
  return std::make_shared<OutboundItem>(std::move(v));
}
std::shared_ptr<WIFISSIDItem> NewWIFISSIDItem(adapter::Router* router, std::vector<std::string> v) {
  return std::make_shared<WIFISSIDItem>(router, std::move(v));
}
std::shared_ptr<WIFIBSSIDItem> NewWIFIBSSIDItem(adapter::Router* router,
                                                std::vector<std::string> v) {
  return std::make_shared<WIFIBSSIDItem>(router, std::move(v));
}
std::shared_ptr<IPVersionItem> NewIPVersionItem(bool is_ipv6) {
  return std::make_shared<IPVersionItem>(is_ipv6);
}
std::shared_ptr<QueryTypeItem> NewQueryTypeItem(std::vector<uint16_t> types) {
  return std::make_shared<QueryTypeItem>(std::move(types));
}
std::shared_ptr<PortItem> NewPortItem(bool is_source, std::vector<uint16_t> ports) {
  return std::make_shared<PortItem>(is_source, std::move(ports));
}

Result<std::shared_ptr<PortRangeItem>> NewPortRangeItem(bool is_source,
                                                        std::vector<std::string> texts) {
  std::vector<PortRangeItem::Range> ranges;
  ranges.reserve(texts.size());
  for (const auto& text : texts) {
    std::string message = "bad port range: " + text;
    // Splits at the first colon. A second one falls into the end part and is refused there as a
    // non-digit, so `1:2:3` fails, as does a plain `80` for want of a colon.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return Error::New(message);
    std::string_view start_text = std::string_view(text).substr(0, colon);
    std::string_view end_text = std::string_view(text).substr(colon + 1);
    // An empty side keeps its default: `:80` gives 0 to 80, `1000:` gives 1000 to 65535, and `:`
    // alone covers every port.
    PortRangeItem::Range range{0, 65535};
    if (!start_text.empty()) {
      auto start = ParsePort(start_text);
      if (!start.ok()) return Error::Wrap(message, start.error());
      range.start = *start;
    }
    if (!end_text.empty()) {
      auto end = ParsePort(end_text);
      if (!end.ok()) return Error::Wrap(message, end.error());
      range.end = *end;
    }
    ranges.push_back(range);
  }
  return std::make_shared<PortRangeItem>(is_source, std::move(texts), std::move(ranges));
}

std::shared_ptr<IPIsPrivateItem> NewIPIsPrivateItem(bool is_source) {
  return std::make_shared<IPIsPrivateItem>(is_source);
}
std::shared_ptr<ClashModeItem> NewClashModeItem(adapter::Router* router, std::string mode) {
  return std::make_shared<ClashModeItem>(router, std::move(mode));
}
std::shared_ptr<GeoIPItem> NewGeoIPItem(adapter::Router* router, log::ContextLogger* logger,
                                        bool is_source, std::vector<std::string> codes) {
  return std::make_shared<GeoIPItem>(router, logger, is_source, std::move(codes));
}
std::shared_ptr<GeositeItem> NewGeositeItem(adapter::Router* router, log::ContextLogger* logger,
                                            std::vector<std::string> codes) {
  return std::make_shared<GeositeItem>(router, logger, std::move(codes));
}
std::shared_ptr<RuleSetItem> NewRuleSetItem(adapter::Router* router, std::vector<std::string> tags,
                                            bool ip_cidr_match_source, bool ip_cidr_accept_empty) {
  return std::make_shared<RuleSetItem>(router, std::move(tags), ip_cidr_match_source,
                                       ip_cidr_accept_empty);
}

Result<std::shared_ptr<DomainItem>> NewDomainItem(const std::vector<std::string>& domains,
                                                  const std::vector<std::string>& suffixes) {
  // The compact set has no key for the empty suffix; what it stands for (the names that end
  // in "." followed by nothing) is a flag of the item.
  std::vector<std::string> kept;
  kept.reserve(suffixes.size());
  bool trailing_dot = false;
  for (const auto& s : suffixes) {
    if (s.empty())
      trailing_dot = true;
    else
      kept.push_back(s);
  }
  // Gets the suffixes without the empty one; a list holding nothing else arrives here empty, and
  // the flag alone carries its meaning.
  auto set = common::tvx::SuccinctDomainSet::FromDomains(domains, kept);
  if (!set.ok()) return set.error();
  std::string description;
  // Described from the lists as configured, the empty suffix included. Domains {a, b} with suffix
  // c give `domain=[a b] domain_suffix=c`.
  if (!domains.empty()) description = internal::JoinFirstThree("domain", domains, true);
  if (!suffixes.empty()) {
    if (!description.empty()) description += ' ';
    description += internal::JoinFirstThree("domain_suffix", suffixes, true);
  }
  return std::make_shared<DomainItem>(
      std::make_shared<const common::tvx::SuccinctDomainSet>(std::move(set).value()),
      std::move(description), trailing_dot);
}

std::shared_ptr<DomainItem> NewRawDomainItem(
    std::shared_ptr<const common::tvx::SuccinctDomainSet> set) {
  return std::make_shared<DomainItem>(std::move(set), "domain/domain_suffix=<binary>");
}

std::shared_ptr<DomainKeywordItem> NewDomainKeywordItem(std::vector<std::string> keywords) {
  return std::make_shared<DomainKeywordItem>(std::move(keywords));
}

// The expressions meet lower-cased names, so a literal capital letter in one can match only if the
// expression turns on (?i).
Result<std::shared_ptr<RegexItem>> NewDomainRegexItem(const std::vector<std::string>& expressions) {
  // The error leaves with just the position in it; AddDomainRegex puts the key before it, as in
  // `domain_regex: parse expression 0: `.
  TVX_ASSIGN_OR_RETURN(auto matchers, CompileAll(expressions));
  return std::make_shared<RegexItem>(RegexItem::Subject::kDomain, std::move(matchers),
                                     internal::JoinFirstThree("domain_regex", expressions, false));
}

Result<std::shared_ptr<RegexItem>> NewProcessPathRegexItem(
    const std::vector<std::string>& expressions) {
  TVX_ASSIGN_OR_RETURN(auto matchers, CompileAll(expressions));
  // The description lists at most three expressions and, unlike those of the keyword and range
  // items, does not mark that more were left out.
  return std::make_shared<RegexItem>(
      RegexItem::Subject::kProcessPath, std::move(matchers),
      internal::JoinFirstThree("process_path_regex", expressions, false));
}

Result<std::shared_ptr<AdGuardDomainItem>> NewAdGuardDomainItem(
    const std::vector<std::string>& rules) {
  TVX_ASSIGN_OR_RETURN(auto set, common::tvx::SuccinctDomainSet::FromAdGuardRules(rules));
  return std::make_shared<AdGuardDomainItem>(
      std::make_shared<const common::tvx::SuccinctDomainSet>(std::move(set)));
}

std::shared_ptr<AdGuardDomainItem> NewRawAdGuardDomainItem(
    std::shared_ptr<const common::tvx::SuccinctDomainSet> set) {
  return std::make_shared<AdGuardDomainItem>(std::move(set));
}

Result<std::shared_ptr<IPCIDRItem>> NewIPCIDRItem(bool is_source,
                                                  const std::vector<std::string>& texts) {
  common::ipset::IPSetBuilder builder;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto prefix = ParsePrefix(texts[i]);
    if (prefix.ok()) {
      TVX_RETURN_IF_ERROR(builder.AddPrefix(*prefix));
      continue;
    }
    auto addr = ParseAddr(texts[i]);
    // When both readings fail, the prefix parser's error is the one reported, together with the
    // zero-based position in the list.
    if (!addr.ok()) return Error::Wrap("parse [" + std::to_string(i) + "]", prefix.error());
    TVX_RETURN_IF_ERROR(builder.AddAddr(*addr));
  }
  return std::make_shared<IPCIDRItem>(
      is_source, std::make_shared<const common::ipset::IPSet>(builder.Build()),
      internal::JoinFirstThree(is_source ? "source_ip_cidr" : "ip_cidr", texts, true));
}

// Shares the given set and builds none. There are no texts to show, so the description has a fixed
// marker in their place.
std::shared_ptr<IPCIDRItem> NewRawIPCIDRItem(bool is_source,
                                             std::shared_ptr<const common::ipset::IPSet> set) {
  return std::make_shared<IPCIDRItem>(is_source, std::move(set),
                                      is_source ? "source_ip_cidr=<binary>" : "ip_cidr=<binary>");
}

}  // namespace tarvex::route::rule
