/*
 * Turns the bytes of a binary rule-set file into rules in memory. Read checks the header, inflates
 * the rest into one buffer and hands that to a RuleReader, which walks it once from front to back.
 * A logical rule holds further rules, so ReadRule and ReadLogicalRule call each other with a
 * growing depth. The methods share one ByteReader, so a method that takes too few or too many
 * bytes makes everything after it misread. The first error ends the parse and picks up prefixes,
 * such as the rule's index, on its way out.
 */
#include "tarvex/common/tvx/rule_set_reader.h"

#include <zlib.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "tarvex/common/errors.h"
#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/common/tvx/binary.h"
#include "tarvex/common/tvx/succinct_set.h"

namespace tarvex::common::tvx {
namespace {

constexpr std::array<uint8_t, 3> kMagic = {'T', 'V', 'X'};
// Versions 0 to 2 are accepted. RuleReader is not told the version, so it takes the same item
// types in all of them.
constexpr uint8_t kMaxVersion = 2;
// The smallest stored rule: a default rule with only the end marker and its invert byte.
constexpr size_t kMinRuleBytes = 3;

// Inflates the whole zlib stream, refusing bodies above the cap. A stream that stops early is
// not an error by itself: the rules are read from what it gave, and a read past its end fails.
Result<std::vector<uint8_t>> Inflate(std::span<const uint8_t> in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error::New("zlib: cannot initialise the inflater");
  std::vector<uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  // zlib counts its input in a uInt, so a larger body is fed in pieces, and `fed` records how much
  // has been handed over so far.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  size_t fed = zs.avail_in;
  std::array<uint8_t, 64 * 1024> chunk;
  Status status = Ok();
  for (;;) {
    if (zs.avail_in == 0 && fed < in.size()) {
      size_t next = std::min<size_t>(in.size() - fed, UINT32_MAX);
      zs.next_in = const_cast<Bytef*>(in.data() + fed);
      zs.avail_in = static_cast<uInt>(next);
      fed += next;
    }
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = chunk.size() - zs.avail_out;
    // Checked before the chunk is added, so `out` does not grow past the cap, and a small body
    // that inflates enormously costs at most one chunk beyond it.
    if (out.size() + produced > kMaxInflatedBytes) {
      status =
          Error::New("zlib: inflated body exceeds " + std::to_string(kMaxInflatedBytes) + " bytes");
      break;
    }
    // The output is kept before rc is judged, because the call that reaches the end of the stream
    // can still deliver bytes. Input after that end is ignored.
    out.insert(out.end(), chunk.data(), chunk.data() + produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) {
      status = Error::New("zlib: invalid dictionary");
      break;
    }
    if (rc == Z_DATA_ERROR) {
      status = Error::New(std::string("zlib: invalid stream: ") + (zs.msg ? zs.msg : "bad data"));
      break;
    }
    if (rc == Z_MEM_ERROR) {
      status = Error::New("zlib: out of memory");
      break;
    }
    // Z_BUF_ERROR or Z_OK without progress: the input ran out before the stream's end.
    if (produced == 0 && zs.avail_in == 0 && fed >= in.size()) {
      if (out.empty()) status = Error::New("zlib: unexpected EOF");
      break;
    }
  }
  // Errors in the loop set `status` and break instead of returning, so that zlib's state is
  // released here on those paths too.
  inflateEnd(&zs);
  if (!status.ok()) return status.error();
  return out;
}

// Parses one inflated body. The reader holds a view of it, so the body must outlive the reader.
class RuleReader {
 public:
  explicit RuleReader(std::span<const uint8_t> body) : in_(body) {}

