#pragma once

// The engine configuration builder: the app options record and a parsed profile in, the whole
// engine configuration out (log, control API, inbounds, DNS, NTP, route, outbounds).
//
//   auto options = ParseOptions(profile_text);            // tarvex::option
//   auto built = BuildConfig(quarnvpn_options, *options);
//   auto text = BuildConfigJson(quarnvpn_options, *options);  // indented, <, >, & escaped
//
// The build runs on the caller's task; only the blocked-name look-ups of the DNS part run on
// tasks of their own, for at most 500 ms per call. The caller's records are never changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/v2/config/quarnvpn_options.h"
#include "core/v2/warp/account.h"
#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace core::v2::config {

// Fixed tags the DNS and route sections and the core rely on.
inline constexpr char kTagSelect[] = "select";
inline constexpr char kTagAuto[] = "auto";
inline constexpr char kTagDirect[] = "direct §hide§";
inline constexpr char kTagBypass[] = "bypass §hide§";
inline constexpr char kTagBlock[] = "block §hide§";
inline constexpr char kTagDnsOut[] = "dns-out §hide§";
inline constexpr char kTagDirectFragment[] = "direct-fragment §hide§";
inline constexpr char kTagWarp[] = "QuarnVPN Warp ✅";
inline constexpr char kHideMark[] = "§hide§";
inline constexpr char kDefaultMark[] = "§default§";

// The hosts and texts of a build that are the product's choice rather than the user's, and the
// sources the build draws on. Tests replace them.
struct BuildSettings {
  // NTP section and the first static entry.
  std::string ntp_host = "time.google.com";
  std::string ntp_alias_host = "time1.google.com";
  // The DNS-over-HTTPS resolver of "dns-trick-direct" (path "/dns-query").
  std::string trick_dns_url = "https://cloudflare-dns.com/dns-query";
  // Static entries: these IP-information hosts resolve as themselves...
  std::vector<std::string> self_resolved_hosts = {"ipinfo.io", "ipapi.co", "ip-api.com",
                                                  "ipwho.is", "api.ip.sb"};
  // ...and these, with the resolver's host, through the two shared web hosts.
  std::vector<std::string> fronted_hosts = {"api.myip.com", "ifconfig.co", "freeipapi.com",
                                            "reallyfreegeoip.org"};
  std::vector<std::string> shared_web_hosts = {"www.cloudflare.com", "www.speedtest.net"};
  // Rule-set downloads: base + "/rule-set/block/..." and base + "/rule-set/country/...".
  std::string rule_set_base_url = "https://assets.quarnvpn.app";
  // The probes of `auto` after connection-test-url: a plain-HTTP captive-portal check, the
  // HTTPS root of the connectivity-check host, and a large web host's "/generate_204".
  std::vector<std::string> extra_probe_urls = {"http://connectivitycheck.gstatic.com/generate_204",
                                               "https://cp.cloudflare.com/",
                                               "https://www.google.com/generate_204"};
  // The forced Hysteria2 obfuscation password is this prefix and the server; the servers expect
  // it. Never logged.
  std::string hysteria2_obfs_prefix = "quarnvpn-";
  // Fills the bytes from a cryptographically secure source; a failure fails the build.
  std::function<tarvex::Status(std::span<uint8_t>)> random_bytes;
  // The blocked test of a host name (IsBlockedDomain unless replaced).
  std::function<bool(std::string_view host)> is_blocked_domain;
  // Registers WARP devices and picks WARP endpoints (the WARP account service unless replaced;
  // the default settings' client when empty).
  std::shared_ptr<warp::AccountClient> warp_client;
};

// The settings of production builds.
const BuildSettings& DefaultBuildSettings();

// Writes `text` to standard output in one piece (the progress lines of the builder and the
// profile parser); safe from any thread.
void PrintStdout(std::string_view text);

// The complete engine configuration. Fails with "error patching outbound[<tag>][<type>]: ..."
// when a profile outbound cannot be patched, and when the random source fails.
tarvex::Result<tarvex::option::Options> BuildConfig(
    QuarnVPNOptions options, tarvex::option::Options profile,
    const BuildSettings& settings = DefaultBuildSettings());

// BuildConfig written as JSON: two-space indent, a final line break, and <, > and & inside
// strings written as \u003c, \u003e and \u0026.
tarvex::Result<std::string> BuildConfigJson(QuarnVPNOptions options,
                                            tarvex::option::Options profile,
                                            const BuildSettings& settings = DefaultBuildSettings());

// n characters of the URL-safe base64 alphabet from a secure random source.
tarvex::Result<std::string> GenerateRandomString(size_t n, const BuildSettings& settings);

// "quarnvpn<n>", n from 1000 to 10998 (the Unix time in nanoseconds modulo 9999, plus 1000).
std::string TunInterfaceName();

// The blocked-name test: empty texts and prefixes of "full:" are not blocked; names of the
// blocked messaging services are; any other name is blocked when the system resolver gives it
// no address (all names of one call resolve at once under one 500 ms deadline; answers from a
// national filter's sinkhole ranges count as none), unless an earlier look-up of it succeeded.
bool IsBlockedDomain(std::string_view host);
// The addresses found for the names (sinkhole answers dropped); with none found, the last
// non-empty list cached for the first name. The cache lives as long as the process.
std::vector<std::string> GetIPs(const std::vector<std::string>& hosts);
// IsBlockedDomain of the URL's host (with its port when given); false when it does not parse.
bool IsBlockedConnectionTestUrl(std::string_view url, const BuildSettings& settings);

// `text` when it is a host name; "empty hostname: " or "not a hostname: " and the text for the
// empty text and for an IP address (one pair of square brackets ignored).
tarvex::Result<std::string> GetHostnameIfNotIP(std::string_view text);

// One outbound patched with the app options: WARP first (placeholders become WireGuard
// outbounds, endpoints and MTU as in a build; see warp.h), then on its JSON object form (TLS
// tricks, multiplex, forced Hysteria2 obfuscation, the xray core's DNS, program and path keys),
// read back strictly. Failures: "error patching outbound[<tag>][<type>]: <cause>".
tarvex::Result<tarvex::option::Outbound> PatchOutbound(const tarvex::option::Outbound& outbound,
                                                        const QuarnVPNOptions& options,
                                                        const BuildSettings& settings);

// The pass over an inbound or outbound JSON object of a profile that keeps it from starting
// programs or reaching files outside the working folder: the tor program keys (`executable_path`,
// `extra_args`, `torrc`) are removed, and a path key (tor and ACME `data_directory`, TLS
// `certificate_path` and `key_path`, ECH `config_path` and `key_path`, ssh `private_key_path`)
// that is absolute or climbs with ".." fails with that key. `dropped_program_keys` is set when a
// program key was removed.
tarvex::Status ConfineProfileEntry(tarvex::option::Json& object, bool* dropped_program_keys);

// The path check of that pass for one path (`name` names it in the error): an absolute path, or
// one with a ".." step, fails with "<name>: absolute path refused" or "<name>: path leaves the
// working folder".
tarvex::Status ConfineProfilePath(std::string_view name, std::string_view path);

}  // namespace core::v2::config
