// The route rule walk for a configuration shaped like the product's: 20 rules, among them one
// rule set of 100,000 domain suffixes, one of 20,000 IP prefixes and a rule of 5 domain
// expressions. Each benchmark routes one kind of connection the way the connection router does
// (reset the rule-match cache, match, stop at the first match) and reports the nanoseconds and
// heap allocations per walk; allocations are counted by a global operator new. A naive baseline
// tests the same 100,000 suffixes one by one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/option/codec.h"
#include "tarvex/route/rule/fakes_test_support.h"
#include "tarvex/route/rule/headless_rule.h"
#include "tarvex/route/rule/rule.h"

namespace {
// Counts heap allocations across the whole process while a fixed list of 20 rules is tried against
// one connection. The replaced operator new raises this counter; a single Walker, built on first
// use, holds the fake router, the rules and the generated suffixes; and RunWalk drives the
// measurement. It first checks that the walk stops at the expected rule, then warms up, reads the
// counter, times the walks and divides the difference by the iterations. The naive scan reuses the
// Walker's suffix list, so both approaches face the same data.
std::atomic<int64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the entire program, libraries included. Relaxed order is enough
// because the counter guards no other data. A zero size becomes one byte, since malloc(0) may
// return null and that would be taken for a failure.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 give (100 + 63) & ~63 = 128.
  void* p = std::aligned_alloc(static_cast<size_t>(a),
                               (n + static_cast<size_t>(a) - 1) & ~(static_cast<size_t>(a) - 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
// free accepts memory from both malloc and aligned_alloc, so all the delete forms can share it and
// ignore the size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace tarvex;  // NOLINT
using route::rule::testing::FakeRouter;
using route::rule::testing::FakeRuleSet;

// Stops the program on text that does not parse, so a mistake in a rule cannot turn into a
// benchmark of something else.
template <class T>
T Parse(const std::string& json) {
  T out;
  auto status = option::ReadJsonText(json, out);
  if (!status.ok()) {
    std::fprintf(stderr, "bad options %s: %s\n", json.c_str(), status.error().message().c_str());
    std::abort();
  }
  return out;
}

// Both bounds are inclusive, and the length is drawn once, before the letters.
std::string Label(std::mt19937_64& rng, int min_len, int max_len) {
  std::uniform_int_distribution<int> len(min_len, max_len);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string s;
  for (int i = len(rng); i > 0; --i) s.push_back(static_cast<char>('a' + letter(rng)));
  return s;
}

std::vector<std::string> Suffixes() {
  // None of these endings is "example", so the connection names ending in .example can never match
  // a generated suffix.
  static const char* kTlds[] = {"com", "net", "org", "cn", "io", "de", "jp", "ru"};
  // A fixed seed keeps the list the same from run to run, so picking an entry by index stays
  // repeatable.
  std::mt19937_64 rng(1);
  std::vector<std::string> out;
  out.reserve(100000);
  for (int i = 0; i < 100000; ++i) out.push_back(Label(rng, 4, 12) + "." + kTlds[rng() % 8]);
  return out;
}

std::vector<std::string> Prefixes() {
  std::mt19937_64 rng(2);
  std::vector<std::string> out;
  out.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    // Public /24s and /20s away from the addresses the connections below use.
    uint32_t a = 30 + rng() % 150, b = rng() % 256, c = rng() % 256;
    // About a quarter become /20 networks. Their third octet loses its low four bits so that no
    // host bits are set: 183 (0xB7) becomes 176 (0xB0).
    bool wide = rng() % 4 == 0;
    out.push_back(std::to_string(a) + "." + std::to_string(b) + "." +
                  std::to_string(wide ? c & 0xF0 : c) + ".0/" + (wide ? "20" : "24"));
  }
  // Generated first octets run from 30 to 179, so this is the only entry that can contain
  // 203.0.113.9.
  out.push_back("203.0.113.0/24");  // the "inside" address of the connections
  return out;
}

// Strings are quoted but not escaped, so they must hold no quotes or backslashes; the generated
// names and prefixes have none. An empty vector gives "[]".
std::string JsonList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ",\"" : "\"") + v[i] + "\"";
  return s + "]";
}

// The rules are created with a pointer to the router member, so a Walker should stay at one
// address; TheWalker keeps it in a static. The router is declared before the rules and is
// therefore destroyed after them.
struct Walker {
  FakeRouter router;
  std::vector<std::shared_ptr<adapter::Rule>> rules;
  std::vector<std::string> suffixes;

