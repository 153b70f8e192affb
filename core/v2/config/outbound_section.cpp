// The outbound list (the `select` and `auto` groups, the kept profile outbounds, the fixed
// hidden outbounds) and the patches laid on each profile outbound.

#include <algorithm>
#include <array>
#include <string_view>

#include "core/v2/config/build.h"
#include "core/v2/config/internal/sections.h"
#include "core/v2/config/warp.h"
#include "core/v2/sensitivelog/stdlog.h"

namespace core::v2::config {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::option::Json;
using tarvex::option::Outbound;

// These are the tags of the two groups and the five fixed outbounds that SetOutbounds writes
// itself, so a profile outbound that carries one is skipped there.
constexpr std::array<std::string_view, 7> kReservedTags = {
    kTagDirect, kTagBypass, kTagBlock, kTagSelect, kTagAuto, kTagDnsOut, kTagDirectFragment};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Only a JSON boolean true counts. A missing key, the text "true" or the number 1 all read as
// false.
bool IsTrue(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Null stands for both a missing key and an `object` that is no JSON object, so lookups can be
// chained without checking each level. The pointer refers into `object` and lives no longer than
// the member it points to.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing type or one that is not text gives "", which matches none of the type names the
// patches look for.
std::string TypeOf(const Json& object) {
  const Json* type = Member(object, "type");
  return type != nullptr && type->is_string() ? type->get<std::string>() : "";
}

// Both keys are overwritten, whatever the profile put there: fast open goes off in the same step
// that turns fragmenting on.
void SetFragment(Json& object, const TLSTricks& tricks) {
  object["tcp_fast_open"] = false;
  object["tls_fragment"] = Json{
      {"enabled", true}, {"size", tricks.fragment_size}, {"sleep", tricks.fragment_sleep}};
}

// There are two ways to be patched. A direct outbound can get the fragment settings only; vless,
// trojan and vmess get fragment and TLS tricks, but need enabled TLS and a ws, grpc or httpupgrade
// transport. A trojan entry with TLS and no transport block therefore stays as the profile wrote
// it.
void PatchTLSTricks(Json& object, const TLSTricks& tricks) {
  const std::string type = TypeOf(object);
  static constexpr std::array<std::string_view, 4> kUntouched = {"selector", "urltest", "block",
                                                                 "dns"};
  if (OneOf(type, kUntouched)) return;
  const Json* tls = Member(object, "tls");
  // A vless entry with enabled reality leaves before any trick is laid on it, so it keeps the
  // handshake settings and the utls block of its profile.
  if (type == "vless" && tls != nullptr && tls->is_object()) {
    const Json* reality = Member(*tls, "reality");
    if (reality != nullptr && reality->is_object() && IsTrue(*reality, "enabled")) return;
  }
  if (type == "direct") {
    if (tricks.enable_fragment) SetFragment(object, tricks);
    return;
  }
  static constexpr std::array<std::string_view, 3> kTricked = {"vless", "trojan", "vmess"};
  static constexpr std::array<std::string_view, 3> kTransports = {"ws", "grpc", "httpupgrade"};
  if (!OneOf(type, kTricked) || tls == nullptr || !tls->is_object() || !IsTrue(*tls, "enabled"))
    return;
  // No transport block, or one without a text type, ends the patch here, before anything has been
  // written.
  const Json* transport = Member(object, "transport");
  const Json* transport_type = transport != nullptr ? Member(*transport, "type") : nullptr;
  if (transport_type == nullptr || !transport_type->is_string() ||
      !OneOf(transport_type->get_ref<const std::string&>(), kTransports)) {
    return;
  }
  if (tricks.enable_fragment) SetFragment(object, tricks);
  // The member is looked up again instead of going through `tls`, because SetFragment may have
  // added members to `object` since that pointer was taken.
  Json& tls_object = object["tls"];
  // Room for the two keys that may be added below, tls_tricks and utls.
  tarvex::option::ReserveMembers(tls_object, 2);
  // Starting from the profile's own block keeps its other keys. Mixed case can only be switched on
  // here: true in the profile with false in the options stays true.
  Json tls_tricks = Json::object();
  if (const Json* old = Member(tls_object, "tls_tricks"); old != nullptr && old->is_object())
    tls_tricks = *old;
  tls_tricks["mixedcase_sni"] = IsTrue(tls_tricks, "mixedcase_sni") || tricks.mixed_sni_case;
  // With padding on, the options win over the profile: its padding keys are replaced, and so is
  // its whole utls block, so a fingerprint "chrome" becomes "custom".
  if (tricks.enable_padding) {
    tls_tricks["padding_mode"] = "random";
    tls_tricks["padding_size"] = tricks.padding_size;
    tls_object["utls"] = Json{{"enabled", true}, {"fingerprint", "custom"}};
  }
  tls_object["tls_tricks"] = std::move(tls_tricks);
}

// With mux off a multiplex block from the profile stays as it is; with mux on it is replaced as a
// whole, not merged.
void PatchMultiplex(Json& object, const MuxOptions& mux) {
  static constexpr std::array<std::string_view, 4> kMuxed = {"vless", "vmess", "trojan",
                                                             "shadowsocks"};
  if (!mux.enable || !OneOf(TypeOf(object), kMuxed)) return;
  object["multiplex"] = Json{{"enabled", true},
                             {"protocol", mux.protocol},
                             {"max_streams", mux.max_streams},
                             {"padding", mux.padding}};
}

void PatchHysteria2Obfs(Json& object, const QuarnVPNOptions& options,
                        const BuildSettings& settings) {
  if (!options.force_hysteria2_obfs || TypeOf(object) != "hysteria2") return;
  const Json* obfs = Member(object, "obfs");
  if (obfs != nullptr && !obfs->is_null()) return;
  const Json* server = Member(object, "server");
  std::string password = settings.hysteria2_obfs_prefix;
  if (server != nullptr && server->is_string()) password += server->get<std::string>();
  object["obfs"] = Json{{"type", "salamander"}, {"password", std::move(password)}};
}

// A DNS address of the options in the xray core's form.
std::string XrayDnsAddress(std::string address) {
  if (address == "local") return "localhost";
  if (auto at = address.find("udp://"); at != std::string::npos) address.erase(at, 6);
  if (auto at = address.find("://"); at != std::string::npos) address.replace(at, 3, "+local://");
  return address;
}

// A raw outbound that is neither null nor empty text takes the place of xconfig, and its own key
// is then removed. Without an xconfig object after that step nothing more is set, not even xdebug.
void PatchXray(Json& object, const QuarnVPNOptions& options) {
  if (TypeOf(object) != "xray") return;
  if (const Json* raw = Member(object, "xray_outbound_raw");
      raw != nullptr && !raw->is_null() && !(raw->is_string() && raw->get_ref<const std::string&>().empty())) {
    object["xconfig"] = *raw;
    object.erase("xray_outbound_raw");
  }
  auto it = object.find("xconfig");
  if (it == object.end() || !it->is_object()) return;
  Json& xconfig = *it;
  // A bare outbound is wrapped into a full configuration: {"protocol": "x"} becomes {"outbounds":
  // [{"protocol": "x"}]}. The dns block below needs that outer object to sit in.
  if (!xconfig.contains("outbounds")) xconfig = Json{{"outbounds", Json::array({xconfig})}};
  Json dns = Json::object();
  if (const Json* old = Member(xconfig, "dns"); old != nullptr && old->is_object()) dns = *old;
  if (!dns.contains("tag")) dns["tag"] = "quarnvpn-dns-out";
  Json servers = Json::array();
  if (const Json* old = Member(dns, "servers"); old != nullptr && old->is_array()) servers = *old;
  for (const std::string& address :
       {XrayDnsAddress(options.dns.remote_dns_address),
        XrayDnsAddress(options.dns.direct_dns_address), std::string("1.1.1.1")}) {
    if (std::find(servers.begin(), servers.end(), Json(address)) == servers.end())
      servers.push_back(address);
  }
  dns["servers"] = std::move(servers);
  dns["disableFallback"] = false;
  xconfig["dns"] = std::move(dns);
  object["xdebug"] = options.log_level == "debug" || options.log_level == "trace";
}

Error PatchError(const Outbound& outbound, const Error& cause) {
  return Error::Wrap("error patching outbound[" + outbound.tag + "][" + outbound.type + "]", cause);
}

// The WARP step works on the typed record, the other patches on its JSON tree, and the strict read
// at the end turns the tree back into a record. `options` is not const because PatchWarp takes a
// pointer to it: SetOutbounds hands in the options of the build, PatchOutbound a copy.
Result<Outbound> Patch(const Outbound& original, QuarnVPNOptions& options,
                       const BuildSettings& settings, bool* dropped_program_keys) {
  // Only the outbounds that the WARP step may rewrite are copied.
  Outbound warped;
  const Outbound* source = &original;
  if (WarpMayRewrite(original, true)) {
    warped = original;
    Status warp = PatchWarp(warped, &options, true, settings);
    if (!warp.ok()) return PatchError(original, warp.error());
    source = &warped;
  }
  const Outbound& outbound = *source;
  auto written = outbound.MarshalJSON();
  if (!written.ok()) return PatchError(outbound, written.error());
  Json& object = *written;
  tarvex::option::ReserveMembers(object, 4);  // the patches add a few keys
  // Runs before the patches, so a refused path ends the work on this outbound at once.
  Status confined = ConfineProfileEntry(object, dropped_program_keys);
  if (!confined.ok()) return PatchError(outbound, confined.error());
  PatchTLSTricks(object, options.tls_tricks);
  PatchMultiplex(object, options.mux);
  PatchHysteria2Obfs(object, options, settings);
  PatchXray(object, options);
  auto read = internal::FromJson<Outbound>(object);
  if (!read.ok()) return PatchError(outbound, read.error());
  return read;
}

// A path key of a profile entry: relative, inside the working folder.
Status CheckRelativePath(const Json& object, std::initializer_list<std::string_view> keys) {
  // Walks down one key at a time while collecting the dotted name for the error text, such as
  // "tls.ech.key_path". A key missing on the way, or a parent that is no object, means there is no
  // path to check.
  const Json* value = &object;
  std::string name;
  for (std::string_view key : keys) {
    value = Member(*value, key);
    if (value == nullptr) return Ok();
    if (!name.empty()) name += '.';
    name += key;
  }
  if (!value->is_string()) return Ok();  // the strict read refuses other kinds
  return ConfineProfilePath(name, value->get_ref<const std::string&>());
}

}  // namespace

// Cuts the path at each '/' and compares whole segments: "certs/../x" is refused, while "a..b" is
// an ordinary name. The loop runs while start <= size so that the last segment is looked at too;
// "certs/.." is caught that way.
Status ConfineProfilePath(std::string_view name, std::string_view path) {
  if (path.starts_with('/')) return Error::New(std::string(name) + ": absolute path refused");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") {
      return Error::New(std::string(name) + ": path leaves the working folder");
    }
    start = end + 1;
  }
  return Ok();
}

