/*
 * Parses JSON text into a tree, writes trees as text, and merges, prunes and normalizes trees for
 * the option records. ParseJson feeds parser events to a builder that limits nesting; DumpJson
 * runs the tree through JsonTextWriter, which can also prune and round while it writes. Both that
 * writer and the tree functions share one idea of a hollow value, made of nothing but empty
 * objects and arrays, and one rule for numbers, so their results agree. Errors carry the place in
 * the document through JsonPath.
 */
#include "tarvex/option/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <exception>

#include "tarvex/common/strings.h"

namespace tarvex::option {

namespace {

// Builds the tree from parser events, refusing deep nesting before the tree grows.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return Put(v) != nullptr; }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& /*v*/) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t /*size*/) { return Open(Json::object()); }
  // Picks the member that the next value goes into. Nested keys overwrite slot_ later, but by then
  // the outer value has already been stored through it and its address is on the stack.
  bool key(string_t& k) {
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return Open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The position counts the characters read, the offending one included, hence the minus one:
    // "{} x" fails at position 4, which is offset 3.
    if (complete()) {
      // The document ended and something other than blanks follows it.
      error_ = "json: invalid data after the top-level value at offset " +
               std::to_string(position > 0 ? position - 1 : 0);
      return false;
    }
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }
  // An empty stack alone is not enough: it is also empty before the first value. A top-level
  // scalar is complete as soon as Put stores it.
  bool complete() const { return started_ && stack_.empty(); }

 private:
  bool Open(Json value) {
    // Tested before the value is stored, so at most kMaxJsonDepth containers are open at once and
    // the tree never gets deeper than that.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      error_ = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    Json* slot = Put(std::move(value));
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }

  // Pointers on the stack stay valid: only the innermost open container grows.
  Json* Put(Json value) {
    if (stack_.empty()) {
      started_ = true;
      root_ = std::move(value);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  bool started_ = false;
  std::string error_;
};

// Pads with zeros to at least `digits` lower-case digits. The longest use, a two-character prefix
// with 8 digits, takes 11 bytes with the final zero and fits the buffer.
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%s%0*x", prefix, digits, value);
  out += buf;
}

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
  // inside the text.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length, refuses overlong forms: C0
  // AF decodes to 0x2F, below 0x80. Surrogates and values above 0x10FFFF are refused as well.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Decides what QuoteText copies as it is. Control characters, the no-break space, the soft hyphen,
// line and paragraph separators and a few invisible marks are escaped; every other code point
// counts as printable.
bool IsPrintableRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  return true;
}

}  // namespace

// Exceptions from the parser become errors here, so callers only have a Result to check. The
// builder's own message is preferred; the end-of-input text stands in when it left none.
Result<Json> ParseJson(std::string_view text) {
  try {
    Json root;
    TreeBuilder builder(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
    if (!ok || !builder.complete()) {
      if (builder.error().empty()) return Error::New("json: unexpected end of JSON input");
      return Error::New(builder.error());
    }
    return root;
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  } catch (...) {
    return Error::New("json: parse failed");
  }
}

namespace detail {

JsonTextWriter::JsonTextWriter(std::string& out, int indent, bool escape_html)
    : out_(out), indent_(indent), escape_html_(escape_html) {}

void JsonTextWriter::Open(char bracket, bool spaced) {
  out_.push_back(bracket);
  frames_.push_back({spaced, 0});
}

// Tells whether nothing was kept between the brackets, which makes an object whose members were
// all dropped as hollow as an empty one. The frame is popped before indenting so the bracket lines
// up with its parent: with indent 2 and one outer frame left, it gets 2 spaces. An empty container
// stays on one line.
bool JsonTextWriter::Close(char bracket) {
  const size_t count = frames_.back().count;
  frames_.pop_back();
  if (count > 0 && indent_ >= 0) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(indent_) * frames_.size(), ' ');
  }
  out_.push_back(bracket);
  return count == 0;
}

// The returned mark lies before the comma and the blanks, so that dropping the element removes
// them too. Each call must be paired with EndElement before the container closes.
size_t JsonTextWriter::BeginElement() {
  const size_t mark = out_.size();
  const Frame& frame = frames_.back();
  if (indent_ >= 0) {
    if (frame.count > 0) out_.push_back(',');
    out_.push_back('\n');
    out_.append(static_cast<size_t>(indent_) * frames_.size(), ' ');
  } else if (frame.count > 0) {
    out_.push_back(',');
    if (frame.spaced) out_.push_back(' ');
  }
  return mark;
}

