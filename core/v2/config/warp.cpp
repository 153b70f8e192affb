/*
 * Turns WARP placeholders of a profile into WireGuard outbounds and adjusts existing ones,
 * obtaining credentials on the way. PatchWarp leads: it takes credentials from the options, the
 * table or a new registration, has the outbound built from them, and edits it in JSON form before
 * converting it back. The option groups are shared state, since a registration fills the group it
 * was made for and later calls reuse it. WarpPreCheck may clear the enable flag that
 * PatchQuarnVPNWarpFromConfig reads, so the check has to come first.
 */
#include "core/v2/config/warp.h"

#include <cstdio>
#include <mutex>

#include "core/v2/config/internal/sections.h"
#include "core/v2/db/table.h"
#include "core/v2/sensitivelog/text.h"
#include "tarvex/common/base64/base64.h"

namespace core::v2::config {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::option::Json;
using tarvex::option::Outbound;

// A client in the settings takes precedence, which lets a caller substitute its own. Otherwise the
// default settings are expected to hold one.
warp::AccountClient& Client(const BuildSettings& settings) {
  if (settings.warp_client) return *settings.warp_client;
  return *DefaultBuildSettings().warp_client;
}

// A missing key and a value that is not a string both read as "", so callers cannot tell them
// apart from an empty text.
std::string TextOf(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Decides whether a placeholder key names a stored identity or is passed on as a licence key. Two
// characters with a leading "p" are enough: "p1" and "pabc" are identities, "p" alone is not.
bool IsIdentityKey(std::string_view key) { return key.size() >= 2 && key.front() == 'p'; }

// The "warp" map of a placeholder, or null for any other outbound.
const Json* PlaceholderMap(const Json& object) {
  if (TextOf(object, "type") != "custom") return nullptr;
  auto it = object.find("warp");
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// These words stand in the server field in place of an address, and PatchWarp swaps them for a
// real endpoint.
bool IsEndpointWord(std::string_view server) {
  return server == "default" || server == "random" || server == "auto" || server == "auto4" ||
         server == "auto6";
}

}  // namespace

void PrintStdout(std::string_view text) {
  // One lock shared by all callers keeps the text of a single call in one piece. The flush makes
  // it appear at once even when the output is a buffered pipe.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// These names are the stored format and several differ from the members, such as "noise" for
// fake_packets. from_json must read the same ones: a text key renamed on one side alone would load
// as empty without an error.
void to_json(nlohmann::json& j, const WarpRecord& record) {
  const WarpOptions& o = record.Value;
  const WarpWireguardConfig& c = o.wireguard_config;
  j = nlohmann::json{
      {"Id", record.Id},
      {"Value",
       {{"id", o.id},
        {"enable", o.enable_warp},
        {"mode", o.mode},
        {"wireguard-config", o.wireguard_config_str},
        {"wireguardConfig",
         {{"private-key", c.private_key},
          {"local-address-ipv4", c.local_address_ipv4},
          {"local-address-ipv6", c.local_address_ipv6},
          {"peer-public-key", c.peer_public_key},
          {"client-id", c.client_id}}},
        {"noise", o.fake_packets},
        {"noise-size", o.fake_packet_size},
        {"noise-delay", o.fake_packet_delay},
        {"noise-mode", o.fake_packet_mode},
        {"clean-ip", o.clean_ip},
        {"clean-port", o.clean_port},
        {"Account",
         {{"account-id", o.account.account_id}, {"access-token", o.account.access_token}}}}}};
}

// Lenient about texts, which become empty when missing or of another kind, but not about
// everything: a record without "Value" throws.
void from_json(const nlohmann::json& j, WarpRecord& record) {
  auto text = [](const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  record.Id = text(j, "Id");
  const nlohmann::json& v = j.at("Value");
  WarpOptions& o = record.Value;
  o.id = text(v, "id");
  // A missing flag gives false, but one of the wrong JSON kind throws. The same holds for the port
  // below.
  o.enable_warp = v.value("enable", false);
  o.mode = text(v, "mode");
  o.wireguard_config_str = text(v, "wireguard-config");
  if (auto c = v.find("wireguardConfig"); c != v.end() && c->is_object()) {
    o.wireguard_config.private_key = text(*c, "private-key");
    o.wireguard_config.local_address_ipv4 = text(*c, "local-address-ipv4");
    o.wireguard_config.local_address_ipv6 = text(*c, "local-address-ipv6");
    o.wireguard_config.peer_public_key = text(*c, "peer-public-key");
    o.wireguard_config.client_id = text(*c, "client-id");
  }
  o.fake_packets = text(v, "noise");
  o.fake_packet_size = text(v, "noise-size");
  o.fake_packet_delay = text(v, "noise-delay");
  o.fake_packet_mode = text(v, "noise-mode");
  o.clean_ip = text(v, "clean-ip");
  o.clean_port = v.value("clean-port", uint16_t{0});
  if (auto a = v.find("Account"); a != v.end() && a->is_object()) {
    o.account.account_id = text(*a, "account-id");
    o.account.access_token = text(*a, "access-token");
  }
}

Result<WarpInfo> GenerateWarpInfo(const std::string& licence_key,
                                  const std::string& old_account_id,
                                  const std::string& old_access_token,
                                  const BuildSettings& settings) {
  warp::AccountClient& client = Client(settings);
  auto log = [](std::string_view line) { PrintStdout(sensitivelog::Text(line) + "\n"); };
  // The new device first: a failed registration keeps the old one working.
  auto identity = client.Register(licence_key, log);
  if (!identity.ok()) return identity.error();
  // Checked before the old device is removed, so an answer without peers leaves that device in
  // place too. The peer read further down relies on this check.
  if (identity->peers.empty()) return Error::New("warp: registration answer has no peer");
  if (!old_account_id.empty() && !old_access_token.empty()) {
    // The token goes first and the account id second, the reverse of this function's own
    // parameters.
    Status removed = client.Delete(old_access_token, old_account_id);
    if (!removed.ok()) {
      PrintStdout("Error in removing old device: " + sensitivelog::Text(removed.error().message()) + "\n");
    } else {
      PrintStdout("Old Device Removed\n");
    }
  }
  WarpInfo info;
  info.info = std::string("Warp+ enabled: ") + (identity->warp_plus ? "true" : "false") +
              "\n\nAccount type: " + identity->account_type + "\n";
  info.config.private_key = identity->private_key;
  info.config.local_address_ipv4 = identity->ipv4;
  info.config.local_address_ipv6 = identity->ipv6;
  info.config.peer_public_key = identity->peers.front().public_key;
  info.config.client_id = identity->client_id;
  // Moved last, because the lines above still copy from the identity.
  info.identity = std::move(*identity);
  return info;
}

std::string LicenceKeyOfId(std::string_view id) {
  if (id.size() == 26) return std::string(id);
  // The shortest match has 29 characters: three for a prefix such as "p1_" and 26 for the key. A
  // bare "p1" carries no key and gives "".
  if (id.size() > 28 && id[2] == '_') return std::string(id.substr(3));
  return "";
}

WarpWireguardConfig GetOrGenerateWarpLocallyIfNeeded(WarpOptions& group,
                                                     const BuildSettings& settings) {
  if (!group.wireguard_config.private_key.empty()) return group.wireguard_config;
  auto table = db::GetTable<WarpRecord>();
  // A stored record counts only if it has a private key. Its credentials are returned without
  // being copied into the group, so the next call reads the table again.
  if (auto stored = table.Get(group.id);
      stored.ok() && !stored->Value.wireguard_config.private_key.empty()) {
    return stored->Value.wireguard_config;
  }
  // An account already in the group is passed along, so its device is removed once the new one
  // exists.
  auto info = GenerateWarpInfo(LicenceKeyOfId(group.id), group.account.account_id,
                               group.account.access_token, settings);
  // Failure shows up as an empty result, not an error. The caller notices it when the outbound is
  // built, as an empty address does not convert.
  if (!info.ok()) return {};
  group.account.account_id = info->identity.device_id;
  group.account.access_token = info->identity.access_token;
  // The group must be complete before it is copied into the table record below. The result of that
  // write is ignored, so a failed write still leaves the credentials in the group.
  group.wireguard_config = info->config;
  (void)table.UpdateInsert(WarpRecord{group.id, group});
  return group.wireguard_config;
}

std::array<uint8_t, 3> ReservedBytes(std::string_view client_id) {
  // Whole groups of four before the first character outside the alphabet decode; a last group
  // with padding only when nothing bad precedes it.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  // "AQIDB!x" has five good characters, which are cut to the four of "AQID" and decode to 1, 2, 3.
  size_t good = client_id.find_first_not_of(kAlphabet);
  if (good == std::string_view::npos) good = client_id.size();
  std::string_view prefix = client_id.substr(0, good - good % 4);
  std::string bytes;
  // Drops one group of four at a time until the rest decodes, which deals with padding in the
  // middle: if "AQ==AQID" is rejected, "AQ==" is tried next.
  while (!prefix.empty()) {
    auto decoded = tarvex::common::base64::Decode(prefix);
    if (decoded.ok()) {
      bytes = std::move(*decoded);
      break;
    }
    prefix.remove_suffix(4);
  }
  // One or two decoded bytes are not used in part; the result is then all zeros.
  if (bytes.size() < 3) return {0, 0, 0};
  return {static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]),
          static_cast<uint8_t>(bytes[2])};
}

Result<Outbound> WireGuardToTarvex(const std::string& host, uint16_t port,
                                   const std::string& private_key, const std::string& ipv4,
                                   const std::string& ipv6, const std::string& peer_public_key,
                                   const std::string& client_id) {
  const std::array<uint8_t, 3> reserved = ReservedBytes(client_id);
  // A port of 0 is accepted at this stage, since PatchWarp replaces it for the main configuration.
  Json object = {{"type", "wireguard"},
                 {"tag", "WARP"},
                 {"server", host},
                 {"server_port", port},
                 {"local_address", Json::array({ipv4 + "/24", ipv6 + "/128"})},
                 {"private_key", private_key},
                 {"peer_public_key", peer_public_key},
                 {"reserved", Json::array({reserved[0], reserved[1], reserved[2]})},
                 {"mtu", 1330}};
  // The conversion also checks the addresses: an empty one arrives as "/24" or "/128" and makes it
  // fail.
  return internal::FromJson<Outbound>(object);
}

Result<Outbound> GenerateWarpTarvex(std::string host, uint16_t port, std::string noise,
                                    std::string noise_size, std::string noise_delay,
                                    const WarpWireguardConfig& config,
                                    const std::string& noise_mode, const BuildSettings&) {
  // The order of these defaults matters. An empty host first becomes "auto4", which then brings
  // noise "1-3", which in turn brings "10-30" for size and delay. The words "default" and "random"
  // bring no noise.
  if (host.empty()) host = "auto4";
  if ((host == "auto" || host == "auto4" || host == "auto6") && noise.empty()) noise = "1-3";
  if (!noise.empty()) {
    if (noise_size.empty()) noise_size = "10-30";
    if (noise_delay.empty()) noise_delay = "10-30";
  }
  auto outbound =
      WireGuardToTarvex(host, port, config.private_key, config.local_address_ipv4,
                        config.local_address_ipv6, config.peer_public_key, config.client_id);
  if (!outbound.ok()) {
    PrintStdout("WireGuard configuration conversion failed (tarvex::Error)\n");
    return outbound.error();
  }
  // The WireGuard builder takes no noise settings, so they are added through a second pass over
  // JSON. They are written even when empty.
  auto object = outbound->MarshalJSON();
  if (!object.ok()) return object.error();
  (*object)["fake_packets"] = noise;
  (*object)["fake_packets_size"] = noise_size;
  (*object)["fake_packets_delay"] = noise_delay;
  (*object)["fake_packets_mode"] = noise_mode;
  return internal::FromJson<Outbound>(*object);
}

bool WarpMayRewrite(const Outbound& outbound, bool main) {
  return outbound.type == "custom" || (main && outbound.type == "wireguard");
}

// Works in two steps: a placeholder is first replaced by a generated WireGuard outbound, and with
// `main` the second step then treats that result like any other WireGuard outbound. `outbound` is
// assigned only at the very end, so an error leaves it unchanged, though a registration made by
// then stays in the options and the table.
Status PatchWarp(Outbound& outbound, QuarnVPNOptions* options, bool main,
                 const BuildSettings& settings) {
  if (!WarpMayRewrite(outbound, main)) return Ok();
  TVX_ASSIGN_OR_RETURN(Json object, outbound.MarshalJSON());
  if (const Json* map = PlaceholderMap(object)) {
    const std::string key = TextOf(*map, "key");
    // Zero means "not given". A port that is missing, not an integer or out of range, such as
    // 70000, stays 0 and gets a random service port in the second step.
    uint16_t port = 0;
    if (auto it = map->find("port"); it != map->end() && it->is_number_integer()) {
      const int64_t value = it->get<int64_t>();
      if (value >= 0 && value <= 65535) port = static_cast<uint16_t>(value);
    } else if (it != map->end() && it->is_number_unsigned() && it->get<uint64_t>() <= 65535) {
      port = static_cast<uint16_t>(it->get<uint64_t>());
    }
    const bool identity = IsIdentityKey(key);
    // Returns success with the placeholder still in place and without registering anything.
    if (identity && (options == nullptr || !main)) return Ok();
    WarpWireguardConfig credentials;
    if (identity) {
      WarpOptions own;
      // Only "p1" and "p2" have a group in the options. Another identity, such as "p3", uses a
      // temporary group that ends with this call, so its credentials last only through the table.
      WarpOptions& group = key == "p1" ? options->warp : key == "p2" ? options->warp2 : own;
      // The id is both the table key and the text a licence key is taken from, so it has to be set
      // before the lookup.
      group.id = key;
      credentials = GetOrGenerateWarpLocallyIfNeeded(group, settings);
    } else {
      // The key is used as a licence key here. Nothing is stored, so each such call registers
      // another device.
      TVX_ASSIGN_OR_RETURN(WarpInfo info, GenerateWarpInfo(key, "", "", settings));
      credentials = info.config;
    }
    auto built = GenerateWarpTarvex(TextOf(*map, "host"), port, TextOf(*map, "fake_packets"),
                                    TextOf(*map, "fake_packets_size"),
                                    TextOf(*map, "fake_packets_delay"), credentials,
                                    TextOf(*map, "fake_packets_mode"), settings);
    if (!built.ok()) {
      PrintStdout("Error generating warp config: " + sensitivelog::Text(built.error().message()));
      return built.error();
    }
    TVX_ASSIGN_OR_RETURN(Json generated, built->MarshalJSON());
    // The generated outbound is tagged "WARP"; restoring the placeholder's tag keeps references to
    // it valid.
    generated["tag"] = outbound.tag;
    if (std::string detour = TextOf(*map, "detour"); !detour.empty()) generated["detour"] = detour;
    // `map` points into `object`, so this replacement has to wait until the last value has been
    // read from the map.
    object = std::move(generated);
  }
  if (main && TextOf(object, "type") == "wireguard") {
    const std::string server = TextOf(object, "server");
    warp::AccountClient& client = Client(settings);
    const bool blocked = settings.is_blocked_domain ? settings.is_blocked_domain(server)
                                                    : IsBlockedDomain(server);
    // A blocked server name is replaced just like an endpoint word. Only "auto6" passes true to
    // the endpoint picker.
    if (IsEndpointWord(server) || blocked) object["server"] = client.RandomEndpoint(server == "auto6");
    if (auto it = object.find("server_port");
        it == object.end() || !it->is_number() || it->get<int64_t>() == 0) {
      object["server_port"] = client.RandomPort();
    }
    if (!TextOf(object, "detour").empty()) {
      auto mtu = object.find("mtu");
      // Only a missing or implausibly small MTU is replaced; the 1330 of a generated outbound
      // stays, even behind a detour.
      if (mtu == object.end() || !mtu->is_number() || mtu->get<int64_t>() < 100) object["mtu"] = 1280;
      for (const char* key :
           {"fake_packets", "fake_packets_size", "fake_packets_delay", "fake_packets_mode"}) {
        object.erase(key);
      }
    }
  }
  TVX_ASSIGN_OR_RETURN(outbound, internal::FromJson<Outbound>(object));
  return Ok();
}

// Looks for a profile outbound that already uses the first identity, and stops at the first one
// found.
void WarpPreCheck(const tarvex::option::Options& profile, QuarnVPNOptions& options) {
  if (!options.warp.enable_warp) return;
  for (const Outbound& outbound : profile.outbounds) {
    if (outbound.type != "custom" && outbound.type != "wireguard") continue;
    auto object = outbound.MarshalJSON();
    // An outbound that cannot be written as JSON is passed over, not reported.
    if (!object.ok()) continue;
    bool bound = false;
    if (const Json* map = PlaceholderMap(*object)) {
      // Placeholders for other identities, such as "p2", do not count.
      bound = TextOf(*map, "key") == "p1";
    } else if (outbound.type == "wireguard") {
      const std::string key = TextOf(*object, "private_key");
      bound = key == "p1" || key == options.warp.wireguard_config.private_key;
    }
    if (bound) {
      options.warp.enable_warp = false;
      return;
    }
  }
}

Outbound PatchQuarnVPNWarpFromConfig(Outbound outbound, const QuarnVPNOptions& options) {
  if (!options.warp.enable_warp || options.warp.mode != "proxy_over_warp") return outbound;
  if (outbound.type == "xray") return outbound;
  tarvex::option::DialerOptions dialer;
  // An existing detour is kept, so a chain set up in the profile is not broken.
  if (!outbound.TakeDialerOptions(&dialer) || !dialer.detour.empty()) return outbound;
  dialer.detour = kTagWarp;
  // The dialer options were read into a local variable, so the new detour takes effect only once
  // they are put back.
  outbound.ReplaceDialerOptions(dialer);
  return outbound;
}

}  // namespace core::v2::config
