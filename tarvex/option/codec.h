#pragma once

// Strict JSON codec for the engine's option records.
//
// A record declares its keys once, in written order, with a visitor template:
//
//   struct TLSFragmentOptions {
//     bool enabled = false;
//     std::string size;
//     template <class V> void Fields(V& v) {
//       v("enabled", enabled);
//       v("size", size);
//     }
//   };
//
//   struct NTPOptions {
//     bool enabled = false;
//     Duration interval;                      // value type with its own JSON form
//     ServerOptions server;                   // a shared block, merged at this level
//     DialerOptions dialer;
//     std::optional<TLSFragmentOptions> tls;  // nested object, left out when absent
//     template <class V> void Fields(V& v) {
//       v("enabled", enabled);
//       v("interval", interval);
//       v.Embed(server);                      // the block's keys sit here, in its own order
//       v.Embed(dialer);
//       v("tls", tls);
//       v("server_port_hint", hint, kAlwaysWrite);  // written even when empty
//     }
//   };
//
// The same `Fields` drives reading (`ReadValue`), writing (`WriteValue`) and the emptiness test
// used by rule validity (`HasSetFieldExcept`). Member kinds understood by the visitor:
//   bool, integers (range-checked), double, std::string,
//   std::optional<T>       absent vs present: written whenever present, even if empty,
//   std::vector<T>         JSON array,
//   std::map<std::string, T>  object of T (names in sorted order),
//   std::vector<std::pair<std::string, T>>  object of T (names in document order),
//   Listable<T>            one value or an array; written bare when it holds exactly one,
//   FreeForm               any JSON object, stored as read, written with sorted keys,
//   Json                   any JSON value, stored as read,
//   IPPrefix               prefix text (JsonCodec specialisation in types.h),
//   records                (types with `Fields`): nested object, always written (held by value),
//   custom value types     (members `Status UnmarshalJSON(const Json&, JsonPath&)` and
//                          `Result<Json> MarshalJSON() const`, optionally `bool IsEmpty() const`
//                          for "left out when empty" and `bool IsUnset() const` for validity;
//                          `Status StreamJSON(detail::JsonTextWriter&, bool merged, bool& hollow)
//                          const` writes their text without a tree, see StreamValue).
// Every key is left out when its value is empty (false, 0, "", no element, absent optional)
// unless flagged kAlwaysWrite. Records by value and custom types without `IsEmpty` are always
// written.
//
// Reading rules: keys are matched exactly, then ignoring ASCII letter case; a key that no field
// takes is refused with `json: unknown field "x"`; every failure is prefixed with the path of
// the failing value (`outbounds[0].x: ...`, `route.rules[2].port[1]: ...`); null reads as the
// empty value; the first failure ends the read.
//
// Typed entries (a keyword such as `type` plus the selected record's keys at the same level)
// use a `TypeTable`: keyword -> record. A table is a plain array of `TypeEntry` values:
//
//   const TypeTable& OutboundTypes() {
//     static const TypeEntry kTypes[] = {
//         RecordType<SocksOutboundOptions>("socks"),
//         NoRecordType("block"),
//         RecordType<FreeForm>("custom"),
//     };
//     static const TypeTable kTable(kTypes);
//     return kTable;
//   }
//
// `RecordType<T>` also records whether T offers `TakeDialerOptions()` /
// `ReplaceDialerOptions(DialerOptions)` and `TakeServerOptions()` /
// `ReplaceServerOptions(ServerOptions)`, so callers reach those blocks without knowing T.
// The entry kinds read and write themselves with `ReadSelected` and `WriteEntry` below;
// `TypeTagEntry` (typed_entry.h) is the shared shape of inbounds and outbounds (`type` + `tag`):
//
//   Outbound out;                                   // after ReadJsonText(text, out)
//   if (auto* socks = out.Get<SocksOutboundOptions>()) ...
//   out.Mutable<SocksOutboundOptions>().version = "5";
//   ServerOptions server;
//   if (out.TakeServerOptions(&server)) ...        // any record that carries the block
//
// Where the per-type records plug in: `InboundTypes()` (inbound_types.cpp),
// `OutboundTypes()` (outbound_types.cpp) and `TransportTypes()` (transport_types.cpp) hold the
// tables; the records themselves live in their own headers next to this one.
//
// Nothing in this package throws across its interface: JSON library exceptions are caught and
// returned as errors.

#include <any>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvex/common/error.h"
#include "tarvex/common/strings.h"

namespace tarvex::option {

namespace internal {

// The object type of `Json`: members in document order, as `nlohmann::ordered_json` keeps them,
// and a mark for the ordered objects of the merge helpers, which the compact writer lays out
// with a blank after each colon and comma. The mark travels with copies and moves of the object.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct MarkedOrderedMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
  bool spaced = false;
};

}  // namespace internal

