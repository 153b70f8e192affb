/*
 * Answers host names from a table of exact names and regular expressions, and failing that from an
 * address spelled inside the name in front of a configured suffix. The constructor fills the
 * table, resolving configured host names on a pool under one shared deadline. Later,
 * SetInternalLinks decides which names count as internal, and Add2staticDnsIfInternal stores fresh
 * addresses for those names only. Lookups may run alongside these updates: mu_ guards the table
 * and the pointer to the internal set, and readers work on copies or snapshots.
 */
#include "tarvex/dns/staticdns/static_dns.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "tarvex/common/errors.h"
#include "tarvex/dns/system_resolver.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::staticdns {
namespace {

// Matches 0 to 255, with leading zeros allowed, so "7", "07" and "007" all fit.
const char kIPv4Number[] = "(?:25[0-5]|2[0-4][0-9]|[0-1]?[0-9]?[0-9])";

// The group captures just the address. The front is not anchored, so with suffix "x.test" the name
// "app-10-0-0-5.x.test" yields "10-0-0-5".
std::string IPv4Pattern(const std::string& suffix) {
  std::string n = kIPv4Number;
  return "(" + n + "[.-]" + n + "[.-]" + n + "[.-]" + n + ")." + RE2::QuoteMeta(suffix) + "$";
}

// The textual IPv6 forms with "-" in place of ":" (the dotted IPv4 parts keep their dots).
std::string IPv6Pattern(const std::string& suffix) {
  const std::string h = "[0-9a-fA-F]{1,4}";
  const std::string seg = "(?:25[0-5]|(?:2[0-4]|1?[0-9])?[0-9])";
  const std::string v4 = "(?:" + seg + "\\.){3}" + seg;
  // The first form is the full eight groups; the others let "--" stand for "::". For example,
  // "2001-db8--1" fits the third form: two groups each with a dash, one more dash, then the last
  // group.
  const std::vector<std::string> forms = {
      "(?:" + h + "-){7}" + h,
      "(?:" + h + "-){1,7}-",
      "(?:" + h + "-){1,6}-" + h,
      "(?:" + h + "-){1,5}(?:-" + h + "){1,2}",
      "(?:" + h + "-){1,4}(?:-" + h + "){1,3}",
      "(?:" + h + "-){1,3}(?:-" + h + "){1,4}",
      "(?:" + h + "-){1,2}(?:-" + h + "){1,5}",
      h + "-(?:(?:-" + h + "){1,6})",
      "-(?:(?:-" + h + "){1,7}|-)",
      "fe80-(?:-[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]+",
      "--(?:ffff(?:-0{1,4})?-)?" + v4,
      "(?:" + h + "-){1,4}-" + v4,
  };
  std::string alternatives;
  for (const auto& form : forms) {
    if (!alternatives.empty()) alternatives += "|";
    alternatives += form;
  }
  return "(" + alternatives + ")." + RE2::QuoteMeta(suffix) + "$";
}

// {"a", "b"} becomes "[a b]" and an empty list becomes "[]".
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

// Host-name values resolved at once on the pool; abandoned when the time is up.
struct Resolutions {
  std::mutex mu;
  std::condition_variable cv;
  // Keyed by host; a host still missing when the wait ends has timed out.
  std::map<std::string, Result<std::vector<IPAddr>>> done;
  size_t pending = 0;
};

}  // namespace

// internal_ starts as an empty set, not null, because IsInternal dereferences it without a check.
StaticDNS::StaticDNS(StaticDNSOptions options)
    : options_(std::move(options)),
      internal_(std::make_shared<const std::unordered_set<std::string>>()) {
  CreateEntries();
}

// Compiles both patterns on first use, once even with concurrent callers. On false the pattern
// pointers are unset, so callers must test the result before dereferencing them.
bool StaticDNS::WildcardPatterns() const {
  if (options_.wildcard_suffix.empty()) return false;
  std::call_once(wildcard_once_, [this] {
    wildcard4_ = std::make_unique<re2::RE2>(IPv4Pattern(options_.wildcard_suffix));
    wildcard6_ = std::make_unique<re2::RE2>(IPv6Pattern(options_.wildcard_suffix));
  });
  return true;
}

StaticDNS::~StaticDNS() = default;

std::unique_ptr<StaticDNS> NewStaticDNS(StaticDNSOptions options) {
  return std::make_unique<StaticDNS>(std::move(options));
}

void StaticDNS::Print(const std::string& line) const {
  auto writer = options_.output ? options_.output : log::StdoutWriter();
  writer->Write(line + "\n");
}

