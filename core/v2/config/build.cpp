/*
 * Builds an engine configuration by passing one BuildState through a fixed chain of steps. The
 * state carries the app options, the build settings, the tag of the main outbound and the growing
 * result. Steps may change the options as well as the result, and later steps read both, so the
 * order in BuildConfig matters. The first failing step ends the build with its error. DNS, routing
 * and outbounds are filled in by functions of the internal namespace, while the log, control API,
 * inbounds and NTP are written here.
 */
#include "core/v2/config/build.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/v2/config/internal/sections.h"
#include "core/v2/config/warp.h"
#include "tarvex/common/base64/base64.h"

namespace core::v2::config {

namespace {

using internal::BuildState;
using internal::FromJson;
using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::option::Json;

constexpr char kCacheFilePath[] = "data/clash.db";

Status SecureRandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes returns 1 only on success; both 0 and -1 are failures. The buffer must not be used
  // then, as its bytes may be predictable.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Error::New("secure random source failed");
  return Ok();
}

BuildSettings MakeDefaultSettings() {
  BuildSettings settings;
  settings.random_bytes = SecureRandomBytes;
  settings.is_blocked_domain = IsBlockedDomain;
  settings.warp_client = warp::NewAccountClient({});
  return settings;
}

bool WarpOverProxy(const QuarnVPNOptions& options) {
  return options.warp.enable_warp && options.warp.mode == "warp_over_proxy";
}

Status SetClashAPI(BuildState& build) {
  QuarnVPNOptions& o = build.options;
  // Leaving here also leaves out the cache file, which is set up further down together with the
  // control API.
  if (!o.enable_clash_api) return Ok();
  if (o.clash_api_secret.empty()) {
    // Written back into the build's own options, so a later step that reads the secret there sees
    // the same one as the result holds.
    TVX_ASSIGN_OR_RETURN(o.clash_api_secret, GenerateRandomString(16, build.settings));
  }
  tarvex::option::ExperimentalOptions experimental;
  tarvex::option::ClashAPIOptions& api = experimental.clash_api.emplace();
  api.external_controller = "127.0.0.1:" + std::to_string(o.clash_api_port);
  api.secret = o.clash_api_secret;
  tarvex::option::CacheFileOptions& cache = experimental.cache_file.emplace();
  cache.enabled = true;
  cache.path = kCacheFilePath;
  build.result.experimental = std::move(experimental);
  return Ok();
}

void SetLog(BuildState& build) {
  tarvex::option::LogOptions& log = build.result.log.emplace();
  log.level = build.options.log_level;
  log.output = build.options.log_file;
  log.disabled = false;
  log.timestamp = false;
  log.disable_color = true;
}

Status SetInbound(BuildState& build) {
  const QuarnVPNOptions& o = build.options;
  // Stays null unless destinations are to be resolved and the IPv6 mode has a non-zero code. The
  // null is tested before each use, so the key is absent rather than present with an empty value.
  Json strategy;  // as is: left out
  if (o.route.resolve_destination && o.route.ipv6_mode.code() != 0) {
    TVX_ASSIGN_OR_RETURN(std::string name, o.route.ipv6_mode.Name());
    strategy = name;
  }
  const char* listen = o.route.allow_connection_from_lan ? "0.0.0.0" : "127.0.0.1";
  std::vector<Json> entries;
  if (o.inbound.enable_tun) {
    // The IPv6-only mode drops the IPv4 address and the IPv4-only mode drops the IPv6 one. Every
    // other mode keeps both, so the list is never empty.
    Json address = Json::array();
    if (o.route.ipv6_mode != tarvex::option::DomainStrategy::kIPv6Only)
      address.push_back("172.19.0.1/28");
    if (o.route.ipv6_mode != tarvex::option::DomainStrategy::kIPv4Only)
      address.push_back("fdfe:dcba:9876::1/126");
    Json tun = {{"type", "tun"},
                {"tag", "tun-in"},
                {"interface_name", TunInterfaceName()},
                {"mtu", o.inbound.mtu},
                {"address", address},
                {"auto_route", true},
                {"strict_route", o.inbound.strict_route},
                {"endpoint_independent_nat", true},
                {"stack", o.inbound.tun_stack},
                {"sniff", true},
                {"sniff_override_destination", false}};
    if (!strategy.is_null()) tun["domain_strategy"] = strategy;
    entries.push_back(std::move(tun));
  }
  Json mixed = {{"type", "mixed"},
                {"tag", "mixed-in"},
                {"listen", listen},
                {"listen_port", o.inbound.mixed_port},
                {"sniff", true},
                {"sniff_override_destination", true},
                {"set_system_proxy", o.inbound.set_system_proxy}};
  if (!strategy.is_null()) mixed["domain_strategy"] = strategy;
  entries.push_back(std::move(mixed));
  entries.push_back(Json{{"type", "direct"},
                         {"tag", "dns-in"},
                         {"listen", listen},
                         {"listen_port", o.inbound.local_dns_port}});
  // Going through JSON puts these entries through the same reader as a kept inbound that is read
  // back. They are appended, so inbounds kept from the profile come first.
  for (const Json& entry : entries) {
    TVX_ASSIGN_OR_RETURN(auto inbound, FromJson<tarvex::option::Inbound>(entry));
    build.result.inbounds.push_back(std::move(inbound));
  }
  return Ok();
}

void SetNtp(BuildState& build) {
  tarvex::option::NTPOptions& ntp = build.result.ntp.emplace();
  ntp.enabled = true;
  ntp.server.server = build.settings.ntp_host;
  ntp.server.server_port = 123;
  ntp.interval = std::chrono::hours(12);
}

// Inbounds that the profile keeps (with enable-full-config) pass the same confinement as its
// outbounds.
Status ConfineKeptInbounds(BuildState& build) {
  for (auto& inbound : build.result.inbounds) {
    auto object = inbound.MarshalJSON();
    if (!object.ok()) {
      return Error::Wrap("error patching inbound[" + inbound.tag + "][" + inbound.type + "]",
                         object.error());
    }
    bool dropped = false;
    Status confined = ConfineProfileEntry(*object, &dropped);
    // The object is read back only if a key was removed from it; otherwise the inbound stays
    // exactly as it was parsed. It is replaced only after a successful read, so the error below
    // can still name the original tag and type.
    if (confined.ok() && dropped) {
      auto read = FromJson<tarvex::option::Inbound>(*object);
      if (read.ok()) inbound = std::move(*read);
      confined = read.ok() ? Ok() : Status(read.error());
    }
    if (!confined.ok()) {
      return Error::Wrap("error patching inbound[" + inbound.tag + "][" + inbound.type + "]",
                         confined.error());
    }
  }
  return Ok();
}

}  // namespace

