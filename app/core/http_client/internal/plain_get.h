#pragma once

// One HTTP/1.1 GET over a plain TCP connection, run on the calling thread's event loop or on a
// thread of `ExchangeThreads`: the download path of `DioHttpClient` for http:// URLs fetched
// directly. The socket is read into one buffer of the exchange's own and each piece of the body
// is handed to the caller from it, so a body is copied once on its way from the kernel to the
// caller's file. A body of declared length with room given by the caller is read straight into
// that room instead, from 1 MiB on by a thread of the exchange's own (its pieces still reach the
// caller on the exchange's thread, in order). Redirects, retries and the proxy stay with the
// client.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Threads with event loops of their own, started as they are first needed, on which exchanges
// run beside the calling thread: each a thread's share of the work of receiving (the copies out
// of the kernel, the acknowledgements it sends meanwhile) that would otherwise queue up on the
// caller's one thread. Destroyed after the last exchange run on them has ended.
class ExchangeThreads {
 public:
  explicit ExchangeThreads(int count);
  ~ExchangeThreads();
  ExchangeThreads(const ExchangeThreads&) = delete;
  ExchangeThreads& operator=(const ExchangeThreads&) = delete;

  // An object living on the next thread, in turn.
  QObject* Next();

 private:
  struct Thread {
    std::unique_ptr<QThread> thread;
    std::unique_ptr<QObject> anchor;
  };
  std::vector<Thread> threads_;
  size_t next_ = 0;
};

// Sends the request and reads the answer. `cancel` (may be null) ends it with a kCancel failure.
// With `threads`, the exchange runs on one of them, and the request's callbacks and `sink` are
// called there (the caller waits meanwhile, so what they touch of its own is not in use).
QCoro::Task<PlainGetReply> PlainGet(PlainGetRequest request, PlainBodySink sink,
                                    std::shared_ptr<CancelToken> cancel,
                                    ExchangeThreads* threads = nullptr);

}  // namespace app::core::http_client::internal
