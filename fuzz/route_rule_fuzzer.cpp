// Rules come from profiles and rule sets from downloads. Any text that reads as a route, DNS or
// rule-set rule must build or fail with a message, never crash; a built rule must describe
// itself and match sample connections and queries without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvex/option/codec.h"
#include "tarvex/route/rule/dns_rule.h"
#include "tarvex/route/rule/headless_rule.h"
#include "tarvex/route/rule/rule.h"

namespace {

using namespace tarvex;  // NOLINT

// Builds new records on each call, so nothing a rule writes into one during a pass reaches a later
// pass.
std::vector<adapter::InboundContext> Samples() {
  std::vector<adapter::InboundContext> out(4);
  out[0].network = "tcp";
  out[0].destination = Destination(std::string("Www.Example.COM"), 443);
  out[0].source = Destination(ParseAddr("192.168.1.2").value(), 50000);
  out[1].network = "udp";
  out[1].destination = Destination(ParseAddr("203.0.113.7").value(), 53);
  out[1].query_type = 28;
  // Has a domain and resolved addresses of both families but no destination, so rules also meet a
  // record with that field left at its default.
  out[2].domain = "a.b.c.d.e.f.example";
  out[2].destination_addresses = {ParseAddr("10.0.0.1").value(), ParseAddr("2001:db8::1").value()};
  auto process = std::make_shared<adapter::ProcessInfo>();
  process->process_path = "C:\\Program Files\\App\\app.exe";
  process->user_id = 1000;
  out[2].process_info = process;
  // An IPv4-mapped IPv6 address with port 0, an edge case for address and port conditions.
  out[3].destination = Destination(ParseAddr("::ffff:127.0.0.1").value(), 0);
  return out;
}

// The match result is dropped because either verdict is acceptable; a fault shows up as a crash or
// as a description longer than 16777216 bytes (1 << 24).
template <class R>
void Exercise(R& rule) {
  if (rule.String().size() > (size_t{1} << 24)) std::abort();
  for (auto m : Samples()) {
    adapter::ResetRuleCache(m);
    rule.Match(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Context ctx;

  // The three blocks try the same text independently: one that does not read as a route rule skips
  // this block and still goes on to the DNS and headless readers.
  option::Rule route_options;
  if (option::ReadJsonText(text, route_options).ok()) {
    auto rule = route::rule::NewRule(ctx, nullptr, nullptr, route_options, true);
    if (!rule.ok()) {
      if (rule.error().message().empty()) std::abort();
    } else {
      (void)(*rule)->Start();
      // The result of Start is ignored, so a rule that failed to start must still describe itself
      // and match without crashing.
      Exercise(**rule);
    }
  }

  option::DNSRule dns_options;
  if (option::ReadJsonText(text, dns_options).ok()) {
    auto rule = route::rule::NewDNSRule(ctx, nullptr, nullptr, true, dns_options);
    if (!rule.ok()) {
      if (rule.error().message().empty()) std::abort();
    } else {
      Exercise(**rule);
      // The address check runs only after a match and on the same record, with no cache reset in
      // between, so it sees whatever state Match left there.
      for (auto m : Samples()) {
        adapter::ResetRuleCache(m);
        if ((*rule)->Match(m)) (*rule)->MatchAddressLimit(m);
      }
      (*rule)->WithAddressLimit();
    }
  }

  option::HeadlessRule headless_options;
  if (option::ReadJsonText(text, headless_options).ok()) {
    auto rule = route::rule::NewHeadlessRule(nullptr, headless_options);
    if (!rule.ok()) {
      if (rule.error().message().empty()) std::abort();
    } else {
      Exercise(**rule);
      // Extraction must succeed for any headless rule that could be built; an error here aborts
      // the run.
      if (!route::rule::ExtractIPSetFromRule(**rule).ok()) std::abort();
    }
  }
  return 0;
}
