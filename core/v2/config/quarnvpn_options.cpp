/*
 * Lays a settings JSON text over an options record that already holds values. The text is parsed
 * into a tree, and for each key of an object a new reader is walked through the record's `Fields`,
 * where the matching member takes the value. Nested groups recurse the same way, sharing one path
 * that locates errors. After the main pass, the WireGuard texts held as strings in the two warp
 * groups go through the same decoding into their structs.
 */
#include "core/v2/config/quarnvpn_options.h"

#include <exception>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/v2/config/settings_rule.h"

namespace core::v2::config {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Status;
using tarvex::option::Json;
using tarvex::option::JsonPath;

Status ReadGroup(const Json& object, auto& group, JsonPath& path);

// Takes the one member whose key equals `key` exactly; groups are laid over field by field.
class SettingsFieldReader {
 public:
  SettingsFieldReader(const std::string& key, const Json& value, JsonPath& path)
      : key_(key), value_(value), path_(path) {}

  template <class M>
  void operator()(std::string_view name, M& member) {
    // After a match the rest of the walk does nothing, so status_ keeps the result of that one
    // member.
    if (found_ || name != key_) return;
    found_ = true;
    if (value_.is_null()) return;  // null leaves the field as it was
    path_.PushKey(key_);
    status_ = Read(member);
    path_.Pop();
  }
  // Offers the same key to the group's own names without adding a path step: `mixed-port` finds no
  // match in dns, lands in inbound, and url_test and route are then skipped.
  template <class R>
  void Embed(R& group) {
    if (!found_) group.Fields(*this);
  }

  bool found() const { return found_; }
  const Status& status() const { return status_; }

 private:
  template <class M>
  Status Read(M& member) {
    if constexpr (std::is_same_v<M, std::vector<::config::Rule>>) {
      return ReadRules(member);
    } else if constexpr (requires(M& m) { m.Fields(*this); }) {
      return ReadGroup(value_, member, path_);
    } else {
      return tarvex::option::ReadValue(value_, member, path_);
    }
  }

  Status ReadRules(std::vector<::config::Rule>& rules) {
    if (!value_.is_array()) return tarvex::option::TypeMismatch(value_, "array", path_);
    // Built aside and moved in at the end, so one bad rule leaves the old rules untouched and a
    // good list replaces them instead of adding to them.
    std::vector<::config::Rule> list;
    list.reserve(value_.size());
    for (size_t i = 0; i < value_.size(); ++i) {
      ::config::Rule rule;
      path_.PushIndex(i);
      // A null element still yields a default rule, which keeps the later positions unchanged.
      Status s = value_[i].is_null() ? Ok() : ReadSettingsRule(nlohmann::json(value_[i]), rule);
      // Must come before Pop, while the index is still on the path; this is how a message gets to
      // name `rules[0]`.
      if (!s.ok()) s = path_.Wrap(s.error());
      path_.Pop();
      if (!s.ok()) return s;
      list.push_back(std::move(rule));
    }
    rules = std::move(list);
    return Ok();
  }

  const std::string& key_;
  const Json& value_;
  JsonPath& path_;
  bool found_ = false;
  Status status_;
};

Status ReadGroup(const Json& object, auto& group, JsonPath& path) {
  if (!object.is_object()) return tarvex::option::TypeMismatch(object, "object", path);
  for (auto it = object.begin(); it != object.end(); ++it) {
    SettingsFieldReader reader(it.key(), it.value(), path);
    group.Fields(reader);
    // Stops at the first failing key; members written by earlier keys keep their new values.
    if (!reader.status().ok()) return reader.status();
  }
  return Ok();
}

template <class T>
Status DecodeInto(std::string_view text, T& record) {
  try {
    auto tree = tarvex::option::ParseJson(text);  // one document, nothing after it
    if (!tree.ok()) return tree.error();
    JsonPath path;
    return ReadGroup(*tree, record, path);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace

Status DurationInSeconds::UnmarshalJSON(const Json& j, JsonPath& path) {
  if (j.is_null()) return Ok();
  return tarvex::option::ReadValue(j, seconds_, path);
}

QuarnVPNOptions DefaultQuarnVPNOptions() { return QuarnVPNOptions{}; }

Status ApplyQuarnVPNOptionsJSON(QuarnVPNOptions* base, std::string_view text) {
  if (base == nullptr) return Error::New("quarnvpn options: nil base");
  if (text.empty()) return Ok();
  Status decoded = DecodeInto(text, *base);
  if (!decoded.ok()) return Error::Wrap("quarnvpn options: decode settings json", decoded.error());
  struct Group {
    const char* key;
    WarpOptions& warp;
  };
  // Runs after the whole main text, so the string form wins over `wireguardConfig` whichever key
  // came first. The string stays in the record, so a later call decodes it again even when its own
  // text does not name it.
  for (const Group& group : {Group{"warp", base->warp}, Group{"warp2", base->warp2}}) {
    if (group.warp.wireguard_config_str.empty()) continue;
    Status inner = DecodeInto(group.warp.wireguard_config_str, group.warp.wireguard_config);
    if (!inner.ok()) {
      return Error::Wrap(std::string("quarnvpn options: decode ") + group.key + ".wireguard-config",
                         inner.error());
    }
  }
  return Ok();
}

}  // namespace core::v2::config
