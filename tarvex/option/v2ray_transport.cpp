/*
 * Reads, builds and streams a transport entry by passing the same table and the same kind to the
 * shared keyword-entry functions, so the three paths agree on the key and the error texts.
 */
#include "tarvex/option/v2ray_transport.h"

#include "tarvex/option/typed_entry.h"

namespace tarvex::option {

namespace {
// The first message ends in a colon and a space because the refused keyword is appended to it.
constexpr KeywordEntryKind kTransportKind{"type", true,
                                          "unknown transport type: ", "missing transport type"};
}  // namespace

Status V2RayTransportOptions::UnmarshalJSON(const Json& j, JsonPath& path) {
  return ReadKeywordEntry(j, path, TransportTypes(), kTransportKind, type, options);
}

Result<Json> V2RayTransportOptions::MarshalJSON() const {
  return WriteKeywordEntry(TransportTypes(), kTransportKind, type, options);
}

Status V2RayTransportOptions::StreamJSON(detail::JsonTextWriter& writer, bool merged,
                                        bool& hollow) const {
  return StreamKeywordEntry(TransportTypes(), kTransportKind, type, options, writer, merged,
                            hollow);
}

}  // namespace tarvex::option