using Json = nlohmann::basic_json<internal::MarkedOrderedMap>;

// Objects and arrays nested deeper than this are refused by `ParseJson`.
inline constexpr int kMaxJsonDepth = 128;

// Parses the first complete JSON value of `text`; whatever follows it is not looked at. An empty
// text, a syntax error or nesting deeper than kMaxJsonDepth gives an error. Never throws.
Result<Json> ParseJson(std::string_view text);

// How a tree is written beyond its indent.
struct JsonTextStyle {
  // "<", ">" and "&" inside strings written as \u003c, \u003e and \u0026.
  bool escape_html = false;
};

// JSON text of a tree: compact when `indent` < 0, else indented by that many spaces. Invalid
// UTF-8 in texts is replaced by U+FFFD. Never throws. The compact form writes the ordered
// objects of the merge helpers (see `MarkOrderedObjects`) as "{", each key, ": ", its value,
// members separated by ", ", then "}"; every other object and every array has no blanks.
std::string DumpJson(const Json& value, int indent = -1, JsonTextStyle style = {});

// The text in double quotes as a message prints a key: printable characters as they are, a
// backslash before `"` and `\`, escapes for the rest (\n, \x01, \u00ad ...).
std::string QuoteText(std::string_view text);

// Where a value sits in the document, for messages: keys joined by ".", indexes as "[n]".
class JsonPath {
 public:
  void PushKey(std::string_view key) { segments_.push_back({std::string(key), 0, false}); }
  void PushIndex(size_t index) { segments_.push_back({{}, index, true}); }
  void Pop() { segments_.pop_back(); }
  bool empty() const { return segments_.empty(); }

  std::string String() const;

  // Inside a typed entry the reader works in merged mode: members whose value IsHollow are
  // skipped at every depth of objects and numbers pass through double precision, exactly as if
  // the entry's remainder had been written back as an ordered object and read again.
  bool merged() const { return merged_; }
  // An empty path in the same mode, for trial reads whose messages are not shown.
  JsonPath Detached() const {
    JsonPath p;
    p.merged_ = merged_;
    return p;
  }
  class MergedScope {
   public:
    explicit MergedScope(JsonPath& path) : path_(path), saved_(path.merged_) {
      path.merged_ = true;
    }
    ~MergedScope() { path_.merged_ = saved_; }
    MergedScope(const MergedScope&) = delete;
    MergedScope& operator=(const MergedScope&) = delete;

   private:
    JsonPath& path_;
    bool saved_;
  };

  // "path: message", or the message alone at the root.
  Error Fail(std::string_view message) const;
  // "path: " before the failure's text (the failure stays its cause).
  Error Wrap(const Error& cause) const;

 private:
  struct Segment {
    std::string key;
    size_t index;
    bool is_index;
  };
  std::vector<Segment> segments_;
  bool merged_ = false;
};

enum FieldFlags : unsigned {
  kOmitEmpty = 0,
  kAlwaysWrite = 1,  // written even when the value is empty
};

template <class T>
class Listable;
struct FreeForm;

// ---------------------------------------------------------------------------------------------
// Value concepts.

namespace detail {
// Stands in for every visitor when asking whether a type declares `Fields`.
struct AnyVisitor {
  template <class M>
  void operator()(std::string_view, M&, unsigned = 0) {}
  template <class R>
  void Embed(R&) {}
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
// An object read into name/value pairs that keep the document's order.
template <class T>
struct IsStringPairs : std::false_type {};
template <class T, class A>
struct IsStringPairs<std::vector<std::pair<std::string, T>, A>> : std::true_type {};
}  // namespace detail

template <class T>
concept CustomJson = requires(T& t, const T& ct, const Json& j, JsonPath& p) {
  { t.UnmarshalJSON(j, p) } -> std::same_as<Status>;
  { ct.MarshalJSON() } -> std::same_as<Result<Json>>;
};

template <class T>
concept JsonRecord = !CustomJson<T> && requires(T & t, detail::AnyVisitor& v) {
  t.Fields(v);
};

// The JSON form of a type that cannot carry the members above (a type of another package).
// Specialise with
//   static Status Read(const Json&, T&, JsonPath&);
//   static Result<Json> Write(const T&);
//   static bool IsEmpty(const T&);
template <class T>
struct JsonCodec;

template <class T>
concept ExternalJson = requires(const Json& j, T& t, const T& ct, JsonPath& p) {
  { JsonCodec<T>::Read(j, t, p) } -> std::same_as<Status>;
  { JsonCodec<T>::Write(ct) } -> std::same_as<Result<Json>>;
};

// ---------------------------------------------------------------------------------------------
// Generic reading and writing.

// Reads `j` into `out`. Records are read strictly (undefined keys refused).
template <class T>
Status ReadValue(const Json& j, T& out, JsonPath& path);
// Reads a record leniently: keys that it does not define are ignored.
template <class T>
Status ReadRecordLenient(const Json& j, T& out, JsonPath& path);
// The record reading and writing of `Fields`, for custom types that have other JSON forms too
// (a boolean or an object, say) and read or write their object form through these.
template <class T>
Status ReadFields(const Json& j, T& out, JsonPath& path);
template <class T>
Result<Json> WriteFields(const T& value);
// The JSON tree of a value; records give objects with their keys in declared order.
template <class T>
Result<Json> WriteValue(const T& value);
// "Left out when empty": false, 0, "", no element, absent optional, IsEmpty() of custom types.
template <class T>
bool IsEmptyValue(const T& value);
// "Equals its empty value" for validity tests: like IsEmptyValue, except that a Listable counts
// as set once present (even with no element).
template <class T>
bool IsUnsetValue(const T& value);

namespace detail {

// Integers of at most this magnitude pass through double precision unchanged.
inline constexpr int64_t kExactInteger = int64_t{1} << 53;

// Writes JSON text straight from values, laid out as `DumpJson` lays out their trees: indented
// by `indent` spaces, or compact when negative. Objects and arrays are opened and closed around
// their members; a member (or element) begins with its separator and key and ends either kept or
// dropped, so a member found hollow after writing it leaves no trace. In merged mode (the
// remainder of a typed entry) values are written as the merge helpers leave their trees:
// hollow members dropped at every depth, numbers through double precision, ordered objects.
class JsonTextWriter {
 public:
  JsonTextWriter(std::string& out, int indent, bool escape_html);

