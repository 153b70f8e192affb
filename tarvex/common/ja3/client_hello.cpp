/*
 * Unpacks a TLS record in three nested stages, each checking its lengths before handing a narrower
 * span to the next: record header, handshake body up to the compression methods, then the
 * extension block. The version and cipher suites go into the object as they are read, while
 * extension values wait in locals and are moved in together at the end. A whole record has to
 * enter at the first stage, since the inner ones expect the outer header to be gone. Comparison
 * works purely on the stored fields.
 */
#include "tarvex/common/ja3/client_hello.h"

#include <algorithm>
#include <string>

#include "tarvex/common/binary.h"

namespace tarvex::common::ja3 {
namespace {

constexpr uint8_t kContentTypeHandshake = 22;
constexpr uint8_t kHandshakeTypeClientHello = 1;

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtPointFormats = 11;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtSupportedVersions = 43;

Error LengthCheck(int check) {
  return Error::New("length check " + std::to_string(check) + " failed");
}

Error VersionCheck(int check) {
  return Error::New("version check " + std::to_string(check) + " failed");
}

bool KnownVersion(uint16_t v) { return v >= 0x0300 && v <= 0x0304; }

// Does no bounds check, so the caller must have proved that 2 * count bytes are present. The
// callers pass a halved byte length, so an odd length of 5 gives 2 values and drops the last byte.
void AppendU16s(std::span<const uint8_t> b, size_t count, std::vector<uint16_t>& out) {
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) out.push_back(common::LoadBig16(b.data() + 2 * i));
}

// Reads 16-bit values from `data` starting at `start` until `declared` bytes have been read.
// A value that would run past the end of `data` fails the given check.
Status AppendDeclaredU16s(std::span<const uint8_t> data, size_t start, size_t declared, int check,
                          std::vector<uint16_t>& out) {
  // An odd length rounds up here: 3 declared bytes from start 2 are read at offsets 2 and 4, which
  // needs 6 bytes of data. Bytes beyond the declared length are left unread without an error.
  for (size_t read = 0; read < declared; read += 2) {
    size_t at = start + read;
    if (at + 2 > data.size()) return LengthCheck(check);
    out.push_back(common::LoadBig16(data.data() + at));
  }
  return Ok();
}

}  // namespace

Status ClientHello::ParseSegment(std::span<const uint8_t> record) {
  const size_t n = record.size();
  if (n < 5) return LengthCheck(1);
  if (record[0] != kContentTypeHandshake) return Error::New("content type not matching");
  if (!KnownVersion(common::LoadBig16(record.data() + 1))) return VersionCheck(1);
  const size_t length = common::LoadBig16(record.data() + 3);
  // n is at least 5 by now, so the subtraction cannot wrap.
  if (n - 5 < length) return LengthCheck(2);
  return ParseHandshake(record.subspan(5, length));
}

Status ClientHello::ParseHandshake(std::span<const uint8_t> message) {
  const size_t m = message.size();
  // 39 is the smallest size at which message[38], the session ID length, can be read. The fixed
  // offsets below rely on this check.
  if (m < 39) return LengthCheck(3);
  if (message[0] != kHandshakeTypeClientHello) return Error::New("handshake type not matching");
  const size_t declared = size_t{message[1]} << 16 | size_t{message[2]} << 8 | message[3];
  // The message must fill the record exactly, so a hello split over records, or followed by a
  // second message in the same record, fails here.
  if (declared != m - 4) return LengthCheck(4);
  const uint16_t version = common::LoadBig16(message.data() + 4);
  if (!KnownVersion(version)) return VersionCheck(2);
  legacy_version = version;

  // 4 bytes of header, 2 of version, 32 of random; then the session ID.
  const size_t session_id_length = message[38];
  if (m < 39 + session_id_length) return LengthCheck(5);
  std::span<const uint8_t> rest = message.subspan(39 + session_id_length);
  const size_t r = rest.size();
  if (r < 2) return LengthCheck(6);
  const size_t suites_length = common::LoadBig16(rest.data());
  // The 3 covers the two-byte suites length and the one-byte method count. With 4 bytes of suites,
  // r must be at least 7 so that rest[6] exists.
  if (r < suites_length + 3) return LengthCheck(7);
  cipher_suites.clear();
  AppendU16s(rest.subspan(2), suites_length / 2, cipher_suites);
  const size_t methods = rest[2 + suites_length];
  if (r < suites_length + methods + 3) return LengthCheck(8);
  return ParseExtensions(rest.subspan(suites_length + methods + 3));
}

