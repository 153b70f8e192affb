// The text-table generator. It reads the English source (which also carries the tree's shape:
// node groups, argument names and types, and the plural, rich and composite kinds) and the
// other locales' sources, checks them, and writes the key table in key-tree order, one constant
// table per locale and the node accessor classes.
//
//   l10n_gen --out DIR en.json [other.json ...]   check, then write DIR/keys.h, DIR/nodes.h,
//                                                 DIR/nodes.cpp, DIR/table_<tag>.cpp and
//                                                 DIR/typed_texts.inc (for the tests)
//   l10n_gen --facades DIR en.json [...]          check, then write the QML node objects,
//                                                 DIR/facades.h and DIR/facades.cpp
//   l10n_gen --check en.json [other.json ...]     check only
//
// Every fault is printed as "FILE: KEY: what is wrong" and makes the program exit with 1.
// Texts are copied byte for byte: nothing is normalised, and every byte outside printable ASCII
// is written as an escape, so an editor cannot alter the generated texts.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

enum class Kind { kPlain, kArgs, kPlural, kRich, kComposite };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kPlain:
      return "kPlain";
    case Kind::kArgs:
      return "kArgs";
    case Kind::kPlural:
      return "kPlural";
    case Kind::kRich:
      return "kRich";
    case Kind::kComposite:
      return "kComposite";
  }
  return "kPlain";
}

const char* const kPluralForms[] = {"zero", "one", "two", "few", "many", "other"};

struct Piece {
  enum Type { kLiteral, kArg, kLink, kRef } type = kLiteral;
  std::string text;  // literal, link text
  std::string name;  // argument or link builder name
  std::string ref;   // referenced key
};

struct Leaf {
  std::string path;
  Kind kind = Kind::kPlain;
  std::vector<Piece> pieces;                              // every kind but plural
  std::map<std::string, std::vector<Piece>> plural;       // form -> pieces
  std::vector<std::pair<std::string, std::string>> args;  // English: name, type
};

struct Node {
  std::string path;  // "" for the root
  std::vector<std::string> segments;
  std::vector<int> children;  // node indices
  std::vector<int> leaves;    // leaf indices
};

struct Locale {
  std::string file;
  std::string value;
  std::string tag;
  std::string plural_code;
  std::vector<Leaf> leaves;
  std::map<std::string, int> by_path;
};

class Errors {
 public:
  void Add(const std::string& file, const std::string& key, const std::string& what) {
    std::cerr << file << ": " << (key.empty() ? std::string("(file)") : key) << ": " << what
              << "\n";
    ++count_;
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// The JSON reader refuses ill-formed UTF-8 itself; a byte-order mark it would pass over.
bool CheckEncoding(const std::string& s, std::string* why) {
  size_t bom = s.find("\xEF\xBB\xBF");
  if (bom == std::string::npos) return true;
  *why = bom == 0 ? "starts with a byte-order mark" : "holds a byte-order mark";
  return false;
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Splits a template at its {name} places; any other brace is a literal character.
std::vector<Piece> SplitTemplate(const std::string& text) {
  std::vector<Piece> out;
  std::string lit;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && IsIdentStart(text[i + 1])) {
      size_t j = i + 1;
      while (j < text.size() && IsIdent(text[j])) ++j;
      if (j < text.size() && text[j] == '}') {
        if (!lit.empty()) out.push_back({Piece::kLiteral, lit, "", ""});
        lit.clear();
        out.push_back({Piece::kArg, "", text.substr(i + 1, j - i - 1), ""});
        i = j + 1;
        continue;
      }
    }
    lit += text[i++];
  }
  if (!lit.empty()) out.push_back({Piece::kLiteral, lit, "", ""});
  return out;
}

std::set<std::string> ArgNames(const std::vector<Piece>& pieces) {
  std::set<std::string> names;
  for (const Piece& p : pieces) {
    if (p.type == Piece::kArg || p.type == Piece::kLink) names.insert(p.name);
  }
  return names;
}

class Reader {
 public:
  Reader(Errors& errors, Locale& locale, bool english)
      : errors_(errors), locale_(locale), english_(english) {}

