#pragma once

// The static DNS table: answers address lookups for chosen names without asking a DNS server.
//
//  - Configured names (`dns.static_ips`): exact names, or regular expressions (RE2) marked by
//    the prefix "re:" and matched anywhere in the name unless anchored. Values are addresses or
//    host names; host names are resolved once, with the operating system's resolver, while the
//    table is built (all at once on a bounded worker pool, within 500 ms in all).
//  - Wildcard-IP names: a name under the wildcard-IP suffix whose leftmost labels spell an
//    address (192-0-2-1.<suffix>, 192.0.2.1.<suffix>, 2001-db8--1.<suffix>).
//  - Internal names (the host names of the URL-test links): the last addresses a real lookup
//    returned, for when a later lookup fails.
//
// Resolved configured values whose text begins with one of the dropped prefixes ("10." and
// "2001:4188:2:600:10" by default) are left out, and the table never stores addresses in the
// blocked ranges (10.10.0.0/16 by default).
//
// Lines: after each configured key, "d <key> list [values] ips [addresses]"; for a value the
// resolver fails on, "error <reason> <value> []"; for a "re:" key that does not compile,
// "Invalid regex: <pattern>" — on the output writer (standard output by default). Each test of
// a regular expression logs "Matching  <name> with  <pattern> res= <true|false>" at trace level
// on the "dns" logger.
//
// Growth: configured entries are fixed once built, and run-time updates only replace the entries
// of internal names, so the table never grows beyond the configuration and the URL-test hosts.
//
// Thread-safe: lookups run from many tasks while internal names are updated.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/worker_pool.h"
#include "tarvex/dns/reverse_mapping.h"
#include "tarvex/dns/strategy.h"
#include "tarvex/log/logger.h"
#include "tarvex/log/writer.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tarvex::dns::staticdns {

// The errors of `LookupStaticIP`: "Internal" and "NotFound".
using ::tarvex::ErrStaticInternal;
using ::tarvex::ErrStaticNotFound;

struct StaticDNSOptions {
  // The keys of `dns.static_ips` with their values, in configuration order (regular
  // expressions are tested in this order).
  std::vector<std::pair<std::string, std::vector<std::string>>> static_ips{};
  // Names under this suffix carry their own address; empty: none do.
  std::string wildcard_suffix = "sslip.io";
  // Resolved configured addresses whose text begins with one of these are left out.
  std::vector<std::string> dropped_prefixes{"10.", "2001:4188:2:600:10"};
  // IPv4 ranges whose addresses are never stored.
  std::vector<IPPrefix> blocked = DefaultBlockedPrefixes();
  // How long building waits for the resolver, in all.
  std::chrono::milliseconds resolve_timeout{500};
  // Resolves one host name, blocking (called on `pool`); null: the operating system's resolver.
  std::function<Result<std::vector<IPAddr>>(const std::string& host)> resolver{};
  // Null: the shared resolver pool.
  std::shared_ptr<common::WorkerPool> pool{};
  // The "dns" logger; may be null.
  std::shared_ptr<log::ContextLogger> logger{};
  // Null: standard output.
  std::shared_ptr<log::Writer> output{};
};

class StaticDNS {
 public:
  // Builds the table; returns once every configured key has been handled (at most about
  // `resolve_timeout` later). Never blocks an I/O thread's resolver: call it at construction
  // time, not from an I/O thread.
  explicit StaticDNS(StaticDNSOptions options);
  ~StaticDNS();
  StaticDNS(const StaticDNS&) = delete;
  StaticDNS& operator=(const StaticDNS&) = delete;

  // The addresses for `name` under `strategy`: the exact or first matching regular-expression
  // entry, ordered by the strategy; else the address a wildcard-IP name spells (whatever the
  // strategy; a badly formed one fails with the address-parsing error). Fails with
  // ErrStaticInternal() for an internal name when `refuse_internal`, and with
  // ErrStaticNotFound() otherwise.
  Result<std::vector<IPAddr>> LookupStaticIP(std::string_view name, Strategy strategy,
                                             bool refuse_internal);
  // Stores `addresses` (blocked ones dropped) as the exact entry of `name` when the name is
  // internal and the list is not empty.
  void Add2staticDnsIfInternal(std::string_view name, const std::vector<IPAddr>& addresses);
  bool IsInternal(std::string_view name) const;
  // Makes the internal set from the URL-test links: their host names, without empty names and
  // wildcard-IP names. Replaces the set as a whole.
  void SetInternalLinks(const std::vector<std::string>& links);

 private:
  struct Entry {
    std::vector<IPAddr> ipv4;
    std::vector<IPAddr> ipv6;
  };
  struct RegexEntry {
    std::unique_ptr<re2::RE2> regex;
    Entry entry;
  };

  void CreateEntries();
  void Add(const std::string& key, const std::vector<IPAddr>& addresses);
  // The entry for `name`, or none.
  std::optional<Entry> Match(std::string_view name) const;
  Result<std::vector<IPAddr>> Wildcard(std::string_view name) const;
  // The two wildcard-IP patterns, compiled on first use (most configurations never look a
  // wildcard-IP name up); false when no wildcard suffix is set.
  bool WildcardPatterns() const;
  void Print(const std::string& line) const;

  StaticDNSOptions options_;
  mutable std::once_flag wildcard_once_;
  mutable std::unique_ptr<re2::RE2> wildcard4_;  // set once, under wildcard_once_
  mutable std::unique_ptr<re2::RE2> wildcard6_;  // set once, under wildcard_once_

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;                   // guarded by mu_
  std::vector<RegexEntry> regex_entries_;                            // guarded by mu_
  std::shared_ptr<const std::unordered_set<std::string>> internal_;  // guarded by mu_
};

std::unique_ptr<StaticDNS> NewStaticDNS(StaticDNSOptions options);

// The host of a link without port and brackets ("" when the link has no "scheme://host").
std::string DomainFromLink(std::string_view link);

}  // namespace tarvex::dns::staticdns
