#pragma once

// The dialer block: the keys of every record that dials out, merged at the record's level.

#include <optional>
#include <string>

#include "tarvex/option/codec.h"
#include "tarvex/option/types.h"

namespace tarvex::option {

struct TLSFragmentOptions {
  bool enabled = false;
  std::string size;
  std::string sleep;
  std::string method;
  std::string range;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("size", size);
    v("sleep", sleep);
    v("method", method);
    v("range", range);
  }
};

struct DialerOptions {
  std::string detour;
  std::string bind_interface;
  std::optional<ListenAddress> inet4_bind_address;
  std::optional<ListenAddress> inet6_bind_address;
  std::string protect_path;
  uint32_t routing_mark = 0;
  bool reuse_addr = false;
  Duration connect_timeout;
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  std::optional<bool> udp_fragment;  // absent when not given
  DomainStrategy domain_strategy;
  Duration fallback_delay;
  TLSFragmentOptions tls_fragment;  // held by value: a record written alone always carries it
  // Set in memory by components, never read from or written to JSON.
  bool udp_fragment_default = false;
  bool is_wireguard_listener = false;

  template <class V>
  void Fields(V& v) {
    v("detour", detour);
    v("bind_interface", bind_interface);
    v("inet4_bind_address", inet4_bind_address);
    v("inet6_bind_address", inet6_bind_address);
    v("protect_path", protect_path);
    v("routing_mark", routing_mark);
    v("reuse_addr", reuse_addr);
    v("connect_timeout", connect_timeout);
    v("tcp_fast_open", tcp_fast_open);
    v("tcp_multi_path", tcp_multi_path);
    v("udp_fragment", udp_fragment);
    v("domain_strategy", domain_strategy);
    v("fallback_delay", fallback_delay);
    v("tls_fragment", tls_fragment);
  }
};

}  // namespace tarvex::option