  void OpenObject(bool spaced) { Open('{', spaced); }
  // True when the object got no member.
  bool CloseObject() { return Close('}'); }
  void OpenArray() { Open('[', false); }
  bool CloseArray() { return Close(']'); }
  // The returned mark is what EndElement goes back to when it drops the member.
  size_t BeginMember(std::string_view key);
  size_t BeginElement();
  void EndElement(size_t mark, bool drop);

  void String(std::string_view text);
  void Bool(bool value);
  void Null();
  void Signed(int64_t value, bool merged);
  void Unsigned(uint64_t value, bool merged);
  // A whole tree; in merged mode the result tells whether it is hollow.
  bool Tree(const Json& value, bool merged);

 private:
  struct Frame {
    bool spaced;
    size_t count;  // members kept
  };
  void Open(char bracket, bool spaced);
  bool Close(char bracket);
  // `rounds`: the integer passes through double precision first.
  template <class I>
  void Integer(I value, bool rounds);

  std::string& out_;
  const int indent_;
  const bool escape_html_;
  std::vector<Frame> frames_;
};

// Writes `value` as text, exactly as DumpJson writes the tree of WriteValue(value) (after the
// merge helpers' treatment in merged mode). `hollow` tells, in merged mode, whether the written
// value is hollow.
template <class T>
Status StreamValue(const T& value, JsonTextWriter& writer, bool merged, bool& hollow);
// The members of a record, into the object open in `writer`.
template <class T>
Status StreamFields(const T& record, JsonTextWriter& writer, bool merged);

}  // namespace detail

// Reads a whole JSON text (first value only) into a value; errors as ReadValue.
// The readers check every value's kind before using it, so the JSON library has no reason to
// throw; the catch keeps that promise at the boundary even for an allocation failure.
template <class T>
Status ReadJsonText(std::string_view text, T& out) {
  try {
    auto tree = ParseJson(text);
    if (!tree.ok()) return tree.error();
    JsonPath path;
    return ReadValue(*tree, out, path);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}
// The compact (or indented) JSON text of a value, written straight from the value without
// building its tree: the same text as DumpJson(WriteValue(value)).
template <class T>
Result<std::string> WriteJsonText(const T& value, int indent = -1, JsonTextStyle style = {}) {
  try {
    std::string out;
    detail::JsonTextWriter writer(out, indent, style.escape_html);
    bool hollow = false;
    Status written = detail::StreamValue(value, writer, /*merged=*/false, hollow);
    if (!written.ok()) return written.error();
    return out;
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

// Whether any field of `record` other than those named in `except` differs from its empty value
// (IsUnsetValue), looking through embedded blocks.
template <class T>
bool HasSetFieldExcept(const T& record, std::initializer_list<std::string_view> except);

// "json: cannot unmarshal <kind of j> into <target>".
Error TypeMismatch(const Json& j, std::string_view target, const JsonPath& path);
// The JSON reader's name of the kind of a value: "string", "number", "bool", "array", ...
std::string_view JsonKind(const Json& j);

// ---------------------------------------------------------------------------------------------
// Ordered-object helpers behind the typed entries.

// True for an object or array that holds only empty objects and arrays, at any depth (an empty
// object or array included).
bool IsHollow(const Json& value);
// Drops, at every depth of objects, each member whose value IsHollow; array elements all stay
// (objects inside them are pruned the same way).
void PruneHollowMembers(Json& value);
// Passes every number through double precision, as the merge does: integers up to 2^53 stay
// exact, larger ones round; integral doubles become integers again.
void NormalizeNumbers(Json& value);

// The value written to JSON as an ordered object with numbers held as doubles. A value whose
// JSON is not an object: "expected json object start, but starts with " and its first token.
template <class T>
Result<Json> ToMap(const T& value);
Result<Json> ToMapTree(Json tree);
// Keys of each object in turn; a new key goes to the end, a known key keeps its place and takes
// the new value. The result is an ordered object at every depth (MarkOrderedObjects).
Result<Json> MergeObjects(std::vector<Json> objects);
// Drops absent values; one left is returned as it is; several are merged, pruned and written as
// an ordered object.
Result<Json> MarshallObjects(std::vector<std::optional<Json>> values);
// The same for two present values, moved rather than copied.
Result<Json> MarshallObjects(Json first, Json second);
// Makes room in an object for `extra` more members without copying: an object's members hold
// constant keys, so growing it in place copies every value it holds. Other values are left as
// they are.
void ReserveMembers(Json& object, size_t extra);
// Marks every object in `value`, at every depth and inside arrays, as an ordered object of the
// merge helpers, for the compact writer of `DumpJson`.
void MarkOrderedObjects(Json& value);

// Reads `object` without the keys of `excluded` (exact key text) strictly into `out`, in
// merged mode (see JsonPath::merged). Nothing is copied for records with `Fields`.
template <class T>
Status ReadExcluding(const Json& object, const Json& excluded, T& out, JsonPath& path);
// With a target: ReadExcluding. Without one the rest of `object` must be hollow, else
// "unexpected key: " and the first remaining key in text order.
template <class T>
Status UnmarshallExcluded(const Json& object, const Json& parent, T* target, JsonPath& path);
Status CheckHollowExcept(const Json& object, const Json& excluded, const JsonPath& path);

// ---------------------------------------------------------------------------------------------
// Typed-entry tables.

struct DialerOptions;
struct ServerOptions;

// One type keyword and the record it selects. `read` is null for a type without record.
struct TypeEntry {
  std::string_view keyword;
  // Reads `object` without the keys of `excluded` into the record (see ReadExcluding).
  Status (*read)(const Json& object, const Json& excluded, std::any& record,
                 JsonPath& path) = nullptr;
  Result<Json> (*write)(const std::any& record) = nullptr;
  // Writes the record's members as text into the open object of the entry, in merged mode;
  // null when the record's text comes from its tree (see RecordType).
  Status (*stream)(const std::any& record, detail::JsonTextWriter& writer) = nullptr;
  // Block access; null when the record carries no such block.
  bool (*take_dialer)(const std::any& record, DialerOptions* out) = nullptr;
  bool (*replace_dialer)(std::any& record, const DialerOptions& block) = nullptr;
  bool (*take_server)(const std::any& record, ServerOptions* out) = nullptr;
  bool (*replace_server)(std::any& record, const ServerOptions& block) = nullptr;

  bool has_record() const { return read != nullptr; }
};

class TypeTable {
 public:
  explicit TypeTable(std::span<const TypeEntry> entries) : entries_(entries) {}
  // Exact (case-sensitive) lookup; null when unknown.
  const TypeEntry* Find(std::string_view keyword) const;
  std::span<const TypeEntry> entries() const { return entries_; }

 private:
  std::span<const TypeEntry> entries_;
};

// The record held for `entry`'s type, created empty when absent or of another type.
template <class T>
T& RecordOf(std::any& record) {
  if (T* p = std::any_cast<T>(&record)) return *p;
  record = T{};
  return *std::any_cast<T>(&record);
}

// The record that a typed entry's keyword selects, held type-erased; the base of every typed
// entry kind whose records come from a TypeTable.
struct SelectedRecord {
  // Empty until read or set with `Mutable<T>()`; empty for types without record.
  std::any options;

  // The selected record of type T, created empty when it holds another type.
  template <class T>
  T& Mutable() {
    return RecordOf<T>(options);
  }
  // The selected record when it is a T, else null.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&options);
  }
};

template <class T>
TypeEntry RecordType(std::string_view keyword);
constexpr TypeEntry NoRecordType(std::string_view keyword) { return TypeEntry{keyword}; }

// Steps shared by every typed entry once its common part is read and checked: `common` is the
// common part as written (its keys are removed from `object`), the rest is read strictly into
// the record that `type` selects, or must be hollow when the type has none.
Status ReadSelected(const Json& object, const Json& common, const TypeEntry& type, std::any& record,
                    JsonPath& path);
// The common part's keys first, then the selected record's keys, pruned; a type without record
// gives the common part alone.
Result<Json> WriteEntry(Json common, const TypeEntry& type, const std::any& record);

// ---------------------------------------------------------------------------------------------
// Listable: one value or an array of values.

template <class T>
class Listable {
 public:
  using value_type = T;

  Listable() = default;
  Listable(std::initializer_list<T> items) : items_(items), present_(true) {}
  explicit Listable(std::vector<T> items) : items_(std::move(items)), present_(true) {}

  // Present: given in the document or set in memory, possibly with no element.
  bool present() const { return present_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<T>& items() const { return items_; }
  std::vector<T>& mutable_items() {
    present_ = true;
    return items_;
  }
  void push_back(T value) {
    present_ = true;
    items_.push_back(std::move(value));
  }
  void reset() {
    items_.clear();
    present_ = false;
  }

  friend bool operator==(const Listable&, const Listable&) = default;

  // An array of T, else one T; when both fail, both messages joined by " | ".
  Status UnmarshalJSON(const Json& j, JsonPath& path) {
    reset();
    if (j.is_null()) return Ok();
    std::vector<T> list;
    Status as_list = ReadValue(j, list, path);
    if (as_list.ok()) {
      items_ = std::move(list);
      present_ = true;
      return Ok();
    }
    T one{};
    Status as_one = ReadValue(j, one, path);
    if (as_one.ok()) {
      items_.push_back(std::move(one));
      present_ = true;
      return Ok();
    }
    return Error::Join(as_list.error(), as_one.error());
  }
  // The bare element when exactly one, else an array.
  Result<Json> MarshalJSON() const {
    if (items_.size() == 1) return WriteValue(items_[0]);
    return WriteValue(items_);
  }
  bool IsEmpty() const { return items_.empty(); }
  bool IsUnset() const { return !present_; }

 private:
  std::vector<T> items_;
  bool present_ = false;
};

// Any JSON object, stored as read and written back with its keys sorted at every depth.
struct FreeForm {
  Json value = Json::object();

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  bool IsEmpty() const { return !value.is_object() || value.empty(); }
  friend bool operator==(const FreeForm&, const FreeForm&) = default;
};

// =============================================================================================
// Implementation.

namespace detail {

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  return std::is_signed_v<T> ? "int" : "uint";
}

Error NumberRangeError(const Json& j, std::string_view target, const JsonPath& path);

template <class T>
Status ReadIntegerExact(const Json& j, T& out, JsonPath& path);

// In merged mode a number first passes through double precision.
template <class T>
Status ReadInteger(const Json& j, T& out, JsonPath& path) {
  const bool exact =
      (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(kExactInteger)) ||
      (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() >= -kExactInteger &&
       j.get<int64_t>() <= kExactInteger);
  if (path.merged() && j.is_number() && !exact) {
    Json n = j;
    NormalizeNumbers(n);
    return ReadIntegerExact(n, out, path);
  }
  return ReadIntegerExact(j, out, path);
}

template <class T>
Status ReadIntegerExact(const Json& j, T& out, JsonPath& path) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return NumberRangeError(j, IntName<T>(), path);
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
        return NumberRangeError(j, IntName<T>(), path);
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return NumberRangeError(j, IntName<T>(), path);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_float()) return NumberRangeError(j, IntName<T>(), path);
  return TypeMismatch(j, IntName<T>(), path);
}

inline bool MatchName(std::string_view field, std::string_view key, bool fold) {
  return fold ? common::EqualFold(field, key) : field == key;
}

class FieldReader {
 public:
  FieldReader(std::string_view key, const Json& value, JsonPath& path, bool fold)
      : key_(key), value_(value), path_(path), fold_(fold) {}

  template <class M>
  void operator()(std::string_view name, M& member, unsigned /*flags*/ = 0) {
    if (found_ || !MatchName(name, key_, fold_)) return;
    found_ = true;
    path_.PushKey(key_);
    member = M{};
    status_ = ReadValue(value_, member, path_);
    path_.Pop();
  }
  template <class R>
  void Embed(R& block) {
    if (!found_) block.Fields(*this);
  }

  bool found() const { return found_; }
  Status status() const { return status_; }

 private:
  std::string_view key_;
  const Json& value_;
  JsonPath& path_;
  bool fold_;
  bool found_ = false;
  Status status_;
};

// Gathers a record's members first and builds the object once at the end: the object's members
// hold constant keys, so growing it in place would copy every value written so far.
class FieldWriter {
 public:
  template <class M>
  void operator()(std::string_view name, const M& member, unsigned flags = 0) {
    if (!status_.ok()) return;
    if (!(flags & kAlwaysWrite) && IsEmptyValue(member)) return;
    auto value = WriteValue(member);
    if (!value.ok()) {
      status_ = value.error();
      return;
    }
    // The first field of a name wins (an embedded block may repeat a key).
    for (const auto& written : members_)
      if (written.first == name) return;
    members_.emplace_back(std::string(name), std::move(*value));
  }
  template <class R>
  void Embed(const R& block) {
    const_cast<R&>(block).Fields(*this);
  }

  Status status() const { return status_; }
  Json TakeObject();

 private:
  std::vector<std::pair<std::string, Json>> members_;
  Status status_;
};

// The text counterpart of FieldWriter: the same members, each written as it is visited.
class FieldStreamer {
 public:
  FieldStreamer(JsonTextWriter& writer, bool merged) : writer_(writer), merged_(merged) {}

  template <class M>
  void operator()(std::string_view name, const M& member, unsigned flags = 0) {
    if (!status_.ok()) return;
    if (!(flags & kAlwaysWrite) && IsEmptyValue(member)) return;
    if (Taken(name)) {
      // As in the tree, a repeated name is not written but its failure counts.
      auto value = WriteValue(member);
      if (!value.ok()) status_ = value.error();
      return;
    }
    if (count_ < names_.size()) {
      names_[count_++] = name;
    } else {
      more_names_.push_back(name);
    }
    const size_t mark = writer_.BeginMember(name);
    bool hollow = false;
    status_ = StreamValue(member, writer_, merged_, hollow);
    if (status_.ok()) writer_.EndElement(mark, merged_ && hollow);
  }
  template <class R>
  void Embed(const R& block) {
    const_cast<R&>(block).Fields(*this);
  }

  Status status() const { return status_; }

 private:
  bool Taken(std::string_view name) const {
    for (size_t i = 0; i < count_; ++i)
      if (names_[i] == name) return true;
    for (std::string_view taken : more_names_)
      if (taken == name) return true;
    return false;
  }

  JsonTextWriter& writer_;
  const bool merged_;
  // The names written so far: the records' own (literals or table keys), alive while the record
  // is written. Most records write few members; the rest go to the vector.
  std::array<std::string_view, 24> names_;
  size_t count_ = 0;
  std::vector<std::string_view> more_names_;
  Status status_;
};

// Whether a record declares a field of one of these names (its embedded blocks included).
class FieldNameFinder {
 public:
  explicit FieldNameFinder(std::initializer_list<std::string_view> names) : names_(names) {}
  template <class M>
  void operator()(std::string_view name, const M& /*member*/, unsigned /*flags*/ = 0) {
    for (auto n : names_)
      if (n == name) found_ = true;
  }
  template <class R>
  void Embed(const R& block) {
    const_cast<R&>(block).Fields(*this);
  }
  bool found() const { return found_; }

 private:
  std::vector<std::string_view> names_;
  bool found_ = false;
};

template <class T>
Status StreamFields(const T& record, JsonTextWriter& writer, bool merged) {
  FieldStreamer streamer(writer, merged);
  const_cast<T&>(record).Fields(streamer);
  return streamer.status();
}

template <class T>
Status StreamValue(const T& value, JsonTextWriter& writer, bool merged, bool& hollow) {
  hollow = false;
  if constexpr (requires { value.StreamJSON(writer, merged, hollow); }) {
    return value.StreamJSON(writer, merged, hollow);
  } else if constexpr (CustomJson<T> || ExternalJson<T> || IsStringPairs<T>::value ||
                       std::is_floating_point_v<T>) {
    // Values with a JSON form of their own (and name/value pairs, which may repeat a name)
    // are written from their tree.
    auto tree = WriteValue(value);
    if (!tree.ok()) return tree.error();
    hollow = writer.Tree(*tree, merged);
    return Ok();
  } else if constexpr (JsonRecord<T>) {
    writer.OpenObject(merged);
    Status written = StreamFields(value, writer, merged);
    if (!written.ok()) return written;
    hollow = writer.CloseObject();
    return Ok();
  } else if constexpr (std::is_same_v<T, Json>) {
    hollow = writer.Tree(value, merged);
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (!value.has_value()) {
      writer.Null();
      return Ok();
    }
    return StreamValue(*value, writer, merged, hollow);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.Bool(value);
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      writer.Signed(static_cast<int64_t>(value), merged);
    } else {
      writer.Unsigned(static_cast<uint64_t>(value), merged);
    }
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.String(value);
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    writer.OpenArray();
    hollow = true;
    for (const auto& element : value) {
      const size_t mark = writer.BeginElement();
      bool element_hollow = false;
      Status written = StreamValue(element, writer, merged, element_hollow);
      if (!written.ok()) return written;
      if (!element_hollow) hollow = false;
      writer.EndElement(mark, false);
    }
    writer.CloseArray();
    return Ok();
  } else if constexpr (IsStringMap<T>::value) {
    writer.OpenObject(merged);
    for (const auto& [k, v] : value) {
      const size_t mark = writer.BeginMember(k);
      bool member_hollow = false;
      Status written = StreamValue(v, writer, merged, member_hollow);
      if (!written.ok()) return written;
      writer.EndElement(mark, merged && member_hollow);
    }
    hollow = writer.CloseObject();
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

class SetFieldFinder {
 public:
  explicit SetFieldFinder(std::initializer_list<std::string_view> except) : except_(except) {}

  template <class M>
  void operator()(std::string_view name, const M& member, unsigned /*flags*/ = 0) {
    if (found_) return;
    for (auto e : except_)
      if (e == name) return;
    if (!IsUnsetValue(member)) found_ = true;
  }
  template <class R>
  void Embed(const R& block) {
    if (!found_) const_cast<R&>(block).Fields(*this);
  }
  bool found() const { return found_; }

 private:
  std::initializer_list<std::string_view> except_;
  bool found_ = false;
};

template <class T>
Status ReadRecord(const Json& j, T& out, JsonPath& path, bool strict,
                  const Json* excluded = nullptr) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return TypeMismatch(j, "object", path);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (excluded != nullptr && excluded->contains(key)) continue;
    if (path.merged() && IsHollow(it.value())) continue;
    FieldReader exact(key, it.value(), path, false);
    out.Fields(exact);
    if (exact.found()) {
      if (!exact.status().ok()) return exact.status();
      continue;
    }
    FieldReader folded(key, it.value(), path, true);
    out.Fields(folded);
    if (folded.found()) {
      if (!folded.status().ok()) return folded.status();
      continue;
    }
    if (strict) {
      path.PushKey(key);
      Error e = path.Fail("json: unknown field " + QuoteText(key));
      path.Pop();
      return e;
    }
  }
  return Ok();
}

Result<Json> SortedCopy(const Json& value);

}  // namespace detail

