/*
 * Takes the protection off a client's first QUIC packet, rebuilds the TLS ClientHello from its
 * CRYPTO frames and draws a server name and a client guess from it. QUICClientHello drives the
 * path: OpenInitial decrypts a copy of the packet, ParseFrames returns views into that copy, and
 * JoinClientHello chains them by offset into a record for ja3::Compute. If the record does not
 * parse, the fragments are copied into the metadata for a later call to join with the next
 * packet's. SealInitial runs the steps backwards with the same key derivation.
 */
#include "tarvex/common/sniff/quicinitial/quic_initial.h"

#include <algorithm>
#include <system_error>

#include "tarvex/common/errors.h"
#include "tarvex/common/sniff/internal/qtls/qtls.h"

namespace tarvex::common::sniff::quicinitial {
namespace {

using internal::qtls::Reader;
using internal::qtls::ReadUvarint;

constexpr size_t kMaxConnectionIDLength = 20;
constexpr size_t kSampleLength = 16;

struct VersionConstants {
  uint32_t version;
  std::array<uint8_t, 20> salt;
  const char* hp_label;
  const char* key_label;
  const char* iv_label;
};

constexpr VersionConstants kVersions[] = {
    {kVersion1,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
     "quic hp",
     "quic key",
     "quic iv"},
    {kVersion2,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
      0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
     "quicv2 hp",
     "quicv2 key",
     "quicv2 iv"},
    {kVersionDraft29,
     {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
     "quic hp",
     "quic key",
     "quic iv"},
};

const VersionConstants* FindVersion(uint32_t version) {
  for (const auto& v : kVersions) {
    if (v.version == version) return &v;
  }
  return nullptr;
}

Error Invalid() { return Error::FromCode(std::make_error_code(std::errc::invalid_argument)); }

// Compares only the low nibble of each byte: 0x4a4a & 0x0f0f is 0x0a0a, while 0x0304 stays 0x0304
// and fails.
bool IsGREASE(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

// N is the array's size and also an input of HKDF-Expand-Label, so resizing a field of InitialKeys
// changes the derived bytes and not just their number.
template <size_t N>
Status ExpandInto(std::span<const uint8_t> secret, const char* label, std::array<uint8_t, N>& out) {
  TVX_ASSIGN_OR_RETURN(auto bytes, internal::qtls::HKDFExpandLabel(secret, {}, label, N));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Ok();
}

// The long-header fields up to the packet number (RFC 9000 §17.2).
struct LongHeader {
  uint32_t version = 0;
  std::span<const uint8_t> dcid;
  size_t header_length = 0;  // bytes before the packet number
  uint64_t length = 0;       // packet number and payload
  std::span<const uint8_t> sample;
};

// Reads the fields in wire order and tests no bit that header protection masks, as the low four
// bits of the first byte are still scrambled here. dcid and sample are views into `packet`, which
// must outlive the result.
Result<LongHeader> ParseLongHeader(std::span<const uint8_t> packet) {
  Reader r(packet);
  LongHeader h;
  TVX_ASSIGN_OR_RETURN(uint8_t first, r.ReadByte());
  if ((first & 0x40) == 0) return Error::New("bad type byte");
  TVX_ASSIGN_OR_RETURN(h.version, r.ReadUint32());
  if (FindVersion(h.version) == nullptr) return Error::New("bad version");
  // Version 2 moved the types: Initial is 1, Retry 0 and Handshake 3; 0-RTT passes here and
  // fails authentication later.
  const int type = (first >> 4) & 3;
  const bool v2 = h.version == kVersion2;
  // 0xe0 gives type 2, which is Handshake for version 1 and the draft but 0-RTT for version 2, so
  // only the former is refused. Type 3 is refused in both numberings.
  if ((type == 0 && v2) || (type == 2 && !v2) || type == 3) {
    return Error::New("bad packet type");
  }
  TVX_ASSIGN_OR_RETURN(uint8_t dcid_length, r.ReadByte());
  if (dcid_length == 0 || dcid_length > kMaxConnectionIDLength) {
    return Error::New("bad destination connection id length");
  }
  TVX_ASSIGN_OR_RETURN(h.dcid, r.Read(dcid_length));
  TVX_ASSIGN_OR_RETURN(uint8_t scid_length, r.ReadByte());
  TVX_RETURN_IF_ERROR(r.Skip(scid_length));
  TVX_ASSIGN_OR_RETURN(uint64_t token_length, ReadUvarint(r));
  TVX_RETURN_IF_ERROR(r.Skip(token_length));
  TVX_ASSIGN_OR_RETURN(h.length, ReadUvarint(r));
  // Taken before the skip and the sample read move the reader on: the offset is now that of the
  // packet number's first byte.
  h.header_length = r.Offset();
  // OpenInitial copies header_length + length bytes and relies on this bound. A smaller `length`
  // is fine, as other packets may follow in the same datagram.
  if (h.length > packet.size() - h.header_length) return Invalid();
  // The sample starts 4 bytes after the packet number's first byte, whatever its length.
  TVX_RETURN_IF_ERROR(r.Skip(4));
  // Bounded by the packet and not by `length`: a Length of 0 with 40 bytes behind it passes here
  // and is refused in OpenInitial.
  TVX_ASSIGN_OR_RETURN(h.sample, r.Read(kSampleLength));
  return h;
}

Status SkipUvarints(Reader& r, int count) {
  for (int i = 0; i < count; ++i) TVX_RETURN_IF_ERROR(ReadUvarint(r));
  return Ok();
}

// The top two bits of the first byte code the length, which leaves 62 bits at most, so v must be
// below 2^62. For 1182 (0x49e) two bytes suffice: 0x04 | 0x40 = 0x44, then 0x9e.
void PutUvarint(std::vector<uint8_t>& out, uint64_t v) {
  int length = v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
  const uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  for (int i = length - 1; i >= 0; --i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    out.push_back(i == length - 1 ? static_cast<uint8_t>(b | prefix) : b);
  }
}

}  // namespace

Result<InitialKeys> DeriveClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  const VersionConstants* v = FindVersion(version);
  if (v == nullptr) return Error::New("bad version");
  TVX_ASSIGN_OR_RETURN(auto initial, internal::qtls::HKDFExtract(v->salt, dcid));
  TVX_ASSIGN_OR_RETURN(auto client, internal::qtls::HKDFExpandLabel(initial, {}, "client in", 32));
  InitialKeys keys;
  TVX_RETURN_IF_ERROR(ExpandInto(client, v->hp_label, keys.hp));
  TVX_RETURN_IF_ERROR(ExpandInto(client, v->key_label, keys.key));
  TVX_RETURN_IF_ERROR(ExpandInto(client, v->iv_label, keys.iv));
  return keys;
}

Result<InitialPacket> OpenInitial(std::span<const uint8_t> packet) {
  TVX_ASSIGN_OR_RETURN(LongHeader h, ParseLongHeader(packet));
  TVX_ASSIGN_OR_RETURN(InitialKeys keys, DeriveClientInitialKeys(h.version, h.dcid));

  // Header protection (RFC 9001 §5.4), on the one copy that is then decrypted in place.
  TVX_ASSIGN_OR_RETURN(auto mask, internal::qtls::AESEncryptBlock(keys.hp, h.sample));
  InitialPacket p;
  p.version = h.version;
  p.buffer.assign(packet.begin(), packet.begin() + h.header_length + h.length);
  p.buffer[0] ^= mask[0] & 0x0f;
  // Readable only after the line above has unmasked the low bits: 0xc3 gives 3 + 1 = 4 bytes.
  const size_t pn_length = (p.buffer[0] & 0x03) + 1;
  // The buffer ends at h.header_length + h.length, so this keeps the loop inside it and the size
  // of `sealed` from wrapping below zero.
  if (h.length < pn_length) return Invalid();
  for (size_t i = 0; i < pn_length; ++i) {
    p.buffer[h.header_length + i] ^= mask[1 + i];
    p.packet_number = p.packet_number << 8 | p.buffer[h.header_length + i];
  }
  // From here on the length includes the packet number, so that Header() is the associated data
  // and Plaintext() starts at the payload.
  p.header_length = h.header_length + pn_length;

  // Payload protection (RFC 9001 §5.3): the unprotected header is the associated data.
  TVX_ASSIGN_OR_RETURN(internal::qtls::AEAD aead,
                       internal::qtls::AEADAESGCMTLS13(keys.key, keys.iv));
  std::span<uint8_t> sealed(p.buffer.data() + p.header_length, p.buffer.size() - p.header_length);
  TVX_ASSIGN_OR_RETURN(p.plaintext_length, aead.Open(sealed, p.packet_number, p.Header()));
  return p;
}

// Unknown types end the parse, because without knowing a frame's layout its end cannot be found.
// The crypto views point into `plaintext`, so that must outlive the returned Frames.
Result<Frames> ParseFrames(std::span<const uint8_t> plaintext) {
  Frames frames;
  Reader r(plaintext);
  while (r.Len() > 0) {
    TVX_ASSIGN_OR_RETURN(uint8_t type, r.ReadByte());
    frames.types.push_back(type);
    switch (type) {
      case kFramePadding: {
        // Padding fills most of an Initial: take the whole run at once, one entry per byte.
        size_t run = 0;
        while (r.Offset() + run < plaintext.size() && plaintext[r.Offset() + run] == 0) ++run;
        // The first byte of the run was pushed above, so `run` counts the zeros after it: for 00
        // 00 00 06 it is 2, and three entries result.
        frames.types.insert(frames.types.end(), run, kFramePadding);
        TVX_RETURN_IF_ERROR(r.Skip(run));
        break;
      }
      case kFramePing:
        break;
      case kFrameAck:
      case kFrameAckECN: {
        // Largest Acknowledged, ACK Delay, ACK Range Count, First ACK Range.
        TVX_RETURN_IF_ERROR(SkipUvarints(r, 2));
        TVX_ASSIGN_OR_RETURN(uint64_t ranges, ReadUvarint(r));
        TVX_RETURN_IF_ERROR(SkipUvarints(r, 1));
        // Each range takes at least two bytes, so a huge count runs out of bytes quickly.
        for (uint64_t i = 0; i < ranges; ++i) TVX_RETURN_IF_ERROR(SkipUvarints(r, 2));
        if (type == kFrameAckECN) TVX_RETURN_IF_ERROR(SkipUvarints(r, 3));
        break;
      }
      case kFrameCrypto: {
        TVX_ASSIGN_OR_RETURN(uint64_t offset, ReadUvarint(r));
        TVX_ASSIGN_OR_RETURN(uint64_t length, ReadUvarint(r));
        // Comes before Read so that data running past the plaintext gives the invalid-argument
        // error, not the end-of-data error of a short read.
        if (length > r.Len()) return Invalid();
        TVX_ASSIGN_OR_RETURN(auto data, r.Read(length));
        frames.crypto.push_back({offset, length, data});
        break;
      }
      case kFrameConnectionClose: {
        // Error Code, Frame Type, Reason Phrase Length, then the phrase.
        TVX_RETURN_IF_ERROR(SkipUvarints(r, 2));
        TVX_ASSIGN_OR_RETURN(uint64_t reason_length, ReadUvarint(r));
        TVX_RETURN_IF_ERROR(r.Skip(reason_length));
        break;
      }
      default:
        return Invalid();
    }
  }
  return frames;
}

std::vector<uint8_t> JoinClientHello(std::span<const FragmentView> fragments) {
  uint64_t total = 0;
  for (const auto& f : fragments) total += f.length;
  std::vector<uint8_t> record = {22, 0x03, 0x03, static_cast<uint8_t>(total >> 8),
                                 static_cast<uint8_t>(total)};

  // Fragments with data, by offset; ties keep list order, so the first match at an offset is
  // the first in the list. Lookups stay logarithmic however many fragments a packet holds.
  std::vector<size_t> order;
  order.reserve(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) {
    // An empty fragment at the current offset would be found again on each pass, since adding 0
    // does not advance the loop below.
    if (fragments[i].length != 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fragments[a].offset < fragments[b].offset; });
  uint64_t offset = 0;
  for (;;) {
    auto it = std::lower_bound(order.begin(), order.end(), offset,
                               [&](size_t i, uint64_t o) { return fragments[i].offset < o; });
    // lower_bound stops at the first fragment at or beyond `offset`; only an exact match continues
    // the chain, so one that starts inside data already taken is passed over whole.
    if (it == order.end() || fragments[*it].offset != offset) break;
    const FragmentView& f = fragments[*it];
    record.insert(record.end(), f.data.begin(), f.data.end());
    offset = f.offset + f.length;
  }
  return record;
}

const ja3::ClientHello& QuicGoFingerprint() {
  static const ja3::ClientHello hello = [] {
    ja3::ClientHello h;
    h.legacy_version = 0x0303;
    h.cipher_suites = {0x1301, 0x1302, 0x1303};
    h.extension_types = {0, 10, 13, 16, 27, 43, 45, 51, 57, 17513};
    h.supported_groups = {29, 23, 24};
    h.signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
    return h;
  }();
  return hello;
}

// The first matching rule wins, so their order is part of the result: a lone CRYPTO frame is
// "firefox" even when the hello has the lists that mean "safari" further down.
std::string GuessClient(std::span<const uint8_t> frame_types, const ja3::ClientHello& hello) {
  const size_t n = frame_types.size();
  if (n == 1) return "firefox";
  auto all_padding = [](std::span<const uint8_t> types) {
    return std::all_of(types.begin(), types.end(), [](uint8_t t) { return t == kFramePadding; });
  };
  // Testing n first keeps front() off an empty list. This layout alone settles nothing: if the
  // hello does not match either, no later rule applies and the result is "unknown".
  if (n > 0 && frame_types.front() == kFrameCrypto && all_padding(frame_types.subspan(1))) {
    const bool grease_lists =
        hello.supported_versions.size() == 2 && IsGREASE(hello.supported_versions[0]) &&
        hello.supported_groups.size() == 5 && IsGREASE(hello.supported_groups[0]);
    const bool minimal = hello.cipher_suites == std::vector<uint16_t>{0x1302} &&
                         hello.supported_groups == std::vector<uint16_t>{29} &&
                         hello.signature_schemes == std::vector<uint16_t>{0x0403};
    if (grease_lists || minimal) return "safari";
  }
  if (n > 0 && frame_types.back() == kFrameCrypto && all_padding(frame_types.first(n - 1))) {
    return "quic-go";
  }
  const auto crypto = std::count(frame_types.begin(), frame_types.end(), kFrameCrypto);
  const auto pings = std::count(frame_types.begin(), frame_types.end(), kFramePing);
  if (crypto > 1 || pings > 0) {
    return QuicGoFingerprint().Equals(hello, true) ? "quic-go" : "chromium";
  }
  return "unknown";
}

// The two steps that can reject a packet come first and touch no metadata, so after a bad packet
// the stored fragments are still there for the next call.
Status QUICClientHello(std::span<const uint8_t> packet, Metadata& metadata) {
  TVX_ASSIGN_OR_RETURN(InitialPacket p, OpenInitial(packet));
  TVX_ASSIGN_OR_RETURN(Frames frames, ParseFrames(p.Plaintext()));

  // An earlier packet's fragments go after this packet's; `earlier` keeps their data alive.
  std::vector<FragmentView> all = frames.crypto;
  std::shared_ptr<const SniffContext> earlier = std::move(metadata.sniff_context);
  metadata.sniff_context.reset();
  if (earlier) {
    for (const auto& f : earlier->fragments) all.push_back({f.offset, f.length, f.payload});
  }

  std::vector<uint8_t> record = JoinClientHello(all);
  metadata.protocol = "quic";
  ja3::ClientHello hello;
  // Every failure of Compute counts as an incomplete hello and asks for another packet.
  if (!ja3::Compute(record, &hello).ok()) {
    auto kept = std::make_shared<SniffContext>();
    kept->fragments.reserve(all.size());
    for (const auto& f : all) {
      // The bytes are copied because the views point into `p` and `earlier`, and both end with
      // this call.
      kept->fragments.push_back({f.offset, f.length, {f.data.begin(), f.data.end()}});
    }
    metadata.client = "chromium";
    metadata.sniff_context = std::move(kept);
    return ErrNeedMorePacket();
  }
  metadata.domain = hello.server_name;
  // Already set when an earlier call ran out of data, so a hello split over packets stays
  // "chromium" whatever its last packet looks like.
  if (metadata.client.empty()) metadata.client = GuessClient(frames.types, hello);
  return Ok();
}

// The order is forced: Seal authenticates the finished header, and the header mask is sampled from
// the ciphertext, so masking comes last.
Result<std::vector<uint8_t>> SealInitial(const InitialSpec& spec) {
  const int pn_length = spec.packet_number_length;
  if (pn_length < 1 || pn_length > 4) return Error::New("packet number length must be 1 to 4");
  if (spec.dcid.size() > 255 || spec.scid.size() > 255) {
    return Error::New("connection id too long");
  }
  // 256 with one byte leaves 256 >> 8 = 1 and is refused; 255 leaves 0. The range check above
  // keeps the shift at 32 or less.
  if (spec.packet_number >> (8 * pn_length) != 0) {
    return Error::New("packet number does not fit its length");
  }
  TVX_ASSIGN_OR_RETURN(InitialKeys keys, DeriveClientInitialKeys(spec.version, spec.dcid));
  const uint8_t type = spec.version == kVersion2 ? 1 : 0;
  std::vector<uint8_t> out = {static_cast<uint8_t>(0xc0 | type << 4 | (pn_length - 1))};
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(spec.version >> (8 * i)));
  out.push_back(static_cast<uint8_t>(spec.dcid.size()));
  out.insert(out.end(), spec.dcid.begin(), spec.dcid.end());
  out.push_back(static_cast<uint8_t>(spec.scid.size()));
  out.insert(out.end(), spec.scid.begin(), spec.scid.end());
  PutUvarint(out, spec.token.size());
  out.insert(out.end(), spec.token.begin(), spec.token.end());
  // Has to be written before sealing, as it belongs to the authenticated header. A 1162-byte
  // payload with a four-byte number gives 4 + 1162 + 16 = 1182.
  PutUvarint(out, pn_length + spec.payload.size() + internal::qtls::AEAD::kOverhead);
  const size_t pn_offset = out.size();
  for (int i = pn_length - 1; i >= 0; --i) {
    out.push_back(static_cast<uint8_t>(spec.packet_number >> (8 * i)));
  }

  TVX_ASSIGN_OR_RETURN(internal::qtls::AEAD aead,
                       internal::qtls::AEADAESGCMTLS13(keys.key, keys.iv));
  TVX_ASSIGN_OR_RETURN(auto sealed, aead.Seal(spec.packet_number, spec.payload, out));
  out.insert(out.end(), sealed.begin(), sealed.end());

  // The sample ends 20 bytes after pn_offset. The tag supplies 16 of them, so a one-byte packet
  // number needs at least 3 bytes of payload and a four-byte one needs none.
  if (out.size() < pn_offset + 4 + kSampleLength) {
    return Error::New("payload too short for the header protection sample");
  }
  std::span<const uint8_t> sample(out.data() + pn_offset + 4, kSampleLength);
  TVX_ASSIGN_OR_RETURN(auto mask, internal::qtls::AESEncryptBlock(keys.hp, sample));
  out[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < pn_length; ++i) out[pn_offset + i] ^= mask[1 + i];
  return out;
}

}  // namespace tarvex::common::sniff::quicinitial
