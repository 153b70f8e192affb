/*
 * Reduces a configuration text to the lists the user may edit: BuildProfileConfigView parses it,
 * passes the outbounds through IsEditable, moves those that qualify into a new object and
 * serializes that. Ordered JSON keeps the object keys in the order they came in. Malformed input
 * is reported through the result, as parsing runs without exceptions.
 */
#include "app/features/profile/details/profile_config_view.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace app::features::profile::details {
namespace {

using Json = nlohmann::ordered_json;

bool IsOneOf(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

bool IsEditable(const Json& outbound) {
  if (!outbound.is_object()) return false;
  const auto type = outbound.find("type");
  if (type == outbound.end() || type->is_null()) return false;
  if (IsOneOf(*type, {"selector", "urltest", "dns", "block"})) return false;
  const auto tag = outbound.find("tag");
  // A tag that is missing or no string passes, as IsOneOf is false for values other than strings.
  // By the same rule a "type" of 3 passes the check above.
  return tag == outbound.end() || !IsOneOf(*tag, {"direct", "bypass", "direct-fragment"});
}

}  // namespace

tarvex::Result<std::string> BuildProfileConfigView(std::string_view text,
                                                   const core::logger::Logger& logger) {
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that cannot be parsed gives a discarded value, which is no object either, so this check
  // covers both failures.
  if (!root.is_object()) return tarvex::Error::New("the configuration is no JSON object");
  Json outbounds = Json::array();
  if (const auto found = root.find("outbounds"); found != root.end() && found->is_array()) {
    for (auto& outbound : *found) {
      if (IsEditable(outbound)) outbounds.push_back(std::move(outbound));
    }
  }
  Json endpoints = Json::array();
  if (const auto found = root.find("endpoints"); found != root.end()) {
    if (!found->is_array()) return tarvex::Error::New("\"endpoints\" is no list");
    endpoints = std::move(*found);
  }
  logger.Info("Profile details parsed: " + std::to_string(outbounds.size()) + " outbounds, " +
              std::to_string(endpoints.size()) + " endpoints");
  Json view = Json::object();
  view["outbounds"] = std::move(outbounds);
  view["endpoints"] = std::move(endpoints);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return view.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsJson(std::string_view text) { return Json::accept(text); }

}  // namespace app::features::profile::details
