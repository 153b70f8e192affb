/*
 * Reads, writes and streams JSON objects in which a type or other keyword decides which record
 * holds the remaining keys. Reading first takes just the common keys, looks the keyword up in a
 * TypeTable, then hands the object and those common keys to ReadSelected, which fills the
 * type-erased options. Writing goes the other way, starting from the common keys. The streaming
 * functions write text directly when the entry has a usable stream function and otherwise build
 * the tree with the matching write function and print that.
 */
#include "tarvex/option/typed_entry.h"

namespace tarvex::option {

// Refuses an empty type before the lookup, so a missing type gets its own message. On success the
// entry is non-null, and callers dereference it unchecked.
Result<const TypeEntry*> SelectType(const TypeTable& table, std::string_view kind,
                                    const std::string& type, const JsonPath& path) {
  if (type.empty()) return path.Fail("missing " + std::string(kind) + " type");
  const TypeEntry* entry = table.Find(type);
  if (entry == nullptr) return path.Fail("unknown " + std::string(kind) + " type: " + type);
  return entry;
}

Status ReadTypeTagEntry(const Json& j, JsonPath& path, const TypeTable& table,
                        std::string_view kind, std::string& type, std::string& tag,
                        std::any& options) {
  TypeAndTag head;
  // Lenient because the record's own keys are still in the object at this point; a strict read
  // would refuse them.
  TVX_RETURN_IF_ERROR(ReadRecordLenient(j, head, path));
  type = head.type;
  tag = head.tag;
  TVX_ASSIGN_OR_RETURN(const TypeEntry* entry, SelectType(table, kind, type, path));
  // Only the keys that the common part writes are removed: an empty `tag` stays and is then
  // refused by the selected record.
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  return ReadSelected(j, common, *entry, options, path);
}

Result<Json> WriteTypeTagEntry(const TypeTable& table, std::string_view kind,
                               const std::string& type, const std::string& tag,
                               const std::any& options) {
  JsonPath root;
  TVX_ASSIGN_OR_RETURN(const TypeEntry* entry, SelectType(table, kind, type, root));
  TypeAndTag head{type, tag};
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  return WriteEntry(std::move(common), *entry, options);
}

namespace {

// The merged object of an entry whose record streams: the common part's keys (texts), then the
// record's. Never hollow: the type is always there.
Status StreamMerged(std::initializer_list<std::pair<std::string_view, const std::string*>> common,
                    const TypeEntry& entry, const std::any& options,
                    detail::JsonTextWriter& writer, bool& hollow) {
  writer.OpenObject(/*spaced=*/true);
  for (const auto& [key, value] : common) {
    // Matches the tree form, which omits an empty tag: type "a" with tag "" gives the type key
    // alone.
    if (value->empty()) continue;
    const size_t mark = writer.BeginMember(key);
    writer.String(*value);
    writer.EndElement(mark, false);
  }
  // The record adds its members to the object already open; if it fails, the object is left open
  // and hollow is not set.
  TVX_RETURN_IF_ERROR(entry.stream(options, writer));
  writer.CloseObject();
  hollow = false;
  return Ok();
}

}  // namespace

Status StreamTypeTagEntry(const TypeTable& table, std::string_view kind, const std::string& type,
                          const std::string& tag, const std::any& options,
                          detail::JsonTextWriter& writer, bool merged, bool& hollow) {
  JsonPath root;
  TVX_ASSIGN_OR_RETURN(const TypeEntry* entry, SelectType(table, kind, type, root));
  if (entry->stream == nullptr) {
    TVX_ASSIGN_OR_RETURN(Json tree, WriteTypeTagEntry(table, kind, type, tag, options));
    hollow = writer.Tree(tree, merged);
    return Ok();
  }
  return StreamMerged({{"type", &type}, {"tag", &tag}}, *entry, options, writer, hollow);
}

namespace {

// Lets the ordinary record reader and writer handle a key whose name is known only at run time.
// kind is borrowed and must be set before Fields runs, since Fields reads the key name through it.
struct KeywordHead {
  const KeywordEntryKind* kind;
  std::string keyword;
  template <class V>
  void Fields(V& v) {
    v(kind->key, keyword, kind->always_written ? kAlwaysWrite : kOmitEmpty);
  }
};

}  // namespace

Status ReadKeywordEntry(const Json& j, JsonPath& path, const TypeTable& table,
                        const KeywordEntryKind& kind, std::string& keyword, std::any& options) {
  KeywordHead head{&kind, {}};
  TVX_RETURN_IF_ERROR(ReadRecordLenient(j, head, path));
  keyword = head.keyword;
  // An empty keyword is looked up like any other here; the separate missing message is used when
  // writing and streaming.
  const TypeEntry* entry = table.Find(keyword);
  if (entry == nullptr) return path.Fail(std::string(kind.unknown_prefix) + keyword);
  // With always_written an empty keyword is still part of common, so its key is kept from the
  // selected record.
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  return ReadSelected(j, common, *entry, options, path);
}

Result<Json> WriteKeywordEntry(const TypeTable& table, const KeywordEntryKind& kind,
                               const std::string& keyword, const std::any& options) {
  if (keyword.empty()) return Error::New(std::string(kind.missing));
  const TypeEntry* entry = table.Find(keyword);
  if (entry == nullptr) return Error::New(std::string(kind.unknown_prefix) + keyword);
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(KeywordHead{&kind, keyword}));
  return WriteEntry(std::move(common), *entry, options);
}

Status StreamKeywordEntry(const TypeTable& table, const KeywordEntryKind& kind,
                          const std::string& keyword, const std::any& options,
                          detail::JsonTextWriter& writer, bool merged, bool& hollow) {
  if (keyword.empty()) return Error::New(std::string(kind.missing));
  const TypeEntry* entry = table.Find(keyword);
  if (entry == nullptr) return Error::New(std::string(kind.unknown_prefix) + keyword);
  // A record streams when it has no `type` or `tag` of its own; other keywords take the tree.
  if (entry->stream == nullptr || kind.key != "type") {
    TVX_ASSIGN_OR_RETURN(Json tree, WriteKeywordEntry(table, kind, keyword, options));
    hollow = writer.Tree(tree, merged);
    return Ok();
  }
  return StreamMerged({{kind.key, &keyword}}, *entry, options, writer, hollow);
}

}  // namespace tarvex::option