size_t JsonTextWriter::BeginMember(std::string_view key) {
  const size_t mark = BeginElement();
  String(key);
  out_.push_back(':');
  if (indent_ >= 0 || frames_.back().spaced) out_.push_back(' ');
  return mark;
}

void JsonTextWriter::EndElement(size_t mark, bool drop) {
  // A dropped element is not counted, so the next one gets no stray comma: when "a" is dropped
  // from {"a":{},"b":1}, the output is cut back to "{" and "b" follows as the first member.
  if (drop) {
    out_.resize(mark);
  } else {
    ++frames_.back().count;
  }
}

void JsonTextWriter::Bool(bool value) {
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonTextWriter::Null() { out_.append("null", 4); }

template <class I>
void JsonTextWriter::Integer(I value, bool rounds) {
  // Large integers take the same way through double precision as in a merged tree. The rounded
  // value is printed with merged off, which stops it from coming back here again.
  if (rounds) {
    Json rounded(value);
    NormalizeNumbers(rounded);
    Tree(rounded, /*merged=*/false);
    return;
  }
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonTextWriter::Signed(int64_t value, bool merged) {
  Integer(value, merged && (value < -kExactInteger || value > kExactInteger));
}

void JsonTextWriter::Unsigned(uint64_t value, bool merged) {
  Integer(value, merged && value > static_cast<uint64_t>(kExactInteger));
}

// Writes one value and tells whether it is hollow. With `merged` the text comes out as if the tree
// had first been pruned, normalized and marked as ordered, but without changing or copying the
// whole tree.
bool JsonTextWriter::Tree(const Json& value, bool merged) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      OpenObject(merged || members.spaced);
      for (const auto& [key, member] : members) {
        const size_t mark = BeginMember(key);
        // Hollowness is known only after the member has been written, so its text is added first
        // and taken back by EndElement when needed.
        const bool hollow = Tree(member, merged);
        EndElement(mark, merged && hollow);
      }
      return CloseObject();
    }
    case Json::value_t::array: {
      OpenArray();
      bool hollow = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        const size_t mark = BeginElement();
        if (!Tree(element, merged)) hollow = false;
        // Hollow elements stay in an array, even when merging: dropping one would move those after
        // it. They only count towards the array's own hollowness.
        EndElement(mark, false);
      }
      CloseArray();
      return hollow;
    }
    case Json::value_t::string:
      String(value.get_ref<const std::string&>());
      return false;
    case Json::value_t::boolean:
      Bool(value.get<bool>());
      return false;
    case Json::value_t::null:
      Null();
      return false;
    case Json::value_t::number_integer:
      Signed(value.get<int64_t>(), merged);
      return false;
    case Json::value_t::number_unsigned:
      Unsigned(value.get<uint64_t>(), merged);
      return false;
    default:
      break;
  }
  // Floating-point numbers (and whatever else): the serializer's own text.
  if (merged && value.is_number()) {
    Json normal = value;
    NormalizeNumbers(normal);
    // A whole number has turned into an integer by now, so 5.0 is written as 5. It is already
    // normalized, hence no second merged pass.
    if (!normal.is_number_float()) return Tree(normal, false);
    out_.append(normal.dump(-1, ' ', false, Json::error_handler_t::replace));
    return false;
  }
  out_.append(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  return false;
}

namespace {

// What the text writer does with each byte: copy it, escape it, escape it in HTML style only,
// or decode a UTF-8 sequence.
enum ByteClass : uint8_t { kCopy, kEscape, kHtml, kUtf8 };

// Bytes not set here stay zero, which is kCopy, so kCopy must remain the first enumerator. 0x7F is
// among the bytes that are copied.
constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = kEscape;
  classes['"'] = kEscape;
  classes['\\'] = kEscape;
  classes['<'] = kHtml;
  classes['>'] = kHtml;
  classes['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = kUtf8;
  return classes;
}

constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

// The letter after the backslash of the two-character escapes; the other escaped bytes are
// written as \u00XX.
constexpr std::array<char, 128> MakeShortEscapes() {
  std::array<char, 128> letters{};
  letters['"'] = '"';
  letters['\\'] = '\\';
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  return letters;
}

constexpr std::array<char, 128> kShortEscapes = MakeShortEscapes();

}  // namespace

