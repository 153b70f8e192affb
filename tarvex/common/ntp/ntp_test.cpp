/*
 * Checks the packet functions without any network: `Reply` builds a good answer to a request with
 * `kNonce`, and the tests pass it to `ParseReply` either as it is or with one part spoiled. Send
 * and receive times are passed in as arguments, so the expected offsets do not depend on how long
 * a test takes.
 */
#include "tarvex/common/ntp/ntp.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvex::common::ntp {
namespace {

using std::chrono::seconds;

// Its eight bytes all differ, so a wrong byte order or a shifted position shows up in the
// comparisons.
constexpr uint64_t kNonce = 0x0102030405060708ull;
constexpr uint64_t kEpochDelta = 2208988800ull;

void PutStamp(std::array<uint8_t, kPacketSize>& p, size_t at, SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const uint64_t secs = static_cast<uint64_t>(ns.count() / 1000000000) + kEpochDelta;
  const uint64_t frac = (static_cast<uint64_t>(ns.count() % 1000000000) << 32) / 1000000000;
  // The shift keeps the low 32 bits of the second count, so a time after the 2036 rollover wraps
  // as it does on the wire.
  const uint64_t stamp = (secs << 32) | frac;
  for (size_t i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
}

// A well-formed reply from a server whose clock is `ahead` of ours.
std::array<uint8_t, kPacketSize> Reply(SystemTime sent, seconds ahead) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (4 << 3) | 4;
  p[1] = 2;
  for (size_t i = 0; i < 8; ++i) p[24 + i] = static_cast<uint8_t>(kNonce >> (56 - 8 * i));
  // The receive and transmit stamps are equal, as if the server answered without delay.
  PutStamp(p, 32, sent + ahead);
  PutStamp(p, 40, sent + ahead);
  return p;
}

TEST(NtpPacketTest, RequestCarriesTheNonceAsTransmitStamp) {
  auto p = BuildRequest(kNonce);
  EXPECT_EQ(p[0], 0x23);
  EXPECT_EQ(p[40], 0x01);
  EXPECT_EQ(p[47], 0x08);
}

TEST(NtpPacketTest, ComputesTheOffsetOfAGoodReply) {
  const SystemTime sent = std::chrono::system_clock::now();
  // With the same instant for sending and receiving, both halves of the offset formula are 10 s,
  // and so is their average.
  auto answer = ParseReply(Reply(sent, seconds(10)), kNonce, sent, sent);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_NEAR(std::chrono::duration<double>(answer->offset).count(), 10.0, 0.001);
  EXPECT_NEAR(std::chrono::duration<double>(answer->time - sent).count(), 10.0, 0.001);
  EXPECT_EQ(answer->stratum, 2);
}

TEST(NtpPacketTest, RefusesBadReplies) {
  const SystemTime sent = std::chrono::system_clock::now();
  struct Case {
    const char* want;
    std::function<void(std::array<uint8_t, kPacketSize>&)> spoil;
    // Number of bytes handed to the parser; 47 is one less than a full packet.
    size_t size = kPacketSize;
  };
  // The other fields stay good in each case, so the expected message belongs to the check that the
  // change aims at. Flipping a bit of byte 31 alters the last byte of the echoed nonce, and or-ing
  // 0xc0 sets the leap bits to 3.
  const std::vector<Case> cases = {
      {"ntp: short packet", [](auto&) {}, 47},
      {"ntp: not a server reply", [](auto& p) { p[0] = (4 << 3) | 3; }},
      {"ntp: unsupported version", [](auto& p) { p[0] = (0 << 3) | 4; }},
      {"ntp: unsupported version", [](auto& p) { p[0] = (7 << 3) | 4; }},
      {"ntp: reply does not match the request", [](auto& p) { p[31] ^= 1; }},
      {"ntp: kiss-o'-death RATE",
       [](auto& p) {
         p[1] = 0;
         p[12] = 'R', p[13] = 'A', p[14] = 'T', p[15] = 'E';
       }},
      {"ntp: kiss-o'-death ?\x41??", [](auto& p) { p[1] = 0, p[12] = 0, p[13] = 'A'; }},
      {"ntp: invalid stratum", [](auto& p) { p[1] = 16; }},
      {"ntp: server not synchronised", [](auto& p) { p[0] |= 0xc0; }},
      {"ntp: invalid timestamps", [](auto& p) { std::fill(p.begin() + 40, p.end(), 0); }},
  };
  for (const auto& c : cases) {
    // A fresh reply for each case, so that one change does not carry over into the next.
    auto p = Reply(sent, seconds(0));
    c.spoil(p);
    auto answer = ParseReply(std::span<const uint8_t>(p.data(), c.size), kNonce, sent, sent);
    ASSERT_FALSE(answer.ok()) << c.want;
    EXPECT_EQ(answer.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tarvex::common::ntp
