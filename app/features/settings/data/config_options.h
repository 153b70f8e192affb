/*
 * Binds each connection setting to a key in a shared preferences store and combines the current
 * values into one settings record. Callers read and update a setting through its accessor on
 * `ConfigOptions`; a listener on the record hears the result for as long as it keeps the returned
 * handle, so throwing the handle away ends the listening at once. Import and reset go through a
 * table of type-erased handles over the same options. `ConfigOptionRepository` then takes a record
 * from the reader it was given, lays a profile's JSON over it and returns either the merged record
 * or a failure value.
 */
#pragma once

// `ConfigOptions`: every connection option as one preference holder, the import/reset table
// `preferences`, the keys an anonymous export leaves out, and the settings record assembled from
// the options (`TarvexConfigOptions`).
//
// Used on the UI thread only.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/core/preferences/preferences_notifier.h"
#include "app/features/settings/model/tarvex_config_option.h"

// The stored type names of the options' own value types (specialisations of the preferences
// store's template, declared with its qualified name).
#define QUARN_PREFERENCE_TYPE(T, N)                                \
  template <>                                                      \
  struct app::core::preferences::PreferenceTypeName<T> {           \
    static constexpr const char* kName = N;        \
  };
// The specialisations stand at global scope because they name the template by its full path, and
// they come before `Option` is used so that no type is instantiated with the unspecialised
// template first. A new value type for an option needs its own line here.
QUARN_PREFERENCE_TYPE(app::features::settings::model::ServiceMode, "ServiceMode")
QUARN_PREFERENCE_TYPE(app::features::settings::model::Region, "Region")
QUARN_PREFERENCE_TYPE(app::features::settings::model::BalancerStrategy, "BalancerStrategy")
QUARN_PREFERENCE_TYPE(app::features::settings::model::IPv6Mode, "IPv6Mode")
QUARN_PREFERENCE_TYPE(app::features::settings::model::DomainStrategy, "DomainStrategy")
QUARN_PREFERENCE_TYPE(app::features::settings::model::TunImplementation, "TunImplementation")
QUARN_PREFERENCE_TYPE(app::features::settings::model::WarpDetourMode, "WarpDetourMode")
QUARN_PREFERENCE_TYPE(app::features::settings::model::LogLevel, "LogLevel")
QUARN_PREFERENCE_TYPE(app::features::settings::model::OptionalRange, "OptionalRange")
QUARN_PREFERENCE_TYPE(std::chrono::milliseconds, "Duration")
#undef QUARN_PREFERENCE_TYPE

namespace app::features::settings::data {

namespace prefs = app::core::preferences;

// `T` is the type callers read and write, `P` the form kept in the store. Enums and ranges are
// kept as text and the interval as an integer, while an `Option<bool>` is stored as it is.
template <class T, class P = T>
using Option = prefs::PreferencesProvider<T, P>;

// The public resolvers and check pages the options default to and offer.
struct Resolvers {
  static constexpr const char* kA = "8.8.8.8";
  static constexpr const char* kB = "1.1.1.1";
  static constexpr const char* kBFiltering = "1.1.1.2";
  static constexpr const char* kBHost = "cloudflare-dns.com";
  static constexpr const char* kC = "9.9.9.9";
  // Becomes the direct DNS default when the region is "cn" at the first read.
  static constexpr const char* kD = "223.5.5.5";
};
inline constexpr const char* kDefaultConnectionTestUrl =
    "http://captive.apple.com/hotspot-detect.html";

// One entry of `preferences`: a dotted place in the settings JSON and its option.
struct PreferenceHandle {
  // Names the place in the settings JSON, which can differ from the store key:
  // "tls-tricks.fragment-size" here is "tls-fragment-size" in the store.
  std::string key;
  // Maps a stored-form value and stores it; false when mapping, kind or validator refuse it.
  std::function<bool(const prefs::PreferenceValue&)> update_raw;
  // Returns the option to its default; a fragment size set to 3-4 goes back to 10-30.
  std::function<void()> reset;
};

class ConfigOptions {
 public:
  explicit ConfigOptions(std::shared_ptr<prefs::PreferencesStore> store);
  ~ConfigOptions();

