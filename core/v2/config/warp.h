#pragma once

// WARP: WireGuard outbounds of the WARP service. Devices are registered through the account
// client of the build settings when neither the options nor the credentials table (record type
// "WarpOptions", "data/WarpOptions.db") hold a private key for the identity; profile
// placeholders (type "custom" with a "warp" map) become WireGuard outbounds; and the two modes
// chain the profile's proxies through WARP ("proxy_over_warp") or WARP through them
// ("warp_over_proxy").
//
// Registration and the table are blocking calls on the caller's task. Progress and failures of
// registration are printed on standard output, through the sensitive-text filter.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/v2/config/build.h"
#include "core/v2/config/quarnvpn_options.h"
#include "core/v2/warp/account.h"
#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace core::v2::config {

// A record of the WARP credentials table: one `WarpOptions` group after its registration,
// under its `Id`.
struct WarpRecord {
  static constexpr std::string_view kTableName = "WarpOptions";
  std::string Id;
  WarpOptions Value;
};
void to_json(nlohmann::json& j, const WarpRecord& record);
void from_json(const nlohmann::json& j, WarpRecord& record);

struct WarpInfo {
  warp::Identity identity;
  // "Warp+ enabled: <bool>\n\nAccount type: <type>\n", or "Error!" on failure.
  std::string info;
  WarpWireguardConfig config;
};

// Registers a device (with the WARP+ key when not empty). When an old account id and token are
// both given, that old device is deleted once the new one is registered ("Old Device Removed",
// or "Error in removing old device: ..." on standard output; not fatal). A registration without
// peers fails.
tarvex::Result<WarpInfo> GenerateWarpInfo(const std::string& licence_key,
                                          const std::string& old_account_id,
                                          const std::string& old_access_token,
                                          const BuildSettings& settings);

// The credentials of the group: its own, the table's under its `Id`, or those of a new device
// (stored in the group and in the table). All empty when registration failed.
WarpWireguardConfig GetOrGenerateWarpLocallyIfNeeded(WarpOptions& group,
                                                     const BuildSettings& settings);

// The WARP+ key an identity id carries: a 26-character id is a key itself; an id longer than
// 28 characters with "_" as its third character carries the key after its first three.
std::string LicenceKeyOfId(std::string_view id);

// The first three bytes of the standard base64 client id (what decodes before a bad character
// counts), or three zero bytes when fewer decode.
std::array<uint8_t, 3> ReservedBytes(std::string_view client_id);

// A "wireguard" outbound tagged "WARP": MTU 1330, local addresses IPv4/24 and IPv6/128, the
// reserved bytes of the client id. An address that is not one (an empty one too) fails.
tarvex::Result<tarvex::option::Outbound> WireGuardToTarvex(
    const std::string& host, uint16_t port, const std::string& private_key,
    const std::string& ipv4, const std::string& ipv6, const std::string& peer_public_key,
    const std::string& client_id);

// WireGuardToTarvex with the noise settings: an empty host is "auto4"; the endpoint words
// "auto", "auto4" and "auto6" bring noise "1-3" when none is set; with noise, an empty size or
// delay is "10-30".
tarvex::Result<tarvex::option::Outbound> GenerateWarpTarvex(
    std::string host, uint16_t port, std::string noise, std::string noise_size,
    std::string noise_delay, const WarpWireguardConfig& config, const std::string& noise_mode,
    const BuildSettings& settings);

// Turns a placeholder into a WireGuard outbound (identity placeholders "p1", "p2", ... only
// with options and `main`), and, with `main`, gives a WireGuard outbound's endpoint word or
// blocked server a random service address, a 0 port a random service port, and an outbound
// behind a detour MTU 1280 (below 100) and no fake packets.
tarvex::Status PatchWarp(tarvex::option::Outbound& outbound, QuarnVPNOptions* options, bool main,
                         const BuildSettings& settings);
// Whether `PatchWarp` may change `outbound` at all (placeholders, and WireGuard with `main`).
bool WarpMayRewrite(const tarvex::option::Outbound& outbound, bool main);

// The build's check: with `warp.enable`, the first profile outbound bound to the first identity
// (a "p1" placeholder, or a WireGuard outbound with private key "p1" or that of `warp`) turns
// `warp.enable` off.
void WarpPreCheck(const tarvex::option::Options& profile, QuarnVPNOptions& options);

// In mode "proxy_over_warp", the outbound dials through WARP unless it has a detour (xray
// outbounds and outbounds without a dialer excepted).
tarvex::option::Outbound PatchQuarnVPNWarpFromConfig(tarvex::option::Outbound outbound,
                                                      const QuarnVPNOptions& options);

}  // namespace core::v2::config