// A text in quotes, escaped as the serializer does; a text with invalid UTF-8 goes through the
// serializer for its replacement characters.
void JsonTextWriter::String(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out_.size();
  out_.push_back('"');
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const uint8_t kind = kByteClasses[c];
    if (kind == kCopy || (kind == kHtml && !escape_html_)) {
      ++i;
      continue;
    }
    if (kind == kUtf8) {
      uint32_t cp = 0;
      size_t len = DecodeUtf8(text, i, cp);
      if (len == 0) {
        // Throws away what was written of this text, opening quote included, and starts over with
        // the serializer for the whole of it.
        out_.resize(start);
        std::string quoted =
            Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        out_.append(escape_html_ ? common::EscapeJsonHTML(quoted) : quoted);
        return;
      }
      i += len;
      continue;
    }
    // Copies the pending run in one go before the escape; valid UTF-8 sequences and plain bytes
    // only extend that run.
    out_.append(text.substr(plain, i - plain));
    if (const char letter = kShortEscapes[c]; letter != 0) {
      const char escape[2] = {'\\', letter};
      out_.append(escape, 2);
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out_.append(escape, 6);
    }
    plain = ++i;
  }
  out_.append(text.substr(plain));
  out_.push_back('"');
}

}  // namespace detail

// Never throws for a value it cannot write: any failure, running out of memory included, gives the
// text "null".
std::string DumpJson(const Json& value, int indent, JsonTextStyle style) {
  try {
    std::string out;
    detail::JsonTextWriter writer(out, indent, style.escape_html);
    writer.Tree(value, /*merged=*/false);
    return out;
  } catch (...) {
    return "null";
  }
}

