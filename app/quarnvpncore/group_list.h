#pragma once

// The core's group lists (`OutboundGroupList` on the wire) as the application keeps them: plain
// rows decoded straight from the message's bytes by a reader of our own, with no generated
// message in between. The streams of group lists reach the client as raw bytes and are read
// here on the completion thread; a list that does not read ends its stream with INTERNAL.
//
// The reader takes the protocol buffers wire format as the schema defines these messages:
// varints, fixed 64-bit doubles and length-delimited strings and messages; fields it does not
// know, or that come with another wire type than the schema's, are skipped; a field repeated
// where the schema has one value keeps the last (a message is merged). Truncated varints,
// lengths past the end, field number 0, a stray end of group, strings that are not UTF-8 and
// nesting deeper than `kMaxGroupListDepth` are refused.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

struct IpInfoRow {
  std::string ip;
  std::string country_code;
  std::string region;
  std::string city;
  int32_t asn = 0;
  std::string org;
  double latitude = 0;
  double longitude = 0;
  std::string postal_code;
  friend bool operator==(const IpInfoRow&, const IpInfoRow&) = default;
};

// One member of a group.
struct OutboundRow {
  std::string tag;
  std::string type;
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
  std::string host;
  std::string tag_display;
  friend bool operator==(const OutboundRow&, const OutboundRow&) = default;
};

struct GroupRow {
  std::string tag;
  std::string type;
  bool has_selected = false;
  OutboundRow selected;  // all empty without `has_selected`
  bool selectable = false;
  bool is_expand = false;
  std::vector<OutboundRow> items;
  friend bool operator==(const GroupRow&, const GroupRow&) = default;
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
