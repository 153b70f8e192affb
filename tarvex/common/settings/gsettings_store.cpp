/*
 * Maps the proxy settings onto the GNOME proxy schemas: one root schema for the mode, the
 * auto-config URL and the ignored hosts, and a child for each protocol's host and port. `Usable`
 * tells whether writes would reach a lasting store, and `Open` loads every schema before an object
 * exists. Changes and restores both build a list that `Apply` checks as a whole before it writes.
 * A write may stay queued in the process until `Notify` flushes it, so callers send that notice
 * after changing settings. GLib objects are counted references, released by the small deleters and
 * by the destructor of the shared state.
 */
#include "tarvex/common/settings/gsettings_store.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarvex::common::settings {
namespace {

// The protocols of the child schemas "org.gnome.system.proxy.<protocol>", each with the keys
// "host" and "port".
constexpr std::array<const char*, 4> kProtocols = {"http", "https", "ftp", "socks"};

// The values of the root key "mode" that this code writes and recognises.
constexpr const char* kModeNone = "none";
constexpr const char* kModeManual = "manual";
constexpr const char* kModeAuto = "auto";

// Frees GLib memory on every way out.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

struct StrvDeleter {
  // Frees the strings as well as the array that holds them.
  void operator()(char** v) const { g_strfreev(v); }
};

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// Takes ownership of a new (possibly floating) variant.
Variant Own(GVariant* v) { return Variant(v != nullptr ? g_variant_ref_sink(v) : nullptr); }

bool SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address in the environment is enough. Otherwise the usual socket "bus" in the runtime
  // folder must exist; nothing is connected to, so a bus that does not answer still counts as
  // known.
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  std::string bus = std::string(runtime) + "/bus";
  struct stat st {};
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GSettingsSchema* LookupSchema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // TRUE also searches the parent sources, such as the system folders behind a user's own. The
  // result is a new reference that the caller must release, or null when the schema is not
  // installed.
  return g_settings_schema_source_lookup(source, id, TRUE);
}

bool ValidUtf8(std::string_view text) {
  // GVariant strings must be valid UTF-8, and they are built from `c_str()`, where an embedded
  // zero byte would silently cut the text short.
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
         text.find('\0') == std::string_view::npos;
}

std::vector<std::string> BypassHosts(std::string_view text) {
  std::vector<std::string> hosts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find(';', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(i, end - i);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // The ignore list has no word for local names, so the marker is written out as loopback
    // entries. `Query` does not fold them back: a caller that wrote the marker reads three hosts.
    if (entry == "<local>") {
      hosts.insert(hosts.end(), {"localhost", "127.0.0.0/8", "::1"});
    } else if (!entry.empty()) {
      hosts.emplace_back(entry);
    }
    // For the last entry `end` is the text's size, so `i` passes it and the loop stops.
    i = end + 1;
  }
  return hosts;
}

}  // namespace

// Owns the GLib handles. Both arrays share one index, which is also what `Find` returns and
// `Change` carries, so the order of `kProtocols` must match in every place that adds or subtracts
// 1.
struct GSettingsSystemProxySettings::Impl {
  // [0] the root schema, [1..4] the protocols of kProtocols.
  std::array<GSettingsSchema*, 5> schemas{};
  std::array<GSettings*, 5> settings{};

  ~Impl() {
    // Entries are null when `Open` gave up partway, so each one is tested.
    for (GSettings* s : settings) {
      if (s != nullptr) g_object_unref(s);
    }
    for (GSettingsSchema* s : schemas) {
      if (s != nullptr) g_settings_schema_unref(s);
    }
  }