// Quotes a text for messages, not as JSON: the \x and \a forms are no JSON escapes. Bytes that are
// not valid UTF-8 stay visible instead of being replaced.
std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      // Moves on by a single byte, so a valid sequence right after the bad byte is still
      // recognized.
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintableRune(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x80) {
            AppendHex(out, "\\x", cp, 2);
          } else if (cp < 0x10000) {
            AppendHex(out, "\\u", cp, 4);
          } else {
            AppendHex(out, "\\U", cp, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Joins the segments from the outermost inwards, with a dot only between a key and what comes
// before it: key "a", index 0 and key "b" give "a[0].b", and a leading index gives "[0]".
std::string JsonPath::String() const {
  std::string out;
  for (const auto& s : segments_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

Error JsonPath::Fail(std::string_view message) const {
  if (segments_.empty()) return Error::New(std::string(message));
  return Error::New(String() + ": " + std::string(message));
}

Error JsonPath::Wrap(const Error& cause) const {
  // At the top level there is no place to name, and an empty error must stay empty instead of
  // turning into a failure.
  if (segments_.empty() || !cause) return cause;
  return Error::Wrap(String(), cause);
}

std::string_view JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeMismatch(const Json& j, std::string_view target, const JsonPath& path) {
  return path.Fail("json: cannot unmarshal " + std::string(JsonKind(j)) + " into " +
                   std::string(target));
}

namespace detail {

Error NumberRangeError(const Json& j, std::string_view target, const JsonPath& path) {
  return path.Fail("json: cannot unmarshal number " + DumpJson(j) + " into " + std::string(target));
}

// Moves the collected members out and leaves the writer empty. The room is reserved first because
// a growing object copies its keys.
Json FieldWriter::TakeObject() {
  Json object = Json::object();
  Json::object_t& members = object.get_ref<Json::object_t&>();
  members.reserve(members_.size());
  for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
  members_.clear();
  return object;
}

// Rebuilds the tree with the keys of every object, nested ones included, in byte order; arrays
// keep their order. The map holds pointers into `value`, so each subtree is copied only when it is
// placed.
Result<Json> SortedCopy(const Json& value) {
  if (value.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    Json::object_t& members = out.get_ref<Json::object_t&>();
    members.reserve(sorted.size());
    for (const auto& [k, v] : sorted) {
      auto e = SortedCopy(*v);
      if (!e.ok()) return e;
      members.emplace_back(k, std::move(*e));
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) {
      auto c = SortedCopy(e);
      if (!c.ok()) return c;
      out.push_back(std::move(*c));
    }
    return out;
  }
  return value;
}

}  // namespace detail

Status FreeForm::UnmarshalJSON(const Json& j, JsonPath& path) {
  if (j.is_null()) {
    value = Json::object();
    return Ok();
  }
  if (!j.is_object()) return TypeMismatch(j, "object", path);
  value = j;
  // Under a merged path the stored tree has to match what a merge would have produced: rounded
  // numbers and no hollow members.
  if (path.merged()) {
    NormalizeNumbers(value);
    PruneHollowMembers(value);
  }
  return Ok();
}

Result<Json> FreeForm::MarshalJSON() const {
  if (value.is_null()) return Json::object();
  return detail::SortedCopy(value);
}

// Empty containers are hollow because no member speaks against it, and so is {"a":[{}]}. Scalars
// never are, not even null, false, 0 or an empty text.
bool IsHollow(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!IsHollow(it.value())) return false;
    return true;
  }
  if (value.is_array()) {
    for (const auto& e : value)
      if (!IsHollow(e)) return false;
    return true;
  }
  return false;
}

namespace {

// Object members hold constant keys: growing or shifting an object copies its members' keys,
// but erasing keeps each value's own tree.
using Members = Json::object_t;

// Prunes `value` as PruneHollowMembers does and tells whether it is hollow. Pruning drops only
// hollow members, so a value is hollow after it exactly when it was before. With `merge` every
// object is marked as an ordered object and numbers pass through double precision on the way.
bool PruneMembers(Json& value, bool merge) {
  if (value.is_object()) {
    Members& members = value.get_ref<Members&>();
    // Without `merge` this clears an earlier mark too, so pruning has to come before
    // MarkOrderedObjects.
    members.spaced = merge;
    bool hollow = true;
    for (auto it = members.begin(); it != members.end();) {
      // Children are pruned first, so hollowness travels upwards: in {"a":{"b":{}},"c":[{},1]} "b"
      // goes, then "a", while "c" keeps both elements. The outermost value is never removed, only
      // emptied.
      if (PruneMembers(it->second, merge)) {
        it = members.erase(it);
      } else {
        hollow = false;
        ++it;
      }
    }
    return hollow;
  }
  if (value.is_array()) {
    bool hollow = true;
    // Does not stop at the first solid element, since the later ones still have to be pruned.
    for (auto& e : value)
      if (!PruneMembers(e, merge)) hollow = false;
    return hollow;
  }
  if (merge && value.is_number()) NormalizeNumbers(value);
  return false;
}

// The members of every object in turn (each must be an object, as ToMapTree asks), a known key
// taking the later value in its first place; values are moved, not copied.
Result<Json> MergeMembers(std::span<Json> objects) {
  size_t total = 0;
  for (Json& o : objects) {
    // ToMapTree is called only for its error text here. All objects are checked before any value
    // is moved.
    if (!o.is_object()) return ToMapTree(std::move(o)).error();
    total += o.size();
  }
  Json merged = Json::object();
  Members& members = merged.get_ref<Members&>();
  members.reserve(total);
  bool first = true;
  for (Json& o : objects) {
    for (auto& [key, value] : o.get_ref<Members&>()) {
      auto known = members.end();
      // The first object's members are appended without a search. From the second on,
      // {"a":1,"b":2} with {"b":3,"c":4} gives {"a":1,"b":3,"c":4}.
      if (!first) {
        known = std::find_if(members.begin(), members.end(),
                             [&key](const auto& member) { return member.first == key; });
      }
      if (known != members.end()) {
        known->second = std::move(value);
      } else {
        members.emplace_back(key, std::move(value));
      }
    }
    first = false;
  }
  return merged;
}

}  // namespace

void PruneHollowMembers(Json& value) { PruneMembers(value, false); }

void NormalizeNumbers(Json& value) {
  if (value.is_object() || value.is_array()) {
    for (auto& e : value) NormalizeNumbers(e);
    return;
  }
  if (!value.is_number()) return;
  // Everything passes through double, so large integers lose their low digits: 9007199254740993
  // becomes 9007199254740992.
  double d = value.get<double>();
  // 2^64 and -2^63 are exact doubles; integral values in between fit the integer types.
  if (std::isfinite(d) && d == std::trunc(d)) {
    // The upper limit is exclusive, as 2^64 itself does not fit. The largest uint64 rounds up to
    // 2^64 and therefore stays a double, while negative zero passes this test and becomes a plain
    // 0.
    if (d >= 0 && d < 18446744073709551616.0) {
      value = static_cast<uint64_t>(d);
      return;
    }
    if (d < 0 && d >= -9223372036854775808.0) {
      value = static_cast<int64_t>(d);
      return;
    }
  }
  value = d;
}

Result<Json> ToMapTree(Json tree) {
  if (!tree.is_object()) {
    std::string token;
    // An array is named by its opening bracket only, to keep the message short; a scalar is shown
    // in full.
    if (tree.is_array()) {
      token = "[";
    } else {
      token = DumpJson(tree);
    }
    return Error::New("expected json object start, but starts with " + token);
  }
  NormalizeNumbers(tree);
  return tree;
}

// Unlike MarshallObjects it keeps hollow members. No objects at all give an empty one.
Result<Json> MergeObjects(std::vector<Json> objects) {
  auto merged = MergeMembers(objects);
  if (!merged.ok()) return merged.error();
  NormalizeNumbers(*merged);
  MarkOrderedObjects(*merged);
  return merged;
}

// Makes room for `extra` more members by rebuilding the object when its capacity is too small.
// Values move, keys are copied, and the ordering mark is carried over by hand; pointers to members
// taken before the call must not be used after it. A value that is no object is left alone.
void ReserveMembers(Json& object, size_t extra) {
  if (!object.is_object()) return;
  Members& members = object.get_ref<Members&>();
  if (members.capacity() >= members.size() + extra) return;
  Json roomy = Json::object();
  Members& moved = roomy.get_ref<Members&>();
  moved.spaced = members.spaced;
  moved.reserve(members.size() + extra);
  for (auto& [key, value] : members) moved.emplace_back(key, std::move(value));
  object = std::move(roomy);
}

void MarkOrderedObjects(Json& value) {
  if (value.is_object()) value.get_ref<Json::object_t&>().spaced = true;
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) MarkOrderedObjects(member);
  }
}