  // The accessors return references to holders this object owns, so a reference must not outlive
  // it. The service mode shows up in the record as two flags, `enable_tun` and `set_system_proxy`;
  // `kProxy` leaves both off.
  Option<model::ServiceMode, QString>& serviceMode() { return *service_mode_; }
  Option<model::Region, QString>& region() { return *region_; }
  // Stored in the hyphenated form, such as "sticky-sessions". A camel-case "roundRobin" is refused
  // on import and, if already stored, reads as the default with a warning.
  Option<model::BalancerStrategy, QString>& balancerStrategy() { return *balancer_strategy_; }
  Option<bool>& blockAds() { return *block_ads_; }
  Option<bool>& useXrayCoreWhenPossible() { return *use_xray_; }
  Option<model::LogLevel, QString>& logLevel() { return *log_level_; }
  Option<bool>& resolveDestination() { return *resolve_destination_; }
  Option<model::IPv6Mode, QString>& ipv6Mode() { return *ipv6_mode_; }
  Option<QString>& remoteDnsAddress() { return *remote_dns_address_; }
  Option<model::DomainStrategy, QString>& remoteDnsDomainStrategy() { return *remote_dns_strategy_; }
  Option<QString>& directDnsAddress() { return *direct_dns_address_; }
  Option<model::DomainStrategy, QString>& directDnsDomainStrategy() { return *direct_dns_strategy_; }
  // A port outside the valid range is not stored, and one already in the store is ignored on
  // reading: 70000 and 0 both give the default 12334.
  Option<int64_t>& mixedPort() { return *mixed_port_; }
  Option<int64_t>& tproxyPort() { return *tproxy_port_; }
  Option<int64_t>& directPort() { return *direct_port_; }
  Option<int64_t>& redirectPort() { return *redirect_port_; }
  Option<model::TunImplementation, QString>& tunImplementation() { return *tun_implementation_; }
  Option<int64_t>& mtu() { return *mtu_; }
  Option<bool>& strictRoute() { return *strict_route_; }
  // Blank text and a bare word are refused. An accepted address is kept exactly as typed, with its
  // outer spaces and capitals.
  Option<QString>& connectionTestUrl() { return *connection_test_url_; }
  // Milliseconds in memory but whole seconds in the store and the JSON, so a fraction is lost:
  // 90900 ms is stored as 90.
  Option<std::chrono::milliseconds, int64_t>& urlTestInterval() { return *url_test_interval_; }
  Option<bool>& enableClashApi() { return *enable_clash_api_; }
  Option<int64_t>& clashApiPort() { return *clash_api_port_; }
  Option<bool>& bypassLan() { return *bypass_lan_; }
  Option<bool>& allowConnectionFromLan() { return *allow_lan_; }
  Option<bool>& enableFakeDns() { return *enable_fake_dns_; }
  Option<bool>& independentDnsCache() { return *independent_dns_cache_; }
  Option<bool>& enableTlsFragment() { return *enable_tls_fragment_; }
  Option<model::OptionalRange, QString>& tlsFragmentSize() { return *tls_fragment_size_; }
  Option<model::OptionalRange, QString>& tlsFragmentSleep() { return *tls_fragment_sleep_; }
  Option<bool>& enableTlsMixedSniCase() { return *enable_tls_mixed_sni_case_; }
  Option<bool>& enableTlsPadding() { return *enable_tls_padding_; }
  Option<model::OptionalRange, QString>& tlsPaddingSize() { return *tls_padding_size_; }
  Option<bool>& enableWarp() { return *enable_warp_; }
  // Stored as "proxyOverWarp" but written to the settings JSON as "proxy_over_warp", so the two
  // forms are not interchangeable.
  Option<model::WarpDetourMode, QString>& warpDetourMode() { return *warp_detour_mode_; }
  Option<QString>& warpWireguardConfig() { return *warp_wireguard_config_; }
  Option<QString>& warpLicenseKey() { return *warp_license_key_; }
  Option<QString>& warpAccountId() { return *warp_account_id_; }
  Option<QString>& warpAccessToken() { return *warp_access_token_; }
  Option<QString>& warpCleanIp() { return *warp_clean_ip_; }
  // Reads 0 until a port is set, yet 0 itself is refused as an update; `Reset` is the way back to
  // it.
  Option<int64_t>& warpPort() { return *warp_port_; }
  // One value feeds both the `warp` and `warp2` parts of the record. Empty text is valid here,
  // whereas an empty TLS fragment size falls back to its default.
  Option<model::OptionalRange, QString>& warpNoise() { return *warp_noise_; }
  Option<model::OptionalRange, QString>& warpNoiseSize() { return *warp_noise_size_; }
  Option<model::OptionalRange, QString>& warpNoiseDelay() { return *warp_noise_delay_; }
  Option<QString>& warpNoiseMode() { return *warp_noise_mode_; }
  Option<QString>& warp2WireguardConfig() { return *warp2_wireguard_config_; }
  // The store key is "warp2s-license-key", although the JSON place is `/warp2/license-key`.
  Option<QString>& warp2LicenseKey() { return *warp2_license_key_; }
  Option<QString>& warp2AccountId() { return *warp2_account_id_; }
  Option<QString>& warp2AccessToken() { return *warp2_access_token_; }
  Option<bool>& enableHysteria2Obfs() { return *enable_hysteria2_obfs_; }
  // Does not feed the record, so changing it calls no record listener.
  Option<QString>& fragmentPackets() { return *fragment_packets_; }

