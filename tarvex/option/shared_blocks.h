#pragma once

// Blocks shared by the per-type records: access bases for the dialer and server blocks (merged
// at the record's level), multiplexing, the TURN relay and the platform proxy of TUN.
//
//   struct SocksOutboundOptions : DialerBlock, ServerBlock {
//     ...
//     template <class V> void Fields(V& v) {
//       v.Embed(dialer);   // the block's keys at this place, in its order
//       v.Embed(server);
//       ...
//     }
//   };
//
// The bases give `TakeDialerOptions` / `ReplaceDialerOptions` and `TakeServerOptions` /
// `ReplaceServerOptions`, which typed entries reach without knowing the record
// (`Outbound::TakeServerOptions`).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvex/option/codec.h"
#include "tarvex/option/dialer.h"
#include "tarvex/option/server.h"

namespace tarvex::option {

struct DialerBlock {
  DialerOptions dialer;

  DialerOptions TakeDialerOptions() const { return dialer; }
  void ReplaceDialerOptions(DialerOptions block) { dialer = std::move(block); }
};

struct ServerBlock {
  ServerOptions server;

  ServerOptions TakeServerOptions() const { return server; }
  void ReplaceServerOptions(ServerOptions block) { server = std::move(block); }
};

// Records whose dialer block can be read and replaced without knowing their type.
template <class T>
concept DialerOptionsWrapper = requires(const T& t, T& m, DialerOptions block) {
  { t.TakeDialerOptions() } -> std::same_as<DialerOptions>;
  m.ReplaceDialerOptions(block);
};

// Records whose server block can be read and replaced without knowing their type.
template <class T>
concept ServerOptionsWrapper = requires(const T& t, T& m, ServerOptions block) {
  { t.TakeServerOptions() } -> std::same_as<ServerOptions>;
  m.ReplaceServerOptions(block);
};

// ---------------------------------------------------------------------------------------------
// Multiplexing.

struct BrutalOptions {
  bool enabled = false;
  int32_t up_mbps = 0;
  int32_t down_mbps = 0;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("up_mbps", up_mbps);
    v("down_mbps", down_mbps);
  }
};

struct InboundMultiplexOptions {
  bool enabled = false;
  bool padding = false;
  std::optional<BrutalOptions> brutal;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("padding", padding);
    v("brutal", brutal);
  }
};

struct OutboundMultiplexOptions {
  bool enabled = false;
  std::string protocol;
  int32_t max_connections = 0;
  int32_t min_streams = 0;
  int32_t max_streams = 0;
  bool padding = false;
  std::optional<BrutalOptions> brutal;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("protocol", protocol);
    v("max_connections", max_connections);
    v("min_streams", min_streams);
    v("max_streams", max_streams);
    v("padding", padding);
    v("brutal", brutal);
  }
};

// ---------------------------------------------------------------------------------------------
// TURN relay and the platform proxy.

struct TurnRelayOptions : ServerBlock {
  std::string username;
  std::string password;
  std::string realm;

  template <class V>
  void Fields(V& v) {
    v.Embed(server);
    v("username", username);
    v("password", password);
    v("realm", realm);
  }
};

struct HTTPProxyOptions : ServerBlock {
  bool enabled = false;
  Listable<std::string> bypass_domain;
  Listable<std::string> match_domain;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v.Embed(server);
    v("bypass_domain", bypass_domain);
    v("match_domain", match_domain);
  }
};

struct TunPlatformOptions {
  std::optional<HTTPProxyOptions> http_proxy;

  template <class V>
  void Fields(V& v) {
    v("http_proxy", http_proxy);
  }
};

}  // namespace tarvex::option