  Walker() {
    suffixes = Suffixes();
    auto headless = [&](const std::string& json) {
      return route::rule::NewHeadlessRule(&router, Parse<option::HeadlessRule>(json)).value();
    };
    // The rule sets go into the router before any rule is created or started, so a lookup by tag
    // in either step can find them.
    router.rule_sets["geosite-cn"] = std::make_shared<FakeRuleSet>(
        "geosite-cn", std::vector<std::shared_ptr<adapter::HeadlessRule>>{
                          headless("{\"domain_suffix\":" + JsonList(suffixes) + "}")});
    router.rule_sets["geoip-cn"] = std::make_shared<FakeRuleSet>(
        "geoip-cn", std::vector<std::shared_ptr<adapter::HeadlessRule>>{
                        headless("{\"ip_cidr\":" + JsonList(Prefixes()) + "}")});
    router.rule_sets["ads"] = std::make_shared<FakeRuleSet>(
        "ads", std::vector<std::shared_ptr<adapter::HeadlessRule>>{
                   headless(R"({"domain_suffix":["doubleclick.net","adservice.test"]})"),
                   headless(R"({"domain_keyword":["adsystem"]})")});
    // The mode "rule" equals neither "direct" nor "global", so the two clash_mode rules below are
    // tried without ending the walk.
    router.clash_server = std::make_shared<route::rule::testing::FakeClashServer>("rule");

    // Order matters: a rule's position here is the index Walk returns, and the benchmarks expect
    // 7, 15, 16 and 19. Adding or moving an entry means updating those numbers.
    const char* configs[] = {
        R"({"inbound":"dns-in","outbound":"dns-out"})",
        R"({"protocol":"dns","outbound":"dns-out"})",
        R"({"clash_mode":"direct","outbound":"direct"})",
        R"({"clash_mode":"global","outbound":"proxy"})",
        R"({"ip_is_private":true,"outbound":"direct"})",
        R"({"domain_suffix":["local","lan","home.arpa"],"outbound":"direct"})",
        R"({"rule_set":"ads","outbound":"block"})",
        R"({"domain_regex":["^ad[0-9]+\\.","^track(er|ing)\\.","\\.ads\\.","^pixel\\.","^telemetry-[a-z]+\\."],"outbound":"block"})",
        R"({"network":"tcp","port":[25,465,587],"outbound":"block"})",
        R"({"network":"udp","port":443,"outbound":"block"})",
        R"({"domain_keyword":["analytics","metrics","beacon"],"outbound":"block"})",
        R"({"domain":["example.com","example.org","example.net","a.test","b.test"],"outbound":"proxy"})",
        R"({"process_name":["curl","wget"],"outbound":"direct"})",
        R"({"source_ip_cidr":"10.8.0.0/16","port_range":"1000:2000","outbound":"proxy"})",
        R"({"type":"logical","mode":"and","rules":[{"network":"tcp"},{"port_range":"8000:9000"}],"outbound":"proxy"})",
        R"({"rule_set":"geosite-cn","outbound":"direct"})",
        R"({"rule_set":"geoip-cn","outbound":"direct"})",
        R"({"ip_cidr":["1.1.1.1","8.8.8.8","9.9.9.9/32","2606:4700::/32"],"outbound":"proxy"})",
        R"({"domain_suffix":["google.com","youtube.com","github.com","gstatic.com"],"outbound":"proxy"})",
        R"({"network":["tcp","udp"],"outbound":"proxy"})",
    };
    for (const char* c : configs) {
      auto rule = route::rule::NewRule(Context(), &router, nullptr, Parse<option::Rule>(c), true);
      if (!rule.ok()) {
        std::fprintf(stderr, "%s: %s\n", c, rule.error().message().c_str());
        std::abort();
      }
      // A rule that cannot start ends the program, because leaving it out would shift the index of
      // every later rule.
      if (!(*rule)->Start().ok()) std::abort();
      rules.push_back(*rule);
    }
  }

