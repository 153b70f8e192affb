// Feeds arbitrary bytes to the QUIC Initial sniffer three ways: as a packet off the wire, as
// a decrypted payload of frames, and sealed as the payload of one or two valid client
// Initials (so the frame, join and ClientHello stages see hostile plaintext behind a
// correct tag). Layout of the sealed mode: byte 0 picks the version, byte 1 times 8 is where
// the rest splits into two packets (0: one packet).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/sniff/quicinitial/quic_initial.h"

namespace q = tarvex::common::sniff::quicinitial;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Sniffs one packet and checks the contract on the metadata.
void Sniff(std::span<const uint8_t> packet, q::Metadata& md) {
  const q::Metadata before = md;
  tarvex::Status s = q::QUICClientHello(packet, md);
  if (s.ok()) {
    Check(md.protocol == "quic" && !md.client.empty() && md.sniff_context == nullptr);
  } else if (s.error().Is(q::ErrNeedMorePacket())) {
    Check(md.protocol == "quic" && md.client == "chromium" && md.sniff_context != nullptr);
  } else {
    Check(md.protocol == before.protocol && md.client == before.client &&
          md.sniff_context == before.sniff_context);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  q::Metadata raw;
  Sniff(in, raw);

  auto frames = q::ParseFrames(in);
  if (frames.ok()) {
    std::vector<uint8_t> record = q::JoinClientHello(frames->crypto);
    Check(record.size() <= size + 5);
    tarvex::common::ja3::ClientHello hello;
    if (tarvex::common::ja3::Compute(record, &hello).ok())
      (void)q::GuessClient(frames->types, hello);
  }

  if (size < 2) return 0;
  static constexpr uint32_t kVersions[] = {q::kVersion1, q::kVersion2, q::kVersionDraft29};
  std::span<const uint8_t> body = in.subspan(2);
  const size_t split = data[1] == 0 ? body.size() : std::min<size_t>(data[1] * 8u, body.size());
  q::InitialSpec spec;
  spec.version = kVersions[data[0] % 3];
  spec.dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  q::Metadata md;
  spec.payload.assign(body.begin(), body.begin() + split);
  auto first = q::SealInitial(spec);
  Check(first.ok());
  Sniff(*first, md);
  if (split < body.size()) {
    spec.packet_number = 1;
    spec.payload.assign(body.begin() + split, body.end());
    auto second = q::SealInitial(spec);
    Check(second.ok());
    Sniff(*second, md);
  }
  return 0;
}
