#include "tarvex/adapter/stream.h"

namespace tarvex::adapter {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

asio::awaitable<Status> Stream::CloseWrite() {
  Close();
  co_return Ok();
}

Stream* LowestLayer(Stream* s) {
  while (s != nullptr && s->Lower() != nullptr) s = s->Lower();
  return s;
}

}  // namespace tarvex::adapter
