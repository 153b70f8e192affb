#include "app/quarnvpncore/group_list.h"

#include <bit>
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

constexpr uint32_t Key(uint32_t field, uint32_t wire) { return field << 3 | wire; }

// True when the text is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool IsUtf8Slow(const uint8_t* p, const uint8_t* end) {
  while (p < end) {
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

// Texts of ASCII only, the common case, are passed eight bytes at a time.
inline bool IsUtf8(const uint8_t* p, size_t size) {
  uint64_t high = 0;
  if (size >= 8) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      high |= word;
    }
    uint64_t last;
    std::memcpy(&last, p + size - 8, 8);
    high |= last;
  } else {
    for (size_t i = 0; i < size; ++i) high |= p[i];
  }
  if (!(high & 0x8080808080808080ull)) return true;
  return IsUtf8Slow(p, p + size);
}

// The reading of one list. Each step takes the position and the end of the message it is in
// and gives the position after what it read, or null after keeping the failure in `error`.
struct Context {
  const std::shared_ptr<const RowBytes>& bytes;
  const char* error = nullptr;

  const uint8_t* Fail(const char* what) {
    if (!error) error = what;
    return nullptr;
  }
};

[[gnu::noinline]] const uint8_t* VarintSlow(const uint8_t* p, const uint8_t* end, uint64_t& value,
                                            Context& c) {
  uint64_t out = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return c.Fail("truncated varint");
    const uint8_t byte = *p++;
    if (shift == 63 && byte > 1) return c.Fail("varint too long");
    out |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      value = out;
      return p;
    }
  }
  return c.Fail("varint too long");
}

inline const uint8_t* Varint(const uint8_t* p, const uint8_t* end, uint64_t& value, Context& c) {
  if (p < end && *p < 0x80) {
    value = *p;
    return p + 1;
  }
  if (end - p >= 2 && p[1] < 0x80) {
    value = (p[0] & 0x7Fu) | static_cast<uint64_t>(p[1]) << 7;
    return p + 2;
  }
  return VarintSlow(p, end, value, c);
}

// A field's key, checked: its number is not 0 and its wire type is one that may start a field.
inline const uint8_t* FieldKey(const uint8_t* p, const uint8_t* end, uint32_t& key, Context& c) {
  uint64_t value;
  p = Varint(p, end, value, c);
  if (!p) return nullptr;
  if (value > 0xFFFFFFFFull) return c.Fail("field key too large");
  key = static_cast<uint32_t>(value);
  if ((key >> 3) == 0) return c.Fail("field number 0");
  const uint32_t wire = key & 7;
  if (wire > kFixed32) return c.Fail("bad wire type");
  if (wire == kEndGroup) return c.Fail("unexpected end of group");
  return p;
}

// The bytes of a length-delimited field: [p, p + size) on return.
inline const uint8_t* Length(const uint8_t* p, const uint8_t* end, size_t& size, Context& c) {
  uint64_t length;
  p = Varint(p, end, length, c);
  if (!p) return nullptr;
  if (length > static_cast<uint64_t>(end - p)) return c.Fail("length past the end");
  size = static_cast<size_t>(length);
  return p;
}

inline const uint8_t* Text(const uint8_t* p, const uint8_t* end, std::string_view& out,
                           Context& c) {
  size_t size;
  p = Length(p, end, size, c);
  if (!p) return nullptr;
  if (!IsUtf8(p, size)) return c.Fail("string is not UTF-8");
  out = std::string_view(reinterpret_cast<const char*>(p), size);
  return p + size;
}

inline const uint8_t* Double(const uint8_t* p, const uint8_t* end, double& out, Context& c) {
  if (end - p < 8) return c.Fail("truncated fixed64");
  // Little-endian on the wire.
  uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
  std::memcpy(&out, &bits, sizeof out);
  return p + 8;
}

// Varint fields cut to the field's type, as the format reads them.
template <class T>
inline const uint8_t* Integer(const uint8_t* p, const uint8_t* end, T& out, Context& c) {
  uint64_t value;
  p = Varint(p, end, value, c);
  out = static_cast<T>(value);
  return p;
}
inline const uint8_t* Flag(const uint8_t* p, const uint8_t* end, bool& out, Context& c) {
  uint64_t value;
  p = Varint(p, end, value, c);
  out = value != 0;
  return p;
}

// A nested message's extent and depth, checked against the bound.
inline const uint8_t* Nested(const uint8_t* p, const uint8_t* end, int depth, size_t& size,
                             Context& c) {
  p = Length(p, end, size, c);
  if (p && depth > kMaxGroupListDepth) return c.Fail("nesting too deep");
  return p;
}

// A nested message at `depth`, its fields read by `read(begin, end)`.
template <class Read>
inline const uint8_t* Message(const uint8_t* p, const uint8_t* end, int depth, Context& c,
                              const Read& read) {
  size_t size;
  p = Nested(p, end, depth, size, c);
  return p ? read(p, p + size) : nullptr;
}

const uint8_t* Skip(const uint8_t* p, const uint8_t* end, uint32_t key, int depth, Context& c);