  Result<std::vector<option::HeadlessRule>> ReadRules() {
    // The count is held against the bytes left at three per rule, which bounds the reserve below:
    // with 30 bytes left, a count of 11 is refused. Bytes after the last rule are not looked at.
    TVX_ASSIGN_OR_RETURN(size_t count, in_.ReadCount(kMinRuleBytes, kMaxRuleCount));
    std::vector<option::HeadlessRule> rules;
    rules.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto rule = ReadRule(0);
      if (!rule.ok()) return Error::Wrap("read rule[" + std::to_string(i) + "]", rule.error());
      rules.push_back(std::move(*rule));
    }
    return rules;
  }

 private:
  // Top-level rules have depth 0, so kMaxRuleDepth levels of nesting pass and the next one fails.
  // The test comes before any read and keeps crafted input from exhausting the stack through
  // recursion.
  Result<option::HeadlessRule> ReadRule(int depth) {
    if (depth > kMaxRuleDepth) {
      return Error::New("logical rules nested deeper than " + std::to_string(kMaxRuleDepth));
    }
    TVX_ASSIGN_OR_RETURN(uint8_t kind, in_.ReadByte());
    option::HeadlessRule rule;
    switch (kind) {
      case 0:
        rule.type = option::kRuleTypeDefault;
        TVX_RETURN_IF_ERROR(ReadDefaultRule(rule.default_options));
        return rule;
      case 1:
        rule.type = option::kRuleTypeLogical;
        TVX_RETURN_IF_ERROR(ReadLogicalRule(rule.logical_options, depth));
        return rule;
      default:
        return Error::New("unknown rule type: " + std::to_string(kind));
    }
  }

  // A default rule is a run of items, each a type byte and its payload, ended by kItemFinal. Items
  // carry no length of their own, so an unknown type cannot be skipped and has to fail. An item
  // type that occurs twice replaces the earlier value.
  Status ReadDefaultRule(option::DefaultHeadlessRule& r) {
    uint8_t last_type = 0;
    for (;;) {
      TVX_ASSIGN_OR_RETURN(uint8_t type, in_.ReadByte());
      switch (type) {
        case kItemQueryType: {
          TVX_ASSIGN_OR_RETURN(auto values, ReadUint16List());
          std::vector<option::DNSQueryType> types;
          types.reserve(values.size());
          for (uint16_t v : values) types.emplace_back(v);
          r.query_type = option::Listable<option::DNSQueryType>(std::move(types));
          break;
        }
        case kItemNetwork:
          TVX_RETURN_IF_ERROR(ReadTextList(r.network));
          break;
        case kItemDomain: {
          TVX_ASSIGN_OR_RETURN(auto set, SuccinctDomainSet::Read(in_));
          r.domain_matcher = std::make_shared<const SuccinctDomainSet>(std::move(set));
          break;
        }
        case kItemDomainKeyword:
          TVX_RETURN_IF_ERROR(ReadTextList(r.domain_keyword));
          break;
        case kItemDomainRegex:
          TVX_RETURN_IF_ERROR(ReadTextList(r.domain_regex));
          break;
        case kItemSourceIPCIDR: {
          TVX_ASSIGN_OR_RETURN(auto set, ReadIPSet());
          r.source_ip_set = std::move(set);
          break;
        }
        case kItemIPCIDR: {
          TVX_ASSIGN_OR_RETURN(auto set, ReadIPSet());
          r.ip_set = std::move(set);
          break;
        }
        case kItemSourcePort: {
          TVX_ASSIGN_OR_RETURN(auto values, ReadUint16List());
          r.source_port = option::Listable<uint16_t>(std::move(values));
          break;
        }
        case kItemSourcePortRange:
          TVX_RETURN_IF_ERROR(ReadTextList(r.source_port_range));
          break;
        case kItemPort: {
          TVX_ASSIGN_OR_RETURN(auto values, ReadUint16List());
          r.port = option::Listable<uint16_t>(std::move(values));
          break;
        }
        case kItemPortRange:
          TVX_RETURN_IF_ERROR(ReadTextList(r.port_range));
          break;
        case kItemProcessName:
          TVX_RETURN_IF_ERROR(ReadTextList(r.process_name));
          break;
        case kItemProcessPath:
          TVX_RETURN_IF_ERROR(ReadTextList(r.process_path));
          break;
        case kItemPackageName:
          TVX_RETURN_IF_ERROR(ReadTextList(r.package_name));
          break;
        case kItemWIFISSID:
          TVX_RETURN_IF_ERROR(ReadTextList(r.wifi_ssid));
          break;
        case kItemWIFIBSSID:
          TVX_RETURN_IF_ERROR(ReadTextList(r.wifi_bssid));
          break;
        case kItemAdGuardDomain: {
          TVX_ASSIGN_OR_RETURN(auto set, SuccinctDomainSet::Read(in_));
          r.adguard_domain_matcher = std::make_shared<const SuccinctDomainSet>(std::move(set));
          break;
        }
        case kItemProcessPathRegex:
          TVX_RETURN_IF_ERROR(ReadTextList(r.process_path_regex));
          break;
        case kItemFinal: {
          // The invert byte belongs to the end marker, and any value but 0 counts as true.
          TVX_ASSIGN_OR_RETURN(uint8_t invert, in_.ReadByte());
          r.invert = invert != 0;
          return Ok();
        }
        default:
          // The type before the bad one helps to find the cause, since a payload read wrongly
          // shows up at the next type byte. It is 0 when the bad item is the first.
          return Error::New("unknown rule item type: " + std::to_string(type) +
                            ", last type: " + std::to_string(last_type));
      }
      last_type = type;
    }
  }

