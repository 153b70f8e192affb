// The source rule-set format: a JSON document that may carry comments.

#include <cstddef>
#include <string>
#include <string_view>

#include "tarvex/option/codec.h"
#include "tarvex/route/ruleset/rule_set.h"

namespace tarvex::route::ruleset {
namespace {

// Finds where the JSON reader stops, without building a tree.
struct ErrorPosition : nlohmann::json_sax<option::Json> {
  // Stays 0 when the reader reports no error; `DecodeSource` then gives row 1, column 0.
  size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // The other callbacks return true to keep the reader going; false stops it here, so the first
  // error's position is the one kept.
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception&) override {
    position = pos;
    return false;
  }
};

}  // namespace

// One pass over the text, where each turn of the loop consumes a quoted text, a comment or plain
// characters. Quotes are tested first, so comment signs inside them are never seen as comments.
std::string RemoveComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      // A quoted text passes whole; a backslash escapes the next character.
      out.push_back(c);
      ++i;
      while (i < n) {
        char q = text[i];
        out.push_back(q);
        ++i;
        // Copying the escaped character here keeps `\"` from ending the text and `\\` from
        // escaping the quote after it.
        if (q == '\\' && i < n) {
          out.push_back(text[i]);
          ++i;
        } else if (q == c) {
          break;
        }
      }
      continue;
    }
    if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      i += 2;
      while (i < n && !(text[i] == '*' && i + 1 < n && text[i + 1] == '/')) {
        if (text[i] == '\n') out.push_back('\n');
        ++i;
      }
      i = i < n ? i + 2 : n;
      continue;
    }
    // A slash that opens no comment is kept along with the character after it; one at the very end
    // of the text falls through to the plain copy below.
    if (c == '/' && i + 1 < n) {
      out.push_back(c);
      out.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

Result<option::PlainRuleSetCompat> DecodeSource(std::string_view text) {
  std::string stripped = RemoveComments(text);
  auto tree = option::ParseJson(stripped);
  if (!tree.ok()) {
    // The error of the first parse is used for its message only, so a second pass over the same
    // text finds the offset. It runs only on failure and costs valid files nothing.
    ErrorPosition sax;
    try {
      option::Json::sax_parse(stripped, &sax);
    } catch (...) {
    }
    // The reader reports the offset one past the failing byte; the position is counted in the
    // full text, as the file's own editor would show it.
    size_t offset = std::min(sax.position > 0 ? sax.position - 1 : 0, text.size());
    size_t row = 1, column = 0;
    for (size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++row;
        column = 0;
      } else {
        ++column;
      }
    }
    return Error::New(tree.error().message() + ": row " + std::to_string(row) + ", column " +
                      std::to_string(column));
  }
  option::PlainRuleSetCompat compat;
  try {
    option::JsonPath path;
    // Reached with well-formed JSON; wrong types or values come back as an error, and exceptions
    // from the JSON library are turned into one below.
    TVX_RETURN_IF_ERROR(option::ReadValue(*tree, compat, path));
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  return compat;
}

}  // namespace tarvex::route::ruleset
