#pragma once

// The engine options document: `$schema`, `log`, `dns`, `ntp`, `inbounds`, `outbounds`,
// `route`, `experimental` and `custom`, written in that order with empty keys left out.
//
//   auto options = ParseOptions(text);        // strict: undefined keys refused, with paths
//   if (!options.ok()) ... options.error().message()  // "outbounds[0].x: json: unknown field "x""
//   auto text = WriteOptions(*options);       // normalised text; reading it back is a fixpoint

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/option/codec.h"
#include "tarvex/option/dialer.h"
#include "tarvex/option/dns.h"
#include "tarvex/option/inbound.h"
#include "tarvex/option/outbound.h"
#include "tarvex/option/rule.h"
#include "tarvex/option/server.h"
#include "tarvex/option/types.h"

namespace tarvex::option {

struct LogOptions {
  bool disabled = false;
  std::string level;
  std::string output;
  bool timestamp = false;
  bool disable_color = false;  // set in memory only

  template <class V>
  void Fields(V& v) {
    v("disabled", disabled);
    v("level", level);
    v("output", output);
    v("timestamp", timestamp);
  }
};

struct NTPOptions {
  bool enabled = false;
  Duration interval;
  bool write_to_system = false;
  ServerOptions server;
  DialerOptions dialer;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("interval", interval);
    v("write_to_system", write_to_system);
    v.Embed(server);
    v.Embed(dialer);
  }

  ServerOptions TakeServerOptions() const { return server; }
  void ReplaceServerOptions(ServerOptions block) { server = std::move(block); }
  DialerOptions TakeDialerOptions() const { return dialer; }
  void ReplaceDialerOptions(DialerOptions block) { dialer = std::move(block); }
};

// `route.geoip` and `route.geosite`.
struct GeoResourceOptions {
  std::string path;
  std::string download_url;
  std::string download_detour;

  template <class V>
  void Fields(V& v) {
    v("path", path);
    v("download_url", download_url);
    v("download_detour", download_detour);
  }
};
using GeoIPOptions = GeoResourceOptions;
using GeositeOptions = GeoResourceOptions;

struct RouteOptions {
  std::optional<GeoIPOptions> geoip;
  std::optional<GeositeOptions> geosite;
  std::vector<Rule> rules;
  std::vector<RuleSet> rule_set;
  std::string final;
  bool find_process = false;
  bool auto_detect_interface = false;
  bool override_android_vpn = false;
  std::string default_interface;
  uint32_t default_mark = 0;

  template <class V>
  void Fields(V& v) {
    v("geoip", geoip);
    v("geosite", geosite);
    v("rules", rules);
    v("rule_set", rule_set);
    v("final", final);
    v("find_process", find_process);
    v("auto_detect_interface", auto_detect_interface);
    v("override_android_vpn", override_android_vpn);
    v("default_interface", default_interface);
    v("default_mark", default_mark);
  }
};

struct CacheFileOptions {
  bool enabled = false;
  std::string path;
  std::string cache_id;
  bool store_fakeip = false;
  bool store_rdrc = false;
  Duration rdrc_timeout;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("path", path);
    v("cache_id", cache_id);
    v("store_fakeip", store_fakeip);
    v("store_rdrc", store_rdrc);
    v("rdrc_timeout", rdrc_timeout);
  }
};

struct ClashAPIOptions {
  std::string external_controller;
  std::string external_ui;
  std::string external_ui_download_url;
  std::string external_ui_download_detour;
  std::string secret;
  std::string default_mode;
  Listable<std::string> access_control_allow_origin;
  bool access_control_allow_private_network = false;
  std::string cache_file;
  std::string cache_id;
  bool store_mode = false;
  bool store_selected = false;
  bool store_fakeip = false;
  std::vector<std::string> mode_list;  // filled in memory only

  template <class V>
  void Fields(V& v) {
    v("external_controller", external_controller);
    v("external_ui", external_ui);
    v("external_ui_download_url", external_ui_download_url);
    v("external_ui_download_detour", external_ui_download_detour);
    v("secret", secret);
    v("default_mode", default_mode);
    v("access_control_allow_origin", access_control_allow_origin);
    v("access_control_allow_private_network", access_control_allow_private_network);
    v("cache_file", cache_file);
    v("cache_id", cache_id);
    v("store_mode", store_mode);
    v("store_selected", store_selected);
    v("store_fakeip", store_fakeip);
  }
};

struct V2RayStatsServiceOptions {
  bool enabled = false;
  std::vector<std::string> inbounds;
  std::vector<std::string> outbounds;
  std::vector<std::string> users;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("inbounds", inbounds);
    v("outbounds", outbounds);
    v("users", users);
  }
};

struct V2RayAPIOptions {
  std::string listen;
  std::optional<V2RayStatsServiceOptions> stats;

  template <class V>
  void Fields(V& v) {
    v("listen", listen);
    v("stats", stats);
  }
};

struct DebugOptions {
  std::string listen;
  std::optional<int32_t> gc_percent;
  std::optional<int32_t> max_stack;
  std::optional<int32_t> max_threads;
  std::optional<bool> panic_on_fault;
  std::string trace_back;
  MemoryBytes memory_limit;
  std::optional<bool> oom_killer;

  template <class V>
  void Fields(V& v) {
    v("listen", listen);
    v("gc_percent", gc_percent);
    v("max_stack", max_stack);
    v("max_threads", max_threads);
    v("panic_on_fault", panic_on_fault);
    v("trace_back", trace_back);
    v("memory_limit", memory_limit);
    v("oom_killer", oom_killer);
  }
};

struct ExperimentalOptions {
  std::optional<CacheFileOptions> cache_file;
  std::optional<ClashAPIOptions> clash_api;
  std::optional<V2RayAPIOptions> v2ray_api;
  std::optional<DebugOptions> debug;

  template <class V>
  void Fields(V& v) {
    v("cache_file", cache_file);
    v("clash_api", clash_api);
    v("v2ray_api", v2ray_api);
    v("debug", debug);
  }
};

struct Options {
  std::string schema;
  std::optional<LogOptions> log;
  std::optional<DNSOptions> dns;
  std::optional<NTPOptions> ntp;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::optional<RouteOptions> route;
  std::optional<ExperimentalOptions> experimental;
  FreeForm custom;
  // The text that a successful ParseOptions read the record from; never written.
  std::string raw_text;

  template <class V>
  void Fields(V& v) {
    v("$schema", schema);
    v("log", log);
    v("dns", dns);
    v("ntp", ntp);
    v("inbounds", inbounds);
    v("outbounds", outbounds);
    v("route", route);
    v("experimental", experimental);
    v("custom", custom);
  }
};

// Reads the document: one JSON value (no comments, nothing but blanks after it), strictly,
// reporting the first failure with its path. Never throws.
Result<Options> ParseOptions(std::string_view text);

// The most bytes a document file may hold.
inline constexpr size_t kMaxDocumentFileSize = size_t{64} << 20;

// The text of the document file at `path` (a regular file, a pipe or a device: it is read in
// blocks, whatever size it claims). Failures: the system's error text ("No such file or
// directory", ...), or "file is larger than 64 MiB" once more than kMaxDocumentFileSize bytes
// were read.
Result<std::string> ReadDocumentFile(const std::string& path);

// The document's JSON text, indented by `indent` spaces (compact when negative). Fails when a
// typed entry cannot be written (missing or unknown type, a domain strategy code above 4...).
Result<std::string> WriteOptions(const Options& options, int indent = 2, JsonTextStyle style = {});

}  // namespace tarvex::option
