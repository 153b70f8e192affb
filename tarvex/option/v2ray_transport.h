#pragma once

// `transport`: a typed entry whose `type` (always written) selects one of the V2Ray transport
// records ("http", "ws", "quic", "grpc", "httpupgrade"; table in `TransportTypes()`).

#include <string>

#include "tarvex/option/codec.h"

namespace tarvex::option {

// Type keyword -> transport record; defined in transport_types.cpp.
const TypeTable& TransportTypes();

struct V2RayTransportOptions : SelectedRecord {
  std::string type;

  // Reading: "unknown transport type: <type>" for a type outside the table, an empty one
  // included. Writing: "missing transport type" when empty, "unknown transport type: <type>".
  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  // Its text, written straight into `writer` (see StreamValue).
  Status StreamJSON(detail::JsonTextWriter& writer, bool merged, bool& hollow) const;
};

}  // namespace tarvex::option