template <class T>
Status ReadValue(const Json& j, T& out, JsonPath& path) {
  if constexpr (CustomJson<T>) {
    return out.UnmarshalJSON(j, path);
  } else if constexpr (ExternalJson<T>) {
    return JsonCodec<T>::Read(j, out, path);
  } else if constexpr (JsonRecord<T>) {
    return detail::ReadRecord(j, out, path, true);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    if (path.merged()) {
      NormalizeNumbers(out);
      PruneHollowMembers(out);
    }
    return Ok();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    out.emplace();
    return ReadValue(j, *out, path);
  } else {
    if (j.is_null()) {
      out = T{};
      return Ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeMismatch(j, "bool", path);
      out = j.get<bool>();
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      return detail::ReadInteger(j, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeMismatch(j, "float64", path);
      out = j.get<T>();
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeMismatch(j, "string", path);
      out = j.get_ref<const std::string&>();
      return Ok();
    } else if constexpr (detail::IsVector<T>::value && !detail::IsStringPairs<T>::value) {
      if (!j.is_array()) return TypeMismatch(j, "array", path);
      T list;
      list.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        path.PushIndex(i);
        typename T::value_type element{};
        Status s = ReadValue(j[i], element, path);
        path.Pop();
        if (!s.ok()) return s;
        list.push_back(std::move(element));
      }
      out = std::move(list);
      return Ok();
    } else if constexpr (detail::IsStringMap<T>::value || detail::IsStringPairs<T>::value) {
      if (!j.is_object()) return TypeMismatch(j, "object", path);
      T map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        path.PushKey(it.key());
        typename T::value_type::second_type element{};
        Status s = ReadValue(it.value(), element, path);
        path.Pop();
        if (!s.ok()) return s;
        // The parsed object holds each name once, so the pairs need no look-up.
        if constexpr (detail::IsStringPairs<T>::value) {
          map.emplace_back(it.key(), std::move(element));
        } else {
          map[it.key()] = std::move(element);
        }
      }
      out = std::move(map);
      return Ok();
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

template <class T>
Status ReadRecordLenient(const Json& j, T& out, JsonPath& path) {
  return detail::ReadRecord(j, out, path, false);
}

template <class T>
Status ReadFields(const Json& j, T& out, JsonPath& path) {
  return detail::ReadRecord(j, out, path, true);
}

template <class T>
Result<Json> WriteFields(const T& value) {
  detail::FieldWriter writer;
  const_cast<T&>(value).Fields(writer);
  if (!writer.status().ok()) return writer.status().error();
  return writer.TakeObject();
}

template <class T>
Result<Json> WriteValue(const T& value) {
  if constexpr (CustomJson<T>) {
    return value.MarshalJSON();
  } else if constexpr (ExternalJson<T>) {
    return JsonCodec<T>::Write(value);
  } else if constexpr (JsonRecord<T>) {
    return WriteFields(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value.has_value()) return Json(nullptr);
    return WriteValue(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Json(static_cast<int64_t>(value));
    } else {
      return Json(static_cast<uint64_t>(value));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (detail::IsVector<T>::value && !detail::IsStringPairs<T>::value) {
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& element : value) {
      auto e = WriteValue(element);
      if (!e.ok()) return e.error();
      array.push_back(std::move(*e));
    }
    return array;
  } else if constexpr (detail::IsStringMap<T>::value || detail::IsStringPairs<T>::value) {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(value.size());
    for (const auto& [k, v] : value) {
      auto e = WriteValue(v);
      if (!e.ok()) return e.error();
      if constexpr (detail::IsStringPairs<T>::value) {
        // Pairs may repeat a name: the last value wins, in the first one's place.
        object[k] = std::move(*e);
      } else {
        members.emplace_back(k, std::move(*e));
      }
    }
    return object;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (CustomJson<T>) {
    if constexpr (requires { value.IsEmpty(); }) {
      return value.IsEmpty();
    } else {
      return false;
    }
  } else if constexpr (ExternalJson<T>) {
    return JsonCodec<T>::IsEmpty(value);
  } else if constexpr (JsonRecord<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, Json>) {
    return value.is_null();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else {
    return value.empty();
  }
}

template <class T>
bool IsUnsetValue(const T& value) {
  if constexpr (requires { value.IsUnset(); }) {
    return value.IsUnset();
  } else {
    return IsEmptyValue(value);
  }
}

template <class T>
bool HasSetFieldExcept(const T& record, std::initializer_list<std::string_view> except) {
  detail::SetFieldFinder finder(except);
  const_cast<T&>(record).Fields(finder);
  return finder.found();
}

template <class T>
Result<Json> ToMap(const T& value) {
  auto tree = WriteValue(value);
  if (!tree.ok()) return tree.error();
  return ToMapTree(std::move(*tree));
}

template <class T>
Status ReadExcluding(const Json& object, const Json& excluded, T& out, JsonPath& path) {
  JsonPath::MergedScope merged(path);
  if constexpr (JsonRecord<T>) {
    return detail::ReadRecord(object, out, path, true, &excluded);
  } else {
    if (!object.is_object()) return ReadValue(object, out, path);
    Json rest = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!excluded.contains(it.key())) rest[it.key()] = it.value();
    return ReadValue(rest, out, path);
  }
}

template <class T>
Status UnmarshallExcluded(const Json& object, const Json& parent, T* target, JsonPath& path) {
  if (target == nullptr) return CheckHollowExcept(object, parent, path);
  return ReadExcluding(object, parent, *target, path);
}

template <class T>
TypeEntry RecordType(std::string_view keyword) {
  TypeEntry e{keyword};
  e.read = [](const Json& object, const Json& excluded, std::any& record,
              JsonPath& path) -> Status {
    record = T{};
    return ReadExcluding(object, excluded, *std::any_cast<T>(&record), path);
  };
  e.write = [](const std::any& record) -> Result<Json> {
    if (const T* p = std::any_cast<T>(&record)) return WriteValue(*p);
    return WriteValue(T{});
  };
  // A record with keys of the entry's common part would take their places in the merge; such
  // records (and values with their own JSON form) are written from their trees.
  if constexpr (JsonRecord<T>) {
    detail::FieldNameFinder common({"type", "tag"});
    T{}.Fields(common);
    if (!common.found()) {
      e.stream = [](const std::any& record, detail::JsonTextWriter& writer) -> Status {
        if (const T* p = std::any_cast<T>(&record)) return detail::StreamFields(*p, writer, true);
        return detail::StreamFields(T{}, writer, true);
      };
    }
  }
  if constexpr (requires(const T& t) { t.TakeDialerOptions(); }) {
    e.take_dialer = [](const std::any& record, DialerOptions* out) {
      const T* p = std::any_cast<T>(&record);
      *out = p ? p->TakeDialerOptions() : T{}.TakeDialerOptions();
      return true;
    };
    e.replace_dialer = [](std::any& record, const DialerOptions& block) {
      RecordOf<T>(record).ReplaceDialerOptions(block);
      return true;
    };
  }
  if constexpr (requires(const T& t) { t.TakeServerOptions(); }) {
    e.take_server = [](const std::any& record, ServerOptions* out) {
      const T* p = std::any_cast<T>(&record);
      *out = p ? p->TakeServerOptions() : T{}.TakeServerOptions();
      return true;
    };
    e.replace_server = [](std::any& record, const ServerOptions& block) {
      RecordOf<T>(record).ReplaceServerOptions(block);
      return true;
    };
  }
  return e;
}

}  // namespace tarvex::option