// Works in three steps: look up each distinct host name in parallel, turn every configured value
// into addresses, then add one entry per key.
void StaticDNS::CreateEntries() {
  auto resolver = options_.resolver;
  if (!resolver) {
    resolver = [](const std::string& host) { return SystemLookup(host, Strategy::kAsIs); };
  }
  auto pool = options_.pool ? options_.pool : SharedResolverPool();
  // Shared with the tasks, since a slow lookup can finish after this function has returned.
  auto state = std::make_shared<Resolutions>();
  // Taken before the first submission, so the limit covers all hosts together, not each one.
  const auto deadline = std::chrono::steady_clock::now() + options_.resolve_timeout;

  std::vector<std::string> hosts;
  for (const auto& [key, values] : options_.static_ips) {
    for (const auto& value : values) {
      if (ParseAddr(value).ok()) continue;
      if (std::find(hosts.begin(), hosts.end(), value) != hosts.end()) continue;
      hosts.push_back(value);
    }
  }
  for (const auto& host : hosts) {
    {
      // Counted before Submit, otherwise a quick task could decrement first and wrap the unsigned
      // counter. The lock is released before Submit because the task takes it too.
      std::lock_guard lock(state->mu);
      ++state->pending;
    }
    Status submitted = pool->Submit([state, resolver, host] {
      auto result = resolver(host);
      std::lock_guard lock(state->mu);
      state->done.emplace(host, std::move(result));
      --state->pending;
      state->cv.notify_all();
    });
    // A refused host gets its error as the result and gives back its count, so the wait below is
    // not held up by it.
    if (!submitted.ok()) {
      std::lock_guard lock(state->mu);
      state->done.emplace(host, submitted.error());
      --state->pending;
    }
  }
  std::map<std::string, Result<std::vector<IPAddr>>> resolved;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_until(lock, deadline, [&] { return state->pending == 0; });
    // Copied under the lock, not moved, because late tasks may still write to done.
    resolved = state->done;
  }

  // Each value's addresses, with the dropped prefixes left out; failures reported once.
  std::map<std::string, std::vector<IPAddr>> kept;
  // Caches by value, including empty results, which is why a failing value shared by several keys
  // is printed once. The returned references stay valid because std::map insertions do not move
  // existing elements.
  auto addresses_of = [&](const std::string& value) -> const std::vector<IPAddr>& {
    if (auto it = kept.find(value); it != kept.end()) return it->second;
    std::vector<IPAddr> found;
    if (auto ip = ParseAddr(value); ip.ok()) {
      found.push_back(ip->Unmap());
    } else if (auto it = resolved.find(value); it == resolved.end()) {
      Print("error context deadline exceeded " + value + " []");
    } else if (!it->second.ok()) {
      Print("error " + it->second.error().message() + " " + value + " []");
    } else {
      found = *it->second;
    }
    std::vector<IPAddr> out;
    for (const IPAddr& a : found) {
      std::string text = a.ToString();
      bool dropped = std::any_of(
          options_.dropped_prefixes.begin(), options_.dropped_prefixes.end(),
          [&](const std::string& p) { return !p.empty() && text.compare(0, p.size(), p) == 0; });
      if (dropped) {
        if (options_.logger) options_.logger->Debug("static ip ", text, " of ", value, " dropped");
        continue;
      }
      out.push_back(a);
    }
    return kept.emplace(value, std::move(out)).first->second;
  };

  for (const auto& [key, values] : options_.static_ips) {
    std::vector<IPAddr> found;
    for (const auto& value : values) {
      const auto& addresses = addresses_of(value);
      found.insert(found.end(), addresses.begin(), addresses.end());
    }
    std::vector<std::string> texts;
    for (const IPAddr& a : found) texts.push_back(a.ToString());
    // The printed addresses are those before Add applies the blocked list.
    Print("d " + key + " list " + Bracketed(values) + " ips " + Bracketed(texts));
    if (!found.empty()) Add(key, found);
  }
}

// Filters out blocked addresses and splits the rest by family. If nothing is left it returns
// early, leaving an existing entry for the key untouched.
void StaticDNS::Add(const std::string& key, const std::vector<IPAddr>& addresses) {
  Entry entry;
  for (const IPAddr& a : addresses) {
    if (IsBlocked(a, options_.blocked)) continue;
    (a.Is4() ? entry.ipv4 : entry.ipv6).push_back(a);
  }
  if (entry.ipv4.empty() && entry.ipv6.empty()) return;
  if (key.rfind("re:", 0) == 0) {
    std::string pattern = key.substr(3);
    // Compiled before taking the lock, so readers do not wait for it. Quiet keeps RE2 from logging
    // a bad pattern, which is printed here instead.
    auto regex = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
    if (!regex->ok()) {
      Print("Invalid regex: " + pattern);
      return;
    }
    std::unique_lock lock(mu_);
    regex_entries_.push_back(RegexEntry{std::move(regex), std::move(entry)});
    return;
  }
  std::unique_lock lock(mu_);
  // Replaces the whole entry, so old addresses do not pile up beside new ones.
  entries_[key] = std::move(entry);
}

