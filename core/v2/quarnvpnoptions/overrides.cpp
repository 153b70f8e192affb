/*
 * Turns flat, dotted header names into a tree of texts and copies the fitting ones into a protobuf
 * message through reflection. GetOverridableQuarnVPNOptions chains the two steps:
 * ConvertFlatToNested builds the tree, then SetOverridableFields looks up each marked singular
 * field and picks a parser by the field's type. Number texts end in ParseDecimal, whose errors
 * quote the input; the walk drops those errors and keeps the field's old value.
 */
#include "core/v2/quarnvpnoptions/overrides.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace core::v2::quarnvpnoptions {
namespace {

using google::protobuf::FieldDescriptor;
using tarvex::Error;

Error SyntaxError(std::string_view text) {
  return Error::New("parsing \"" + std::string(text) + "\": invalid syntax");
}

Error RangeError(std::string_view text) {
  return Error::New("parsing \"" + std::string(text) + "\": value out of range");
}

// Accepts a whole base-10 text or fails, with no partial result. std::from_chars skips no blanks
// and takes no plus sign, so a leading "+" is stripped first. For an unsigned T either sign stays
// in place and fails as syntax: "+7" gives 7 as int64_t but an error as uint64_t.
template <class T>
tarvex::Result<T> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // A leading "+" is a sign only for signed numbers, as "-" is.
  if constexpr (std::is_signed_v<T>) {
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      // from_chars would read the rest of "+-1" as -1, so a second sign has to be refused before
      // the call.
      if (!digits.empty() && digits.front() == '-') return SyntaxError(text);
    }
  }
  if (digits.empty() || digits == "-") return SyntaxError(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // Tested before the end position, so overflowing digits report a range error even when other
  // characters follow them.
  if (ec == std::errc::result_out_of_range) return RangeError(text);
  // Stopping short of the end means trailing characters: "1x" yields 1 from the call and is still
  // refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return SyntaxError(text);
  return value;
}

}  // namespace

std::unique_ptr<::quarnvpnoptions::QuarnVPNOptions> GetOverridableQuarnVPNOptions(
    const HeaderMap& headers) {
  auto options = std::make_unique<::quarnvpnoptions::QuarnVPNOptions>();
  SetOverridableFields(*options, ConvertFlatToNested(headers));
  return options;
}

NestedMap ConvertFlatToNested(const HeaderMap& flat) {
  NestedMap root;
  for (const auto& [key, values] : flat) {
    // front() below needs at least one value, and skipping this early also leaves no empty
    // branches in the tree.
    if (values.empty()) continue;
    NestedMap* current = &root;
    std::string_view rest = key;
    for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      auto& entry = current->entries[std::string(rest.substr(0, dot))];
      auto* child = std::get_if<std::shared_ptr<NestedMap>>(&entry);
      // A name seen for the first time holds an empty text, the variant's first alternative, so
      // this test covers both a new name and an existing text. The header map is sorted and "a"
      // comes before "a.b", so when both are given the text under "a" gives way to the map.
      if (child == nullptr) {
        entry = std::make_shared<NestedMap>();
        child = std::get_if<std::shared_ptr<NestedMap>>(&entry);
      }
      current = child->get();
      rest.remove_prefix(dot + 1);
    }
    current->entries[std::string(rest)] = values.front();
  }
  return root;
}

bool NoFieldIsMarked(const FieldDescriptor&) { return false; }

void SetOverridableFields(google::protobuf::Message& record, const NestedMap& values,
                          const OverridableMark& marked) {
  const auto* descriptor = record.GetDescriptor();
  const auto* reflection = record.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor& field = *descriptor->field(i);
    if (field.is_repeated() || !marked(field)) continue;
    const std::string& name = field.json_name();
    if (name.empty()) continue;
    auto found = values.entries.find(name);
    if (found == values.entries.end()) continue;
    const auto* text = std::get_if<std::string>(&found->second);
    if (text == nullptr) continue;
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        if (auto v = ParseBool(*text)) reflection->SetBool(&record, &field, *v);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        if (auto v = ParseInt(*text)) reflection->SetInt64(&record, &field, *v);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (auto v = ParseUint(*text)) reflection->SetUInt64(&record, &field, *v);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        reflection->SetString(&record, &field, *text);
        break;
      default:
        // Narrower numbers never take a parsed value; message fields are references, which the
        // walk does not enter.
        break;
    }
  }
}

tarvex::Result<bool> ParseBool(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return Error::New("invalid bool value");
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*text == no) return false;
  }
  return SyntaxError(*text);
}

tarvex::Result<int64_t> ParseInt(const Value& value) {
  // Only the exact alternative counts: an unsigned 1 is refused although it would fit.
  if (const auto* n = std::get_if<int64_t>(&value)) return *n;
  if (const auto* text = std::get_if<std::string>(&value)) return ParseDecimal<int64_t>(*text);
  return Error::New("invalid int value");
}

tarvex::Result<uint64_t> ParseUint(const Value& value) {
  if (const auto* n = std::get_if<uint64_t>(&value)) return *n;
  if (const auto* text = std::get_if<std::string>(&value)) return ParseDecimal<uint64_t>(*text);
  return Error::New("invalid uint value");
}

}  // namespace core::v2::quarnvpnoptions
