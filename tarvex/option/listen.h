#pragma once

// The listen block of every listening inbound record, with the inbound-handling keys it ends
// with. Both are merged at the record's level (`v.Embed(listen)`).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvex/option/codec.h"
#include "tarvex/option/types.h"

namespace tarvex::option {

// The inbound-handling keys: sniffing and the domain strategy of resolved destinations.
struct InboundOptions {
  bool sniff = false;
  bool sniff_override_destination = false;
  Duration sniff_timeout;
  DomainStrategy domain_strategy;
  bool udp_disable_domain_unmapping = false;

  template <class V>
  void Fields(V& v) {
    v("sniff", sniff);
    v("sniff_override_destination", sniff_override_destination);
    v("sniff_timeout", sniff_timeout);
    v("domain_strategy", domain_strategy);
    v("udp_disable_domain_unmapping", udp_disable_domain_unmapping);
  }
};

struct ListenOptions {
  std::optional<ListenAddress> listen;  // absent: see Build(listen), 127.0.0.1
  uint16_t listen_port = 0;
  bool tcp_fast_open = false;
  bool tcp_multi_path = false;
  std::optional<bool> udp_fragment;  // absent when not given
  UDPTimeoutCompat udp_timeout;
  bool proxy_protocol = false;
  bool proxy_protocol_accept_no_header = false;
  std::string detour;
  InboundOptions inbound_options;
  // Set in memory by components, never read from or written to JSON.
  bool udp_fragment_default = false;

  template <class V>
  void Fields(V& v) {
    v("listen", listen);
    v("listen_port", listen_port);
    v("tcp_fast_open", tcp_fast_open);
    v("tcp_multi_path", tcp_multi_path);
    v("udp_fragment", udp_fragment);
    v("udp_timeout", udp_timeout);
    v("proxy_protocol", proxy_protocol);
    v("proxy_protocol_accept_no_header", proxy_protocol_accept_no_header);
    v("detour", detour);
    v.Embed(inbound_options);
  }
};

// Base of the records that carry the listen block: the block and its access operations.
struct ListenBlock {
  ListenOptions listen;

  ListenOptions TakeListenOptions() const { return listen; }
  void ReplaceListenOptions(ListenOptions block) { listen = std::move(block); }
};

// Records whose listen block can be read and replaced without knowing their type.
template <class T>
concept ListenOptionsWrapper = requires(const T& t, T& m, ListenOptions block) {
  { t.TakeListenOptions() } -> std::same_as<ListenOptions>;
  m.ReplaceListenOptions(block);
};

}  // namespace tarvex::option