  // Reads the mode, the count, the nested rules and then the invert byte, which follows the whole
  // list. A count of 0 is accepted and leaves the list empty.
  Status ReadLogicalRule(option::LogicalHeadlessRule& r, int depth) {
    TVX_ASSIGN_OR_RETURN(uint8_t mode, in_.ReadByte());
    if (mode == 0) {
      r.mode = "and";
    } else if (mode == 1) {
      r.mode = "or";
    } else {
      return Error::New("unknown logical mode: " + std::to_string(mode));
    }
    // Three bytes is a lower bound for nested logical rules too: with no rules inside, one takes
    // its type, mode, count and invert bytes, four in all.
    TVX_ASSIGN_OR_RETURN(size_t count, in_.ReadCount(kMinRuleBytes, kMaxRuleCount));
    r.rules.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto rule = ReadRule(depth + 1);
      if (!rule.ok()) {
        return Error::Wrap("read logical rule [" + std::to_string(i) + "]", rule.error());
      }
      r.rules.push_back(std::move(*rule));
    }
    TVX_ASSIGN_OR_RETURN(uint8_t invert, in_.ReadByte());
    r.invert = invert != 0;
    return Ok();
  }

  Result<std::string> ReadText() {
    auto length = in_.ReadVarint();
    if (!length.ok()) return Error::Wrap("string length", length.error());
    // Compared as 64 bits before the cast below, so that where size_t is narrower a huge length
    // cannot be cut down to one that fits.
    if (*length > in_.Remaining()) return Error::Wrap("string value", ErrUnexpectedEnd());
    auto bytes = in_.ReadBytes(static_cast<size_t>(*length));
    if (!bytes.ok()) return Error::Wrap("string value", bytes.error());
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  Status ReadTextList(option::Listable<std::string>& out) {
    // Each string takes at least its length byte, so the count cannot exceed the bytes left. There
    // is no other limit.
    TVX_ASSIGN_OR_RETURN(size_t count, in_.ReadCount(1, SIZE_MAX));
    std::vector<std::string> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto text = ReadText();
      if (!text.ok()) return Error::Wrap("[" + std::to_string(i) + "]", text.error());
      values.push_back(std::move(*text));
    }
    // Assigned once every string has been read, so a failure leaves the rule's earlier value in
    // place.
    out = option::Listable<std::string>(std::move(values));
    return Ok();
  }