  void ReadGroup(const Json& obj, const std::string& prefix, std::vector<Node>* nodes,
                 int node_index) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& name = it.key();
      if (prefix.empty() && name == "$locale") continue;
      std::string path = prefix.empty() ? name : prefix + "." + name;
      if (!name.empty() && name[0] == '$') {
        errors_.Add(locale_.file, path, "unknown directive \"" + name + "\"");
        continue;
      }
      const Json& v = it.value();
      if (v.is_string() || (v.is_object() && IsLeafObject(v))) {
        if (prefix.empty()) {
          errors_.Add(locale_.file, path, "a text outside the key groups");
          continue;
        }
        ReadLeaf(path, v);
        if (nodes)
          (*nodes)[node_index].leaves.push_back(static_cast<int>(locale_.leaves.size()) - 1);
      } else if (v.is_object()) {
        if (name.empty()) {
          errors_.Add(locale_.file, path, "a group with an empty name");
          continue;
        }
        int child = -1;
        if (nodes) {
          child = static_cast<int>(nodes->size());
          Node n;
          n.path = path;
          n.segments = (*nodes)[node_index].segments;
          n.segments.push_back(name);
          nodes->push_back(n);
          (*nodes)[node_index].children.push_back(child);
        }
        if (v.empty()) errors_.Add(locale_.file, path, "an empty group");
        ReadGroup(v, path, nodes, child);
      } else {
        errors_.Add(locale_.file, path, "neither a text nor a group");
      }
    }
  }

 private:
  static bool IsLeafObject(const Json& v) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.key().empty() && it.key()[0] == '$') return true;
    }
    return false;
  }

  bool CheckText(const std::string& path, const Json& v, std::string* out) {
    if (!v.is_string()) {
      errors_.Add(locale_.file, path, "a text is expected");
      return false;
    }
    *out = v.get<std::string>();
    return true;
  }

  void ReadLeaf(const std::string& path, const Json& v) {
    Leaf leaf;
    leaf.path = path;
    if (locale_.by_path.count(path)) errors_.Add(locale_.file, path, "defined twice");
    if (v.is_string()) {
      std::string text;
      if (CheckText(path, v, &text)) leaf.pieces.push_back({Piece::kLiteral, text, "", ""});
      Add(std::move(leaf));
      return;
    }
    int kinds = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const Json& x = it.value();
      if (k == "$args") {
        ++kinds;
        leaf.kind = Kind::kArgs;
        std::string text;
        if (CheckText(path, x, &text)) leaf.pieces = SplitTemplate(text);
      } else if (k == "$plural") {
        ++kinds;
        leaf.kind = Kind::kPlural;
        if (!x.is_object()) {
          errors_.Add(locale_.file, path, "plural forms must be an object");
          continue;
        }
        for (auto f = x.begin(); f != x.end(); ++f) {
          if (std::find(std::begin(kPluralForms), std::end(kPluralForms), f.key()) ==
              std::end(kPluralForms)) {
            errors_.Add(locale_.file, path, "unknown plural form \"" + f.key() + "\"");
            continue;
          }
          std::string text;
          if (CheckText(path, f.value(), &text)) leaf.plural[f.key()] = SplitTemplate(text);
        }
      } else if (k == "$rich" || k == "$composite") {
        ++kinds;
        leaf.kind = k == "$rich" ? Kind::kRich : Kind::kComposite;
        if (!x.is_array()) {
          errors_.Add(locale_.file, path, k + " must be a list");
          continue;
        }
        for (const Json& item : x) ReadPiece(path, leaf.kind, item, &leaf.pieces);
      } else if (k == "$types") {
        if (!english_) {
          errors_.Add(locale_.file, path, "argument types belong to the English source");
          continue;
        }
        if (!x.is_object()) {
          errors_.Add(locale_.file, path, "$types must be an object");
          continue;
        }
        for (auto t = x.begin(); t != x.end(); ++t) {
          std::string type = t.value().is_string() ? t.value().get<std::string>() : "";
          if (type != "text" && type != "int" && type != "count" && type != "any") {
            errors_.Add(locale_.file, path, "unknown argument type for \"" + t.key() + "\"");
          }
          leaf.args.emplace_back(t.key(), type);
        }
      } else {
        errors_.Add(locale_.file, path, "unknown directive \"" + k + "\"");
      }
    }
    if (kinds != 1) errors_.Add(locale_.file, path, "a text needs exactly one kind");
    Add(std::move(leaf));
  }

  void ReadPiece(const std::string& path, Kind kind, const Json& item, std::vector<Piece>* out) {
    if (item.is_string()) {
      std::string text;
      if (CheckText(path, item, &text)) out->push_back({Piece::kLiteral, text, "", ""});
      return;
    }
    if (!item.is_object()) {
      errors_.Add(locale_.file, path, "a piece must be a text or an object");
      return;
    }
    Piece p;
    bool has_link = item.contains("$link");
    bool has_ref = item.contains("$ref");
    bool has_text = item.contains("text");
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (it.key() != "$link" && it.key() != "$ref" && it.key() != "text") {
        errors_.Add(locale_.file, path, "unknown piece field \"" + it.key() + "\"");
      }
    }
    if (has_ref) {
      if (!item["$ref"].is_string()) {
        errors_.Add(locale_.file, path, "$ref must be a key");
        return;
      }
      p.ref = item["$ref"].get<std::string>();
    }
    if (has_link) {
      if (kind != Kind::kRich) {
        errors_.Add(locale_.file, path, "a link in a text that is not rich");
        return;
      }
      if (!item["$link"].is_string() || item["$link"].get<std::string>().empty()) {
        errors_.Add(locale_.file, path, "$link must name a link builder");
        return;
      }
      p.type = Piece::kLink;
      p.name = item["$link"].get<std::string>();
      if (has_text == has_ref) {
        errors_.Add(locale_.file, path, "a link takes either a text or a $ref");
        return;
      }
      if (has_text && !CheckText(path, item["text"], &p.text)) return;
    } else if (has_ref && !has_text) {
      p.type = Piece::kRef;
    } else {
      errors_.Add(locale_.file, path, "a piece object needs $link or $ref");
      return;
    }
    out->push_back(p);
  }

  void Add(Leaf leaf) {
    locale_.by_path[leaf.path] = static_cast<int>(locale_.leaves.size());
    locale_.leaves.push_back(std::move(leaf));
  }

  Errors& errors_;
  Locale& locale_;
  bool english_;
};