  // "mode" → root; "http.host" → the http child.
  bool Find(std::string_view name, size_t& index, std::string& key) const {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
      index = 0;
      key = std::string(name);
    } else {
      // Zero stands for "no such protocol" in this branch, since children start at 1. "socks.port"
      // gives index 4 and key "port"; "gopher.host" is refused.
      index = 0;
      for (size_t i = 0; i < kProtocols.size(); ++i) {
        if (name.substr(0, dot) == kProtocols[i]) index = i + 1;
      }
      if (index == 0) return false;
      key = std::string(name.substr(dot + 1));
    }
    // This check guards later calls: GLib treats asking a schema for a key it lacks as a
    // programming error and aborts the process.
    return g_settings_schema_has_key(schemas[index], key.c_str());
  }

  // The names of every key a write may change.
  static std::vector<std::string> WrittenKeys() {
    // `Snapshot` saves exactly these eleven names, three of the root and two for each of four
    // protocols. A key newly written by `SetPerConnectionOptions` must be added here, or a restore
    // would not bring it back.
    std::vector<std::string> names = {"mode", "autoconfig-url", "ignore-hosts"};
    for (const char* protocol : kProtocols) {
      names.push_back(std::string(protocol) + ".host");
      names.push_back(std::string(protocol) + ".port");
    }
    return names;
  }

  // One pending write. It owns its value, so a list abandoned on an error frees everything it
  // holds.
  struct Change {
    size_t index;
    std::string key;
    Variant value;  // null: back to the default
  };

  // Checks every change first (known key, type, range, writable), then makes them all.
  Status Apply(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
      std::string name =
          (c.index == 0 ? std::string() : std::string(kProtocols[c.index - 1]) + ".") + c.key;
      GSettingsSchemaKey* key = g_settings_schema_get_key(schemas[c.index], c.key.c_str());
      // A reset needs no test of type or range. The type is tested first, because the range check
      // expects a value of the key's own type.
      bool fits = c.value == nullptr ||
                  (g_variant_is_of_type(c.value.get(), g_settings_schema_key_get_value_type(key)) &&
                   g_settings_schema_key_range_check(key, c.value.get()));
      // Released only after both tests, which read the type and the range from it.
      g_settings_schema_key_unref(key);
      if (!fits) return Error::New("value out of range for key " + name);
      if (!g_settings_is_writable(settings[c.index], c.key.c_str())) {
        return Error::New("key " + name + " is not writable");
      }
    }
    for (const Change& c : changes) {
      if (c.value == nullptr) {
        g_settings_reset(settings[c.index], c.key.c_str());
      } else if (!g_settings_set_value(settings[c.index], c.key.c_str(), c.value.get())) {
        return Error::New("key " + c.key + " could not be written");
      }
    }
    return Ok();
  }
};

