#pragma once

// One HTTP/1.1 GET over a plain TCP connection, run on the calling thread's event loop: the
// download path of `DioHttpClient` for http:// URLs fetched directly. The socket is read into
// one buffer of the exchange's own and each piece of the body is handed to the caller from it,
// so a body is copied once on its way from the kernel to the caller's file. A body of declared
// length with room given by the caller is read straight into that room instead, from 1 MiB on by
// a thread of the exchange's own (its pieces still reach the caller on the calling thread, in
// order). Redirects, retries and the proxy stay with the client.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/core/http_client/http_client.h"

namespace app::core::http_client::internal {

struct PlainGetRequest {
  QUrl url;  // http://, without user information
  QByteArray user_agent;
  std::optional<QByteArray> authorization;
  // The longest wait for the connection or for the next bytes of the answer.
  std::chrono::milliseconds timeout{15000};
  // Called once before a 2xx body, with the length the server declares; false ends the exchange.
  std::function<bool(std::optional<qint64> length)> on_body_start;
  // Where a 2xx body of declared length is received, or none: called after `on_body_start` with
  // that length, it gives room for exactly that many bytes or null. With room, the socket is read
  // straight into it and each piece reaches the sink as a view into it, already in place.
  std::function<char*(qint64 length)> body_room;
};

struct PlainGetReply {
  int status = 0;  // 0 when no status line arrived
  QList<std::pair<QByteArray, QByteArray>> headers;
  bool headers_arrived = false;
  // The body of a status outside 200–299, up to `kMaxErrorBody` bytes.
  QByteArray error_body;
  // Why the exchange ended early: none when the whole answer arrived.
  std::optional<HttpFailure> failure;
};

// The most of a refused answer's body that is kept.
inline constexpr qsizetype kMaxErrorBody = 1 << 20;

// Each piece of a 2xx body in order; false stops the exchange (the caller keeps its reason).
using PlainBodySink = std::function<bool(QByteArrayView piece)>;

// Sends the request and reads the answer. `cancel` (may be null) ends it with a kCancel failure.
QCoro::Task<PlainGetReply> PlainGet(PlainGetRequest request, PlainBodySink sink,
                                    std::shared_ptr<CancelToken> cancel);

}  // namespace app::core::http_client::internal