bool ReadFile(const std::string& file, std::string* content, Errors& errors) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    errors.Add(file, "", "cannot be read");
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  *content = ss.str();
  std::string why;
  if (!CheckEncoding(*content, &why)) {
    errors.Add(file, "", why);
    return false;
  }
  return true;
}

bool LoadLocale(const std::string& file, bool english, Errors& errors, Locale* locale,
                std::vector<Node>* nodes) {
  std::string content;
  if (!ReadFile(file, &content, errors)) return false;
  Json doc;
  try {
    doc = Json::parse(content);
  } catch (const Json::parse_error& e) {
    // Ill-formed UTF-8 is reported here too ("ill-formed UTF-8 byte").
    errors.Add(file, "", std::string("malformed JSON: ") + e.what());
    return false;
  }
  if (!doc.is_object()) {
    errors.Add(file, "", "the source must be an object");
    return false;
  }
  locale->file = file;
  const Json* meta = doc.contains("$locale") ? &doc["$locale"] : nullptr;
  auto field = [&](const char* name, std::string* out) {
    if (!meta || !meta->is_object() || !meta->contains(name) || !(*meta)[name].is_string() ||
        (*meta)[name].get<std::string>().empty()) {
      errors.Add(file, "$locale", std::string("needs the field \"") + name + "\"");
      return;
    }
    *out = (*meta)[name].get<std::string>();
  };
  field("value", &locale->value);
  field("tag", &locale->tag);
  field("pluralCode", &locale->plural_code);
  int before = errors.count();
  Reader reader(errors, *locale, english);
  if (nodes) {
    nodes->clear();
    nodes->push_back(Node{});
    reader.ReadGroup(doc, "", nodes, 0);
  } else {
    reader.ReadGroup(doc, "", nullptr, -1);
  }
  return errors.count() == before;
}

std::set<std::string> AllowedForms(const std::string& plural_code) {
  if (plural_code == "ar") return {"zero", "one", "two", "few", "many", "other"};
  if (plural_code == "ru") return {"zero", "one", "few", "many", "other"};
  return {"zero", "one", "other"};
}

std::vector<std::string> LinkOrder(const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  for (const Piece& p : pieces) {
    if (p.type == Piece::kLink) out.push_back(p.name);
  }
  return out;
}

// The checks that tie a locale to the English tree. `en` is null for English itself.
void CheckLocale(const Locale& loc, const Locale& english, bool is_english, Errors& errors) {
  for (const Leaf& leaf : loc.leaves) {
    auto found = english.by_path.find(leaf.path);
    if (found == english.by_path.end()) {
      errors.Add(loc.file, leaf.path, "no such key in the English tree");
      continue;
    }
    const Leaf& en = english.leaves[found->second];
    if (leaf.kind != en.kind) {
      errors.Add(loc.file, leaf.path, "the kind differs from the English text");
      continue;
    }
    std::set<std::string> declared;
    for (const auto& a : en.args) declared.insert(a.first);
    for (const Piece& p : leaf.pieces) {
      if (!p.ref.empty() && !english.by_path.count(p.ref)) {
        errors.Add(loc.file, leaf.path, "refers to the missing key \"" + p.ref + "\"");
      } else if (!p.ref.empty()) {
        Kind rk = english.leaves[english.by_path.at(p.ref)].kind;
        if (rk != Kind::kPlain) {
          errors.Add(loc.file, leaf.path, "refers to \"" + p.ref + "\", which is not a plain text");
        }
      }
    }
    switch (leaf.kind) {
      case Kind::kPlain:
      case Kind::kComposite:
        if (is_english && !en.args.empty()) {
          errors.Add(loc.file, leaf.path, "argument types on a text without arguments");
        }
        break;
      case Kind::kArgs: {
        std::set<std::string> used = ArgNames(leaf.pieces);
        if (is_english) {
          if (used != declared) {
            errors.Add(loc.file, leaf.path, "the places in the template and $types differ");
          }
        } else {
          for (const std::string& u : used) {
            if (!declared.count(u)) {
              errors.Add(loc.file, leaf.path, "unknown argument {" + u + "}");
            }
          }
          for (const std::string& d : declared) {
            if (!used.count(d)) errors.Add(loc.file, leaf.path, "argument {" + d + "} is missing");
          }
        }
        std::map<std::string, int> places;
        for (const Piece& p : leaf.pieces) {
          if (p.type == Piece::kArg && ++places[p.name] == 2) {
            errors.Add(loc.file, leaf.path, "argument {" + p.name + "} is placed twice");
          }
        }
        break;
      }
      case Kind::kPlural: {
        std::set<std::string> allowed = AllowedForms(loc.plural_code);
        for (const std::string& f : allowed) {
          if (!leaf.plural.count(f)) {
            errors.Add(loc.file, leaf.path, "the plural form \"" + f + "\" is missing");
          }
        }
        for (const auto& [form, pieces] : leaf.plural) {
          if (!allowed.count(form)) {
            errors.Add(loc.file, leaf.path,
                       "the plural form \"" + form + "\" is not one of locale code \"" +
                           loc.plural_code + "\"");
          }
          for (const std::string& u : ArgNames(pieces)) {
            if (u != "n") errors.Add(loc.file, leaf.path, "unknown argument {" + u + "}");
          }
        }
        if (leaf.plural.count("zero") && !leaf.plural.at("zero").empty()) {
          errors.Add(loc.file, leaf.path, "the zero form must be the empty text");
        }
        if (is_english &&
            (en.args.size() != 1 || en.args[0].first != "n" || en.args[0].second != "count")) {
          errors.Add(loc.file, leaf.path, "a plural text takes the count n");
        }
        break;
      }
      case Kind::kRich: {
        std::vector<std::string> order = LinkOrder(leaf.pieces);
        if (order != LinkOrder(en.pieces)) {
          errors.Add(loc.file, leaf.path, "the link builders or their order differ from English");
        }
        std::set<std::string> unique(order.begin(), order.end());
        if (unique.size() != order.size()) {
          errors.Add(loc.file, leaf.path, "a link builder is used twice");
        }
        if (is_english && !en.args.empty()) {
          errors.Add(loc.file, leaf.path, "a rich text takes link builders only");
        }
        break;
      }
    }
  }
}