// The two kinds of keys are treated differently: tor program keys are removed and the entry goes
// on, while a bad path is an error. The flag is only ever set, never cleared, so one flag can
// collect over many entries; a null pointer means the caller does not want to know.
Status ConfineProfileEntry(Json& object, bool* dropped_program_keys) {
  if (!object.is_object()) return Ok();
  if (TypeOf(object) == "tor") {
    for (const char* key : {"executable_path", "extra_args", "torrc"}) {
      if (object.erase(key) > 0 && dropped_program_keys != nullptr) *dropped_program_keys = true;
    }
  }
  // Each inner list is the way from the root of the entry down to one path key.
  for (auto keys : std::initializer_list<std::initializer_list<std::string_view>>{
           {"data_directory"},
           {"private_key_path"},
           {"tls", "certificate_path"},
           {"tls", "key_path"},
           {"tls", "ech", "config_path"},
           {"tls", "ech", "key_path"},
           {"tls", "acme", "data_directory"}}) {
    TVX_RETURN_IF_ERROR(CheckRelativePath(object, keys));
  }
  return Ok();
}

Result<Outbound> PatchOutbound(const Outbound& outbound, const QuarnVPNOptions& options,
                               const BuildSettings& settings) {
  // Patching may write to the options, so it gets a copy and the caller's options stay unchanged.
  // The null flag means that removed tor keys go unreported here.
  QuarnVPNOptions copy = options;
  return Patch(outbound, copy, settings, nullptr);
}