  Result<std::vector<uint16_t>> ReadUint16List() {
    // Two bytes per number: with 5 bytes left a count of 2 passes and 3 fails, before the vector
    // is allocated.
    TVX_ASSIGN_OR_RETURN(size_t count, in_.ReadCount(2, SIZE_MAX));
    std::vector<uint16_t> values(count);
    for (size_t i = 0; i < count; ++i) {
      auto v = in_.ReadUint16();
      if (!v.ok()) return Error::Wrap("[" + std::to_string(i) + "]", v.error());
      values[i] = *v;
    }
    return values;
  }

  // An address is a length and that many bytes, so 4 10 0 0 1 reads as 10.0.0.1.
  Result<IPAddr> ReadAddress() {
    TVX_ASSIGN_OR_RETURN(size_t length, in_.ReadCount(1, SIZE_MAX));
    TVX_ASSIGN_OR_RETURN(auto bytes, in_.ReadBytes(length));
    // Any length but 4 and 16 gives the invalid address, which the set refuses.
    return IPAddr::FromBytes(bytes.data(), bytes.size());
  }

  // A set is a version byte, a count, and for each range its first and last address.
  Result<std::shared_ptr<const ipset::IPSet>> ReadIPSet() {
    TVX_ASSIGN_OR_RETURN(uint8_t version, in_.ReadByte());
    if (version != 1) return ErrInvalidArgument();
    TVX_ASSIGN_OR_RETURN(uint64_t count, in_.ReadUint64());
    // A zero in the fixed eight-byte field means that the real count follows as a varint; if that
    // is zero too, the set has no ranges.
    if (count == 0) {
      TVX_ASSIGN_OR_RETURN(count, in_.ReadVarint());
    }
    // Each range takes at least its two length bytes.
    if (count > in_.Remaining() / 2) {
      return Error::Wrap("slice length",
                         Error::New(std::to_string(count) + " elements exceed the data left"));
    }
    std::vector<ipset::IPRange> ranges;
    // The check above keeps this allocation in proportion to the input: 9 bytes left let through
    // at most 4 ranges.
    ranges.reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < count; ++i) {
      auto first = ReadAddress();
      if (!first.ok()) return Error::Wrap("[" + std::to_string(i) + "]", first.error());
      auto last = ReadAddress();
      if (!last.ok()) return Error::Wrap("[" + std::to_string(i) + "]", last.error());
      ranges.push_back({*first, *last});
    }
    // Built before the order is checked, so a range that the set refuses is reported with the
    // set's own error.
    auto set = ipset::IPSet::FromRanges(ranges);
    if (!set.ok()) return set.error();
    // Lookups bisect the ranges, so a set out of order would answer wrongly without failing.
    if (!ipset::RangesAreNormalized(ranges)) {
      return Error::New("invalid IP set: ranges are not in ascending, non-overlapping order");
    }
    return std::make_shared<const ipset::IPSet>(std::move(*set));
  }

  ByteReader in_;
};

}  // namespace

Result<RuleSetContent> Read(std::span<const uint8_t> data) {
  // The size is tested first, as std::equal would otherwise read past the end of a short file.
  if (data.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
    return Error::New("invalid Tarvex rule-set file");
  }
  // A file holding just the magic bytes gets this error instead of the one above, which tells a
  // cut-off file from a foreign one.
  if (data.size() < 4) return ErrUnexpectedEnd();
  RuleSetContent content;
  content.version = data[3];
  // Refused before inflating, so no work is spent on a body whose layout is unknown.
  if (content.version > kMaxVersion) {
    return Error::New("unsupported version: " + std::to_string(content.version));
  }
  TVX_ASSIGN_OR_RETURN(auto body, Inflate(data.subspan(4)));
  // The reader views `body`, which therefore has to stay alive and unchanged until ReadRules
  // returns.
  RuleReader reader(body);
  TVX_ASSIGN_OR_RETURN(content.rules, reader.ReadRules());
  return content;
}

}  // namespace tarvex::common::tvx
