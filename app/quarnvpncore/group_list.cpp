#include "app/quarnvpncore/group_list.h"

#include <grpcpp/support/slice.h>

#include <cstring>

namespace app::quarnvpncore {
namespace {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// True when the text is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. Runs of ASCII are passed eight bytes at a time.
bool IsUtf8(const uint8_t* p, size_t size) {
  const uint8_t* end = p + size;
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) return true;
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto cont = [&](ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (end - p < 3 || !cont(1) || !cont(2)) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A cursor over one message's bytes. Every read checks the end; the first failure is kept in
// `error` and every later read fails.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end, int depth)
      : p_(begin), end_(end), depth_(depth) {}

  bool done() const { return p_ == end_; }
  const char* error() const { return error_; }
  int depth() const { return depth_; }

  bool Fail(const char* error) {
    if (!error_) error_ = error;
    p_ = end_;
    return false;
  }

  bool Varint(uint64_t& value) {
    if (p_ < end_ && *p_ < 0x80) {
      value = *p_++;
      return true;
    }
    uint64_t out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return Fail("truncated varint");
      const uint8_t byte = *p_++;
      if (shift == 63 && byte > 1) return Fail("varint too long");
      out |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) {
        value = out;
        return true;
      }
    }
    return Fail("varint too long");
  }

  // The next field's number and wire type; false at the end of the message or on failure.
  bool Next(uint32_t& field, uint32_t& wire) {
    if (p_ == end_) return false;
    uint64_t key;
    if (!Varint(key)) return false;
    if (key > 0xFFFFFFFFull) return Fail("field key too large");
    field = static_cast<uint32_t>(key >> 3);
    wire = static_cast<uint32_t>(key & 7);
    if (field == 0) return Fail("field number 0");
    if (wire > kFixed32) return Fail("bad wire type");
    if (wire == kEndGroup) return Fail("unexpected end of group");
    return true;
  }

  // The bytes of a length-delimited field.
  bool Length(const uint8_t*& begin, size_t& size) {
    uint64_t length;
    if (!Varint(length)) return false;
    if (length > static_cast<uint64_t>(end_ - p_)) return Fail("length past the end");
    begin = p_;
    size = static_cast<size_t>(length);
    p_ += size;
    return true;
  }

  bool String(std::string& out) {
    const uint8_t* begin;
    size_t size;
    if (!Length(begin, size)) return false;
    if (!IsUtf8(begin, size)) return Fail("string is not UTF-8");
    out.assign(reinterpret_cast<const char*>(begin), size);
    return true;
  }

  bool Double(double& out) {
    if (end_ - p_ < 8) return Fail("truncated fixed64");
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[i];
    std::memcpy(&out, &bits, sizeof out);
    p_ += 8;
    return true;
  }

  // A nested message's bytes as a reader one level deeper.
  bool Nested(Reader& nested) {
    const uint8_t* begin;
    size_t size;
    if (!Length(begin, size)) return false;
    if (depth_ + 1 > kMaxGroupListDepth) return Fail("nesting too deep");
    nested = Reader(begin, begin + size, depth_ + 1);
    return true;
  }
  // Takes a nested reader's failure as this one's.
  bool Join(const Reader& nested) { return nested.error_ ? Fail(nested.error_) : true; }

  bool Skip(uint32_t field, uint32_t wire) {
    uint64_t ignored;
    switch (wire) {
      case kVarint: return Varint(ignored);
      case kFixed64:
        if (end_ - p_ < 8) return Fail("truncated fixed64");
        p_ += 8;
        return true;
      case kFixed32:
        if (end_ - p_ < 4) return Fail("truncated fixed32");
        p_ += 4;
        return true;
      case kLength: {
        const uint8_t* begin;
        size_t size;
        return Length(begin, size);
      }
      case kStartGroup: return SkipGroup(field, depth_ + 1);
      default: return Fail("bad wire type");
    }
  }

