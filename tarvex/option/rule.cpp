/*
 * Converts rules, rule sets and versioned rule-set documents between JSON and typed records, and
 * checks that a rule has a condition to match on. Reading takes two passes: a lenient one fetches
 * the head keys that select a record, then a strict one reads the remaining keys into it. Writing
 * joins the head and the selected record into one object. `type` or `version` must therefore be
 * settled before any record is read or written.
 */
#include "tarvex/option/rule.h"

namespace tarvex::option {

namespace {

struct RuleHead {
  std::string type;
  template <class V>
  void Fields(V& v) {
    v("type", type);
  }
};

struct RuleSetHead {
  std::string type;
  std::string tag;
  std::string format;
  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("tag", tag, kAlwaysWrite);
    v("format", format);
  }
};

struct VersionHead {
  uint8_t version = 0;
  template <class V>
  void Fields(V& v) {
    v("version", version, kAlwaysWrite);
  }
};

// Reads the keys of `j` other than those of `head` (as written) strictly into `record`.
template <class Head, class T>
Status ReadRest(const Json& j, const Head& head, T& record, JsonPath& path) {
  // The written head is the exclusion list. With `type`, `tag` and `format` all set, three keys
  // are held back; with `format` empty only two are, and a `format` key in `j` goes on to
  // `record`.
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  record = T{};
  return ReadExcluding(j, common, record, path);
}

template <class Head, class T>
Result<Json> WriteWithHead(const Head& head, const T& record) {
  TVX_ASSIGN_OR_RETURN(Json common, WriteValue(head));
  TVX_ASSIGN_OR_RETURN(Json body, WriteValue(record));
  return MarshallObjects(std::move(common), std::move(body));
}

Error UnknownVersion(uint8_t version) {
  return Error::New("unknown rule-set version: " + std::to_string(version));
}

template <class R>
bool AllValid(const std::vector<R>& rules) {
  // Without this test the loop would pass an empty list, and a logical rule with no sub-rules
  // would count as valid.
  if (rules.empty()) return false;
  for (const auto& r : rules)
    if (!r.IsValid()) return false;
  return true;
}

}  // namespace

template <class Default, class Logical>
Status RuleEntry<Default, Logical>::UnmarshalJSON(const Json& j, JsonPath& path) {
  RuleHead head;
  // Lenient because the head knows only `type`; a strict read would refuse the rule's other keys.
  TVX_RETURN_IF_ERROR(ReadRecordLenient(j, head, path));
  default_options = Default{};
  logical_options = Logical{};
  if (head.type.empty() || head.type == kRuleTypeDefault) {
    // Both copies are set: `type` for later checks and writing, `head.type` so that ReadRest holds
    // back a `type` key even when it was given as an empty string.
    type = head.type = kRuleTypeDefault;
    return ReadRest(j, head, default_options, path);
  }
  if (head.type == kRuleTypeLogical) {
    type = head.type;
    return ReadRest(j, head, logical_options, path);
  }
  type = head.type;
  return path.Fail("unknown rule type: " + head.type);
}

template <class Default, class Logical>
Result<Json> RuleEntry<Default, Logical>::MarshalJSON() const {
  // The empty head leaves `type` out, so a rule read with an explicit default type is written in
  // the short form.
  if (type == kRuleTypeDefault) return WriteWithHead(RuleHead{}, default_options);
  if (type == kRuleTypeLogical) return WriteWithHead(RuleHead{type}, logical_options);
  return Error::New("unknown rule type: " + type);
}

// The member templates are defined in this file only, so each pair used elsewhere must be
// instantiated here or linking fails.
template struct RuleEntry<DefaultRule, LogicalRule>;
template struct RuleEntry<DefaultDNSRule, LogicalDNSRule>;
template struct RuleEntry<DefaultHeadlessRule, LogicalHeadlessRule>;

// The listed keys do not count as conditions: a rule with only `outbound` set is invalid, and one
// more set field makes it valid.
bool DefaultRule::IsValid() const { return HasSetFieldExcept(*this, {"invert", "outbound"}); }

bool LogicalRule::IsValid() const { return AllValid(rules); }

