/*
 * Turns the fake-IP allocator state into bytes and back. MarshalBinary builds each value's form
 * and writes it behind its length; UnmarshalBinary reads the items back in the same order. Nothing
 * in the data names a field, so the order of the four items is the format, and both methods have
 * to change together.
 */
#include "tarvex/adapter/fakeip.h"

#include <algorithm>

#include "tarvex/common/binary.h"
#include "tarvex/common/errors.h"

namespace tarvex::adapter {

namespace {

void AppendAddress(std::vector<uint8_t>& out, const IPAddr& addr, bool with_zone) {
  out.insert(out.end(), addr.data(), addr.data() + addr.size());
  if (with_zone && addr.Is6()) out.insert(out.end(), addr.Zone().begin(), addr.Zone().end());
}

void WriteItem(common::BinaryWriter& w, const std::vector<uint8_t>& item) {
  // Items are at most 16 address bytes, a zone name and a length byte; a zone name is an
  // interface name, so the 2-byte length never overflows in practice. Cut rather than wrap.
  size_t n = std::min<size_t>(item.size(), 0xffff);
  w.WriteU16(static_cast<uint16_t>(n));
  w.WriteBytes(std::span(item).first(n));
}

std::vector<uint8_t> AddressForm(const IPAddr& addr) {
  std::vector<uint8_t> out;
  AppendAddress(out, addr, /*with_zone=*/true);
  return out;
}

std::vector<uint8_t> PrefixForm(const IPPrefix& prefix) {
  std::vector<uint8_t> out;
  AppendAddress(out, prefix.Addr(), /*with_zone=*/false);
  out.push_back(prefix.IsValid() ? static_cast<uint8_t>(prefix.Bits()) : 255);
  return out;
}

Result<std::span<const uint8_t>> ReadItem(common::BinaryReader& r) {
  TVX_ASSIGN_OR_RETURN(uint16_t n, r.ReadU16());
  return r.ReadBytes(n);
}

Result<IPAddr> ParseAddressForm(std::span<const uint8_t> b) {
  if (b.empty()) return IPAddr();
  if (b.size() == 4) return IPAddr::FromBytes(b.data(), 4);
  // Whatever follows the 16 address bytes is the zone name, so a 20-byte item has a four-byte
  // zone. Sizes 1 to 3 and 5 to 15 fall through to the error.
  if (b.size() >= 16) {
    std::array<uint8_t, 16> bytes;
    std::copy_n(b.begin(), 16, bytes.begin());
    return IPAddr::V6(bytes, std::string(b.begin() + 16, b.end()));
  }
  return ErrUnexpectedSliceSize();
}

Result<IPPrefix> ParsePrefixForm(std::span<const uint8_t> b) {
  if (b.empty()) return ErrUnexpectedSliceSize();
  TVX_ASSIGN_OR_RETURN(IPAddr addr, ParseAddressForm(b.first(b.size() - 1)));
  int bits = b.back();
  // An unset prefix written as the single byte 255 leaves no address bytes, so `addr` is invalid
  // and the result is an empty prefix, not an error.
  if (!addr.IsValid() || bits > addr.BitLen()) return IPPrefix();
  // The address form of a prefix carries no zone; one that does is taken without it.
  return IPPrefix(addr.WithZone(""), bits);
}

}  // namespace

std::vector<uint8_t> FakeIPMetadata::MarshalBinary() const {
  common::BinaryWriter w;
  WriteItem(w, PrefixForm(inet4_range));
  WriteItem(w, PrefixForm(inet6_range));
  WriteItem(w, AddressForm(inet4_current));
  WriteItem(w, AddressForm(inet6_current));
  return w.Take();
}

Status FakeIPMetadata::UnmarshalBinary(std::span<const uint8_t> data) {
  common::BinaryReader r(data);
  // Filled first and moved into `*this` at the end, since each macro below may return early.
  FakeIPMetadata m;
  TVX_ASSIGN_OR_RETURN(auto item, ReadItem(r));
  TVX_ASSIGN_OR_RETURN(m.inet4_range, ParsePrefixForm(item));
  TVX_ASSIGN_OR_RETURN(item, ReadItem(r));
  TVX_ASSIGN_OR_RETURN(m.inet6_range, ParsePrefixForm(item));
  TVX_ASSIGN_OR_RETURN(item, ReadItem(r));
  TVX_ASSIGN_OR_RETURN(m.inet4_current, ParseAddressForm(item));
  TVX_ASSIGN_OR_RETURN(item, ReadItem(r));
  TVX_ASSIGN_OR_RETURN(m.inet6_current, ParseAddressForm(item));
  *this = std::move(m);
  return Ok();
}

}  // namespace tarvex::adapter