  // The 48 options imported, exported and reset as a set, in their order.
  const std::vector<PreferenceHandle>& preferences() const { return preferences_; }
  static const std::vector<std::string>& privatePreferencesKeys();
  static constexpr bool hasExperimentalFeatures() { return false; }

  // The settings record of the options' current values.
  model::TarvexConfigOption TarvexConfigOptions();
  // Hears a new record after every change of an option that feeds it; ends with the handle.
  [[nodiscard]] std::shared_ptr<void> ListenTarvexConfigOptions(
      std::function<void(const model::TarvexConfigOption&)> listener);

 private:
  // Declared first and so destroyed last, after the options that work on it.
  std::shared_ptr<prefs::PreferencesStore> store_;
  std::unique_ptr<Option<model::ServiceMode, QString>> service_mode_;
  std::unique_ptr<Option<model::Region, QString>> region_;
  std::unique_ptr<Option<model::BalancerStrategy, QString>> balancer_strategy_;
  std::unique_ptr<Option<model::LogLevel, QString>> log_level_;
  std::unique_ptr<Option<model::IPv6Mode, QString>> ipv6_mode_;
  std::unique_ptr<Option<model::DomainStrategy, QString>> remote_dns_strategy_,
      direct_dns_strategy_;
  std::unique_ptr<Option<model::TunImplementation, QString>> tun_implementation_;
  std::unique_ptr<Option<model::WarpDetourMode, QString>> warp_detour_mode_;
  std::unique_ptr<Option<bool>> block_ads_, use_xray_, resolve_destination_, strict_route_,
      enable_clash_api_, bypass_lan_, allow_lan_, enable_fake_dns_, independent_dns_cache_,
      enable_tls_fragment_, enable_tls_mixed_sni_case_, enable_tls_padding_, enable_warp_,
      enable_hysteria2_obfs_;
  std::unique_ptr<Option<QString>> remote_dns_address_, direct_dns_address_, connection_test_url_,
      warp_wireguard_config_, warp_license_key_, warp_account_id_, warp_access_token_,
      warp_clean_ip_, warp_noise_mode_, warp2_wireguard_config_, warp2_license_key_,
      warp2_account_id_, warp2_access_token_, fragment_packets_;
  std::unique_ptr<Option<int64_t>> mixed_port_, tproxy_port_, direct_port_, redirect_port_, mtu_,
      clash_api_port_, warp_port_;
  std::unique_ptr<Option<std::chrono::milliseconds, int64_t>> url_test_interval_;
  std::unique_ptr<Option<model::OptionalRange, QString>> tls_fragment_size_, tls_fragment_sleep_,
      tls_padding_size_, warp_noise_, warp_noise_size_, warp_noise_delay_;
  // Declared last and so destroyed first, before the options its functions act on.
  std::vector<PreferenceHandle> preferences_;
};

// A failure of `FullOptionsOverrided`: unexpected (with its error text) or a missing WARP
// configuration.
struct ConfigOptionFailure {
  enum class Kind { kUnexpected, kMissingWarpConfig };
  Kind kind = Kind::kUnexpected;
  std::string error;
  // Printed as "null" when unset.
  std::optional<std::string> stack_trace;

  // "ConfigOptionFailure.unexpected(error: <error>, stackTrace: <trace>)".
  std::string ToString() const;
  // Compares the trace as well, so two failures with the same error text but different traces are
  // unequal.
  friend bool operator==(const ConfigOptionFailure&, const ConfigOptionFailure&) = default;
};

class ConfigOptionRepository {
 public:
  // Takes a function that returns a `Result` instead of a `ConfigOptions`, so a failed read of the
  // settings can be passed on as a `ConfigOptionFailure`.
  explicit ConfigOptionRepository(std::function<tarvex::Result<model::TarvexConfigOption>()> read)
      : read_(std::move(read)) {}

  // The current settings with the profile's override laid over them, read back strictly. Every
  // failure is unexpected; nothing throws.
  std::variant<ConfigOptionFailure, model::TarvexConfigOption> FullOptionsOverrided(
      const std::optional<std::string>& override_text) const;

 private:
  std::function<tarvex::Result<model::TarvexConfigOption>()> read_;
};

}  // namespace app::features::settings::data