// The fields of a group up to its end mark; nested groups count as nesting.
const uint8_t* SkipGroup(const uint8_t* p, const uint8_t* end, uint32_t field, int depth,
                         Context& c) {
  if (depth > kMaxGroupListDepth) return c.Fail("nesting too deep");
  for (;;) {
    if (p == end) return c.Fail("truncated group");
    uint64_t value;
    p = Varint(p, end, value, c);
    if (!p) return nullptr;
    if (value > 0xFFFFFFFFull) return c.Fail("field key too large");
    const uint32_t key = static_cast<uint32_t>(value);
    if ((key >> 3) == 0) return c.Fail("field number 0");
    if ((key & 7) == kEndGroup) {
      return (key >> 3) == field ? p : c.Fail("mismatched end of group");
    }
    if ((key & 7) > kFixed32) return c.Fail("bad wire type");
    p = Skip(p, end, key, depth, c);
    if (!p) return nullptr;
  }
}

// A field this reader does not take; `depth` is that of the message it is in.
const uint8_t* Skip(const uint8_t* p, const uint8_t* end, uint32_t key, int depth, Context& c) {
  uint64_t ignored;
  size_t size;
  switch (key & 7) {
    case kVarint: return Varint(p, end, ignored, c);
    case kFixed64: return end - p < 8 ? c.Fail("truncated fixed64") : p + 8;
    case kFixed32: return end - p < 4 ? c.Fail("truncated fixed32") : p + 4;
    case kLength:
      p = Length(p, end, size, c);
      return p ? p + size : nullptr;
    case kStartGroup: return SkipGroup(p, end, key >> 3, depth + 1, c);
    default: return c.Fail("bad wire type");
  }
}

// The fields of a message in [p, end) at `depth`: `field(key, p)` reads the value of a field it
// takes and gives the position after it; it gives `kNotTaken` for the others, which are
// skipped.
const uint8_t* const kNotTaken = reinterpret_cast<const uint8_t*>(1);

template <class Field>
inline const uint8_t* Fields(const uint8_t* p, const uint8_t* end, int depth, Context& c,
                             const Field& field) {
  uint32_t key;
  while (p && p < end) {
    p = FieldKey(p, end, key, c);
    if (!p) return nullptr;
    const uint8_t* next = field(key, p);
    p = next == kNotTaken ? Skip(p, end, key, depth, c) : next;
  }
  return p;
}

// Empties a row for reuse and points it at the list's bytes.
void Clear(OutboundRow& row, Context& c) {
  row.tag = {};
  row.type = {};
  row.has_url_test_time = false;
  row.url_test_seconds = 0;
  row.url_test_nanos = 0;
  row.url_test_delay = 0;
  row.has_ipinfo = false;
  row.ipinfo = IpInfoRow();
  row.is_selected = false;
  row.is_group = false;
  if (row.group_selected_outbound) row.group_selected_outbound.reset();
  row.is_secure = false;
  row.is_visible = false;
  row.port = 0;
  row.host = {};
  row.tag_display = {};
  row.position = 0;
  if (row.bytes != c.bytes) row.bytes = c.bytes;
}

const uint8_t* ReadIpInfo(const uint8_t* p, const uint8_t* end, int depth, IpInfoRow& row,
                          Context& c) {
  return Fields(p, end, depth, c, [&](uint32_t key, const uint8_t* at) {
    switch (key) {
      case Key(1, kLength): return Text(at, end, row.ip, c);
      case Key(2, kLength): return Text(at, end, row.country_code, c);
      case Key(3, kLength): return Text(at, end, row.region, c);
      case Key(4, kLength): return Text(at, end, row.city, c);
      case Key(5, kVarint): return Integer(at, end, row.asn, c);
      case Key(6, kLength): return Text(at, end, row.org, c);
      case Key(7, kFixed64): return Double(at, end, row.latitude, c);
      case Key(8, kFixed64): return Double(at, end, row.longitude, c);
      case Key(9, kLength): return Text(at, end, row.postal_code, c);
      default: return kNotTaken;
    }
  });
}

const uint8_t* ReadTimestamp(const uint8_t* p, const uint8_t* end, int depth, OutboundRow& row,
                             Context& c) {
  return Fields(p, end, depth, c, [&](uint32_t key, const uint8_t* at) {
    switch (key) {
      case Key(1, kVarint): return Integer(at, end, row.url_test_seconds, c);
      case Key(2, kVarint): return Integer(at, end, row.url_test_nanos, c);
      default: return kNotTaken;
    }
  });
}

