#pragma once

// Our converter of Clash proxy lists into engine outbounds, and the placement of converted
// outbounds into a configuration with the `select` and `urltest` groups around them.
//
//   auto doc = ReadClashDocument(text);                 // the YAML, bounded
//   auto converted = ConvertClashProxies(doc->proxies);  // {outbounds, joined error}
//   auto json = PlaceClashOutbounds(kSkeletonConfig, converted.outbounds);
//
// Recognised `type`s: "ss", "ssr", "vmess", "vless", "trojan", "socks5", "http", "hysteria",
// "hysteria2", "wireguard", "tuic". Transports ("network"): tcp, ws, grpc, h2, http.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/option/codec.h"

namespace core::v2::config::parse {

// The fixed configuration the Clash path places its outbounds into.
inline constexpr std::string_view kSkeletonConfig =
    R"({"log":{},"dns":{},"inbounds":[],"outbounds":[],"route":{},"experimental":{}})";

// The part of a Clash document that is read: its `proxies`, each as a JSON object of its
// fields. Scalars stay texts as written (the converter reads numbers and flags from them);
// a plain "~", "null" or empty scalar is null.
struct ClashDocument {
  // Absent when the document has no `proxies` key at all.
  std::optional<std::vector<tarvex::option::Json>> proxies;
};

// Limits of the YAML reading: the text's size, nesting, and nodes visited per proxy and in all
// (aliases count each time they are reached, so a document of nested aliases cannot grow
// without end).
inline constexpr size_t kMaxYamlBytes = size_t{16} << 20;
inline constexpr int kMaxYamlDepth = 64;
inline constexpr size_t kMaxYamlNodesPerProxy = 10'000;
inline constexpr size_t kMaxYamlNodes = 2'000'000;

// Fails with the YAML reader's error, "yaml: document is not a mapping", "yaml: proxies is not
// a list", "yaml: proxy %d is not a mapping", or "yaml: nested too deeply" / "yaml: document
// too large" beyond the limits.
tarvex::Result<ClashDocument> ReadClashDocument(std::string_view text);

// The second reading: whether each proxy's `ws-opts` → `v2ray-http-upgrade` is true, by
// position. Fails when that flag, or `ws-opts`, has the wrong kind.
tarvex::Result<std::vector<bool>> ReadHttpUpgradeFlags(std::string_view text);

struct ConvertedProxies {
  std::vector<tarvex::option::Json> outbounds;  // engine outbound objects, in list order
  tarvex::Error error;                          // joined failures of the skipped proxies
};

ConvertedProxies ConvertClashProxies(const std::vector<tarvex::option::Json>& proxies);

// `config` with its `outbounds` replaced by: selector "select" (members "urltest" and every
// tagged, non-shadowtls outbound; default "urltest"), the outbounds, direct "direct", block
// "block", dns "dns-out", urltest "urltest" (the selector's members less "urltest").
tarvex::Result<std::string> PlaceClashOutbounds(std::string_view config,
                                                const std::vector<tarvex::option::Json>& outbounds);

}  // namespace core::v2::config::parse
