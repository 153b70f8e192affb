#pragma once

// The routing-rule records of the settings JSON's "rules" list. In that JSON each field of
// config.Rule stands under its snake-case field name ("rule_sets", not the protobuf JSON name
// "rule_set") and enumerations are numbers, so the protobuf JSON reader, which takes either
// name and enumeration names as well, is not used.

#include <nlohmann/json_fwd.hpp>

#include "tarvex/common/error.h"
#include "v2/config/route_rule.pb.h"

namespace core::v2::config {

// Lays a JSON object over `rule`: keys it does not know are ignored, a missing key (or null)
// leaves the field as it was, and a value of the wrong JSON kind fails with the field's name.
tarvex::Status ReadSettingsRule(const nlohmann::json& object, ::config::Rule& rule);

// The JSON object of `rule`, fields in declaration order; empty fields are left out.
nlohmann::ordered_json WriteSettingsRule(const ::config::Rule& rule);

}  // namespace core::v2::config