// Reads the fields of one `OutboundInfo` into `row` (merged into what it holds).
const uint8_t* ReadOutbound(const uint8_t* p, const uint8_t* end, int depth, OutboundRow& row,
                            Context& c) {
  const int inner = depth + 1;
  return Fields(p, end, depth, c, [&](uint32_t key, const uint8_t* at) -> const uint8_t* {
    switch (key) {
      case Key(1, kLength): return Text(at, end, row.tag, c);
      case Key(2, kLength): return Text(at, end, row.type, c);
      case Key(3, kLength):
        row.has_url_test_time = true;
        return Message(at, end, inner, c, [&](const uint8_t* b, const uint8_t* e) {
          return ReadTimestamp(b, e, inner, row, c);
        });
      case Key(4, kVarint): return Integer(at, end, row.url_test_delay, c);
      case Key(5, kLength):
        row.has_ipinfo = true;
        return Message(at, end, inner, c, [&](const uint8_t* b, const uint8_t* e) {
          return ReadIpInfo(b, e, inner, row.ipinfo, c);
        });
      case Key(6, kVarint): return Flag(at, end, row.is_selected, c);
      case Key(7, kVarint): return Flag(at, end, row.is_group, c);
      case Key(8, kVarint): return Flag(at, end, row.is_secure, c);
      case Key(9, kVarint): return Flag(at, end, row.is_visible, c);
      case Key(10, kVarint): return Integer(at, end, row.port, c);
      case Key(11, kLength): return Text(at, end, row.host, c);
      case Key(12, kLength): return Text(at, end, row.tag_display, c);
      case Key(13, kLength):
        return Message(at, end, inner, c, [&](const uint8_t* b, const uint8_t* e) {
          const bool fresh = !row.group_selected_outbound;
          OutboundRow& choice = row.group_selected_outbound.emplace();
          if (fresh) Clear(choice, c);
          return ReadOutbound(b, e, inner, choice, c);
        });
      default: return kNotTaken;
    }
  });
}

// How many members a group's bytes list, for a list read into rows that have none yet (a
// group handed on leaves its item empty): the rows then grow once. Stops at what does not read.
size_t CountMembers(const uint8_t* p, const uint8_t* end) {
  const std::shared_ptr<const RowBytes> none;
  Context c{none};
  size_t count = 0;
  Fields(p, end, 1, c, [&count](uint32_t key, const uint8_t*) {
    if (key == Key(6, kLength)) ++count;
    return kNotTaken;
  });
  return count;
}

const uint8_t* ReadGroup(const uint8_t* p, const uint8_t* end, int depth, GroupRow& row,
                         Context& c) {
  size_t count = 0;
  if (row.items.capacity() == 0) row.items.reserve(CountMembers(p, end));
  const int inner = depth + 1;
  p = Fields(p, end, depth, c, [&](uint32_t key, const uint8_t* at) -> const uint8_t* {
    switch (key) {
      case Key(1, kLength): return Text(at, end, row.tag, c);
      case Key(2, kLength): return Text(at, end, row.type, c);
      case Key(3, kLength):
        row.has_selected = true;
        return Message(at, end, inner, c, [&](const uint8_t* b, const uint8_t* e) {
          return ReadOutbound(b, e, inner, row.selected, c);
        });
      case Key(4, kVarint): return Flag(at, end, row.selectable, c);
      case Key(5, kVarint): return Flag(at, end, row.is_expand, c);
      case Key(6, kLength):
        return Message(at, end, inner, c, [&](const uint8_t* b, const uint8_t* e) {
          if (count == row.items.size()) row.items.emplace_back();
          OutboundRow& item = row.items[count];
          Clear(item, c);
          item.position = static_cast<uint32_t>(count++);
          return ReadOutbound(b, e, inner, item, c);
        });
      default: return kNotTaken;
    }
  });
  row.items.resize(count);
  return p;
}

void Clear(GroupRow& row, Context& c) {
  row.tag = {};
  row.type = {};
  row.has_selected = false;
  Clear(row.selected, c);
  row.selectable = false;
  row.is_expand = false;
  if (row.bytes != c.bytes) row.bytes = c.bytes;
  // The members are emptied as they are read again.
}

}  // namespace

tarvex::Status DecodeGroupList(std::shared_ptr<const RowBytes> bytes, GroupListRows& list) {
  Context c{bytes};
  const std::string_view text = bytes->text();
  const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = begin + text.size();
  size_t count = 0;
  Fields(begin, end, 0, c, [&](uint32_t key, const uint8_t* at) -> const uint8_t* {
    if (key != Key(1, kLength)) return kNotTaken;
    return Message(at, end, 1, c, [&](const uint8_t* b, const uint8_t* e) {
      if (count == list.items.size()) list.items.emplace_back();
      GroupRow& group = list.items[count++];
      Clear(group, c);
      return ReadGroup(b, e, 1, group, c);
    });
  });
  list.items.resize(count);
  if (c.error) return tarvex::Error::New(std::string("group list does not read: ") + c.error);
  return tarvex::Ok();
}

tarvex::Status DecodeGroupList(std::string_view bytes, GroupListRows& list) {
  return DecodeGroupList(std::make_shared<const RowBytes>(std::string(bytes)), list);
}

grpc::Status ReadGroupList(const grpc::ByteBuffer& buffer, GroupListRows& list) {
  grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "group list: unreadable message");
  }
  auto decoded = DecodeGroupList(std::make_shared<const RowBytes>(std::move(slice)), list);
  if (!decoded.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message());
  return grpc::Status::OK;
}

}  // namespace app::quarnvpncore
