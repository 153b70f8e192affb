/*
 * Holds the per-transport settings that the type table binds to a keyword. A record's Fields lists
 * its JSON keys in order and leaves out type, since the entry around the record reads and writes
 * that key itself.
 */
#pragma once

// The records of the V2Ray transports that `V2RayTransportOptions` selects by `type`:
// "http", "ws", "quic", "grpc" and "httpupgrade" (table in `TransportTypes()`).

#include <cstdint>
#include <string>

#include "tarvex/option/codec.h"
#include "tarvex/option/types.h"
#include "tarvex/option/v2ray_transport.h"

namespace tarvex::option {

struct V2RayHTTPOptions {
  Listable<std::string> host;
  std::string path;
  std::string method;
  HTTPHeader headers;
  Duration idle_timeout;
  Duration ping_timeout;

  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("path", path);
    v("method", method);
    v("headers", headers);
    v("idle_timeout", idle_timeout);
    v("ping_timeout", ping_timeout);
  }
};

struct V2RayWebsocketOptions {
  std::string path;
  HTTPHeader headers;
  uint32_t max_early_data = 0;
  std::string early_data_header_name;

  template <class V>
  void Fields(V& v) {
    v("path", path);
    v("headers", headers);
    v("max_early_data", max_early_data);
    v("early_data_header_name", early_data_header_name);
  }
};

// Has no settings, yet the type and its empty Fields are needed so that RecordType can register
// "quic" like the rest.
struct V2RayQUICOptions {
  template <class V>
  void Fields(V&) {}
};

struct V2RayGRPCOptions {
  std::string service_name;
  Duration idle_timeout;
  Duration ping_timeout;
  bool permit_without_stream = false;
  // Set in memory only: use the lightweight gRPC framing.
  bool force_lite = false;

  // force_lite is not listed, so a document cannot set it and a written record loses it.
  template <class V>
  void Fields(V& v) {
    v("service_name", service_name);
    v("idle_timeout", idle_timeout);
    v("ping_timeout", ping_timeout);
    v("permit_without_stream", permit_without_stream);
  }
};

struct V2RayHTTPUpgradeOptions {
  // One host only, unlike the list in V2RayHTTPOptions.
  std::string host;
  std::string path;
  HTTPHeader headers;

  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("path", path);
    v("headers", headers);
  }
};

}  // namespace tarvex::option
