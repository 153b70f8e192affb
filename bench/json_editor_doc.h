/*
 * Builds the document from the loop index alone, so each call gives an equal tree, and
 * ordered_json keeps the members as written, with "weight" last in each outbound.
 */
#pragma once

// The benchmark document of the JSON editor: an engine configuration with 5,000 outbounds.

#include <string>

#include <nlohmann/json.hpp>

inline nlohmann::ordered_json JsonEditorBenchDocument() {
  nlohmann::ordered_json outbounds = nlohmann::ordered_json::array();
  // The editor benchmarks search for "server-4999" and "sni-4998" and take the offset of outbound
  // 4999, so the count and these names must change together with them.
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    outbounds.push_back({{"type", i % 2 ? "vless" : "trojan"},
                         {"tag", "server-" + n},
                         {"server", "host-" + n + ".example.net"},
                         {"server_port", 443 + i % 100},
                         {"uuid", "5a7c9e1f-3b2d-4f60-8e4a-c0d2b4f6a8e1"},
                         {"flow", ""},
                         {"tls",
                          {{"enabled", true},
                           {"server_name", "sni-" + n + ".example.net"},
                           {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                           {"alpn", {"h2", "http/1.1"}}}},
                         {"transport", {{"type", "ws"}, {"path", "/p" + n}, {"headers", {{"Host", "h"}}}}},
                         {"weight", 0.25 * (i % 7)}});
  }
  return {{"log", {{"level", "warn"}}}, {"outbounds", outbounds}, {"endpoints", nlohmann::ordered_json::array()}};
}
