// The DNS section (servers, first rule, static table, fake IP) and the blocked-name test.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/v2/config/build.h"
#include "core/v2/config/internal/sections.h"

namespace core::v2::config {

namespace {

using tarvex::Ok;
using tarvex::Status;
using tarvex::option::DNSServerOptions;
using tarvex::option::DomainStrategy;
using tarvex::option::Json;

// One limit for the whole batch, not per name: LookUp returns whatever has arrived by then.
constexpr auto kLookupDeadline = std::chrono::milliseconds(500);
constexpr size_t kAddressesPerName = 10;

// A national filter answers blocked names with addresses of these ranges.
bool IsSinkholeAnswer(std::string_view text) {
  return text.starts_with("10.") || text.starts_with("2001:4188:2:600:10");
}

std::string AddressText(const sockaddr* addr) {
  // The zeroed buffer makes the result an empty string for another address family or a failed
  // conversion; LookUp skips such entries.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof(buf));
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

// One batch of system look-ups. The resolver's threads write into the requests until each is
// done, so a batch that outlives its deadline is handed to a thread that waits for the rest and
// frees it.
struct LookupBatch {
  // The requests point at the strings in names and at hints inside this object. It must therefore
  // stay where it was built; LookUp keeps it on the heap and passes on just the unique_ptr.
  explicit LookupBatch(const std::vector<std::string>& hosts)
      : names(hosts), requests(hosts.size()), list(hosts.size()) {
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo repeats an address for several types, and the repeats
    // would use up kAddressesPerName.
    hints.ai_socktype = SOCK_STREAM;
    for (size_t i = 0; i < names.size(); ++i) {
      requests[i].ar_name = names[i].c_str();
      requests[i].ar_request = &hints;
      list[i] = &requests[i];
    }
  }
  // Must not run while a request is in progress, since the resolver would still write into freed
  // memory.
  ~LookupBatch() {
    for (gaicb& r : requests)
      if (r.ar_result != nullptr) freeaddrinfo(r.ar_result);
  }
  bool Pending(size_t i) const { return gai_error(const_cast<gaicb*>(&requests[i])) == EAI_INPROGRESS; }

  std::vector<std::string> names;
  addrinfo hints{};
  std::vector<gaicb> requests;
  std::vector<gaicb*> list;
};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::vector<std::string>>& Cache() {
  // Allocated once and not deleted, so it stays usable while other statics are destroyed at exit.
  // Callers must hold CacheMutex.
  static auto* cache = new std::map<std::string, std::vector<std::string>>();
  return *cache;
}

// Runs the look-ups; the texts found, in the order the look-ups finished.
std::vector<std::string> LookUp(const std::vector<std::string>& hosts) {
  std::vector<std::string> found;
  if (hosts.empty()) return found;
  auto batch = std::make_unique<LookupBatch>(hosts);
  if (getaddrinfo_a(GAI_NOWAIT, batch->list.data(), static_cast<int>(batch->list.size()),
                    nullptr) != 0) {
    // Requests the resolver did take still run; their states tell which.
  }
  std::vector<bool> collected(hosts.size(), false);
  auto deadline = std::chrono::steady_clock::now() + kLookupDeadline;
  // Each pass collects the names that have finished since the last one, then waits for at most the
  // time left. The loop ends when nothing is pending or the deadline has passed.
  for (;;) {
    bool pending = false;
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (collected[i]) continue;
      if (batch->Pending(i)) {
        pending = true;
        continue;
      }
      collected[i] = true;
      if (gai_error(&batch->requests[i]) != 0) continue;
      size_t taken = 0;
      for (addrinfo* a = batch->requests[i].ar_result; a != nullptr && taken < kAddressesPerName;
           a = a->ai_next) {
        std::string text = AddressText(a->ai_addr);
        // Skipped answers don't count towards the limit, so a name can still give ten usable
        // addresses after several sinkhole ones.
        if (text.empty() || IsSinkholeAnswer(text)) continue;
        found.push_back(std::move(text));
        ++taken;
      }
    }
    if (!pending) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // With 350 ms left, ns is 350000000, which splits into 0 seconds and 350000000 nanoseconds.
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    gai_suspend(batch->list.data(), static_cast<int>(batch->list.size()), &timeout);
  }
  bool unfinished = false;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Any answer but EAI_CANCELED may mean that the resolver still uses the request, so the batch
    // can't be freed here. If the request has just finished, the thread below finds nothing to
    // wait for.
    if (batch->Pending(i) && gai_cancel(&batch->requests[i]) != EAI_CANCELED) unfinished = true;
  }
  if (unfinished) {
    // The thread now owns the batch and frees it when it ends. Detaching it lets the caller return
    // on time; the texts in found are copies and don't depend on the batch.
    std::thread([b = std::move(batch)] {
      for (size_t i = 0; i < b->names.size(); ++i) {
        while (b->Pending(i)) gai_suspend(b->list.data(), static_cast<int>(b->list.size()), nullptr);
      }
    }).detach();
  }
  return found;
}

DNSServerOptions Server(std::string tag, std::string address, std::string resolver,
                        DomainStrategy strategy, std::string detour) {
  DNSServerOptions server;
  server.tag = std::move(tag);
  server.address = std::move(address);
  server.address_resolver = std::move(resolver);
  server.strategy = strategy;
  server.detour = std::move(detour);
  return server;
}

}  // namespace

