/*
 * Finds optional traits in a stack of connection layers by dynamic cast and passes handshake
 * outcomes to the layer that reports them. The stream and packet overloads share the helpers in
 * the anonymous namespace. The search runs at the call itself, the report when the returned
 * awaitable is awaited, so the layers must live until then.
 */
#include "tarvex/adapter/conn.h"

namespace tarvex::adapter {

namespace {

template <class Layer>
HandshakeReporter* FindReporter(Layer* layer) {
  // Walks from the top down, so an outer reporter hides those below it. A null layer gives null.
  for (; layer != nullptr; layer = layer->Lower()) {
    if (auto* reporter = dynamic_cast<HandshakeReporter*>(layer)) return reporter;
  }
  return nullptr;
}

asio::awaitable<Error> ReportFailure(HandshakeReporter* reporter, Error error) {
  if (reporter == nullptr) co_return error;
  auto reported = co_await reporter->HandshakeFailure(error);
  if (reported.ok()) co_return error;
  co_return Error::Join(error, Error::Wrap("write handshake failure", reported.error()));
}

asio::awaitable<Status> ReportSuccess(HandshakeReporter* reporter) {
  if (reporter == nullptr) co_return Ok();
  co_return co_await reporter->HandshakeSuccess();
}

}  // namespace

bool NeedHandshake(Stream* stream) {
  auto* early = dynamic_cast<EarlyConn*>(stream);
  // Lower layers are not searched, and a null stream gives false.
  return early != nullptr && early->NeedHandshake();
}

HandshakeReporter* FindHandshakeReporter(Stream* stream) { return FindReporter(stream); }
HandshakeReporter* FindHandshakeReporter(PacketConn* conn) { return FindReporter(conn); }

asio::awaitable<Error> ReportHandshakeFailure(Stream* stream, Error error) {
  return ReportFailure(FindReporter(stream), std::move(error));
}
asio::awaitable<Error> ReportHandshakeFailure(PacketConn* conn, Error error) {
  return ReportFailure(FindReporter(conn), std::move(error));
}
asio::awaitable<Status> ReportHandshakeSuccess(Stream* stream) {
  return ReportSuccess(FindReporter(stream));
}
asio::awaitable<Status> ReportHandshakeSuccess(PacketConn* conn) {
  return ReportSuccess(FindReporter(conn));
}

}  // namespace tarvex::adapter