bool Rule::IsValid() const {
  if (type == kRuleTypeDefault) return default_options.IsValid();
  if (type == kRuleTypeLogical) return logical_options.IsValid();
  return false;
}

bool DefaultDNSRule::IsValid() const {
  return HasSetFieldExcept(*this,
                           {"invert", "server", "disable_cache", "rewrite_ttl", "client_subnet"});
}

bool LogicalDNSRule::IsValid() const { return AllValid(rules); }

bool DNSRule::IsValid() const {
  if (type == kRuleTypeDefault) return default_options.IsValid();
  if (type == kRuleTypeLogical) return logical_options.IsValid();
  return false;
}

bool DefaultHeadlessRule::IsValid() const {
  // The members named after the call are tested one by one, so a rule holding just one of them is
  // valid too.
  return HasSetFieldExcept(*this, {"invert"}) || domain_matcher || source_ip_set || ip_set ||
         !adguard_domain.empty() || adguard_domain_matcher;
}

bool LogicalHeadlessRule::IsValid() const { return AllValid(rules); }

bool HeadlessRule::IsValid() const {
  // An empty type counts as default here, unlike in Rule and DNSRule, where it gives false.
  if (type.empty() || type == kRuleTypeDefault) return default_options.IsValid();
  if (type == kRuleTypeLogical) return logical_options.IsValid();
  return false;
}

Status RuleSet::UnmarshalJSON(const Json& j, JsonPath& path) {
  RuleSetHead head;
  TVX_RETURN_IF_ERROR(ReadRecordLenient(j, head, path));
  type = head.type;
  tag = head.tag;
  format = head.format;
  inline_options = {};
  local_options = {};
  remote_options = {};
  // The checks run in the order tag, format, type, so an entry with an unknown type and no format
  // reports the missing format.
  if (tag.empty()) return path.Fail("missing tag");
  bool is_inline = type.empty() || type == kRuleSetTypeInline;
  if (is_inline) {
    // Cleared, so that a `format` key reaches the inline record and is refused there.
    format.clear();
  } else if (format.empty()) {
    return path.Fail("missing format");
  } else if (format != kRuleSetFormatSource && format != kRuleSetFormatBinary) {
    return path.Fail("unknown rule-set format: " + format);
  }
  if (is_inline) {
    type = kRuleSetTypeInline;
    // A new head is built because `head.format` still holds the text that was read; passing `head`
    // would hold the key back and silently accept it.
    return ReadRest(j, RuleSetHead{type, tag, format}, inline_options, path);
  }
  if (type == kRuleSetTypeLocal) return ReadRest(j, head, local_options, path);
  if (type == kRuleSetTypeRemote) return ReadRest(j, head, remote_options, path);
  return path.Fail("unknown rule-set type: " + type);
}

Result<Json> RuleSet::MarshalJSON() const {
  if (type.empty() || type == kRuleSetTypeInline) {
    // A written inline rule set has `tag` and `rules` only.
    return WriteWithHead(RuleSetHead{"", tag, ""}, inline_options);
  }
  RuleSetHead head{type, tag, format};
  if (type == kRuleSetTypeLocal) return WriteWithHead(head, local_options);
  if (type == kRuleSetTypeRemote) return WriteWithHead(head, remote_options);
  return Error::New("unknown rule-set type: " + type);
}

Result<PlainRuleSet> PlainRuleSetCompat::Upgrade() const {
  // Both versions share one options struct, so upgrading is a plain copy.
  if (version == kVersion1 || version == kVersion2) return options;
  return UnknownVersion(version);
}

Status PlainRuleSetCompat::UnmarshalJSON(const Json& j, JsonPath& path) {
  VersionHead head;
  TVX_RETURN_IF_ERROR(ReadRecordLenient(j, head, path));
  version = head.version;
  options = {};
  // A missing key leaves the head's 0, so it gets the same message as an explicit 0.
  if (version == 0) return path.Fail("missing rule-set version");
  if (version > kVersion2) return path.Wrap(UnknownVersion(version));
  return ReadRest(j, head, options, path);
}

Result<Json> PlainRuleSetCompat::MarshalJSON() const {
  if (version != kVersion1 && version != kVersion2) return UnknownVersion(version);
  return WriteWithHead(VersionHead{version}, options);
}

}  // namespace tarvex::option
