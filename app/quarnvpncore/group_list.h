#pragma once

// The core's group lists (`OutboundGroupList` on the wire) as the application keeps them: plain
// rows decoded straight from the message's bytes by a reader of our own, with no generated
// message in between, their texts views into the received bytes. The streams of group lists
// reach the client as raw bytes and are read here on the completion thread; a list that does
// not read ends its stream with INTERNAL.
//
// The reader takes the protocol buffers wire format as the schema defines these messages:
// varints, fixed 64-bit doubles and length-delimited strings and messages; fields it does not
// know, or that come with another wire type than the schema's, are skipped; a field repeated
// where the schema has one value keeps the last (a message is merged). Truncated varints,
// lengths past the end, field number 0, a stray end of group, strings that are not UTF-8 and
// nesting deeper than `kMaxGroupListDepth` are refused.

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"

namespace app::quarnvpncore {

// A value of its own kind held on the heap and copied deeply; empty for none.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return value_.get(); }
  T* operator->() { return value_.get(); }
  // The value, made empty first when there is none.
  T& emplace() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  void reset() { value_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

// The received bytes a list's texts point into, shared by every row read from them and freed
// with the last; never changed once read.
class RowBytes {
 public:
  explicit RowBytes(std::string bytes) : owned_(std::move(bytes)) {
    text_ = std::string_view(owned_);
  }
  explicit RowBytes(grpc::Slice slice) : slice_(std::move(slice)) {
    text_ = std::string_view(reinterpret_cast<const char*>(slice_.begin()), slice_.size());
  }
  RowBytes(const RowBytes&) = delete;
  RowBytes& operator=(const RowBytes&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string owned_;
  grpc::Slice slice_;
  std::string_view text_;
};

// The texts of the rows are views into their list's bytes, which each row (and every copy of
// it) keeps alive through `bytes`; a view may be kept no longer than a row that holds them.
struct IpInfoRow {
  std::string_view ip;
  std::string_view country_code;
  std::string_view region;
  std::string_view city;
  int32_t asn = 0;
  std::string_view org;
  double latitude = 0;
  double longitude = 0;
  std::string_view postal_code;
  friend bool operator==(const IpInfoRow&, const IpInfoRow&) = default;
};

// One member of a group.
struct OutboundRow {
  std::string_view tag;
  std::string_view type;
  bool has_url_test_time = false;
  int64_t url_test_seconds = 0;
  int32_t url_test_nanos = 0;
  int32_t url_test_delay = 0;
  bool has_ipinfo = false;
  IpInfoRow ipinfo;  // all empty without `has_ipinfo`
  bool is_selected = false;
  bool is_group = false;
  // For a member that is a group: its own choice.
  Boxed<OutboundRow> group_selected_outbound;
  bool is_secure = false;
  bool is_visible = false;
  uint32_t port = 0;
  std::string_view host;
  std::string_view tag_display;
  // A group member's place in the group as the core listed it (0 elsewhere); it stays with the
  // member when the members are sorted.
  uint32_t position = 0;
  std::shared_ptr<const RowBytes> bytes;  // what the texts point into; not compared

  friend bool operator==(const OutboundRow& a, const OutboundRow& b) {
    return a.tag == b.tag && a.type == b.type && a.has_url_test_time == b.has_url_test_time &&
           a.url_test_seconds == b.url_test_seconds && a.url_test_nanos == b.url_test_nanos &&
           a.url_test_delay == b.url_test_delay && a.has_ipinfo == b.has_ipinfo &&
           a.ipinfo == b.ipinfo && a.is_selected == b.is_selected && a.is_group == b.is_group &&
           a.group_selected_outbound == b.group_selected_outbound &&
           a.is_secure == b.is_secure && a.is_visible == b.is_visible && a.port == b.port &&
           a.host == b.host && a.tag_display == b.tag_display && a.position == b.position;
  }
};

struct GroupRow {
  std::string_view tag;
  std::string_view type;
  bool has_selected = false;
  OutboundRow selected;  // all empty without `has_selected`
  bool selectable = false;
  bool is_expand = false;
  std::vector<OutboundRow> items;
  std::shared_ptr<const RowBytes> bytes;  // what `tag` and `type` point into; not compared

  friend bool operator==(const GroupRow& a, const GroupRow& b) {
    return a.tag == b.tag && a.type == b.type && a.has_selected == b.has_selected &&
           a.selected == b.selected && a.selectable == b.selectable &&
           a.is_expand == b.is_expand && a.items == b.items;
  }
};

struct GroupListRows {
  std::vector<GroupRow> items;
  // Hands the rows over and takes the other's back, storage and all (the streams' reuse).
  void Swap(GroupListRows* other) { items.swap(other->items); }
  friend bool operator==(const GroupListRows&, const GroupListRows&) = default;
};

inline constexpr int kMaxGroupListDepth = 100;

// Reads a serialised `OutboundGroupList` into `list`, reusing the storage of the rows it
// already holds; on failure `list` holds part of the input.
tarvex::Status DecodeGroupList(std::shared_ptr<const RowBytes> bytes, GroupListRows& list);
// The same from a copy of `bytes`.
tarvex::Status DecodeGroupList(std::string_view bytes, GroupListRows& list);
// The same from a received message: one slice is read where it lies, more are joined first.
// INTERNAL when it does not read.
grpc::Status ReadGroupList(const grpc::ByteBuffer& buffer, GroupListRows& list);

}  // namespace app::quarnvpncore

// Lets the client's streams read group lists straight from the received bytes.
template <>
class grpc::SerializationTraits<app::quarnvpncore::GroupListRows, void> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer,
                                  app::quarnvpncore::GroupListRows* list) {
    grpc::Status status = app::quarnvpncore::ReadGroupList(*buffer, *list);
    buffer->Clear();
    return status;
  }
};