Status ClientHello::ParseExtensions(std::span<const uint8_t> block) {
  const size_t e = block.size();
  // Returns without touching the extension fields; they are empty afterwards because Compute
  // resets the object first.
  if (e == 0) return Ok();
  if (e < 2) return LengthCheck(9);
  if (e - 2 < common::LoadBig16(block.data())) return LengthCheck(10);

  // Collected apart and stored only when the whole block parsed.
  std::vector<uint16_t> types;
  std::vector<uint16_t> groups;
  std::vector<uint8_t> formats;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> schemes;
  std::string name;

  // The declared total only has to fit; parsing runs over every remaining byte.
  std::span<const uint8_t> rest = block.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return LengthCheck(11);
    const uint16_t type = common::LoadBig16(rest.data());
    const size_t x = common::LoadBig16(rest.data() + 2);
    types.push_back(type);
    if (rest.size() < x + 4) return LengthCheck(12);
    std::span<const uint8_t> data = rest.subspan(4, x);
    switch (type) {
      case kExtServerName: {
        // Only the first entry of the list is read; the list length is not checked.
        if (x < 5) return LengthCheck(13);
        const size_t name_length = common::LoadBig16(data.data() + 3);
        // The 5 bytes are list length, entry type and name length. As the name must use up the
        // rest, a list with a second entry fails here.
        if (name_length != x - 5) return LengthCheck(14);
        if (data[2] != 0) return Error::New("SNI type not supported");
        name.assign(reinterpret_cast<const char*>(data.data()) + 5, name_length);
        break;
      }
      case kExtSupportedGroups: {
        if (x < 2) return LengthCheck(15);
        const size_t list_length = common::LoadBig16(data.data());
        if (list_length != x - 2) return LengthCheck(16);
        // Makes a repeated extension replace the earlier one. Schemes and versions are not
        // cleared, so theirs add up.
        groups.clear();
        AppendU16s(data.subspan(2), list_length / 2, groups);
        break;
      }
      case kExtPointFormats: {
        if (x == 0) return LengthCheck(17);
        const size_t count = data[0];
        if (count != x - 1) return LengthCheck(18);
        formats.assign(data.begin() + 1, data.end());
        break;
      }
      case kExtSignatureAlgorithms:
        if (x < 2) return LengthCheck(20);
        TVX_RETURN_IF_ERROR(
            AppendDeclaredU16s(data, 2, common::LoadBig16(data.data()), 20, schemes));
        break;
      case kExtSupportedVersions:
        if (x == 0) return LengthCheck(19);
        TVX_RETURN_IF_ERROR(AppendDeclaredU16s(data, 1, data[0], 19, versions));
        break;
      default:
        break;
    }
    // Check 12 proved these bytes exist. Each round consumes at least 4, even when x is 0, so the
    // loop ends.
    rest = rest.subspan(x + 4);
  }

  extension_types = std::move(types);
  supported_groups = std::move(groups);
  point_formats = std::move(formats);
  supported_versions = std::move(versions);
  signature_schemes = std::move(schemes);
  server_name = std::move(name);
  return Ok();
}

bool ClientHello::Equals(const ClientHello& other, bool ignore_extension_order) const {
  if (legacy_version != other.legacy_version) return false;
  if (cipher_suites != other.cipher_suites) return false;
  if (ignore_extension_order) {
    if (extension_types != other.SortedExtensions()) return false;
  } else if (extension_types != other.extension_types) {
    return false;
  }
  return supported_groups == other.supported_groups && point_formats == other.point_formats &&
         signature_schemes == other.signature_schemes;
}

std::vector<uint16_t> ClientHello::SortedExtensions() const {
  std::vector<uint16_t> sorted = extension_types;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

Status Compute(std::span<const uint8_t> record, ClientHello* hello) {
  *hello = ClientHello{};
  return hello->ParseSegment(record);
}

}  // namespace tarvex::common::ja3
