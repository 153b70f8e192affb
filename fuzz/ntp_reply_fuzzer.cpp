// NTP replies from the network: checked against a fixed request nonce.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/common/ntp/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto now = std::chrono::system_clock::now();
  auto answer = tarvex::common::ntp::ParseReply(std::span<const uint8_t>(data, size),
                                                0x0102030405060708ull, now, now);
  (void)answer;
  return 0;
}