// An exact name wins over any expression. Expressions match anywhere in the name unless they carry
// their own anchors. The entry is returned by value, so it stays usable once the lock is gone.
std::optional<StaticDNS::Entry> StaticDNS::Match(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = entries_.find(std::string(name)); it != entries_.end()) return it->second;
  // In configuration order, so overlapping expressions always give the same answer.
  for (const auto& regex_entry : regex_entries_) {
    bool matched =
        re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *regex_entry.regex);
    if (options_.logger) {
      options_.logger->Trace("Matching  ", name, " with  ", regex_entry.regex->pattern(),
                             " res= ", matched);
    }
    if (matched) return regex_entry.entry;
  }
  return std::nullopt;
}

Result<std::vector<IPAddr>> StaticDNS::Wildcard(std::string_view name) const {
  const std::string& suffix = options_.wildcard_suffix;
  // The size test demands at least one character before the dot and keeps the subtraction from
  // wrapping. WildcardPatterns comes last, so patterns are compiled only for names that end in the
  // suffix.
  if (suffix.empty() || name.size() <= suffix.size() + 1 ||
      name.compare(name.size() - suffix.size() - 1, std::string_view::npos, "." + suffix) != 0 ||
      !WildcardPatterns()) {
    return ErrStaticNotFound();
  }
  re2::StringPiece input(name.data(), name.size());
  std::string embedded;
  char separator;
  if (re2::RE2::PartialMatch(input, *wildcard4_, &embedded)) {
    separator = '.';
  } else if (re2::RE2::PartialMatch(input, *wildcard6_, &embedded)) {
    separator = ':';
  } else {
    return ErrStaticNotFound();
  }
  std::replace(embedded.begin(), embedded.end(), '-', separator);
  TVX_ASSIGN_OR_RETURN(IPAddr addr, ParseAddr(embedded));
  return std::vector<IPAddr>{addr};
}

// The internal check comes first, so a refused name fails even if it has an entry. The wildcard is
// tried only when no entry matches: an IPv6-only entry asked for with kIPv4Only gives not found.
Result<std::vector<IPAddr>> StaticDNS::LookupStaticIP(std::string_view name, Strategy strategy,
                                                      bool refuse_internal) {
  if (refuse_internal && IsInternal(name)) return ErrStaticInternal();
  auto entry = Match(name);
  if (!entry) return Wildcard(name);
  std::vector<IPAddr> out;
  switch (strategy) {
    case Strategy::kPreferIPv6:
      out = entry->ipv6;
      out.insert(out.end(), entry->ipv4.begin(), entry->ipv4.end());
      break;
    case Strategy::kIPv4Only:
      out = entry->ipv4;
      break;
    case Strategy::kIPv6Only:
      out = entry->ipv6;
      break;
    // Every other strategy, kAsIs included, gets IPv4 first and then IPv6.
    default:
      out = entry->ipv4;
      out.insert(out.end(), entry->ipv6.begin(), entry->ipv6.end());
      break;
  }
  if (out.empty()) return ErrStaticNotFound();
  return out;
}

// An empty answer is ignored, so it cannot displace stored addresses.
void StaticDNS::Add2staticDnsIfInternal(std::string_view name,
                                        const std::vector<IPAddr>& addresses) {
  if (addresses.empty() || !IsInternal(name)) return;
  Add(std::string(name), addresses);
}

bool StaticDNS::IsInternal(std::string_view name) const {
  std::shared_ptr<const std::unordered_set<std::string>> internal;
  {
    // The lock covers only the pointer copy; the snapshot keeps its set alive even if
    // SetInternalLinks swaps in another.
    std::shared_lock lock(mu_);
    internal = internal_;
  }
  return internal->count(std::string(name)) != 0;
}

// Builds a complete new set and swaps it in, so names absent from the new links stop being
// internal. Entries already in the table stay.
void StaticDNS::SetInternalLinks(const std::vector<std::string>& links) {
  auto names = std::make_shared<std::unordered_set<std::string>>();
  for (const auto& link : links) {
    std::string host = DomainFromLink(link);
    if (host.empty()) continue;
    // Hosts that spell out their own address are left out of the set, as Wildcard can derive their
    // answer from the name.
    if (WildcardPatterns() &&
        (re2::RE2::PartialMatch(host, *wildcard4_) || re2::RE2::PartialMatch(host, *wildcard6_))) {
      continue;
    }
    names->insert(std::move(host));
  }
  std::unique_lock lock(mu_);
  internal_ = std::move(names);
}

// Returns an empty string for links without a scheme, such as "a.test:443", and for those that do
// not parse; SetInternalLinks skips these.
std::string DomainFromLink(std::string_view link) {
  if (link.find("://") == std::string_view::npos) return "";
  auto parsed = ParseServerAddress(link);
  if (!parsed.ok()) return "";
  return parsed->host;
}

}  // namespace tarvex::dns::staticdns
