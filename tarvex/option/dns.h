#pragma once

// The `dns` block: servers, DNS rules, fake IP, static addresses and the DNS client options.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvex/option/codec.h"
#include "tarvex/option/rule.h"
#include "tarvex/option/types.h"

namespace tarvex::option {

// The `static_ips` object: names or patterns with their address texts, as the document lists them.
using StaticIPs = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct DNSServerOptions {
  std::string tag;
  std::string address;
  std::string address_resolver;
  DomainStrategy address_strategy;
  Duration address_fallback_delay;
  DomainStrategy strategy;
  std::string detour;
  std::optional<AddrPrefix> client_subnet;

  template <class V>
  void Fields(V& v) {
    v("tag", tag);
    v("address", address, kAlwaysWrite);
    v("address_resolver", address_resolver);
    v("address_strategy", address_strategy);
    v("address_fallback_delay", address_fallback_delay);
    v("strategy", strategy);
    v("detour", detour);
    v("client_subnet", client_subnet);
  }
};

struct DNSFakeIPOptions {
  bool enabled = false;
  IPPrefix inet4_range;
  IPPrefix inet6_range;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("inet4_range", inet4_range);
    v("inet6_range", inet6_range);
  }
};

struct DNSClientOptions {
  DomainStrategy strategy;
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  std::optional<AddrPrefix> client_subnet;

  template <class V>
  void Fields(V& v) {
    v("strategy", strategy);
    v("disable_cache", disable_cache);
    v("disable_expire", disable_expire);
    v("independent_cache", independent_cache);
    v("client_subnet", client_subnet);
  }
};

struct DNSOptions {
  std::vector<DNSServerOptions> servers;
  std::vector<DNSRule> rules;
  std::string final;
  bool reverse_mapping = false;
  std::optional<DNSFakeIPOptions> fakeip;
  // Domain or pattern -> address texts, in configuration order (patterns are tried in it).
  StaticIPs static_ips;
  DNSClientOptions client;

  template <class V>
  void Fields(V& v) {
    v("servers", servers);
    v("rules", rules);
    v("final", final);
    v("reverse_mapping", reverse_mapping);
    v("fakeip", fakeip);
    v("static_ips", static_ips);
    v.Embed(client);
  }
};

}  // namespace tarvex::option