Result<Json> MarshallObjects(std::vector<std::optional<Json>> values) {
  std::vector<Json> present;
  present.reserve(values.size());
  for (auto& v : values)
    if (v.has_value()) present.push_back(std::move(*v));
  // A single value is returned exactly as it came: not pruned, not rounded, not marked, and not
  // even required to be an object. With none present the merge below gives an empty object.
  if (present.size() == 1) return std::move(present.front());
  auto merged = MergeMembers(present);
  if (!merged.ok()) return merged.error();
  PruneMembers(*merged, /*merge=*/true);
  return merged;
}

// Always merges, so even an empty `second` leads to pruning and rounding of `first`. On a shared
// key the value of `second` wins.
Result<Json> MarshallObjects(Json first, Json second) {
  Json both[] = {std::move(first), std::move(second)};
  auto merged = MergeMembers(both);
  if (!merged.ok()) return merged.error();
  PruneMembers(*merged, /*merge=*/true);
  return merged;
}

Status CheckHollowExcept(const Json& object, const Json& excluded, const JsonPath& path) {
  if (!object.is_object()) return Ok();
  const std::string* first = nullptr;
  bool hollow = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (excluded.contains(it.key())) continue;
    // The message names the first key that is not excluded, even if a later one is the solid
    // value: {"a":{},"b":1} reports "a". Whenever `hollow` turns false, `first` has been set.
    if (first == nullptr) first = &it.key();
    if (!IsHollow(it.value())) hollow = false;
  }
  if (hollow) return Ok();
  return path.Fail("unexpected key: " + *first);
}

// Compares exactly and in table order, so the first of two equal keywords wins. Null means the
// keyword is unknown. The pointer leads into the table's entries.
const TypeEntry* TypeTable::Find(std::string_view keyword) const {
  for (const auto& e : entries_)
    if (e.keyword == keyword) return &e;
  return nullptr;
}

Status ReadSelected(const Json& object, const Json& common, const TypeEntry& type, std::any& record,
                    JsonPath& path) {
  if (!type.has_record()) {
    // Drops the record of an earlier read, so the stored record never belongs to another type.
    // Such a type takes no keys of its own, hence the check that the rest is hollow.
    record.reset();
    return CheckHollowExcept(object, common, path);
  }
  return type.read(object, common, record, path);
}

// The counterpart of ReadSelected: the common members come first and the record's follow, pruned
// together. A type without a record returns `common` untouched, without that pruning.
Result<Json> WriteEntry(Json common, const TypeEntry& type, const std::any& record) {
  if (!type.has_record()) return common;
  auto body = type.write(record);
  if (!body.ok()) return body.error();
  return MarshallObjects(std::move(common), std::move(*body));
}

}  // namespace tarvex::option
