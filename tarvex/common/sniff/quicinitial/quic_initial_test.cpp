/*
 * Tests the sniffer in two ways: against published client packets read from testdata, and against
 * packets that the tests put together with Crypto, Padding and Seal, which goes through
 * SealInitial. Sealing is itself compared byte for byte with the published packets, so the other
 * tests can rest on it. The header, frame, join and guess rules are tested with lists of cases,
 * and one test carries a Metadata through several calls to follow the fragments kept between
 * packets.
 */
#include "tarvex/common/sniff/quicinitial/quic_initial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tarvex/common/ja3/hello_builder.h"
#include "tarvex/common/sniff/internal/qtls/qtls.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::sniff::quicinitial {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

using tarvex::testing::FromHex;

// A file that cannot be opened is recorded as a failure but does not stop the test; the stream
// then yields no characters. The paths used are relative, so the working directory must contain
// testdata.
Bytes HexFile(const char* path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  return FromHex(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Covers one, two and four bytes, so v must stay below 2^30. Varint(1 << 20) gives 80 10 00 00.
Bytes Varint(uint64_t v) {
  if (v < 64) return {static_cast<uint8_t>(v)};
  if (v < 16384) return {static_cast<uint8_t>(0x40 | v >> 8), static_cast<uint8_t>(v)};
  return {static_cast<uint8_t>(0x80 | v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The stated length is taken from the data, so the two agree; the failing CRYPTO cases in
// ParsesFrames spell out their bytes instead.
Bytes Crypto(uint64_t offset, const Bytes& data) {
  return Cat({{kFrameCrypto}, Varint(offset), Varint(data.size()), data});
}
Bytes Padding(size_t n) { return Bytes(n, kFramePadding); }

const Bytes kDcid = FromHex("8394c8f03e515708");

// The packet number keeps its default four bytes, which with the 16-byte tag is enough for the
// header protection sample even if the payload is empty.
Bytes Seal(const Bytes& payload, uint32_t version = kVersion1, uint64_t pn = 1) {
  InitialSpec spec;
  spec.version = version;
  spec.dcid = kDcid;
  spec.packet_number = pn;
  spec.payload = payload;
  auto sealed = SealInitial(spec);
  EXPECT_TRUE(sealed.ok()) << sealed.error().message();
  return sealed.value_or({});
}

bool IsInvalid(const Error& e) { return e.Is(std::make_error_code(std::errc::invalid_argument)); }

// A hello whose sorted extension types, suites, groups and signatures match the quic-go
// reference; the wire order is shuffled.
ja3::HelloBuilder QuicGoHello() {
  ja3::HelloBuilder b;
  b.session_id.clear();
  // These are the ten extension types of the reference, sent as 0, 51, 43, 10, 16, 13, 45, 27, 57,
  // 17513. The cipher suites are left to the builder, whose default must equal the reference's
  // three for the match to hold.
  b.ServerName("go.example")
      .Extension(51, {0, 0})
      .SupportedVersions({0x0304})
      .SupportedGroups({29, 23, 24})
      .Extension(16, {0, 3, 2, 'h', '3'})
      .SignatureAlgorithms({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201})
      .Extension(45, {1, 1})
      .Extension(27, {2, 0, 1})
      .Extension(57, {})
      .Extension(17513, {});
  return b;
}

ja3::ClientHello Parsed(const ja3::HelloBuilder& b) {
  ja3::ClientHello h;
  EXPECT_TRUE(ja3::Compute(b.Record(), &h).ok());
  return h;
}

TEST(QuicInitialTest, DerivesClientKeysForEveryVersion) {
  struct Case {
    uint32_t version;
    const char* key;
    const char* iv;
    const char* hp;
  } cases[] = {
      // RFC 9001 A.1, RFC 9369 A.1 and draft-ietf-quic-tls-29 A.1, all with DCID 8394c8f03e515708.
      {kVersion1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {kVersion2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "45b95e15235d6f45a6b19cbcb0294ba9"},
      {kVersionDraft29, "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f",
       "9ddd12c994c0698b89374a9c077a3077"},
  };
  for (const auto& c : cases) {
    auto keys = DeriveClientInitialKeys(c.version, kDcid);
    ASSERT_TRUE(keys.ok()) << std::hex << c.version;
    EXPECT_EQ(Bytes(keys->key.begin(), keys->key.end()), FromHex(c.key)) << std::hex << c.version;
    EXPECT_EQ(Bytes(keys->iv.begin(), keys->iv.end()), FromHex(c.iv)) << std::hex << c.version;
    EXPECT_EQ(Bytes(keys->hp.begin(), keys->hp.end()), FromHex(c.hp)) << std::hex << c.version;
  }
  EXPECT_EQ(DeriveClientInitialKeys(0xff00001c, kDcid).error().message(), "bad version");
}

TEST(QuicInitialTest, SniffsTheRfcClientInitials) {
  const Bytes frame = HexFile("testdata/rfc9001_crypto_frame.hex");
  // A 1200-byte packet less 22 bytes of header and 16 of tag leaves 1162 for the plaintext, so the
  // frame has 1162 - 917 = 245 bytes.
  const Bytes plaintext = Cat({frame, Padding(917)});
  struct Case {
    const char* fixture;
    uint32_t version;
  } cases[] = {{"testdata/rfc9001_client_initial.hex", kVersion1},
               {"testdata/rfc9369_client_initial.hex", kVersion2}};
  for (const auto& c : cases) {
    const Bytes packet = HexFile(c.fixture);
    ASSERT_EQ(packet.size(), 1200u);

    auto opened = OpenInitial(packet);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->version, c.version);
    EXPECT_EQ(opened->packet_number, 2u);
    // First byte 1, version 4, destination ID 1 + 8, empty source ID 1, empty token 1 and Length 2
    // make 18, and the packet number adds 4.
    EXPECT_EQ(opened->header_length, 22u);
    EXPECT_TRUE(std::equal(opened->Plaintext().begin(), opened->Plaintext().end(),
                           plaintext.begin(), plaintext.end()));

    Metadata md;
    ASSERT_TRUE(QUICClientHello(packet, md).ok()) << c.fixture;
    EXPECT_EQ(md.protocol, "quic");
    EXPECT_EQ(md.domain, "example.com");
    EXPECT_EQ(md.client, "unknown");  // one CRYPTO frame then padding, no Safari traits
    EXPECT_EQ(md.sniff_context, nullptr);

    // Sealing the same frames reproduces the published packet byte for byte.
    InitialSpec spec;
    spec.version = c.version;
    spec.dcid = kDcid;
    spec.packet_number = 2;
    spec.payload = plaintext;
    auto sealed = SealInitial(spec);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, packet) << c.fixture;
  }
}

// Success shows that the copy ends where Length says: with the 40 trailing bytes in the ciphertext
// the tag would not match.
TEST(QuicInitialTest, DraftVersionAndCoalescedBytes) {
  const Bytes hello = ja3::HelloBuilder().ServerName("draft.example").Handshake();
  Bytes packet = Seal(Cat({Crypto(0, hello), Padding(200)}), kVersionDraft29);
  packet.insert(packet.end(), 40, 0xee);  // a coalesced packet after this one is ignored
  Metadata md;
  ASSERT_TRUE(QUICClientHello(packet, md).ok());
  EXPECT_EQ(md.domain, "draft.example");
}

TEST(QuicInitialTest, HeaderFailuresLeaveTheMetadataAlone) {
  const Bytes v1 = HexFile("testdata/rfc9001_client_initial.hex");
  const Bytes v2 = HexFile("testdata/rfc9369_client_initial.hex");
  // Replaces only the two type bits, 0x30, and leaves the four masked bits alone, so removing
  // header protection still works on the result.
  auto with_type = [](Bytes p, int type) {
    p[0] = static_cast<uint8_t>((p[0] & ~0x30) | type << 4);
    return p;
  };
  // Header fields up to Length, followed by `tail`.
  auto header = [](uint8_t dcid_length, uint64_t length, size_t tail) {
    // 0xc0 with version 1 passes the first checks; the {0, 0} after the ID stands for an empty
    // source ID and an empty token, which makes Length the next field.
    return Cat({{0xc0, 0, 0, 0, 1, dcid_length},
                Bytes(dcid_length, 7),
                {0, 0},
                Varint(length),
                Bytes(tail, 0x33)});
  };
  const Error eof = internal::qtls::ErrSniffEOF();
  // Each packet has to be valid up to the field it aims at. With Length 0 there are 40 bytes
  // behind it, so the sample can be read and the check in OpenInitial is reached; with Length 1
  // and 10 bytes the 4 + 16 = 20 that the sample needs are missing.
  struct Case {
    const char* name;
    Bytes packet;
    const char* text;  // nullptr: the invalid-argument error
  } cases[] = {
      {"empty", {}, "EOF"},
      {"fixed bit clear", {0x80, 0, 0, 0, 1}, "bad type byte"},
      {"version cut short", {0xc0, 0, 0}, "EOF"},
      {"unknown version", {0xc0, 0, 0, 0, 2, 8}, "bad version"},
      {"version 2 retry", with_type(v2, 0), "bad packet type"},
      {"version 2 handshake", with_type(v2, 3), "bad packet type"},
      {"version 1 handshake", with_type(v1, 2), "bad packet type"},
      {"version 1 retry", with_type(v1, 3), "bad packet type"},
      {"empty dcid", header(0, 30, 60), "bad destination connection id length"},
      {"21-byte dcid", header(21, 30, 60), "bad destination connection id length"},
      {"dcid cut short", {0xc0, 0, 0, 0, 1, 8, 1, 2}, "EOF"},
      {"token cut short", Cat({{0xc0, 0, 0, 0, 1, 1, 9, 0}, Varint(300), Bytes(10)}), "EOF"},
      {"length beyond the packet", Bytes(v1.begin(), v1.end() - 1), nullptr},
      {"length shorter than the packet number", header(8, 0, 40), nullptr},
      {"sample cut short", header(8, 1, 10), "EOF"},
  };
  for (const auto& c : cases) {
    Metadata md;
    Status s = QUICClientHello(c.packet, md);
    ASSERT_FALSE(s.ok()) << c.name;
    if (c.text == nullptr) {
      EXPECT_TRUE(IsInvalid(s.error())) << c.name << ": " << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), c.text) << c.name;
    }
    if (std::string_view(c.text ? c.text : "") == "EOF") {
      EXPECT_TRUE(s.error().Is(eof)) << c.name;
    }
    EXPECT_EQ(md.protocol, "") << c.name;
    EXPECT_EQ(md.client, "") << c.name;
  }

  // A version 2 Initial uses type bits 01; a version 1 0-RTT type passes the header checks
  // and then fails authentication.
  Metadata md;
  EXPECT_TRUE(QUICClientHello(with_type(v2, 1), md).ok());
  Status zero_rtt = QUICClientHello(with_type(v1, 1), md);
  ASSERT_FALSE(zero_rtt.ok());
  EXPECT_EQ(zero_rtt.error().message(), "aead: message authentication failed");
}

TEST(QuicInitialTest, ChangedBytesFailAuthentication) {
  const Bytes packet = HexFile("testdata/rfc9001_client_initial.hex");
  // Byte 6 begins the destination ID and so changes the keys, 30 lies in the header protection
  // sample (bytes 22 to 37), 600 in the ciphertext and the last one in the tag.
  for (size_t at : {size_t{6}, size_t{30}, size_t{600}, packet.size() - 1}) {
    Bytes changed = packet;
    changed[at] ^= 0x01;
    Metadata md;
    md.client = "keep";
    Status s = QUICClientHello(changed, md);
    ASSERT_FALSE(s.ok()) << at;
    EXPECT_EQ(s.error().message(), "aead: message authentication failed") << at;
    EXPECT_EQ(md.protocol, "") << at;
    EXPECT_EQ(md.client, "keep") << at;
  }
}

TEST(QuicInitialTest, ParsesFrames) {
  // In the ACK, 5 and 0 are the largest number and the delay, 2 the range count, 0 the first
  // range, then 1 0 and 1 1 the extra ranges. In the ECN frame 0x40 0x10 is a single two-byte
  // varint, 16; reading it as two values would shift all that follows.
  const Bytes plaintext = Cat({
      {kFramePadding, kFramePing},
      {kFrameAck, 5, 0, 2, 0, 1, 0, 1, 1},           // two extra ranges
      {kFrameAckECN, 0x40, 0x10, 0, 0, 0, 1, 2, 3},  // no extra range, ECN counts
      {kFrameConnectionClose, 0x0a, 0x06},
      Varint(3),
      {'b', 'y', 'e'},
      Crypto(7, {1, 2, 3}),
      {kFramePadding},
  });
  auto frames = ParseFrames(plaintext);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  EXPECT_THAT(frames->types, ElementsAre(0x00, 0x01, 0x02, 0x03, 0x1c, 0x06, 0x00));
  ASSERT_EQ(frames->crypto.size(), 1u);
  EXPECT_EQ(frames->crypto[0].offset, 7u);
  EXPECT_EQ(frames->crypto[0].length, 3u);
  EXPECT_THAT(Bytes(frames->crypto[0].data.begin(), frames->crypto[0].data.end()),
              ElementsAre(1, 2, 3));

  // The CRYPTO length is compared with the remaining bytes before the read and fails as invalid; a
  // reason phrase goes straight to Skip and fails as end of data. The ACK claims 2^20 ranges with
  // nothing after its first range, so the loop stops at its first read.
  struct Case {
    const char* name;
    Bytes plaintext;
    bool invalid;  // else end of data
  } cases[] = {
      {"stream frame", {0x08, 0, 0}, true},
      {"crypto data past the end", Cat({{kFrameCrypto, 0}, Varint(10), Bytes(9)}), true},
      {"crypto offset cut short", {kFrameCrypto, 0x80, 0}, false},
      {"ack range count beyond the bytes", Cat({{kFrameAck, 0, 0}, Varint(1 << 20), {0}}), false},
      {"reason phrase past the end", {kFrameConnectionClose, 0, 0, 5, 'x'}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseFrames(c.plaintext);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(IsInvalid(r.error()), c.invalid) << c.name;
    EXPECT_EQ(r.error().Is(internal::qtls::ErrSniffEOF()), !c.invalid) << c.name;
  }
}

TEST(QuicInitialTest, JoinsFragmentsInStreamOrder) {
  // Returns the length stated in the record header apart from the data behind the five header
  // bytes, so that a case can show the two disagree. The views point into `parts`, which lives
  // until the record has been built.
  auto join = [](std::vector<std::pair<uint64_t, std::string>> parts) {
    std::vector<FragmentView> views;
    for (const auto& [offset, data] : parts) {
      views.push_back(
          {offset, data.size(), {reinterpret_cast<const uint8_t*>(data.data()), data.size()}});
    }
    Bytes record = JoinClientHello(views);
    return std::make_pair((record[3] << 8) | record[4],
                          std::string(record.begin() + 5, record.end()));
  };
  using Joined = std::pair<int, std::string>;
  // Out of order, a zero-length fragment at offset 0 listed first, and repeats.
  EXPECT_EQ(join({{3, "def"}, {0, "abc"}}), Joined(6, "abcdef"));
  EXPECT_EQ(join({{0, ""}, {2, "cd"}, {0, "ab"}}), Joined(4, "abcd"));
  // The header counts both fragments at 0, 2 + 2 + 1 = 5, but only "ab", listed first, is joined.
  EXPECT_EQ(join({{0, "ab"}, {0, "xy"}, {2, "c"}}), Joined(5, "abc"));
  // A gap or an overlap ends the chain; the header still counts every fragment.
  EXPECT_EQ(join({{0, "ab"}, {3, "d"}}), Joined(3, "ab"));
  // After "abc" the chain looks for offset 3. The fragment at 2 is not trimmed to fit, so its "d"
  // is left out.
  EXPECT_EQ(join({{0, "abc"}, {2, "cd"}}), Joined(5, "abc"));
  EXPECT_EQ(join({{5, "x"}}), Joined(1, ""));
  EXPECT_EQ(join({}), Joined(0, ""));
}

TEST(QuicInitialTest, HelloOverTwoPackets) {
  const Bytes hello = QuicGoHello().Handshake();
  const Bytes head(hello.begin(), hello.begin() + 100);
  // The cut at byte 100 has to equal the offset given to the second CRYPTO frame, or the chain
  // would end after the head.
  const Bytes tail(hello.begin() + 100, hello.end());
  const Bytes first = Seal(Cat({Crypto(0, head), Padding(300)}), kVersion1, 0);
  const Bytes second = Seal(Cat({Crypto(100, tail), Padding(300)}), kVersion1, 1);

  Metadata md;
  Status s = QUICClientHello(first, md);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrNeedMorePacket()));
  EXPECT_EQ(s.error().message(), "need more packet for chromium QUIC connection");
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_EQ(md.client, "chromium");
  ASSERT_NE(md.sniff_context, nullptr);
  ASSERT_EQ(md.sniff_context->fragments.size(), 1u);
  EXPECT_EQ(md.sniff_context->fragments[0].payload, head);

  // The second call joins both packets; the client guessed at the first call stays.
  ASSERT_TRUE(QUICClientHello(second, md).ok());
  EXPECT_EQ(md.domain, "go.example");
  // A fresh guess from one CRYPTO frame and padding would be "unknown" for this hello, so
  // "chromium" can only be the value kept from the first call.
  EXPECT_EQ(md.client, "chromium");
  EXPECT_EQ(md.sniff_context, nullptr);

  // Arrival order does not matter; a second incomplete packet keeps both packets' fragments,
  // this packet's first.
  Metadata reversed;
  EXPECT_TRUE(QUICClientHello(second, reversed).error().Is(ErrNeedMorePacket()));
  ASSERT_TRUE(QUICClientHello(first, reversed).ok());
  EXPECT_EQ(reversed.domain, "go.example");

  Metadata twice;
  EXPECT_TRUE(QUICClientHello(second, twice).error().Is(ErrNeedMorePacket()));
  EXPECT_TRUE(QUICClientHello(second, twice).error().Is(ErrNeedMorePacket()));
  ASSERT_NE(twice.sniff_context, nullptr);
  // Fragments are not deduplicated: the same one, at offset 100, is stored once for each call.
  ASSERT_EQ(twice.sniff_context->fragments.size(), 2u);
  EXPECT_EQ(twice.sniff_context->fragments[0].offset, 100u);

  // A failure other than an incomplete hello keeps the stored fragments.
  Metadata kept;
  EXPECT_TRUE(QUICClientHello(first, kept).error().Is(ErrNeedMorePacket()));
  auto context = kept.sniff_context;
  EXPECT_FALSE(QUICClientHello(Bytes{0xc0, 0, 0, 0, 1}, kept).ok());
  EXPECT_EQ(kept.sniff_context, context);
}

TEST(QuicInitialTest, GuessesTheClient) {
  const ja3::ClientHello plain = Parsed(ja3::HelloBuilder().ServerName("a.example"));
  const ja3::ClientHello quic_go = Parsed(QuicGoHello());
  ja3::HelloBuilder grease;
  // Both 0x4a4a and 0x8a8a give 0x0a0a under the mask, and with them the lists have the two and
  // five entries that GuessClient asks for.
  grease.SupportedVersions({0x4a4a, 0x0304}).SupportedGroups({0x8a8a, 29, 23, 24, 25});
  ja3::HelloBuilder minimal;
  minimal.cipher_suites = {0x1302};
  minimal.SupportedGroups({29}).SignatureAlgorithms({0x0403});
  ja3::HelloBuilder grease_short;  // four groups: not the GREASE shape
  grease_short.SupportedVersions({0x4a4a, 0x0304}).SupportedGroups({0x8a8a, 29, 23, 24});

  const uint8_t C = kFrameCrypto, P = kFramePadding, I = kFramePing, A = kFrameAck;
  // Hellos recur with different layouts to show which of the two decides: the GREASE hello is
  // "firefox" for a lone CRYPTO frame and "safari" once padding follows. {C, C} with the minimal
  // hello is not "safari", because the second entry is no padding.
  struct Case {
    std::vector<uint8_t> frames;
    ja3::ClientHello hello;
    const char* client;
  } cases[] = {
      {{C}, plain, "firefox"},
      {{C}, Parsed(grease), "firefox"},
      {{C, P, P}, Parsed(grease), "safari"},
      {{C, P, P}, Parsed(minimal), "safari"},
      {{C, P, P}, Parsed(grease_short), "unknown"},
      {{C, P, P}, plain, "unknown"},
      {{P, P, C}, plain, "quic-go"},
      {{C, C}, Parsed(minimal), "chromium"},  // two CRYPTO frames, not the reference
      {{C, I, C}, quic_go, "quic-go"},
      {{C, I, C}, plain, "chromium"},
      {{I, C, P}, plain, "chromium"},
      {{C, C, P}, quic_go, "quic-go"},
      {{P, C, P}, plain, "unknown"},
      {{A, C, P}, plain, "unknown"},
      {{}, plain, "unknown"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(GuessClient(cases[i].frames, cases[i].hello), cases[i].client) << "case " << i;
  }
  EXPECT_TRUE(QuicGoFingerprint().Equals(quic_go, true));

  // End to end: the frame list counts every PADDING byte.
  const Bytes hs = QuicGoHello().Handshake();
  const Bytes head(hs.begin(), hs.begin() + 50);
  const Bytes tail(hs.begin() + 50, hs.end());
  // The first three payloads carry the same quic-go hello, so the layout makes the difference:
  // alone it is "firefox", behind padding "quic-go" without a look at the hello, and split around
  // a PING it reaches the comparison with the reference. There the tail comes first, so the join
  // must also reorder it.
  struct Packet {
    Bytes payload;
    const char* client;
  } packets[] = {
      {Crypto(0, hs), "firefox"},
      {Cat({Padding(40), Crypto(0, hs)}), "quic-go"},
      {Cat({Crypto(50, tail), {kFramePing}, Crypto(0, head), Padding(10)}), "quic-go"},
      {Cat({Crypto(0, ja3::HelloBuilder().Handshake()), {kFramePing}, Padding(10)}), "chromium"},
      {Cat({Crypto(0, ja3::HelloBuilder().Handshake()), Padding(10)}), "unknown"},
  };
  for (const auto& p : packets) {
    Metadata md;
    ASSERT_TRUE(QUICClientHello(Seal(p.payload), md).ok()) << p.client;
    EXPECT_EQ(md.client, p.client);
  }
}

}  // namespace
}  // namespace tarvex::common::sniff::quicinitial
