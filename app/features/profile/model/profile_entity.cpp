/*
 * Turns a user override into JSON text and back, reads the members that both profile cases share,
 * builds and prints failures, and derives configuration file paths. Parsing reports bad input
 * through the returned result, and stops at the first key of the wrong kind. What `ToStr` writes
 * is accepted by `FromStr`, since both treat null as an absent value.
 */
#include "app/features/profile/model/profile_entity.h"

#include <QDir>

#include <cmath>

#include <nlohmann/json.hpp>

namespace app::features::profile::model {
namespace {

using Json = nlohmann::ordered_json;

// For {"name":3} the message reads: user override "name": expected a string, got number.
tarvex::Error WrongKind(const char* key, const Json& value, const char* wanted) {
  return tarvex::Error::New(std::string("user override \"") + key + "\": expected " + wanted +
                            ", got " + value.type_name());
}

// A JSON number as an integer, truncated toward zero.
std::optional<int64_t> WholeNumber(const Json& value) {
  // Integers are taken directly, because a detour through double would lose digits above 2^53.
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bounds lie just inside the int64_t range of about 9.22e18, since casting a double
    // outside that range is undefined. 12.7 becomes 12 and -1.5 becomes -1, while 1e19 gives no
    // value.
    if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

template <class T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string UserOverride::ToStr() const {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the text.
  Json json = Json::object();
  json["version"] = version;
  json["name"] = OrNull(name);
  json["isAutoUpdateDisable"] = is_auto_update_disable;
  json["updateInterval"] = OrNull(update_interval);
  json["enableWarp"] = OrNull(enable_warp);
  json["enableFragment"] = OrNull(enable_fragment);
  return json.dump();
}

tarvex::Result<UserOverride> UserOverride::FromStr(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which has to be tested before
  // anything else is asked of it.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return tarvex::Error::New("user override is not JSON");
  if (!json.is_object()) return tarvex::Error::New("user override is not a JSON object");
  // There has only been version 1 so far.
  if (auto it = json.find("version"); it != json.end()) {
    // 2 passes, while 1.5 and "1" fail. The number itself is not copied: `out` keeps its default
    // version of 1.
    if (!it->is_null() && !it->is_number_integer()) return WrongKind("version", *it, "an integer");
  }
  json["version"] = 1;

  UserOverride out;
  // Merges a missing key and a null into one case. The pointer refers into `json`, so `json` must
  // not change while it is in use.
  auto present = [&](const char* key) -> const Json* {
    auto it = json.find(key);
    return it == json.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = present("name")) {
    if (!v->is_string()) return WrongKind("name", *v, "a string");
    out.name = v->get<std::string>();
  }
  if (const Json* v = present("isAutoUpdateDisable")) {
    if (!v->is_boolean()) return WrongKind("isAutoUpdateDisable", *v, "a boolean");
    out.is_auto_update_disable = v->get<bool>();
  }
  if (const Json* v = present("updateInterval")) {
    auto hours = WholeNumber(*v);
    if (!hours) return WrongKind("updateInterval", *v, "a number");
    out.update_interval = *hours;
  }
  // Each key is paired with the address of its field in `out`, so both flags share one check; a 0
  // or 1 is refused, as only true and false are booleans.
  for (auto [key, field] : {std::pair{"enableWarp", &out.enable_warp},
                            std::pair{"enableFragment", &out.enable_fragment}}) {
    if (const Json* v = present(key)) {
      if (!v->is_boolean()) return WrongKind(key, *v, "a boolean");
      *field = v->get<bool>();
    }
  }
  return out;
}

// The lambda spells out its reference return type; a deduced one would return a copy and leave the
// caller a dangling reference. The result lives only as long as `profile`.
const std::string& IdOf(const ProfileEntity& profile) {
  return std::visit([](const auto& p) -> const std::string& { return p.id; }, profile);
}
const std::string& NameOf(const ProfileEntity& profile) {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, profile);
}
bool IsActive(const ProfileEntity& profile) {
  return std::visit([](const auto& p) { return p.active; }, profile);
}

// The factories fill only the fields of their own kind. Equality compares every field, so a stray
// value in another one would make two like failures differ.
ProfileFailure ProfileFailure::Unexpected(std::optional<std::string> error,
                                          std::optional<std::string> stack_trace) {
  ProfileFailure f;
  f.kind = Kind::kUnexpected;
  f.error = std::move(error);
  f.stack_trace = std::move(stack_trace);
  return f;
}
ProfileFailure ProfileFailure::NotFound() {
  ProfileFailure f;
  f.kind = Kind::kNotFound;
  return f;
}
ProfileFailure ProfileFailure::InvalidConfig(
    std::optional<std::string> message,
    std::optional<settings::data::ConfigOptionFailure> failure) {
  ProfileFailure f;
  f.kind = Kind::kInvalidConfig;
  f.message = std::move(message);
  f.config_option_failure = std::move(failure);
  return f;
}
ProfileFailure ProfileFailure::CancelByUser(std::optional<std::string> message) {
  ProfileFailure f;
  f.kind = Kind::kCancelByUser;
  f.message = std::move(message);
  return f;
}

QString ProfilePathResolver::directory() const { return QDir(support_dir_).filePath("configs"); }
QString ProfilePathResolver::file(const QString& id) const {
  return QDir(directory()).filePath(id + ".json");
}
// Built through `file`, so a temporary file shares the folder of the final one and also ends in
// .json.
QString ProfilePathResolver::tempFile(const QString& stem) const { return file(stem + ".tmp"); }

std::string ProfileFailure::ToString() const {
  auto text = [](const std::optional<std::string>& value) { return value.value_or("null"); };
  switch (kind) {
    case Kind::kUnexpected:
      return "ProfileFailure.unexpected(error: " + text(error) + ", stackTrace: " +
             text(stack_trace) + ")";
    case Kind::kNotFound:
      return "ProfileFailure.notFound()";
    case Kind::kInvalidConfig:
      return "ProfileFailure.invalidConfig(message: " + text(message) + ", configOptionFailure: " +
             (config_option_failure ? config_option_failure->ToString() : "null") + ")";
    case Kind::kCancelByUser:
      return "ProfileFailure.cancelByUser(message: " + text(message) + ")";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return "ProfileFailure";
}

}  // namespace app::features::profile::model