GSettingsSystemProxySettings::GSettingsSystemProxySettings(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Defined here and not in the class because destroying the `unique_ptr` needs the complete `Impl`.
GSettingsSystemProxySettings::~GSettingsSystemProxySettings() = default;

bool GSettingsSystemProxySettings::Usable() {
  GSettingsSchema* schema = LookupSchema(kProxySchema);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  GSettingsBackend* backend = g_settings_backend_get_default();
  if (backend == nullptr) return false;
  // The store is recognised by its GLib type name. A type that none of the branches names is taken
  // as usable.
  std::string_view type = G_OBJECT_TYPE_NAME(backend);
  bool usable = true;
  if (type == "GMemorySettingsBackend") {
    // The fallback when no store is installed: settings would vanish with the process and no
    // other program would see them.
    const char* wanted = std::getenv("GSETTINGS_BACKEND");
    // The memory store is accepted only when the environment asks for it by that exact name.
    usable = wanted != nullptr && std::strcmp(wanted, "memory") == 0;
  } else if (type == "GNullSettingsBackend") {
    usable = false;
  } else if (type.substr(0, 5) == "DConf") {
    // The dconf store is written through its service on the session bus.
    usable = SessionBusKnown();
  }
  g_object_unref(backend);
  return usable;
}

Result<std::unique_ptr<GSettingsSystemProxySettings>> GSettingsSystemProxySettings::Open() {
  auto impl = std::make_unique<Impl>();
  // Each schema is looked up before its settings object is made, because GLib aborts the process
  // when asked for settings of a schema that is not installed. An early return frees what was
  // loaded so far.
  for (size_t i = 0; i < impl->schemas.size(); ++i) {
    std::string id = kProxySchema;
    if (i > 0) id = id + "." + kProtocols[i - 1];
    impl->schemas[i] = LookupSchema(id.c_str());
    if (impl->schemas[i] == nullptr)
      return Error::New("settings schema " + id + " is not installed");
    // The null arguments select the default backend and the path fixed in the schema.
    impl->settings[i] = g_settings_new_full(impl->schemas[i], nullptr, nullptr);
  }
  return std::unique_ptr<GSettingsSystemProxySettings>(
      new GSettingsSystemProxySettings(std::move(impl)));
}

Result<InternetSettings> GSettingsSystemProxySettings::Query() {
  GSettings* root = impl_->settings[0];
  InternetSettings out;
  GString_ mode(g_settings_get_string(root, "mode"));
  GString_ pac(g_settings_get_string(root, "autoconfig-url"));
  out.auto_config_url = pac.get();
  // "manual" becomes direct plus proxy. "auto" becomes direct plus either the URL bit or, with an
  // empty URL, the detection bit. Whatever else the key holds reads as direct access.
  if (std::strcmp(mode.get(), kModeManual) == 0) {
    out.flags = kProxyTypeDirect | kProxyTypeProxy;
  } else if (std::strcmp(mode.get(), kModeAuto) == 0) {
    out.flags = kProxyTypeDirect |
                (out.auto_config_url.empty() ? kProxyTypeAutoDetect : kProxyTypeAutoProxyUrl);
  } else {
    out.flags = kProxyTypeDirect;
  }

  ProxyServerList list;
  // Pointers into `list` in the order of `kProtocols`, so one index serves the schema child and
  // the field.
  std::array<std::optional<ProxyEndpoint>*, 4> slots = {&list.http, &list.https, &list.ftp,
                                                        &list.socks};
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    GSettings* s = impl_->settings[i + 1];
    GString_ host(g_settings_get_string(s, "host"));
    int port = g_settings_get_int(s, "port");
    // An empty host means no proxy for that protocol, whatever its port says.
    if (host.get()[0] == '\0') continue;
    // Used when the stored port is outside 1 to 65535. Index 3 is socks, so a socks host with port
    // 0 reads as port 1080 and an http host with port 0 as port 80.
    uint16_t fallback = i == 3 ? 1080 : 80;
    *slots[i] = ProxyEndpoint{host.get(),
                              port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : fallback};
  }
  out.proxy_server = FormatProxyServer(list);

  std::unique_ptr<char*, StrvDeleter> ignore(g_settings_get_strv(root, "ignore-hosts"));
  for (char** p = ignore.get(); *p != nullptr; ++p) {
    // The separator goes before every entry but the first: "localhost" and "::1" become
    // "localhost;::1".
    if (!out.proxy_override.empty()) out.proxy_override += ';';
    out.proxy_override += *p;
  }
  return out;
}

Status GSettingsSystemProxySettings::SetPerConnectionOptions(const PerConnectionOptions& options) {
  // Only options that are set add changes. Conversions and text checks finish before `Apply` runs,
  // so a bad proxy list or invalid UTF-8 leaves the store as it was.
  std::vector<Impl::Change> changes;
  if (options.flags) {
    uint32_t flags = *options.flags;
    const char* mode = kModeNone;
    // The store has a single mode while the flags may combine, so the fixed proxy wins over the
    // auto-config URL when both bits are set.
    if ((flags & kProxyTypeProxy) != 0) {
      mode = kModeManual;
    } else if ((flags & kProxyTypeAutoProxyUrl) != 0) {
      mode = kModeAuto;
    }
    changes.push_back({0, "mode", Own(g_variant_new_string(mode))});
  }
  if (options.proxy_server) {
    TVX_ASSIGN_OR_RETURN(ProxyServerList list, ParseProxyServer(*options.proxy_server));
    std::array<const std::optional<ProxyEndpoint>*, 4> slots = {&list.http, &list.https, &list.ftp,
                                                                &list.socks};
    for (size_t i = 0; i < kProtocols.size(); ++i) {
      const auto& endpoint = *slots[i];
      // A protocol missing from the new list is written as an empty host and port 0, not skipped.
      // Otherwise its old endpoint would stay in force beside the new ones.
      std::string host = endpoint ? endpoint->host : std::string();
      if (!ValidUtf8(host)) return Error::New("proxy host is not valid UTF-8");
      changes.push_back({i + 1, "host", Own(g_variant_new_string(host.c_str()))});
      changes.push_back({i + 1, "port", Own(g_variant_new_int32(endpoint ? endpoint->port : 0))});
    }
  }
  if (options.proxy_bypass) {
    std::vector<std::string> hosts = BypassHosts(*options.proxy_bypass);
    // Holds pointers into `hosts`, which must stay unchanged until the variant has copied the
    // strings.
    std::vector<const char*> strv;
    for (const std::string& h : hosts) {
      if (!ValidUtf8(h)) return Error::New("proxy bypass entry is not valid UTF-8");
      strv.push_back(h.c_str());
    }
    // The length -1 below makes GLib count up to this null. With no hosts the array holds just the
    // null and an empty list is written.
    strv.push_back(nullptr);
    changes.push_back({0, "ignore-hosts", Own(g_variant_new_strv(strv.data(), -1))});
  }
  if (options.auto_config_url) {
    if (!ValidUtf8(*options.auto_config_url)) {
      return Error::New("auto-config URL is not valid UTF-8");
    }
    changes.push_back(
        {0, "autoconfig-url", Own(g_variant_new_string(options.auto_config_url->c_str()))});
  }
  return impl_->Apply(changes);
}

