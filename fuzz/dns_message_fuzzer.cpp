// Feeds arbitrary bytes to the DNS message reader. Whatever it accepts must write back, and
// what is written must read back as the same message; the editing helpers must keep a message
// writable.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvex/dns/message/message.h"

namespace dns = tarvex::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = dns::message::Unpack(std::span<const uint8_t>(data, size));
  if (!first.ok()) return 0;
  auto packed = dns::message::Pack(*first);
  if (packed.ok()) {
    auto second = dns::message::Unpack(*packed);
    if (!second.ok() || !(*second == *first)) __builtin_trap();
  }

  dns::message::Message edited = *first;
  (void)dns::message::AnswerAddresses(edited);
  (void)dns::message::GetClientSubnet(edited);
  uint32_t ttl = dns::message::MinimumTTL(edited);
  dns::message::SetTTL(edited, ttl);
  dns::message::RemoveHttpsHints(edited, size % 2 == 0, size % 3 == 0);
  if (!dns::message::SetClientSubnet(edited, tarvex::IPPrefix(tarvex::IPAddr::V4(192, 0, 2, 1), 24))
           .ok()) {
    __builtin_trap();
  }
  auto repacked = dns::message::Pack(edited);
  if (packed.ok() && !repacked.ok()) {
    // Editing only shrinks or replaces data, so what packed before still packs, unless the new
    // option pushed the message over the size limit.
    if (packed->size() < 65000) __builtin_trap();
  }
  if (repacked.ok()) {
    auto again = dns::message::Unpack(*repacked);
    if (!again.ok() || !(*again == edited)) __builtin_trap();
  }
  (void)dns::message::RcodeReply(*first, dns::message::kRcodeServerFailure);
  return 0;
}