std::vector<std::string> GetIPs(const std::vector<std::string>& hosts) {
  // Looked up before the lock is taken, so a slow resolver doesn't hold up other callers. The
  // cache is no shortcut: it steps in when a fresh look-up finds nothing.
  std::vector<std::string> found = LookUp(hosts);
  if (hosts.empty()) return found;
  std::lock_guard lock(CacheMutex());
  auto& cache = Cache();
  if (found.empty()) {
    // Only the first name is the key, so lists that begin with the same host share an entry.
    auto it = cache.find(hosts.front());
    if (it != cache.end() && !it->second.empty()) return it->second;
  }
  cache[hosts.front()] = found;
  return found;
}

bool IsBlockedDomain(std::string_view host) {
  // The test runs from the constant to the host: "f" and "full:" are beginnings of it and return
  // false, while "full:x" is not and goes on.
  if (std::string_view("full:").starts_with(host)) return false;  // also the empty text
  for (std::string_view name : {"instagram", "facebook", "telegram"}) {
    if (host.find(name) != std::string_view::npos) return true;
  }
  if (host == "t.me" || host.ends_with(".t.me")) return true;
  // No usable address counts as blocked, whether the answers were sinkhole ones, the look-up
  // failed or it took too long. An earlier good answer in the cache prevents that.
  return GetIPs({std::string(host)}).empty();
}

namespace internal {

// Builds the section from scratch and replaces build.result.dns, so it has to run before
// SetFakeDns and whatever else adds to it. Server addresses resolve along a chain: dns-remote asks
// dns-direct, which asks dns-local, and that one needs no resolver.
Status SetDns(BuildState& build) {
  const QuarnVPNOptions& o = build.options;
  const std::string& direct = o.dns.direct_dns_address;
  const bool tun = o.inbound.enable_tun;
  tarvex::option::DNSOptions dns;
  dns.servers.push_back(Server("dns-remote", o.dns.remote_dns_address, "dns-direct",
                               o.dns.remote_dns_domain_strategy, build.main_tag));
  dns.servers.push_back(Server("dns-trick-direct", tun ? direct : build.settings.trick_dns_url,
                               "dns-direct", o.dns.direct_dns_domain_strategy, kTagDirectFragment));
  dns.servers.push_back(Server("dns-direct", direct, "dns-local", o.dns.direct_dns_domain_strategy,
                               kTagDirectFragment));
  dns.servers.push_back(Server("dns-local", "local", "", {}, kTagDirect));
  dns.servers.push_back(Server("dns-block", "rcode://success", "", {}, ""));
  dns.servers.push_back(Server("dns-doq-fallback", tun ? direct : "quic://94.140.14.14",
                               "dns-direct", o.dns.direct_dns_domain_strategy, kTagDirectFragment));
  TVX_ASSIGN_OR_RETURN(auto first_rule, FromJson<tarvex::option::DNSRule>(Json{
                                            {"domain_suffix", {".ru", ".su", ".рф"}},
                                            {"server", "dns-local"}}));
  dns.rules.push_back(std::move(first_rule));
  dns.final = "dns-remote";
  dns.client.independent_cache = o.dns.independent_dns_cache;
  if (!tun) {
    const BuildSettings& s = build.settings;
    dns.static_ips.emplace_back(s.ntp_host, std::vector<std::string>{s.ntp_alias_host, s.ntp_host});
    for (const std::string& host : s.self_resolved_hosts)
      dns.static_ips.emplace_back(host, std::vector<std::string>{host});
    // The host of the trick DNS URL gets the same list of web hosts as the fronted hosts below.
    dns.static_ips.emplace_back(UrlHost(s.trick_dns_url, false), s.shared_web_hosts);
    for (const std::string& host : s.fronted_hosts)
      dns.static_ips.emplace_back(host, s.shared_web_hosts);
  }
  build.result.dns = std::move(dns);
  return Ok();
}

Status SetFakeDns(BuildState& build) {
  if (!build.options.dns.enable_fake_dns) return Ok();
  // Needs the section made by SetDns, as the optional is read without a check.
  tarvex::option::DNSOptions& dns = *build.result.dns;
  TVX_ASSIGN_OR_RETURN(dns.fakeip, FromJson<tarvex::option::DNSFakeIPOptions>(Json{
                                       {"enabled", true},
                                       {"inet4_range", "198.18.0.0/15"},
                                       {"inet6_range", "fc00::/18"}}));
  dns.servers.push_back(Server("dns-fake", "fakeip", "", DomainStrategy::kIPv4Only, ""));
  // Limits fake answers to queries that arrive through the TUN inbound; the cache is off for them.
  TVX_ASSIGN_OR_RETURN(auto rule, FromJson<tarvex::option::DNSRule>(Json{
                                      {"inbound", {"tun-in"}},
                                      {"server", "dns-fake"},
                                      {"disable_cache", true}}));
  dns.rules.push_back(std::move(rule));
  return Ok();
}

}  // namespace internal

}  // namespace core::v2::config