// ---- output ----

const std::set<std::string>& CppKeywords() {
  static const std::set<std::string> k = {
      "alignas",       "alignof",     "and",        "and_eq",   "asm",       "auto",
      "bitand",        "bitor",       "bool",       "break",    "case",      "catch",
      "char",          "class",       "compl",      "concept",  "const",     "consteval",
      "constexpr",     "constinit",   "const_cast", "continue", "co_await",  "co_return",
      "co_yield",      "decltype",    "default",    "delete",   "do",        "double",
      "dynamic_cast",  "else",        "enum",       "explicit", "export",    "extern",
      "false",         "float",       "for",        "friend",   "goto",      "if",
      "inline",        "int",         "long",       "mutable",  "namespace", "new",
      "noexcept",      "not",         "not_eq",     "nullptr",  "operator",  "or",
      "or_eq",         "private",     "protected",  "public",   "register",  "reinterpret_cast",
      "requires",      "return",      "short",      "signed",   "sizeof",    "static",
      "static_assert", "static_cast", "struct",     "switch",   "template",  "this",
      "thread_local",  "throw",       "true",       "try",      "typedef",   "typeid",
      "typename",      "union",       "unsigned",   "using",    "virtual",   "void",
      "volatile",      "wchar_t",     "while",      "xor",      "xor_eq",    "signals",
      "slots",         "emit",        "foreach",    "forever"};
  return k;
}

// The member name of a segment; the empty segment's member is `any`.
std::string MemberName(const std::string& segment) {
  if (segment.empty()) return "any";
  if (CppKeywords().count(segment)) return segment + "_";
  return segment;
}

std::string Pascal(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    if (s.empty()) {
      out += "Empty";
      continue;
    }
    std::string t = s;
    t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    out += t;
  }
  return out;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '.') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string KeyName(const std::string& path) { return "k" + Pascal(Split(path)); }

std::string NodeClass(const Node& n) { return "Translations" + Pascal(n.segments) + "En"; }

// A C++ string literal of the exact bytes: printable ASCII as is, all else as octal escapes.
std::string Literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string FileTag(const std::string& tag) {
  std::string t;
  for (char c : tag) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

std::string TableName(const Locale& loc) {
  std::string t = FileTag(loc.tag);
  std::string out = "kTable";
  bool up = true;
  for (char c : t) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& content, Errors& errors) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    errors.Add(path, "", "cannot be written");
    return false;
  }
  return true;
}

const char* kHeaderNote =
    "// Generated by app/gen/l10n/l10n_gen from the locale sources. Do not edit.\n";

struct Output {
  const Locale& en;
  const std::vector<Node>& nodes;
  std::map<std::string, int> key_index;

