/*
 * Brings a store with an older layout up to date by translating old values, moving renamed keys
 * and deleting retired ones, then raises the stored version number. `PreferencesMigration` decides
 * which steps to run and `PreferencesVersion1Migration` does the work of one. The first store
 * error ends the run with that error, and changes made so far stay in the store. The version then
 * stays as it was and the next run repeats the step, so a step has to cope with keys it has
 * already converted.
 */
#include "app/core/preferences/preferences_migration.h"

#include <QElapsedTimer>

#include <map>
#include <string>

namespace app::core::preferences {
namespace {

// The key's value as `V` when present, nothing when absent, a failure for another kind.
template <class V>
tarvex::Result<std::optional<V>> Take(const PreferencesStore& store, const std::string& key) {
  // There are two layers to check: `ok()` first, then whether the optional holds a value. Only
  // after both may a caller use `**old`.
  auto value = store.Get(key);
  if (!value) return std::optional<V>();
  if (const auto* v = std::get_if<V>(&*value)) return std::optional<V>(*v);
  // A value of another kind is not skipped: the error travels up through both `Migrate` methods
  // and stops the migration.
  return tarvex::Error::New("preference [" + key + "] holds a " + KindName(*value));
}

QString MapIn(const std::map<QString, QString>& table, const QString& value,
              const QString& otherwise) {
  auto it = table.find(value);
  return it == table.end() ? otherwise : it->second;
}

// The entries that map a name to itself matter when the step is repeated. "tun" becomes "vpn" on
// the first run; without the "vpn" entry, a second run would turn it into the fallback
// "system-proxy".
const std::map<QString, QString>& ServiceModes() {
  static const std::map<QString, QString> kTable = {{"proxy", "proxy"},
                                                    {"system-proxy", "system-proxy"},
                                                    {"vpn", "vpn"},
                                                    {"systemProxy", "system-proxy"},
                                                    {"tun", "vpn"}};
  return kTable;
}

// Holds the current names as well as the older ones, for the same reason: "disable" becomes
// "ipv4_only", which then maps to itself.
const std::map<QString, QString>& Ipv6Modes() {
  static const std::map<QString, QString> kTable = {
      {"ipv4_only", "ipv4_only"}, {"prefer_ipv4", "prefer_ipv4"}, {"prefer_ipv6", "prefer_ipv6"},
      {"ipv6_only", "ipv6_only"}, {"disable", "ipv4_only"},       {"enable", "prefer_ipv4"},
      {"prefer", "prefer_ipv6"},  {"only", "ipv6_only"}};
  return kTable;
}

const std::map<QString, QString>& DomainStrategies() {
  static const std::map<QString, QString> kTable = {{"ipv4_only", "ipv4_only"},
                                                    {"prefer_ipv4", "prefer_ipv4"},
                                                    {"prefer_ipv6", "prefer_ipv6"},
                                                    {"ipv6_only", "ipv6_only"},
                                                    {"auto", ""},
                                                    {"preferIpv6", "prefer_ipv6"},
                                                    {"preferIpv4", "prefer_ipv4"},
                                                    {"ipv4Only", "ipv4_only"},
                                                    {"ipv6Only", "ipv6_only"}};
  return kTable;
}

}  // namespace

tarvex::Status PreferencesVersion1Migration::Migrate() {
  PreferencesStore& store = *store_;
  // Translates a value under its own key. An absent key stays absent, so no fallback is written
  // for a setting that was never stored; the fallback replaces only a stored value that the table
  // does not list.
  auto rewrite = [&](const std::string& key, const std::map<QString, QString>& table,
                     const QString& otherwise) -> tarvex::Status {
    auto old = Take<QString>(store, key);
    if (!old.ok()) return old.error();
    if (!*old) return tarvex::Ok();
    const QString now = MapIn(table, **old, otherwise);
    logger().Debug("changing " + key + " from [" + (*old)->toStdString() + "] to [" +
                   now.toStdString() + "]");
    return store.Set(key, now);
  };
  // Moves a value to a new key and translates it on the way, with unlisted values stored as empty
  // text. It replaces whatever the new key holds, but once the old key is gone a repeated run
  // returns early and leaves the new key alone.
  auto rename = [&](const std::string& from, const std::string& to) -> tarvex::Status {
    auto old = Take<QString>(store, from);
    if (!old.ok()) return old.error();
    if (!*old) return tarvex::Ok();
    const QString now = MapIn(DomainStrategies(), **old, QString());
    logger().Debug("changing [" + from + "] = [" + (*old)->toStdString() + "] to [" + to + "] = [" +
                   now.toStdString() + "]");
    if (auto status = store.Remove(from); !status.ok()) return status;
    return store.Set(to, now);
  };

  if (auto s = rewrite("service-mode", ServiceModes(), "system-proxy"); !s.ok()) return s;
  if (auto s = rewrite("ipv6-mode", Ipv6Modes(), "ipv4_only"); !s.ok()) return s;
  if (auto s = rename("remote-domain-dns-strategy", "remote-dns-domain-strategy"); !s.ok()) {
    return s;
  }
  if (auto s = rename("direct-domain-dns-strategy", "direct-dns-domain-strategy"); !s.ok()) {
    return s;
  }
  // The port moves as it is, without translation: 5353 under the old key is 5353 under
  // "direct-port". It must be stored as an integer, since text here fails the step.
  auto port = Take<int64_t>(store, "localDns-port");
  if (!port.ok()) return port.error();
  if (*port) {
    logger().Debug("changing [localDns-port] to [direct-port]");
    if (auto s = store.Remove("localDns-port"); !s.ok()) return s;
    if (auto s = store.Set("direct-port", **port); !s.ok()) return s;
  }
  // These keys are dropped without carrying their values anywhere.
  for (const char* key :
       {"execute-config-as-is", "enable-tun", "set-system-proxy", "cron_profiles_update"}) {
    if (!store.Contains(key)) continue;
    if (auto s = store.Remove(key); !s.ok()) return s;
  }
  return tarvex::Ok();
}

tarvex::Status PreferencesMigration::Migrate() {
  auto stored = Take<int64_t>(*store_, "preferences_version");
  if (!stored.ok()) return stored.error();
  // A store without the key counts as version 0, so a brand-new store also runs the step, which
  // finds nothing to convert, and then gets its version number.
  const int64_t version = stored->value_or(0);
  if (version == kLatestVersion) {
    logger().Debug("already using the latest version (v" + std::to_string(version) + ")");
    return tarvex::Ok();
  }
  QElapsedTimer stopwatch;
  stopwatch.start();
  logger().Debug("migrating from v[" + std::to_string(version) + "] to v[" +
                 std::to_string(kLatestVersion) + "]");
  // From version 0 this runs once, with `i` = 0, and stores 1. A stored version above
  // `kLatestVersion` skips the loop and is left unchanged. The body runs the version 1 step
  // whatever `i` is, so raising `kLatestVersion` also means choosing the step by `i`.
  for (int64_t i = version; i < kLatestVersion; ++i) {
    logger().Debug("step [" + std::to_string(i) + "](v" + std::to_string(i + 1) + ")");
    if (auto s = PreferencesVersion1Migration(store_).Migrate(); !s.ok()) return s;
    // Written only after the step succeeded; storing it earlier would mark a half-converted store
    // as finished, and the step would not be repeated.
    if (auto s = store_->Set("preferences_version", i + 1); !s.ok()) return s;
  }
  logger().Debug("migration took [" + std::to_string(stopwatch.elapsed()) + "]ms");
  return tarvex::Ok();
}

}  // namespace app::core::preferences
