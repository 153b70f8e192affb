/*
 * Supplies the default half-close and a null-tolerant walk down a stack of streams.
 */
#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

asio::awaitable<Status> Stream::CloseWrite() {
  Close();
  co_return Ok();
}

Stream* LowestLayer(Stream* s) {
  while (s != nullptr && s->Lower() != nullptr) s = s->Lower();
  return s;
}

}  // namespace tarvex::adapter
