// DNS server addresses and static names come from configurations: building a server from any
// address text, and answering any name from the static table, must fail cleanly or succeed,
// never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarvex/dns/staticdns/static_dns.h"
#include "tarvex/dns/transport.h"

namespace dns = tarvex::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  auto parsed = dns::ParseServerAddress(text);
  if (parsed.ok()) {
    auto destination = dns::ServerDestination(*parsed, 53);
    if (destination.ok() && destination->port == 0) std::abort();
  } else if (parsed.error().message().empty()) {
    std::abort();
  }
  // No dialer: the network forms stop before any I/O.
  auto transport = dns::CreateTransport(dns::TransportOptions{.name = "f", .address = text});
  if (!transport.ok() && transport.error().message().empty()) std::abort();
  (void)dns::staticdns::DomainFromLink(text);

  static dns::staticdns::StaticDNS* table = [] {
    dns::staticdns::StaticDNSOptions options;
    options.static_ips = {{"re:^a+b$", {"192.0.2.1"}}, {"x.test", {"2001:db8::1"}}};
    options.output = nullptr;
    return new dns::staticdns::StaticDNS(options);
  }();
  for (auto strategy : {dns::Strategy::kAsIs, dns::Strategy::kIPv6Only}) {
    auto got = table->LookupStaticIP(text, strategy, true);
    if (got.ok() && got->empty()) std::abort();
  }
  return 0;
}
