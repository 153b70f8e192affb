// Feeds arbitrary bytes to the VMess response-header openers and the chunk openers (sealed and
// hashed) under fixed keys: every input must be refused or accepted without a crash.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/outbound/vmess/legacy_body.h"
#include "tarvex/outbound/vmess/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvex::outbound::vmess;
  RequestKeys request;
  request.body_key.fill(1);
  request.body_iv.fill(2);
  auto response = ResponseKeys(request);
  std::span<const uint8_t> input(data, size);
  if (size >= 18) {
    (void)OpenResponseLength(response, std::span<const uint8_t, 18>(data, 18));
    (void)OpenResponseHeader(response, 0, input.subspan(18));
  }
  auto key = BodyCipherKey(Security::kChacha20Poly1305, response.body_key);
  (void)Open(Security::kChacha20Poly1305, key, ChunkNonce(0, response.body_iv), input, {});
  std::vector<uint8_t> plain(size);
  (void)OpenLegacyChunk(input, plain.data());
  return 0;
}
