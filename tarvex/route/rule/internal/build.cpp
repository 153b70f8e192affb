/*
 * Turns the values of a configuration key into a rule item and files it in the group that decides
 * how it combines with the others. The Add functions leave the rule untouched when the key is
 * unset, and where building can fail they add the item only after it was built. The remaining
 * functions settle flags and modes, and warn about values or whole rules that behave differently
 * from what their configuration suggests.
 */
#include "tarvex/route/rule/internal/build.h"

#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/route/rule/internal/text.h"

namespace tarvex::route::rule::internal {

namespace {

// A null logger turns the check off, so builders may pass none.
void WarnUpper(log::ContextLogger* logger, std::string_view key,
               const option::Listable<std::string>& values) {
  if (logger == nullptr) return;
  for (const auto& v : values) {
    // Domains are compared in lower case and the configured values as written.
    if (HasUpper(v)) logger->Warn(key, " value ", v, " has capital letters and never matches");
  }
}

}  // namespace

Status AddIPVersion(AbstractDefaultRule& rule, int32_t ip_version) {
  if (ip_version <= 0) return Ok();
  if (ip_version != 4 && ip_version != 6)
    return Error::New("invalid ip version: " + std::to_string(ip_version));
  rule.AddItem(ItemGroup::kPlain, NewIPVersionItem(ip_version == 6));
  return Ok();
}

// Both lists go into one matcher, so a name found in either satisfies the item. An error is
// labelled `domain` even if only suffixes were given.
Status AddDomain(AbstractDefaultRule& rule, log::ContextLogger* logger,
                 const option::Listable<std::string>& domains,
                 const option::Listable<std::string>& suffixes) {
  if (domains.empty() && suffixes.empty()) return Ok();
  WarnUpper(logger, "domain", domains);
  WarnUpper(logger, "domain_suffix", suffixes);
  auto item = NewDomainItem(domains.items(), suffixes.items());
  if (!item.ok()) return Error::Wrap("domain", item.error());
  rule.AddItem(ItemGroup::kDestinationAddress, std::move(item).value());
  return Ok();
}

void AddDomainKeyword(AbstractDefaultRule& rule, log::ContextLogger* logger,
                      const option::Listable<std::string>& keywords) {
  if (keywords.empty()) return;
  WarnUpper(logger, "domain_keyword", keywords);
  rule.AddItem(ItemGroup::kDestinationAddress, NewDomainKeywordItem(keywords.items()));
}

Status AddDomainRegex(AbstractDefaultRule& rule, const option::Listable<std::string>& list) {
  if (list.empty()) return Ok();
  auto item = NewDomainRegexItem(list.items());
  if (!item.ok()) return Error::Wrap("domain_regex", item.error());
  rule.AddItem(ItemGroup::kDestinationAddress, std::move(item).value());
  return Ok();
}

// `key` serves only as the error label and need not equal the configuration key: the headless
// builder reports a bad `ip_cidr` under `ipcidr`.
Status AddIPCIDR(AbstractDefaultRule& rule, bool is_source, std::string_view key,
                 const option::Listable<std::string>& list) {
  if (list.empty()) return Ok();
  auto item = NewIPCIDRItem(is_source, list.items());
  if (!item.ok()) return Error::Wrap(key, item.error());
  // The GeoIP items use the same two groups, so ranges and codes of one side stand together.
  rule.AddItem(is_source ? ItemGroup::kSourceAddress : ItemGroup::kDestinationIPCIDR,
               std::move(item).value());
  return Ok();
}

void AddPort(AbstractDefaultRule& rule, bool is_source, const option::Listable<uint16_t>& list) {
  if (list.empty()) return;
  // Port ranges of the same side go to this group as well.
  rule.AddItem(is_source ? ItemGroup::kSourcePort : ItemGroup::kDestinationPort,
               NewPortItem(is_source, list.items()));
}

Status AddPortRange(AbstractDefaultRule& rule, bool is_source,
                    const option::Listable<std::string>& list) {
  if (list.empty()) return Ok();
  auto item = NewPortRangeItem(is_source, list.items());
  if (!item.ok()) return Error::Wrap(is_source ? "source_port_range" : "port_range", item.error());
  rule.AddItem(is_source ? ItemGroup::kSourcePort : ItemGroup::kDestinationPort,
               std::move(item).value());
  return Ok();
}

Status AddProcessPathRegex(AbstractDefaultRule& rule, const option::Listable<std::string>& list) {
  if (list.empty()) return Ok();
  auto item = NewProcessPathRegexItem(list.items());
  if (!item.ok()) return Error::Wrap("process_path_regex", item.error());
  rule.AddItem(ItemGroup::kPlain, std::move(item).value());
  return Ok();
}

// When both flags are set the older one is not looked at, so no deprecation note is reported.
bool MatchSourceFlag(const Context& ctx, bool flag, bool deprecated_flag) {
  if (flag) return true;
  if (!deprecated_flag) return false;
  experimental::deprecated::Report(ctx, experimental::deprecated::OptionBadMatchSource());
  return true;
}

// For an inverted rule to outbound `proxy` and `what` as `connection`, the text is: rule => proxy
// has no condition that can be tested and matches every connection, also when inverted.
void WarnIfEmpty(log::ContextLogger* logger, const AbstractDefaultRule& rule,
                 std::string_view what) {
  if (logger == nullptr || !rule.all_items().empty()) return;
  std::string target = rule.outbound().empty() ? "" : " => " + rule.outbound();
  logger->Warn("rule", target, " has no condition that can be tested and matches every ", what,
               rule.invert() ? ", also when inverted" : "");
}

// An empty list gives false, {"private", "cn"} gives true. GeoIPItem derives `private` from the
// address alone, which is why that code needs no database.
bool ListsOtherThanPrivate(const option::Listable<std::string>& codes) {
  for (const auto& c : codes)
    if (c != "private") return true;
  return false;
}

// True stands for `and`, false for `or`. Case counts, so `Or` is an error.
Result<bool> ParseMode(const std::string& mode) {
  if (mode == "and") return true;
  if (mode == "or") return false;
  return Error::New("unknown logical mode: " + mode);
}

}  // namespace tarvex::route::rule::internal