const BuildSettings& DefaultBuildSettings() {
  // Made on the first call and kept until the process ends, so the returned reference stays valid.
  // C++ makes this initialisation thread-safe, and builds using these settings share one WARP
  // client.
  static const BuildSettings kSettings = MakeDefaultSettings();
  return kSettings;
}

Result<std::string> GenerateRandomString(size_t n, const BuildSettings& settings) {
  // Each base64 character carries 6 bits, so this is 6n bits rounded up to whole bytes. For n = 16
  // it is (96 + 7) / 8 = 12 bytes, exactly 16 characters. For n = 5 it is 37 / 8 = 4 bytes, which
  // encode to more than 5 characters, and the resize below cuts the rest.
  std::vector<uint8_t> bytes((6 * n + 7) / 8);
  // An empty random_bytes falls back to the secure source, so settings that leave it unset still
  // work.
  Status filled = settings.random_bytes ? settings.random_bytes(bytes)
                                        : SecureRandomBytes(bytes);
  if (!filled.ok()) return Error::Wrap("generate random text", filled.error());
  std::string text = tarvex::common::base64::Encode(bytes, tarvex::common::base64::kUrl);
  text.resize(n);
  return text;
}

std::string TunInterfaceName() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // For ns = 1234567 the remainder is 4690 and the name "quarnvpn5690". The longest name has 8 + 5
  // = 13 characters, within the 15 that Linux allows for an interface. Names can repeat, since
  // only the remainder tells them apart.
  return "quarnvpn" + std::to_string(ns % 9999 + 1000);
}

Result<tarvex::option::Options> BuildConfig(QuarnVPNOptions options,
                                            tarvex::option::Options profile,
                                            const BuildSettings& settings) {
  // Turns exceptions from the steps, such as type errors of the JSON library, into an Error, so
  // callers have one kind of failure to handle.
  try {
    BuildState build{std::move(options), settings, "", {}};
    // Copies rather than moves, because WarpPreCheck and SetOutbounds still read the profile. Its
    // outbounds go to SetOutbounds whether or not this switch is on.
    if (build.options.enable_full_config) {
      build.result.inbounds = profile.inbounds;
      build.result.dns = profile.dns;
      build.result.route = profile.route;
    }
    build.result.dns.emplace();
    // Before anything reads the WARP switch: a profile that brings its own first identity
    // gets no second WARP outbound.
    WarpPreCheck(profile, build.options);
    build.main_tag = WarpOverProxy(build.options) ? kTagWarp : kTagSelect;
    TVX_RETURN_IF_ERROR(SetClashAPI(build));
    SetLog(build);
    if (build.options.inbound.enable_tun) {
      // The app brings its own tun inbound, so those of the profile make way. This has to happen
      // before SetInbound, or the app's own entry would be erased too.
      std::erase_if(build.result.inbounds, [](const auto& in) { return in.type == "tun"; });
    }
    // Runs while the list holds only the profile's inbounds; the entries SetInbound adds next are
    // not subject to it.
    TVX_RETURN_IF_ERROR(ConfineKeptInbounds(build));
    TVX_RETURN_IF_ERROR(SetInbound(build));
    TVX_RETURN_IF_ERROR(internal::SetDns(build));
    if (!build.options.inbound.enable_tun) SetNtp(build);
    TVX_RETURN_IF_ERROR(internal::SetRoutingOptions(build));
    TVX_RETURN_IF_ERROR(internal::SetOutbounds(build, profile));
    TVX_RETURN_IF_ERROR(internal::SetFakeDns(build));
    TVX_RETURN_IF_ERROR(internal::AddForceDirect(build));
    // A member is not moved implicitly on return; without std::move the whole configuration would
    // be copied.
    return std::move(build.result);
  } catch (const std::exception& e) {
    return Error::New(std::string("build configuration: ") + e.what());
  }
}

Result<std::string> BuildConfigJson(QuarnVPNOptions options, tarvex::option::Options profile,
                                    const BuildSettings& settings) {
  TVX_ASSIGN_OR_RETURN(auto built, BuildConfig(std::move(options), std::move(profile), settings));
  TVX_ASSIGN_OR_RETURN(std::string text,
                       tarvex::option::WriteOptions(built, 2, {.escape_html = true}));
  text.push_back('\n');
  return text;
}

}  // namespace core::v2::config
