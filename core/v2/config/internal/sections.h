#pragma once

// The section writers of one build, called by BuildConfig in its fixed order.

#include <string>

#include "core/v2/config/build.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/options.h"

namespace core::v2::config::internal {

// What one build works on: its own options copy, the main tag and the result.
struct BuildState {
  QuarnVPNOptions options;
  const BuildSettings& settings;
  std::string main_tag;
  tarvex::option::Options result;
};

// A record read strictly from a JSON tree the builder made itself.
template <class T>
tarvex::Result<T> FromJson(const tarvex::option::Json& tree) {
  T record{};
  tarvex::option::JsonPath path;
  TVX_RETURN_IF_ERROR(tarvex::option::ReadValue(tree, record, path));
  return record;
}

// The host part of a URL, with its port when one is given and `with_port`; empty when the text
// does not parse as a URL with a host.
std::string UrlHost(std::string_view url, bool with_port);

// DNS servers, the first rule, final, cache mode and static table (replacing the section).
tarvex::Status SetDns(BuildState& build);
// Fake-IP answers for the TUN inbound, when asked.
tarvex::Status SetFakeDns(BuildState& build);
// Route rules, rule sets and final; with DNS routing the matching DNS rules.
tarvex::Status SetRoutingOptions(BuildState& build);
// The outbound list: select, auto, the kept profile outbounds and the fixed hidden ones.
tarvex::Status SetOutbounds(BuildState& build, const tarvex::option::Options& profile);
// DNS servers and rules that resolve every proxy server's name along its own path.
tarvex::Status AddForceDirect(BuildState& build);

}  // namespace core::v2::config::internal