Status GSettingsSystemProxySettings::Notify(SettingsNotice notice) {
  // Changes wait in this process until flushed to the store, where other programs see them.
  if (notice == SettingsNotice::kSettingsChanged) g_settings_sync();
  return Ok();
}

Result<SettingsSnapshot> GSettingsSystemProxySettings::Snapshot() {
  SettingsSnapshot out;
  for (const std::string& name : Impl::WrittenKeys()) {
    size_t index;
    std::string key;
    if (!impl_->Find(name, index, key)) return Error::New("settings key " + name + " is missing");
    // "" for a key at its default; "=" and the value's text for a value of the user's.
    GVariant* user = g_settings_get_user_value(impl_->settings[index], key.c_str());
    if (user == nullptr) {
      out[name] = "";
      continue;
    }
    // TRUE adds type marks where the text alone would be ambiguous. A port of 8080 is saved as
    // "=8080", the mode as "='manual'" and an empty host list as "=@as []".
    GString_ text(g_variant_print(user, TRUE));
    g_variant_unref(user);
    out[name] = std::string("=") + text.get();
  }
  return out;
}

Status GSettingsSystemProxySettings::Restore(const SettingsSnapshot& snapshot) {
  std::vector<Impl::Change> changes;
  for (const auto& [name, value] : snapshot) {
    size_t index;
    std::string key;
    if (!impl_->Find(name, index, key)) return Error::New("unknown proxy setting " + name);
    // Undoes the encoding of `Snapshot`: the empty text becomes a null value, which `Apply`
    // carries out as a reset.
    if (value.empty()) {
      changes.push_back({index, key, nullptr});
      continue;
    }
    // The first character exists, since the empty text was handled above.
    if (value[0] != '=' || !ValidUtf8(value)) {
      return Error::New("invalid saved value for " + name);
    }
    // The schema supplies the expected type, so text that parses as another type is refused here.
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(impl_->schemas[index], key.c_str());
    const GVariantType* type = g_settings_schema_key_get_value_type(schema_key);
    GError* error = nullptr;
    // Skips the "=" and reads up to the terminating zero. With no end pointer given, trailing
    // characters count as an error.
    Variant parsed = Own(g_variant_parse(type, value.c_str() + 1, nullptr, nullptr, &error));
    // Kept until now because `type` belongs to the key.
    g_settings_schema_key_unref(schema_key);
    if (parsed == nullptr) {
      std::string text = error != nullptr ? error->message : "parse error";
      if (error != nullptr) g_error_free(error);
      return Error::New("invalid saved value for " + name + ": " + text);
    }
    changes.push_back({index, key, std::move(parsed)});
  }
  // Reached only when every entry was understood, so one damaged entry means that none is
  // restored.
  return impl_->Apply(changes);
}

}  // namespace tarvex::common::settings