namespace internal {

// The build's own WARP outbound, first of the kept ones.
Result<Outbound> MakeWarpOutbound(BuildState& build) {
  WarpOptions& warp = build.options.warp;
  WarpWireguardConfig credentials = GetOrGenerateWarpLocallyIfNeeded(warp, build.settings);
  auto generated = GenerateWarpTarvex(warp.clean_ip, warp.clean_port, warp.fake_packets,
                                      warp.fake_packet_size, warp.fake_packet_delay, credentials,
                                      warp.fake_packet_mode, build.settings);
  if (!generated.ok())
    return Error::New("failed to generate warp config: " + generated.error().message());
  Outbound outbound = std::move(*generated);
  outbound.tag = kTagWarp;
  tarvex::option::DialerOptions dialer;
  outbound.TakeDialerOptions(&dialer);
  // In warp_over_proxy the tunnel itself dials through the select group, otherwise it dials out
  // directly. Only the detour changes between taking the dialer options and putting them back.
  dialer.detour = warp.mode == "warp_over_proxy" ? kTagSelect : kTagDirect;
  outbound.ReplaceDialerOptions(dialer);
  // This outbound does not go through Patch, so its WARP step is applied here.
  Status patched = PatchWarp(outbound, &build.options, true, build.settings);
  if (!patched.ok())
    return Error::New("failed to generate warp config: " + patched.error().message());
  return outbound;
}

Status SetOutbounds(BuildState& build, const tarvex::option::Options& profile) {
  const QuarnVPNOptions& o = build.options;
  const bool warp_over_proxy = o.warp.enable_warp && o.warp.mode == "warp_over_proxy";
  // `kept` goes into the result, while `visible` holds just the tags offered in the two groups.
  // The build's own WARP outbound is only in `kept`: as a member of select it could be chosen as
  // its own detour.
  std::vector<Outbound> kept;
  std::vector<std::string> visible;
  if (o.warp.enable_warp && (o.warp.mode == "warp_over_proxy" || o.warp.mode == "proxy_over_warp")) {
    TVX_ASSIGN_OR_RETURN(Outbound warp, MakeWarpOutbound(build));
    kept.push_back(std::move(warp));
  }
  bool dropped_program_keys = false;
  for (const Outbound& outbound : profile.outbounds) {
    // Skipped before Patch, so an error inside such an outbound does not stop the build.
    if (OneOf(outbound.tag, kReservedTags)) continue;
    TVX_ASSIGN_OR_RETURN(Outbound patched,
                         Patch(outbound, build.options, build.settings, &dropped_program_keys));
    static constexpr std::array<std::string_view, 5> kDroppedTypes = {"dns", "block", "custom",
                                                                      "urltest", "selector"};
    // The type is judged after patching, on the record as read back, so an outbound of a dropped
    // type must still patch without error.
    if (OneOf(patched.type, kDroppedTypes)) continue;
    // In this mode the build's own WARP outbound already holds the tag.
    if (warp_over_proxy && patched.tag == kTagWarp) continue;
    static constexpr std::array<std::string_view, 3> kPlainTags = {"direct", "bypass", "block"};
    if (OneOf(patched.tag, kPlainTags)) continue;
    // A tag with the hide mark stays out of both groups, but its outbound is kept and can still be
    // named as a detour.
    if (!Contains(patched.tag, kHideMark)) visible.push_back(patched.tag);
    kept.push_back(PatchQuarnVPNWarpFromConfig(std::move(patched), o));
  }
  // One message per build, however many tor outbounds lost keys.
  if (dropped_program_keys) {
    sensitivelog::StdLog(
        "tor outbound: the program settings executable_path, extra_args and torrc of the profile "
        "are not used");
  }

  const std::string& test_url = o.url_test.connection_test_url;
  Json urls = Json::array({test_url});
  // The extra probe addresses join only without TUN and when the test URL is not a blocked one;
  // otherwise the list holds the test URL alone.
  if (!o.inbound.enable_tun && !IsBlockedConnectionTestUrl(test_url, build.settings)) {
    for (const std::string& url : build.settings.extra_probe_urls) urls.push_back(url);
  }
  // The idle timeout is three test intervals: 600 seconds give "600s" and "1800s".
  const int64_t interval = o.url_test.url_test_interval.seconds();
  Json group_auto = {{"type", "urltest"},
                     {"tag", kTagAuto},
                     {"outbounds", visible},
                     {"url", test_url},
                     {"urls", urls},
                     {"interval", std::to_string(interval) + "s"},
                     {"tolerance", 1},
                     {"idle_timeout", std::to_string(3 * interval) + "s"},
                     {"interrupt_exist_connections", true}};
  // Auto is the default unless a visible tag carries the default mark. The loop does not stop at
  // the first match, so of several marked tags the last one wins.
  std::string default_tag = kTagAuto;
  for (const std::string& tag : visible)
    if (Contains(tag, kDefaultMark)) default_tag = tag;
  // Auto comes first and is always a member, so select is not empty even when the profile yields
  // no visible outbound.
  Json members = Json::array({kTagAuto});
  for (const std::string& tag : visible) members.push_back(tag);
  Json group_select = {{"type", "selector"},
                       {"tag", kTagSelect},
                       {"outbounds", std::move(members)},
                       {"default", default_tag},
                       {"interrupt_exist_connections", true}};
  const TLSTricks& tricks = o.tls_tricks;
  // These do not pass through Patch. The fragment outbound therefore splits even when the fragment
  // option is off, and the plain direct ones never do.
  const Json fixed[] = {
      {{"type", "dns"}, {"tag", kTagDnsOut}},
      {{"type", "direct"}, {"tag", kTagDirect}},
      {{"type", "direct"},
       {"tag", kTagDirectFragment},
       {"tls_fragment",
        {{"enabled", true}, {"size", tricks.fragment_size}, {"sleep", tricks.fragment_sleep}}}},
      {{"type", "direct"}, {"tag", kTagBypass}},
      {{"type", "block"}, {"tag", kTagBlock}},
  };

  // The result is touched only from here on, so a profile outbound that fails to patch leaves the
  // earlier list in place. The order is select, auto, WARP, profile outbounds, fixed ones.
  std::vector<Outbound>& out = build.result.outbounds;
  out.clear();
  // Seven is the two groups plus the five fixed outbounds.
  out.reserve(kept.size() + 7);
  for (const Json* group : {&group_select, &group_auto}) {
    TVX_ASSIGN_OR_RETURN(Outbound read, FromJson<Outbound>(*group));
    out.push_back(std::move(read));
  }
  for (Outbound& outbound : kept) out.push_back(std::move(outbound));
  for (const Json& entry : fixed) {
    TVX_ASSIGN_OR_RETURN(Outbound read, FromJson<Outbound>(entry));
    out.push_back(std::move(read));
  }
  return Ok();
}

}  // namespace internal

}  // namespace core::v2::config
