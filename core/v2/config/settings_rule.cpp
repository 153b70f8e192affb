/*
 * Converts one routing rule between settings JSON and its protobuf message by walking the message
 * descriptor, so there is no list of fields to keep up to date here. Both directions loop over the
 * declared fields and hand single values to a helper that switches on the field's C++ type. A new
 * field therefore works by itself if it is a bool, string, uint32 or enum, singular or repeated;
 * other types need a case in both helpers. Reading stops at the first value of the wrong kind, and
 * writing skips fields that are empty.
 */
#include "core/v2/config/settings_rule.h"

#include <cstdint>
#include <limits>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace core::v2::config {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using tarvex::Error;

// The tests compare this text in full, so a change of wording has to be made there too.
Error KindError(const FieldDescriptor& field, const char* want) {
  return Error::New("rule field \"" + field.name() + "\": want " + want);
}

// One JSON value of a singular field, or one element of a repeated one.
tarvex::Status ReadOne(const nlohmann::json& value, const FieldDescriptor& field, Message& rule,
                       const Reflection& r) {
  // Decides between appending an element and setting the field. For a repeated field the caller
  // has already checked for an array and cleared the old elements.
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!value.is_boolean()) return KindError(field, "a boolean");
      repeated ? r.AddBool(&rule, &field, value.get<bool>())
               : r.SetBool(&rule, &field, value.get<bool>());
      return tarvex::Ok();
    case FieldDescriptor::CPPTYPE_STRING:
      if (!value.is_string()) return KindError(field, "a text");
      repeated ? r.AddString(&rule, &field, value.get<std::string>())
               : r.SetString(&rule, &field, value.get<std::string>());
      return tarvex::Ok();
    case FieldDescriptor::CPPTYPE_UINT32: {
      // The JSON parser stores non-negative literals as unsigned, so 4 passes, -1 fails here and
      // 4294967296 fails the range test. A JSON value built in code from a signed int is not
      // marked unsigned and fails as well, even when positive.
      if (!value.is_number_unsigned() ||
          value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return KindError(field, "an unsigned 32-bit number");
      }
      auto n = static_cast<uint32_t>(value.get<uint64_t>());
      repeated ? r.AddUInt32(&rule, &field, n) : r.SetUInt32(&rule, &field, n);
      return tarvex::Ok();
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Enumerations are open: a number without a name is kept as that number.
      if (!value.is_number_integer() || value.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
          value.get<int64_t>() > std::numeric_limits<int32_t>::max()) {
        return KindError(field, "an enumeration number");
      }
      auto n = static_cast<int>(value.get<int64_t>());
      // The "EnumValue" calls take a plain int, which lets a number without a name through; the
      // descriptor-based calls would need a named value.
      repeated ? r.AddEnumValue(&rule, &field, n) : r.SetEnumValue(&rule, &field, n);
      return tarvex::Ok();
    }
    // Reached only when the JSON gives a value for a field of another type; a missing or null key
    // is skipped earlier.
    default:
      return KindError(field, "a value this reader knows");
  }
}

// An index of 0 or more picks that element of a repeated field, and -1 reads a singular one. A
// field type without a case becomes null, which the reader treats as absent when the field is
// singular.
nlohmann::ordered_json WriteOne(const Message& rule, const FieldDescriptor& field, const Reflection& r,
                        int index) {
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r.GetRepeatedBool(rule, &field, index) : r.GetBool(rule, &field);
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? r.GetRepeatedString(rule, &field, index) : r.GetString(rule, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r.GetRepeatedUInt32(rule, &field, index) : r.GetUInt32(rule, &field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return repeated ? r.GetRepeatedEnumValue(rule, &field, index) : r.GetEnumValue(rule, &field);
    default:
      return nullptr;
  }
}

}  // namespace

// Fields are written as they are read, so on an error those declared before the failing one have
// already changed. Callers that need the old rule must keep a copy.
tarvex::Status ReadSettingsRule(const nlohmann::json& object, ::config::Rule& rule) {
  if (!object.is_object()) return Error::New("rule: want a JSON object");
  const auto* descriptor = rule.GetDescriptor();
  const auto* reflection = rule.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& field = *descriptor->field(i);
    auto found = object.find(field.name());
    if (found == object.end() || found->is_null()) continue;
    if (field.is_repeated()) {
      if (!found->is_array()) return KindError(field, "a list");
      // The JSON list replaces the old one instead of adding to it, and an empty list empties the
      // field.
      reflection->ClearField(&rule, &field);
      for (const auto& element : *found) {
        TVX_RETURN_IF_ERROR(ReadOne(element, field, rule, *reflection));
      }
    } else {
      TVX_RETURN_IF_ERROR(ReadOne(*found, field, rule, *reflection));
    }
  }
  return tarvex::Ok();
}

// The ordered JSON type keeps fields in the order they are inserted; the plain one would sort them
// by name.
nlohmann::ordered_json WriteSettingsRule(const ::config::Rule& rule) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  const auto* descriptor = rule.GetDescriptor();
  const auto* reflection = rule.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& field = *descriptor->field(i);
    if (field.is_repeated()) {
      int n = reflection->FieldSize(rule, &field);
      if (n == 0) continue;
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (int k = 0; k < n; ++k) list.push_back(WriteOne(rule, field, *reflection, k));
      object[field.name()] = std::move(list);
    } else if (reflection->HasField(rule, &field)) {
      // For a field without explicit presence, HasField is true only for a non-default value, so
      // false, 0 and "" are left out. Reading such JSON over a rule that already holds a value
      // keeps that value.
      object[field.name()] = WriteOne(rule, field, *reflection, -1);
    }
  }
  return object;
}

}  // namespace core::v2::config