  // The index of the first matching rule.
  size_t Walk(adapter::InboundContext& m) const {
    for (size_t i = 0; i < rules.size(); ++i) {
      // Results cached for one rule must not be seen by the next. The walk therefore modifies the
      // connection's metadata even though the Walker itself is const.
      adapter::ResetRuleCache(m);
      if (rules[i]->Match(m)) return i;
    }
    // Equals 20 here and means that no rule matched; the last rule takes both tcp and udp, so
    // connections made below do not get this far.
    return rules.size();
  }
};

const Walker& TheWalker() {
  static Walker walker;
  return walker;
}

// A non-empty domain wins and ip is then not even parsed, which is why callers may pass it as "".
// Without a domain, ip must be a valid address.
adapter::InboundContext Connection(std::string domain, std::string_view ip, uint16_t port) {
  adapter::InboundContext m;
  m.inbound = "mixed-in";
  m.network = "tcp";
  m.source = Destination(ParseAddr("127.0.0.1").value(), 50123);
  if (!domain.empty()) {
    m.destination = Destination(std::move(domain), port);
  } else {
    m.destination = Destination(ParseAddr(ip).value(), port);
  }
  return m;
}

void RunWalk(benchmark::State& state, adapter::InboundContext m, size_t want) {
  const Walker& walker = TheWalker();
  // Guards the meaning of the result: a walk that stops at another rule would time a different
  // amount of work. This first call also builds the Walker if needed, before the counter is read.
  if (walker.Walk(m) != want) {
    state.SkipWithError("unexpected rule");
    return;
  }
  for (int i = 0; i < 1000; ++i) walker.Walk(m);  // warm the expression caches
  int64_t before = g_allocations.load();
  // Building the Walker allocates heavily, so a zero here can only mean that the replaced operator
  // new is not being called.
  if (before == 0) {
    state.SkipWithError("the allocation counter is not in use");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(walker.Walk(m));
  int64_t allocations = g_allocations.load() - before;
  // A difference of 3,000 over 1,000 iterations would be reported as 3 allocations per walk.
  state.counters["allocs_per_match"] = benchmark::Counter(static_cast<double>(allocations) /
                                                          static_cast<double>(state.iterations()));
}

// A domain no list holds: every rule is tried, down to the catch-all.
void BM_WalkDomainMiss(benchmark::State& state) {
  RunWalk(state, Connection("www.unlisted-site.example", "", 443), 19);
}
// A subdomain of one of the 100,000 suffixes.
void BM_WalkDomainInSet(benchmark::State& state) {
  // The added "img." label makes the name a subdomain of the entry rather than an exact match; 15
  // is the position of the geosite-cn rule.
  RunWalk(state, Connection("img." + TheWalker().suffixes[77777], "", 443), 15);
}
// An address inside the 20,000 prefixes.
void BM_WalkAddrInSet(benchmark::State& state) {
  RunWalk(state, Connection("", "203.0.113.9", 443), 16);
}
// An address outside them: the walk ends at the catch-all.
void BM_WalkAddrMiss(benchmark::State& state) {
  // The first octet 198 lies outside the generated range of 30 to 179, and no other list holds
  // this address.
  RunWalk(state, Connection("", "198.51.100.9", 443), 19);
}
// A domain caught by the expression rule.
void BM_WalkDomainRegex(benchmark::State& state) {
  // The expression ^track(er|ing)\. matches the leading "tracking.", so the walk ends at the
  // eighth rule and never reaches the large sets.
  RunWalk(state, Connection("tracking.some-site.example", "", 443), 7);
}

// Baseline: the 100,000 suffixes tested one by one for the miss case.
void BM_NaiveSuffixScan(benchmark::State& state) {
  const auto& suffixes = TheWalker().suffixes;
  std::string_view name = "www.unlisted-site.example";
  for (auto _ : state) {
    bool hit = false;
    for (const auto& s : suffixes) {
      // A suffix counts only at a label boundary: "notshop.com" ends in "shop.com", but the
      // character before it is 't', so it is rejected. The equal-size test comes first because the
      // index would otherwise wrap below zero.
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
          (name.size() == s.size() || name[name.size() - s.size() - 1] == '.')) {
        hit = true;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}

BENCHMARK(BM_WalkDomainMiss);
BENCHMARK(BM_WalkDomainInSet);
BENCHMARK(BM_WalkAddrInSet);
BENCHMARK(BM_WalkAddrMiss);
BENCHMARK(BM_WalkDomainRegex);
BENCHMARK(BM_NaiveSuffixScan);

}  // namespace
