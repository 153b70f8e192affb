/*
 * Builds the app's settings as typed options over one preferences store and offers them in three
 * forms: handles that write or reset a single option by name, a snapshot of the current values,
 * and a listener that gets a new snapshot after a change. The constructor creates the options
 * first and the handles last, because the handles refer to the options. A snapshot reads its
 * options one by one at the moment it is asked for. At the end of the path, a profile's override
 * is laid over a snapshot's JSON and the result is read back into options, with the first error
 * returned as a value.
 */
#include "app/features/settings/data/config_options.h"

#include "app/core/preferences/validators.h"

namespace app::features::settings::data {
namespace {

using model::OptionalRange;

// `T` is the type the app works with and `P` the type kept in the store; where they are the same
// no mapping is needed. Where they differ, the caller passes options that hold both directions of
// the mapping.
template <class T, class P = T>
std::unique_ptr<Option<T, P>> Make(const std::shared_ptr<prefs::PreferencesStore>& store,
                                   const char* key, T value,
                                   typename Option<T, P>::Options options = {}) {
  return Option<T, P>::Create(store, key, std::move(value), std::move(options));
}

std::unique_ptr<Option<bool>> Flag(const std::shared_ptr<prefs::PreferencesStore>& store,
                                   const char* key, bool value) {
  return Make<bool>(store, key, value);
}

// A null validator leaves the mapping's validator empty, and `offered` is handed on as the
// option's possible values.
std::unique_ptr<Option<QString>> Text(const std::shared_ptr<prefs::PreferencesStore>& store,
                                      const char* key, QString value,
                                      std::function<bool(const QString&)> validator = nullptr,
                                      std::vector<QString> offered = {}) {
  Option<QString>::Options options;
  options.mapping.validator = std::move(validator);
  options.possible_values = std::move(offered);
  return Make<QString>(store, key, std::move(value), std::move(options));
}

// Text made of white space alone counts as blank, so "  " is refused just like "".
bool NotBlank(const QString& text) { return !text.trimmed().isEmpty(); }

std::unique_ptr<Option<int64_t>> Port(const std::shared_ptr<prefs::PreferencesStore>& store,
                                      const char* key, int64_t value) {
  Option<int64_t>::Options options;
  // `IsPort` works on text, so the number is written out first: 12334 is checked as "12334".
  options.mapping.validator = [](const int64_t& port) {
    return prefs::IsPort(QString::number(port));
  };
  return Make<int64_t>(store, key, value, std::move(options));
}

// Stored by member name (`by_key` false) or by key.
template <class E>
std::unique_ptr<Option<E, QString>> Enum(const std::shared_ptr<prefs::PreferencesStore>& store,
                                         const char* key, E value, bool by_key) {
  typename Option<E, QString>::Options options;
  // The lambdas outlive this call inside the option, so `by_key` is captured by value. Reading and
  // writing have to use the same choice, or the option couldn't read back what it has just stored.
  options.mapping.map_from = [by_key](const QString& text) -> tarvex::Result<E> {
    return by_key ? model::ByKey<E>(text.toStdString()) : model::ByName<E>(text.toStdString());
  };
  options.mapping.map_to = [by_key](const E& v) -> std::optional<QString> {
    return QString::fromStdString(by_key ? model::KeyOf(v) : model::NameOf(v));
  };
  return Make<E, QString>(store, key, value, std::move(options));
}

// Keeps a range as text: `Format` writes it and `Parse` reads it back. `lenient` has a say only in
// the reading; the written form is the same either way.
std::unique_ptr<Option<OptionalRange, QString>> Range(
    const std::shared_ptr<prefs::PreferencesStore>& store, const char* key, OptionalRange value,
    bool lenient) {
  Option<OptionalRange, QString>::Options options;
  options.mapping.map_from = [lenient](const QString& text) {
    return OptionalRange::Parse(text.toStdString(), lenient);
  };
  options.mapping.map_to = [](const OptionalRange& range) -> std::optional<QString> {
    return QString::fromStdString(range.Format());
  };
  return Make<OptionalRange, QString>(store, key, value, std::move(options));
}

// Ties an outside name to an option's write and reset. Both lambdas hold the option by reference,
// so a handle must not be used once the option is gone or has been replaced.
template <class T, class P>
PreferenceHandle Handle(const char* key, Option<T, P>& option) {
  return {key,
          [&option](const prefs::PreferenceValue& value) {
            // The value has to convert to the stored type `P`, not to `T`: a port needs a number,
            // a service mode its text. A value of the wrong kind returns false before the store is
            // touched.
            auto raw = prefs::internal::FromStored<P>(value);
            if (!raw.ok()) return false;
            // Writes the stored form directly, without turning it into a `T` first. If the write
            // fails, the option isn't invalidated and keeps the state it had.
            auto stored = option.Notifier().entry().WriteRaw(*raw);
            if (!stored) return false;
            // The store holds it now; rebuilding reads it back as the new state.
            option.Invalidate();
            return true;
          },
          [&option] { option.Notifier().Reset(); }};
}

}  // namespace

ConfigOptions::ConfigOptions(std::shared_ptr<prefs::PreferencesStore> store)
    : store_(std::move(store)) {
  using model::DomainStrategy;
  // Refers to the member because the parameter has been moved from and is empty by now.
  const auto& s = store_;
  {
    // Written out instead of using `Enum` because the text is read by `ServiceModeFromKey` and not
    // by the general lookup. The block keeps this `options` apart from the later ones of the same
    // name.
    Option<model::ServiceMode, QString>::Options options;
    options.mapping.map_from = [](const QString& text) -> tarvex::Result<model::ServiceMode> {
      return model::ServiceModeFromKey(text.toStdString());
    };
    options.mapping.map_to = [](const model::ServiceMode& mode) -> std::optional<QString> {
      return QString::fromStdString(model::KeyOf(mode));
    };
    // The key in the store differs from the handle's name, "service-mode". A stored choice is
    // found only under this exact text, so renaming the key would bring the default back.
    service_mode_ = Make<model::ServiceMode, QString>(s, "windows-beta-service-mode-v1",
                                                      model::ServiceMode::kSystemProxy,
                                                      std::move(options));
  }
  // The last argument picks the stored form: the member's name here, its key for the balancer
  // strategy below. Switching it for an existing option would change how texts that are already
  // stored get read.
  region_ = Enum(s, "region", model::Region::kOther, false);
  balancer_strategy_ =
      Enum(s, "balancer-strategy", model::BalancerStrategy::kRoundRobin, true);
  block_ads_ = Flag(s, "block-ads", false);
  use_xray_ = Flag(s, "use-xray-core-when-possible", false);
  log_level_ = Enum(s, "log-level", model::LogLevel::kWarn, false);
  resolve_destination_ = Flag(s, "resolve-destination", false);
  ipv6_mode_ = Enum(s, "ipv6-mode", model::IPv6Mode::kDisable, true);
  // Held as `QString` so that joining a scheme with `+` builds a new string.
  const QString a = Resolvers::kA, b = Resolvers::kB, c = Resolvers::kC, d = Resolvers::kD;
  const QString b_host = Resolvers::kBHost;
  // The validator asks just for text that isn't blank; it doesn't compare it with the offered
  // addresses.
  remote_dns_address_ = Text(s, "remote-dns-address", "tcp://" + a, NotBlank,
                             {"local", "tcp://" + a, "tcp://" + b, "https://" + b + "/dns-query",
                              "https://" + b_host + "/dns-query", "tcp://" + c});
  remote_dns_strategy_ = Enum(s, "remote-dns-domain-strategy", DomainStrategy::kAuto, true);
  {
    // Built by hand because `Text` has no parameter for a default that is worked out at run time.
    Option<QString>::Options options;
    options.mapping.validator = NotBlank;
    options.possible_values = {"local",
                               "udp://" + d,
                               "udp://" + b,
                               "udp://" + QString(Resolvers::kBFiltering),
                               "tcp://" + b,
                               "https://" + b + "/dns-query",
                               "https://" + b_host + "/dns-query",
                               c,
                               a};
    // The region as it is when the option is first read; later changes keep this default.
    options.default_value_function = [this]() -> std::optional<QString> {
      // Reads the region through `this` when the function runs, not when it is set up, so
      // `region_` has to be created before the first read of this option, and this object has to
      // stay where it is.
      return QString(region_->Read() == model::Region::kCn ? Resolvers::kD : Resolvers::kB);
    };
    direct_dns_address_ = Make<QString>(s, "direct-dns-address", "udp://" + b, std::move(options));
  }
  direct_dns_strategy_ = Enum(s, "direct-dns-domain-strategy", DomainStrategy::kAuto, true);
  // The four port defaults, 12334 to 12337, differ from each other and from the Clash API's 16756
  // below; two listeners can't take the same port on one address.
  mixed_port_ = Port(s, "mixed-port", 12334);
  tproxy_port_ = Port(s, "tproxy-port", 12335);
  direct_port_ = Port(s, "direct-port", 12337);
  redirect_port_ = Port(s, "redirect-port", 12336);
  tun_implementation_ =
      Enum(s, "tun-implementation", model::TunImplementation::kGvisor, false);
  mtu_ = Make<int64_t>(s, "mtu", 9000);
  strict_route_ = Flag(s, "strict-route", true);
  // The blank check comes first, so `IsUrl` isn't asked about blank text.
  connection_test_url_ = Text(
      s, "connection-test-url", kDefaultConnectionTestUrl,
      [](const QString& url) { return NotBlank(url) && prefs::IsUrl(url); },
      {"http://connectivitycheck.gstatic.com/generate_204", "http://www.gstatic.com/generate_204",
       "https://www.gstatic.com/generate_204", "https://redirector.googlevideo.com/generate_204",
       "http://cp.cloudflare.com", "http://kernel.org", "http://detectportal.firefox.com",
       kDefaultConnectionTestUrl, "https://" + b, "http://" + b});
  {
    // The store keeps whole seconds while the app works in milliseconds: a stored 600 is read as
    // 600000 ms.
    Option<std::chrono::milliseconds, int64_t>::Options options;
    options.mapping.map_from =
        [](const int64_t& seconds) -> tarvex::Result<std::chrono::milliseconds> {
      return std::chrono::milliseconds(std::chrono::seconds(seconds));
    };
    // The cast cuts off the part below a second, so 1500 ms would be stored as 1 and come back as
    // 1000 ms.
    options.mapping.map_to = [](const std::chrono::milliseconds& d) -> std::optional<int64_t> {
      return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    url_test_interval_ = Make<std::chrono::milliseconds, int64_t>(
        s, "url-test-interval", std::chrono::seconds(600), std::move(options));
  }
  enable_clash_api_ = Flag(s, "enable-clash-api", true);
  clash_api_port_ = Port(s, "clash-api-port", 16756);
  bypass_lan_ = Flag(s, "bypass-lan", false);
  allow_lan_ = Flag(s, "allow-connection-from-lan", false);
  enable_fake_dns_ = Flag(s, "enable-fake-dns", false);
  independent_dns_cache_ = Flag(s, "independent-dns-cache", true);
  enable_tls_fragment_ = Flag(s, "enable-tls-fragment", false);
  // The TLS ranges are parsed strictly, the three noise ranges further down leniently.
  tls_fragment_size_ = Range(s, "tls-fragment-size", {10, 30}, false);
  tls_fragment_sleep_ = Range(s, "tls-fragment-sleep", {2, 8}, false);
  enable_tls_mixed_sni_case_ = Flag(s, "enable-tls-mixed-sni-case", false);
  enable_tls_padding_ = Flag(s, "enable-tls-padding", false);
  tls_padding_size_ = Range(s, "tls-padding-size", {1, 1500}, false);
  enable_warp_ = Flag(s, "enable-warp", false);
  warp_detour_mode_ =
      Enum(s, "warp-detour-mode", model::WarpDetourMode::kWarpOverProxy, false);
  warp_wireguard_config_ = Text(s, "warp-wireguard-config", "");
  warp_license_key_ = Text(s, "warp-license-key", "");
  warp_account_id_ = Text(s, "warp-account-id", "");
  warp_access_token_ = Text(s, "warp-access-token", "");
  warp_clean_ip_ = Text(s, "warp-clean-ip", "auto");
  warp_port_ = Port(s, "warp-port", 0);
  warp_noise_ = Range(s, "warp-noise", {1, 3}, true);
  warp_noise_size_ = Range(s, "warp-noise-size", {10, 30}, true);
  warp_noise_delay_ = Range(s, "warp-noise-delay", {10, 30}, true);
  warp_noise_mode_ = Text(s, "warp-noise-mode", "m4");
  warp2_wireguard_config_ = Text(s, "warp2-wireguard-config", "");
  warp2_license_key_ = Text(s, "warp2s-license-key", "");
  warp2_account_id_ = Text(s, "warp2-account-id", "");
  warp2_access_token_ = Text(s, "warp2-access-token", "");
  enable_hysteria2_obfs_ = Flag(s, "force-hysteria2-obfs", false);
  // The null validator is there to reach the last parameter, the offered values.
  fragment_packets_ = Text(s, "fragment-packets", "tlshello", nullptr,
                           {"tlshello", "1-1", "1-2", "1-3", "1-4", "1-5"});

  // Comes after all the options exist, since each line dereferences one. The names are those used
  // outside and often differ from the store's keys: "enable-tls-fragment" is reached as
  // "tls-tricks.enable-fragment". The switch for the Clash API, fake DNS and the independent DNS
  // cache have no handle, so they can't be written or reset through this list.
  preferences_ = {
      Handle("region", *region_),
      Handle("balancer-strategy", *balancer_strategy_),
      Handle("block-ads", *block_ads_),
      Handle("use-xray-core-when-possible", *use_xray_),
      Handle("service-mode", *service_mode_),
      Handle("log-level", *log_level_),
      Handle("resolve-destination", *resolve_destination_),
      Handle("ipv6-mode", *ipv6_mode_),
      Handle("remote-dns-address", *remote_dns_address_),
      Handle("remote-dns-domain-strategy", *remote_dns_strategy_),
      Handle("direct-dns-address", *direct_dns_address_),
      Handle("direct-dns-domain-strategy", *direct_dns_strategy_),
      Handle("mixed-port", *mixed_port_),
      Handle("tproxy-port", *tproxy_port_),
      Handle("direct-port", *direct_port_),
      Handle("redirect-port", *redirect_port_),
      Handle("tun-implementation", *tun_implementation_),
      Handle("mtu", *mtu_),
      Handle("strict-route", *strict_route_),
      Handle("connection-test-url", *connection_test_url_),
      Handle("url-test-interval", *url_test_interval_),
      Handle("clash-api-port", *clash_api_port_),
      Handle("bypass-lan", *bypass_lan_),
      Handle("allow-connection-from-lan", *allow_lan_),
      Handle("tls-tricks.enable-fragment", *enable_tls_fragment_),
      Handle("tls-tricks.fragment-packets", *fragment_packets_),
      Handle("tls-tricks.fragment-size", *tls_fragment_size_),
      Handle("tls-tricks.fragment-sleep", *tls_fragment_sleep_),
      Handle("tls-tricks.mixed-sni-case", *enable_tls_mixed_sni_case_),
      Handle("tls-tricks.enable-padding", *enable_tls_padding_),
      Handle("tls-tricks.padding-size", *tls_padding_size_),
      Handle("force-hysteria2-obfs", *enable_hysteria2_obfs_),
      Handle("warp.enable", *enable_warp_),
      Handle("warp.mode", *warp_detour_mode_),
      Handle("warp.license-key", *warp_license_key_),
      Handle("warp.account-id", *warp_account_id_),
      Handle("warp.access-token", *warp_access_token_),
      Handle("warp.clean-ip", *warp_clean_ip_),
      Handle("warp.clean-port", *warp_port_),
      Handle("warp.noise", *warp_noise_),
      Handle("warp.noise-size", *warp_noise_size_),
      Handle("warp.noise-mode", *warp_noise_mode_),
      Handle("warp.noise-delay", *warp_noise_delay_),
      Handle("warp.wireguard-config", *warp_wireguard_config_),
      Handle("warp2.license-key", *warp2_license_key_),
      Handle("warp2.account-id", *warp2_account_id_),
      Handle("warp2.access-token", *warp2_access_token_),
      Handle("warp2.wireguard-config", *warp2_wireguard_config_),
  };
}

ConfigOptions::~ConfigOptions() = default;

// Names the account values of both WARP configurations. These are the handles' names, not the
// store's keys: "warp.license-key" here is "warp-license-key" in the store, so comparing against
// the store's keys would match nothing. A new private option has to be added here as well as to
// the handles. The list is built once, and the reference stays valid until the program ends.
const std::vector<std::string>& ConfigOptions::privatePreferencesKeys() {
  static const std::vector<std::string> keys = {
      "warp.license-key",  "warp.access-token",  "warp.account-id",  "warp.wireguard-config",
      "warp2.license-key", "warp2.access-token", "warp2.account-id", "warp2.wireguard-config"};
  return keys;
}

// Reads the options anew at each call and keeps no copy, so two calls around a change give
// different snapshots.
model::TarvexConfigOption ConfigOptions::TarvexConfigOptions() {
  model::TarvexConfigOption o;
  auto text = [](Option<QString>& option) { return option.Read().toStdString(); };
  // Read once, so that the two flags derived from it further down can't come from different modes.
  const model::ServiceMode mode = service_mode_->Read();
  // The region goes in as its member name in text, while the other enums are passed on as enum
  // values.
  o.region = model::NameOf(region_->Read());
  o.balancer_strategy = balancer_strategy_->Read();
  o.block_ads = block_ads_->Read();
  o.use_xray_core_when_possible = use_xray_->Read();
  // Fixed: no option stands behind this field.
  o.execute_config_as_is = false;
  o.log_level = log_level_->Read();
  o.resolve_destination = resolve_destination_->Read();
  o.ipv6_mode = ipv6_mode_->Read();
  o.remote_dns_address = text(*remote_dns_address_);
  o.remote_dns_domain_strategy = remote_dns_strategy_->Read();
  o.direct_dns_address = text(*direct_dns_address_);
  o.direct_dns_domain_strategy = direct_dns_strategy_->Read();
  o.mixed_port = mixed_port_->Read();
  o.tproxy_port = tproxy_port_->Read();
  o.direct_port = direct_port_->Read();
  o.redirect_port = redirect_port_->Read();
  o.tun_implementation = tun_implementation_->Read();
  o.mtu = mtu_->Read();
  o.strict_route = strict_route_->Read();
  o.connection_test_url = text(*connection_test_url_);
  o.url_test_interval = url_test_interval_->Read();
  o.enable_clash_api = enable_clash_api_->Read();
  o.clash_api_port = clash_api_port_->Read();
  // At most one of these two flags is true; a mode other than these two leaves both false.
  o.enable_tun = mode == model::ServiceMode::kTun;
  o.set_system_proxy = mode == model::ServiceMode::kSystemProxy;
  o.bypass_lan = bypass_lan_->Read();
  o.allow_connection_from_lan = allow_lan_->Read();
  o.enable_fake_dns = enable_fake_dns_->Read();
  o.independent_dns_cache = independent_dns_cache_->Read();
  // Filled by position, so the order must follow the struct's fields: fragment switch, size and
  // sleep, mixed SNI case, padding switch and size. Swapping two flags or two ranges would still
  // compile and send the wrong setting.
  o.tls_tricks = {enable_tls_fragment_->Read(),       tls_fragment_size_->Read(),
                  tls_fragment_sleep_->Read(),        enable_tls_mixed_sni_case_->Read(),
                  enable_tls_padding_->Read(),        tls_padding_size_->Read()};
  o.warp.enable = enable_warp_->Read();
  o.warp.mode = warp_detour_mode_->Read();
  o.warp.clean_ip = text(*warp_clean_ip_);
  o.warp.clean_port = warp_port_->Read();
  o.warp.noise = warp_noise_->Read();
  o.warp.noise_size = warp_noise_size_->Read();
  o.warp.noise_delay = warp_noise_delay_->Read();
  o.warp.noise_mode = text(*warp_noise_mode_);
  // Both configurations share the switch, mode, address, port and noise settings, so the copy has
  // to come after these and before the account values. Moved to the end, it would overwrite the
  // second account with the first.
  o.warp2 = o.warp;
  o.warp.wireguard_config = text(*warp_wireguard_config_);
  o.warp.license_key = text(*warp_license_key_);
  o.warp.account_id = text(*warp_account_id_);
  o.warp.access_token = text(*warp_access_token_);
  o.warp2.wireguard_config = text(*warp2_wireguard_config_);
  o.warp2.license_key = text(*warp2_license_key_);
  o.warp2.account_id = text(*warp2_account_id_);
  o.warp2.access_token = text(*warp2_access_token_);
  o.force_hysteria2_obfs = enable_hysteria2_obfs_->Read();
  return o;
}

// Subscribes to the options one by one and returns one handle that holds all the subscriptions;
// letting go of its last copy destroys them together. The callbacks use `this`, so the handle must
// not outlive this object.
std::shared_ptr<void> ConfigOptions::ListenTarvexConfigOptions(
    std::function<void(const model::TarvexConfigOption&)> listener) {
  // The options have different subscription types, so each is kept as `shared_ptr<void>`, which
  // remembers how to destroy the real type.
  auto subscriptions = std::make_shared<std::vector<std::shared_ptr<void>>>();
  // One function object is shared by the callbacks, so state inside the listener is common to them
  // instead of being copied for each option.
  auto shared = std::make_shared<std::function<void(const model::TarvexConfigOption&)>>(
      std::move(listener));
  // Within the lambda `decltype(option)` is a reference, which has no nested types, so the
  // reference is removed before `Subscription` is looked up.
  auto add = [&](auto& option) {
    using Sub = typename std::remove_reference_t<decltype(option)>::Subscription;
    // The new value itself is ignored: the callback builds a whole snapshot, so two options
    // changed one after the other mean two calls, each with the full set.
    subscriptions->push_back(std::make_shared<Sub>(
        option.Listen([this, shared](const auto&) { (*shared)(TarvexConfigOptions()); })));
  };
  // An option that goes into the snapshot has to be listed here too, or its changes won't reach
  // the listener.
  add(*service_mode_), add(*region_), add(*balancer_strategy_), add(*block_ads_);
  add(*use_xray_), add(*log_level_), add(*resolve_destination_), add(*ipv6_mode_);
  add(*remote_dns_address_), add(*remote_dns_strategy_), add(*direct_dns_address_);
  add(*direct_dns_strategy_), add(*mixed_port_), add(*tproxy_port_), add(*direct_port_);
  add(*redirect_port_), add(*tun_implementation_), add(*mtu_), add(*strict_route_);
  add(*connection_test_url_), add(*url_test_interval_), add(*enable_clash_api_);
  add(*clash_api_port_), add(*bypass_lan_), add(*allow_lan_), add(*enable_fake_dns_);
  add(*independent_dns_cache_), add(*enable_tls_fragment_), add(*tls_fragment_size_);
  add(*tls_fragment_sleep_), add(*enable_tls_mixed_sni_case_), add(*enable_tls_padding_);
  add(*tls_padding_size_), add(*enable_warp_), add(*warp_detour_mode_);
  add(*warp_wireguard_config_), add(*warp_license_key_), add(*warp_account_id_);
  add(*warp_access_token_), add(*warp_clean_ip_), add(*warp_port_), add(*warp_noise_);
  add(*warp_noise_size_), add(*warp_noise_delay_), add(*warp_noise_mode_);
  add(*warp2_wireguard_config_), add(*warp2_license_key_), add(*warp2_account_id_);
  add(*warp2_access_token_), add(*enable_hysteria2_obfs_);
  return subscriptions;
}

// The missing configuration has no details to print. For an unexpected error without a trace the
// text ends in "stackTrace: null".
std::string ConfigOptionFailure::ToString() const {
  if (kind == Kind::kMissingWarpConfig) return "ConfigOptionFailure.missingWarp()";
  return "ConfigOptionFailure.unexpected(error: " + error +
         ", stackTrace: " + stack_trace.value_or("null") + ")";
}

// Runs in steps that each return early on an error: get the current options, merge the override
// into their JSON, read the result back. The caller gets either a complete set of options or a
// failure, not a partly merged set.
std::variant<ConfigOptionFailure, model::TarvexConfigOption>
ConfigOptionRepository::FullOptionsOverrided(
    const std::optional<std::string>& override_text) const {
  // Turns an error into a failure value that keeps the message and has no stack trace.
  auto unexpected = [](const tarvex::Error& error) {
    return ConfigOptionFailure{ConfigOptionFailure::Kind::kUnexpected, error.message(),
                               std::nullopt};
  };
  // Asks for the options at each call, so a change made since the last call is included.
  auto current = read_();
  if (!current.ok()) return unexpected(current.error());
  // The override text is handed on as it is, also when there is none. The merge works on JSON, so
  // `current` itself stays unchanged.
  auto merged = model::ApplyProfileOverride(current->ToJson(), override_text);
  if (!merged.ok()) return unexpected(merged.error());
  // Reading the merged JSON back checks it: an override that leaves something `FromJson` can't
  // read ends here as a failure.
  auto read = model::TarvexConfigOption::FromJson(*merged);
  if (!read.ok()) return unexpected(read.error());
  // Moves the options out of the local result instead of copying them, into the variant's second
  // alternative.
  return std::move(*read);
}

}  // namespace app::features::settings::data