  // The argument names of an English leaf, in call order.
  std::vector<std::pair<std::string, std::string>> CallArgs(const Leaf& leaf) const {
    if (leaf.kind == Kind::kRich) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const std::string& n : LinkOrder(leaf.pieces)) out.emplace_back(n, "link");
      return out;
    }
    return leaf.args;
  }

  int ArgIndex(const Leaf& en_leaf, const std::string& name) const {
    auto args = CallArgs(en_leaf);
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].first == name) return static_cast<int>(i);
    }
    return 0;
  }

  std::string Keys() const {
    std::ostringstream o;
    o << "#pragma once\n"
      << kHeaderNote << "\n#include <cstdint>\n\n"
      << "#include \"app/core/localization/text_table.h\"\n\n"
      << "namespace app::core::localization {\n\n"
      << "enum class Key : std::uint16_t {\n";
    for (const Leaf& l : en.leaves) o << "  " << KeyName(l.path) << ",\n";
    o << "};\n\ninline constexpr int kKeyCount = " << en.leaves.size() << ";\n"
      << "inline constexpr int kNodeCount = " << nodes.size() - 1 << ";\n\n"
      << "// Every key in key-tree order.\nextern const KeyInfo kKeyInfos[kKeyCount];\n\n";
    return o.str();
  }

  std::string KeysEnd(const std::vector<Locale>& locales) const {
    std::ostringstream o;
    o << "// One table per locale.\n";
    for (const Locale& l : locales) o << "extern const LocaleTable " << TableName(l) << ";\n";
    o << "\n}  // namespace app::core::localization\n";
    return o.str();
  }

  std::string PiecesOf(const Leaf& en_leaf, const std::vector<Piece>& pieces) const {
    std::ostringstream o;
    for (const Piece& p : pieces) {
      switch (p.type) {
        case Piece::kLiteral:
          o << "{PieceKind::kLiteral, 0, 0, " << Literal(p.text) << "}, ";
          break;
        case Piece::kArg:
          o << "{PieceKind::kArg, " << ArgIndex(en_leaf, p.name) << ", 0, nullptr}, ";
          break;
        case Piece::kLink:
          o << "{PieceKind::kLink, " << ArgIndex(en_leaf, p.name) << ", "
            << (p.ref.empty() ? 0 : key_index.at(p.ref)) << ", "
            << (p.ref.empty() ? Literal(p.text) : std::string("nullptr")) << "}, ";
          break;
        case Piece::kRef:
          o << "{PieceKind::kRef, 0, " << key_index.at(p.ref) << ", nullptr}, ";
          break;
      }
    }
    return o.str();
  }

  std::string Table(const Locale& loc, bool with_key_infos) const {
    std::ostringstream o;
    o << kHeaderNote << "\n#include \"app/core/localization/generated/keys.h\"\n\n"
      << "namespace app::core::localization {\nnamespace {\n\n";
    std::vector<std::string> entry_refs(en.leaves.size(), "nullptr");
    for (const Leaf& leaf : loc.leaves) {
      int idx = key_index.at(leaf.path);
      const Leaf& en_leaf = en.leaves[idx];
      std::string id = std::to_string(idx);
      if (leaf.kind == Kind::kPlural) {
        std::ostringstream forms, array;
        array << "constinit const TextPieces kPlural" << id << "[kPluralCategoryCount] = {\n";
        int f = 0;
        for (const char* form : kPluralForms) {
          auto it = leaf.plural.find(form);
          if (it == leaf.plural.end() || it->second.empty()) {
            array << "    {nullptr, 0, " << (it != leaf.plural.end() ? "true" : "false") << "},\n";
          } else {
            forms << "constinit const Piece kForm" << id << "_" << f << "[] = {"
                  << PiecesOf(en_leaf, it->second) << "};\n";
            array << "    {kForm" << id << "_" << f << ", " << it->second.size() << ", true},\n";
          }
          ++f;
        }
        o << forms.str() << array.str() << "};\n";
        o << "constinit const Entry kEntry" << id
          << " = {EntryKind::kPlural, {nullptr, 0, false}, kPlural" << id << "};\n";
      } else {
        if (leaf.pieces.empty()) {
          o << "constinit const Entry kEntry" << id << " = {EntryKind::" << KindName(leaf.kind)
            << ", {nullptr, 0, true}, nullptr};\n";
        } else {
          o << "constinit const Piece kPieces" << id << "[] = {" << PiecesOf(en_leaf, leaf.pieces)
            << "};\n";
          o << "constinit const Entry kEntry" << id << " = {EntryKind::" << KindName(leaf.kind)
            << ", {kPieces" << id << ", " << leaf.pieces.size() << ", true}, nullptr};\n";
        }
      }
      entry_refs[idx] = "&kEntry" + id;
    }
    o << "\nconstinit const Entry* const kEntries[kKeyCount] = {\n";
    for (const std::string& r : entry_refs) o << "    " << r << ",\n";
    o << "};\n\n";
    if (with_key_infos) {
      for (size_t i = 0; i < en.leaves.size(); ++i) {
        auto args = CallArgs(en.leaves[i]);
        if (args.empty()) continue;
        o << "constinit const char* const kArgNames" << i << "[] = {";
        for (const auto& a : args) o << Literal(a.first) << ", ";
        o << "};\nconstinit const ArgType kArgTypes" << i << "[] = {";
        for (const auto& a : args) {
          o << (a.second == "int"     ? "ArgType::kInt"
                : a.second == "count" ? "ArgType::kCount"
                : a.second == "any"   ? "ArgType::kAny"
                : a.second == "link"  ? "ArgType::kLink"
                                      : "ArgType::kText")
            << ", ";
        }
        o << "};\n";
      }
    }
    o << "\n}  // namespace\n\n";
    if (with_key_infos) {
      o << "constinit const KeyInfo kKeyInfos[kKeyCount] = {\n";
      for (size_t i = 0; i < en.leaves.size(); ++i) {
        const Leaf& l = en.leaves[i];
        auto args = CallArgs(l);
        o << "    {" << Literal(l.path) << ", EntryKind::" << KindName(l.kind) << ", ";
        if (args.empty()) {
          o << "nullptr, nullptr, 0},\n";
        } else {
          o << "kArgNames" << i << ", kArgTypes" << i << ", " << args.size() << "},\n";
        }
      }
      o << "};\n\n";
    }
    o << "constinit const LocaleTable " << TableName(loc) << " = {" << Literal(loc.value) << ", "
      << Literal(loc.tag) << ", " << Literal(loc.plural_code) << ", kEntries, " << loc.leaves.size()
      << "};\n\n}  // namespace app::core::localization\n";
    return o.str();
  }

  static std::string ParamType(const std::string& type) {
    if (type == "int" || type == "count") return "qint64";
    if (type == "link") return "const LinkBuilder&";
    if (type == "any") return "const TextArg&";
    return "const QString&";
  }

  std::string Signature(const Leaf& leaf, const std::string& cls) const {
    std::string member = MemberName(Split(leaf.path).back());
    std::string ret = leaf.kind == Kind::kRich ? "RichText" : "QString";
    std::string params;
    for (const auto& a : CallArgs(leaf)) {
      if (!params.empty()) params += ", ";
      params += ParamType(a.second) + " " + MemberName(a.first);
    }
    return ret + " " + (cls.empty() ? "" : cls + "::") + member + "(" + params + ") const";
  }

  std::string Body(const Leaf& leaf) const {
    std::string key = "Key::" + KeyName(leaf.path);
    auto args = CallArgs(leaf);
    switch (leaf.kind) {
      case Kind::kPlain:
      case Kind::kComposite:
        return "  return root_->TextOf(" + key + ");\n";
      case Kind::kPlural:
        return "  return root_->PluralOf(" + key + ", n);\n";
      case Kind::kArgs: {
        std::string list;
        for (const auto& a : args) {
          if (!list.empty()) list += ", ";
          list += "TextArg(" + MemberName(a.first) + ")";
        }
        return "  const TextArg args[] = {" + list + "};\n  return root_->FormatOf(" + key +
               ", args);\n";
      }
      case Kind::kRich: {
        std::string list;
        for (const auto& a : args) {
          if (!list.empty()) list += ", ";
          list += "&" + MemberName(a.first);
        }
        return "  const LinkBuilder* links[] = {" + list + "};\n  return root_->RichOf(" + key +
               ", links);\n";
      }
    }
    return "";
  }

  // Children before parents, so every class is complete where its parent holds it.
  void PostOrder(int index, std::vector<int>* out) const {
    for (int c : nodes[index].children) PostOrder(c, out);
    out->push_back(index);
  }

  std::string NodesHeader() const {
    std::ostringstream o;
    o << "#pragma once\n"
      << kHeaderNote << "\n#include <memory>\n\n#include <QString>\n\n"
      << "#include \"app/core/localization/text_value.h\"\n\n"
      << "namespace app::core::localization {\n\nclass Translations;\n\n";
    std::vector<int> order;
    PostOrder(0, &order);
    for (int i : order) {
      const Node& n = nodes[i];
      std::string cls = i == 0 ? "TranslationsGroupsEn" : NodeClass(n);
      o << "// " << (i == 0 ? std::string("the key groups of a root") : n.path) << "\n"
        << "class " << cls << " {\n public:\n  explicit " << cls
        << "(const Translations* root) : root_(root) {}\n"
        << "  " << cls << "(const " << cls << "&) = delete;\n"
        << "  " << cls << "& operator=(const " << cls << "&) = delete;\n\n";
      for (int c : n.children) {
        const Node& child = nodes[c];
        std::string m = MemberName(child.segments.back());
        o << "  const " << NodeClass(child) << "& " << m << "() const {\n"
          << "    if (!" << m << "_) " << m << "_ = std::make_unique<" << NodeClass(child)
          << ">(root_);\n    return *" << m << "_;\n  }\n";
      }
      for (int l : n.leaves) o << "  " << Signature(en.leaves[l], "") << ";\n";
      o << "\n protected:\n  const Translations* root_;\n\n private:\n";
      for (int c : n.children) {
        o << "  mutable std::unique_ptr<" << NodeClass(nodes[c]) << "> "
          << MemberName(nodes[c].segments.back()) << "_;\n";
      }
      o << "};\n\n";
    }
    o << "}  // namespace app::core::localization\n";
    return o.str();
  }

  // Every plain and composite text read through its typed accessors, for the tests that hold
  // typed access and the lookup by key together.
  std::string TypedTexts() const {
    std::ostringstream o;
    o << kHeaderNote;
    for (size_t i = 0; i < en.leaves.size(); ++i) {
      const Leaf& l = en.leaves[i];
      if (l.kind != Kind::kPlain && l.kind != Kind::kComposite) continue;
      std::vector<std::string> seg = Split(l.path);
      o << "{" << i << ", [](const Translations& t) { return t";
      for (const std::string& s : seg) o << "." << MemberName(s) << "()";
      o << "; }},\n";
    }
    return o.str();
  }

  // The QML side: one QObject per node with a constant property per text and child node, and
  // an invokable method per text with arguments. Rich texts come out as a list of spans
  // ({text, link}), where link names the span's link builder and is empty for plain spans.
  // Every text goes out through ForDisplay, which sets its reading direction from the layout.
  static std::string FacadeClass(const Node& n) { return "Tr" + Pascal(n.segments) + "Node"; }

  static std::string QmlParamType(const std::string& type) {
    if (type == "int" || type == "count") return "qint64";
    if (type == "any") return "const QVariant&";
    return "const QString&";
  }

  std::string FacadesHeader() const {
    std::ostringstream o;
    o << "#pragma once\n"
      << kHeaderNote
      << "\n#include <QObject>\n#include <QString>\n#include <QVariant>\n#include "
         "<QVariantList>\n\n"
      << "#include \"app/core/localization/generated/nodes.h\"\n"
      << "#include \"app/core/localization/qml/qml_values.h\"\n\n"
      << "namespace app::core::localization::qml {\n\n";
    std::vector<int> order;
    PostOrder(0, &order);
    for (int i : order) {
      const Node& n = nodes[i];
      std::string cls = i == 0 ? "TrGroupsNode" : FacadeClass(n);
      std::string node_cls = i == 0 ? "TranslationsGroupsEn" : NodeClass(n);
      o << "class " << cls << " : public QObject {\n  Q_OBJECT\n";
      for (int c : n.children) {
        std::string seg = nodes[c].segments.back();
        o << "  Q_PROPERTY(QObject* " << seg << " READ get_" << seg << " CONSTANT)\n";
      }
      for (int l : n.leaves) {
        const Leaf& leaf = en.leaves[l];
        if (leaf.kind != Kind::kPlain && leaf.kind != Kind::kComposite) continue;
        std::string seg = Split(leaf.path).back();
        std::string name = seg.empty() ? "any" : seg;
        o << "  Q_PROPERTY(QString " << name << " READ get_" << name << " CONSTANT)\n";
      }
      o << "\n public:\n  " << cls << "(const " << node_cls
        << "* node, QObject* parent) : QObject(parent), node_(node) {}\n\n";
      for (int c : n.children) {
        std::string seg = nodes[c].segments.back();
        o << "  QObject* get_" << seg << "() const;\n";
      }
      for (int l : n.leaves) {
        const Leaf& leaf = en.leaves[l];
        std::string seg = Split(leaf.path).back();
        std::string name = seg.empty() ? "any" : seg;
        if (leaf.kind == Kind::kPlain || leaf.kind == Kind::kComposite) {
          o << "  QString get_" << name << "() const { return ForDisplay(node_->"
            << MemberName(seg) << "()); }\n";
        } else if (leaf.kind == Kind::kRich) {
          o << "  Q_INVOKABLE QVariantList " << name << "() const;\n";
        } else {
          std::string params;
          for (const auto& a : CallArgs(leaf)) {
            if (!params.empty()) params += ", ";
            params += QmlParamType(a.second) + " " + MemberName(a.first);
          }
          o << "  Q_INVOKABLE QString " << name << "(" << params << ") const;\n";
        }
      }
      o << "\n private:\n  const " << node_cls << "* node_;\n";
      for (int c : n.children) {
        o << "  mutable " << FacadeClass(nodes[c]) << "* " << nodes[c].segments.back()
          << "_ = nullptr;\n";
      }
      o << "};\n\n";
    }
    o << "}  // namespace app::core::localization::qml\n";
    return o.str();
  }

  std::string FacadesSource() const {
    std::ostringstream o;
    o << kHeaderNote << "\n#include \"app/core/localization/qml/generated/facades.h\"\n\n"
      << "#include \"app/core/localization/qml/qml_values.h\"\n\n"
      << "namespace app::core::localization::qml {\n\n";
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      std::string cls = i == 0 ? "TrGroupsNode" : FacadeClass(n);
      for (int c : n.children) {
        std::string seg = nodes[c].segments.back();
        o << "QObject* " << cls << "::get_" << seg << "() const {\n  if (!" << seg << "_) " << seg
          << "_ = new " << FacadeClass(nodes[c]) << "(&node_->" << MemberName(seg)
          << "(), const_cast<" << cls << "*>(this));\n  return " << seg << "_;\n}\n";
      }
      for (int l : n.leaves) {
        const Leaf& leaf = en.leaves[l];
        std::string seg = Split(leaf.path).back();
        std::string name = seg.empty() ? "any" : seg;
        auto args = CallArgs(leaf);
        if (leaf.kind == Kind::kRich) {
          std::string list;
          for (const auto& a : args) {
            if (!list.empty()) list += ", ";
            list += "NamedLink(" + Literal(a.first) + ")";
          }
          o << "QVariantList " << cls << "::" << name << "() const {\n  return SpanList(node_->"
            << MemberName(seg) << "(" << list << "));\n}\n";
        } else if (leaf.kind == Kind::kArgs || leaf.kind == Kind::kPlural) {
          std::string params, call;
          for (const auto& a : args) {
            if (!params.empty()) params += ", ";
            if (!call.empty()) call += ", ";
            params += QmlParamType(a.second) + " " + MemberName(a.first);
            call +=
                a.second == "any" ? "ToTextArg(" + MemberName(a.first) + ")" : MemberName(a.first);
          }
          o << "QString " << cls << "::" << name << "(" << params
            << ") const {\n  return ForDisplay(node_->" << MemberName(seg) << "(" << call
            << "));\n}\n";
        }
      }
    }
    o << "\n}  // namespace app::core::localization::qml\n";
    return o.str();
  }

  std::string NodesSource() const {
    std::ostringstream o;
    o << kHeaderNote << "\n#include \"app/core/localization/generated/nodes.h\"\n\n"
      << "#include \"app/core/localization/translations.h\"\n\n"
      << "namespace app::core::localization {\n\n";
    for (size_t i = 1; i < nodes.size(); ++i) {
      for (int l : nodes[i].leaves) {
        o << Signature(en.leaves[l], NodeClass(nodes[i])) << " {\n" << Body(en.leaves[l]) << "}\n";
      }
    }
    o << "\n}  // namespace app::core::localization\n";
    return o.str();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir;
  std::string facades_dir;
  bool check_only = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (a == "--facades" && i + 1 < argc) {
      facades_dir = argv[++i];
    } else if (a == "--check") {
      check_only = true;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || (!check_only && out_dir.empty() && facades_dir.empty())) {
    std::cerr
        << "usage: l10n_gen (--check | --out DIR | --facades DIR) en.json [locale.json ...]\n";
    return 2;
  }
  Errors errors;
  std::vector<Locale> locales(files.size());
  std::vector<Node> nodes;
  if (!LoadLocale(files[0], true, errors, &locales[0], &nodes)) {
    return 1;
  }
  const Locale& en = locales[0];
  CheckLocale(en, en, true, errors);
  std::set<std::string> key_names;
  for (const Leaf& l : en.leaves) {
    if (!key_names.insert(KeyName(l.path)).second) {
      errors.Add(en.file, l.path, "its generated name is taken by another key");
    }
  }
  std::set<std::string> tags = {en.tag};
  for (size_t i = 1; i < files.size(); ++i) {
    if (!LoadLocale(files[i], false, errors, &locales[i], nullptr)) continue;
    CheckLocale(locales[i], en, false, errors);
    if (!tags.insert(locales[i].tag).second) {
      errors.Add(files[i], "$locale", "the tag \"" + locales[i].tag + "\" is given twice");
    }
  }
  if (errors.count() > 0) return 1;
  for (const Locale& l : locales) std::cout << l.tag << " " << l.leaves.size() << "\n";
  if (check_only) return 0;

  Output out{en, nodes, {}};
  for (size_t i = 0; i < en.leaves.size(); ++i)
    out.key_index[en.leaves[i].path] = static_cast<int>(i);
  if (!facades_dir.empty()) {
    bool ok = WriteFile(facades_dir + "/facades.h", out.FacadesHeader(), errors);
    ok = WriteFile(facades_dir + "/facades.cpp", out.FacadesSource(), errors) && ok;
    if (out_dir.empty()) return ok ? 0 : 1;
  }
  bool ok = WriteFile(out_dir + "/keys.h", out.Keys() + out.KeysEnd(locales), errors);
  ok = WriteFile(out_dir + "/nodes.h", out.NodesHeader(), errors) && ok;
  ok = WriteFile(out_dir + "/nodes.cpp", out.NodesSource(), errors) && ok;
  ok = WriteFile(out_dir + "/typed_texts.inc", out.TypedTexts(), errors) && ok;
  for (size_t i = 0; i < locales.size(); ++i) {
    ok = WriteFile(out_dir + "/table_" + FileTag(locales[i].tag) + ".cpp",
                   out.Table(locales[i], i == 0), errors) &&
         ok;
  }
  return ok ? 0 : 1;
}
