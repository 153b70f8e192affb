#pragma once

// What a subscription may override of the user's options. A profile download hands its
// response headers (and the header-like lines at the top of its body) to
// GetOverridableQuarnVPNOptions, which walks the options message and writes every field that
// carries the overridable mark from the matching header. No field of the message carries the
// mark, and nested messages are references the walk does not enter, so the result is always the
// present, empty message; the walk and its parsers are kept for records that do carry marks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarvex/common/error.h"
#include "v2/quarnvpnoptions/quarnvpn_options.pb.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace core::v2::quarnvpnoptions {

// Header name → its values, as an HTTP response gives them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A tree of texts: dotted header names ("a.b.c") become nested maps.
struct NestedMap {
  using Entry = std::variant<std::string, std::shared_ptr<NestedMap>>;
  std::map<std::string, Entry> entries;
};

// A dynamically typed value for the field parsers: none, a boolean, a signed or unsigned
// number, or a text.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, std::string>;

// Always a new message; parse errors of single fields are dropped.
std::unique_ptr<::quarnvpnoptions::QuarnVPNOptions> GetOverridableQuarnVPNOptions(
    const HeaderMap& headers);

// Splits each key at "." into nested maps; the innermost entry holds the first value. A key
// with no values is skipped; a later key replaces an entry of another kind under the same name.
NestedMap ConvertFlatToNested(const HeaderMap& flat);

// Whether a field carries the overridable mark. The options schema marks none.
using OverridableMark = std::function<bool(const google::protobuf::FieldDescriptor&)>;
bool NoFieldIsMarked(const google::protobuf::FieldDescriptor& field);

// Writes the marked singular fields of `record` from the entries of `values` under their JSON
// names: booleans by ParseBool, 64-bit signed and unsigned fields by ParseInt and ParseUint,
// texts as given; narrower numbers, other kinds, entries that fail to parse and entries of the
// wrong shape leave the field unchanged. Message fields are references and are not entered.
void SetOverridableFields(google::protobuf::Message& record, const NestedMap& values,
                          const OverridableMark& marked = NoFieldIsMarked);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; a boolean as
// it is. Any other text fails with a syntax error naming it; any other value with
// "invalid bool value".
tarvex::Result<bool> ParseBool(const Value& value);
// A signed number as it is, or a base-10 signed 64-bit text; otherwise "invalid int value".
tarvex::Result<int64_t> ParseInt(const Value& value);
// An unsigned number as it is, or a base-10 unsigned 64-bit text; otherwise "invalid uint value".
tarvex::Result<uint64_t> ParseUint(const Value& value);

}  // namespace core::v2::quarnvpnoptions