 private:
  // The fields of a group up to its end mark, nested groups counted as nesting.
  bool SkipGroup(uint32_t field, int depth) {
    if (depth > kMaxGroupListDepth) return Fail("nesting too deep");
    for (;;) {
      if (p_ == end_) return Fail("truncated group");
      uint64_t key;
      if (!Varint(key)) return false;
      if (key > 0xFFFFFFFFull) return Fail("field key too large");
      const uint32_t inner = static_cast<uint32_t>(key >> 3);
      const uint32_t wire = static_cast<uint32_t>(key & 7);
      if (inner == 0) return Fail("field number 0");
      if (wire == kEndGroup) return inner == field ? true : Fail("mismatched end of group");
      if (wire == kStartGroup) {
        if (!SkipGroup(inner, depth + 1)) return false;
      } else if (wire > kFixed32) {
        return Fail("bad wire type");
      } else if (!Skip(inner, wire)) {
        return false;
      }
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  int depth_;
  const char* error_ = nullptr;
};

// Empties a row for reuse, keeping its strings' storage.
void Clear(IpInfoRow& row) {
  row.ip.clear();
  row.country_code.clear();
  row.region.clear();
  row.city.clear();
  row.asn = 0;
  row.org.clear();
  row.latitude = 0;
  row.longitude = 0;
  row.postal_code.clear();
}

void Clear(OutboundRow& row) {
  row.tag.clear();
  row.type.clear();
  row.has_url_test_time = false;
  row.url_test_seconds = 0;
  row.url_test_nanos = 0;
  row.url_test_delay = 0;
  if (row.has_ipinfo) Clear(row.ipinfo);
  row.has_ipinfo = false;
  row.is_selected = false;
  row.is_group = false;
  row.group_selected_outbound.reset();
  row.is_secure = false;
  row.is_visible = false;
  row.port = 0;
  row.host.clear();
  row.tag_display.clear();
}

bool ReadIpInfo(Reader& r, IpInfoRow& row) {
  uint32_t field, wire;
  uint64_t v;
  while (r.Next(field, wire)) {
    bool ok;
    if (wire == kLength) {
      switch (field) {
        case 1: ok = r.String(row.ip); break;
        case 2: ok = r.String(row.country_code); break;
        case 3: ok = r.String(row.region); break;
        case 4: ok = r.String(row.city); break;
        case 6: ok = r.String(row.org); break;
        case 9: ok = r.String(row.postal_code); break;
        default: ok = r.Skip(field, wire);
      }
    } else if (field == 5 && wire == kVarint) {
      ok = r.Varint(v);
      row.asn = static_cast<int32_t>(v);
    } else if (field == 7 && wire == kFixed64) {
      ok = r.Double(row.latitude);
    } else if (field == 8 && wire == kFixed64) {
      ok = r.Double(row.longitude);
    } else {
      ok = r.Skip(field, wire);
    }
    if (!ok) return false;
  }
  return !r.error();
}

bool ReadTimestamp(Reader& r, OutboundRow& row) {
  uint32_t field, wire;
  uint64_t v;
  while (r.Next(field, wire)) {
    bool ok;
    if (field == 1 && wire == kVarint) {
      ok = r.Varint(v);
      row.url_test_seconds = static_cast<int64_t>(v);
    } else if (field == 2 && wire == kVarint) {
      ok = r.Varint(v);
      row.url_test_nanos = static_cast<int32_t>(v);
    } else {
      ok = r.Skip(field, wire);
    }
    if (!ok) return false;
  }
  return !r.error();
}

// Reads the fields of one `OutboundInfo` into `row` (merged into what it holds).
bool ReadOutbound(Reader& r, OutboundRow& row) {
  uint32_t field, wire;
  uint64_t v;
  while (r.Next(field, wire)) {
    bool ok = true;
    if (wire == kLength) {
      switch (field) {
        case 1: ok = r.String(row.tag); break;
        case 2: ok = r.String(row.type); break;
        case 11: ok = r.String(row.host); break;
        case 12: ok = r.String(row.tag_display); break;
        case 3: {
          Reader nested(nullptr, nullptr, 0);
          if (!r.Nested(nested)) return false;
          if (!row.has_url_test_time) {
            row.url_test_seconds = 0;
            row.url_test_nanos = 0;
          }
          row.has_url_test_time = true;
          ok = ReadTimestamp(nested, row);
          if (!ok) r.Join(nested);
          break;
        }
        case 5: {
          Reader nested(nullptr, nullptr, 0);
          if (!r.Nested(nested)) return false;
          row.has_ipinfo = true;
          ok = ReadIpInfo(nested, row.ipinfo);
          if (!ok) r.Join(nested);
          break;
        }
        case 13: {
          Reader nested(nullptr, nullptr, 0);
          if (!r.Nested(nested)) return false;
          const bool fresh = !row.group_selected_outbound;
          OutboundRow& choice = row.group_selected_outbound.emplace();
          if (fresh) Clear(choice);
          ok = ReadOutbound(nested, choice);
          if (!ok) r.Join(nested);
          break;
        }
        default: ok = r.Skip(field, wire);
      }
    } else if (wire == kVarint && field >= 4 && field <= 10 && field != 5) {
      ok = r.Varint(v);
      switch (field) {
        case 4: row.url_test_delay = static_cast<int32_t>(v); break;
        case 6: row.is_selected = v != 0; break;
        case 7: row.is_group = v != 0; break;
        case 8: row.is_secure = v != 0; break;
        case 9: row.is_visible = v != 0; break;
        case 10: row.port = static_cast<uint32_t>(v); break;
      }
    } else {
      ok = r.Skip(field, wire);
    }
    if (!ok) return false;
  }
  return !r.error();
}

bool ReadGroup(Reader& r, GroupRow& row) {
  uint32_t field, wire;
  uint64_t v;
  size_t count = 0;
  bool ok = true;
  while (ok && r.Next(field, wire)) {
    if (wire == kLength) {
      switch (field) {
        case 1: ok = r.String(row.tag); break;
        case 2: ok = r.String(row.type); break;
        case 3: {
          Reader nested(nullptr, nullptr, 0);
          if (!r.Nested(nested)) return false;
          if (!row.has_selected) Clear(row.selected);
          row.has_selected = true;
          ok = ReadOutbound(nested, row.selected);
          if (!ok) r.Join(nested);
          break;
        }
        case 6: {
          Reader nested(nullptr, nullptr, 0);
          if (!r.Nested(nested)) return false;
          if (count == row.items.size()) row.items.emplace_back();
          OutboundRow& item = row.items[count++];
          Clear(item);
          ok = ReadOutbound(nested, item);
          if (!ok) r.Join(nested);
          break;
        }
        default: ok = r.Skip(field, wire);
      }
    } else if (wire == kVarint && (field == 4 || field == 5)) {
      ok = r.Varint(v);
      (field == 4 ? row.selectable : row.is_expand) = v != 0;
    } else {
      ok = r.Skip(field, wire);
    }
  }
  row.items.resize(count);
  return ok && !r.error();
}

void Clear(GroupRow& row) {
  row.tag.clear();
  row.type.clear();
  if (row.has_selected) Clear(row.selected);
  row.has_selected = false;
  row.selectable = false;
  row.is_expand = false;
  // The members are emptied as they are read again.
}

}  // namespace

tarvex::Status DecodeGroupList(std::string_view bytes, GroupListRows& list) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  Reader r(begin, begin + bytes.size(), 0);
  uint32_t field, wire;
  size_t count = 0;
  bool ok = true;
  while (ok && r.Next(field, wire)) {
    if (field == 1 && wire == kLength) {
      Reader nested(nullptr, nullptr, 0);
      if (!r.Nested(nested)) break;
      if (count == list.items.size()) list.items.emplace_back();
      GroupRow& group = list.items[count++];
      Clear(group);
      ok = ReadGroup(nested, group);
      if (!ok) r.Join(nested);
    } else {
      ok = r.Skip(field, wire);
    }
  }
  list.items.resize(count);
  if (r.error()) return tarvex::Error::New(std::string("group list does not read: ") + r.error());
  return tarvex::Ok();
}

grpc::Status ReadGroupList(const grpc::ByteBuffer& buffer, GroupListRows& list) {
  grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "group list: unreadable message");
  }
  auto decoded = DecodeGroupList(
      std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()), list);
  if (!decoded.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message());
  return grpc::Status::OK;
}

}  // namespace app::quarnvpncore
