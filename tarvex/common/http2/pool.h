#pragma once

// A pool of HTTP/2 client sessions to one server: streams share a session as far as the
// server's limit on concurrent streams allows, and a further session is dialled when none can
// take one. Dials that start while one is under way wait for it instead of dialling again.
//
// Thread-safety: `OpenStream` and `Close` may be called from coroutines on any executor at once.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvex/common/context.h"
#include "tarvex/common/http2/http2.h"

namespace tarvex::common::http2 {

class ClientPool {
 public:
  // Opens the connection for a new session (TCP and, usually, TLS); its failure is returned by
  // `OpenStream` unchanged.
  using DialFunc = std::function<asio::awaitable<Result<adapter::StreamPtr>>(Context ctx)>;

  ClientPool(DialFunc dial, SessionOptions options);
  ~ClientPool();

  // A new request stream on a pooled session, or on a new session dialled under `ctx`.
  asio::awaitable<Result<StreamPtr>> OpenStream(Context ctx, Request request);
  // Closes every pooled session (their open streams fail with `reason`). The pool stays
  // usable: the next stream dials again.
  void Close(Error reason = Error());
  // Sessions in the pool (alive or not yet pruned).
  size_t Sessions();

 private:
  struct PendingDial;
  asio::awaitable<Result<std::shared_ptr<ClientSession>>> Session(Context ctx);

  DialFunc dial_;
  SessionOptions options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ClientSession>> sessions_;
  std::shared_ptr<PendingDial> dialing_;
};

}  // namespace tarvex::common::http2
