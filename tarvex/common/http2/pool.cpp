#include "tarvex/common/http2/pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::common::http2 {

// A dial under way, which later callers wait for. Waiters sleep on timers of their own
// executors; the dialler wakes them by posting a cancel there. The sleep is bounded too, so a
// wake-up that lands before the waiter sleeps only delays it a little.
struct ClientPool::PendingDial {
  std::mutex mu;
  bool done = false;
  Result<std::shared_ptr<ClientSession>> result;
  std::vector<std::pair<adapter::Executor, std::weak_ptr<asio::steady_timer>>> waiters;

  void Finish(Result<std::shared_ptr<ClientSession>> r) {
    std::vector<std::pair<adapter::Executor, std::weak_ptr<asio::steady_timer>>> wake;
    {
      std::lock_guard lock(mu);
      done = true;
      result = std::move(r);
      wake.swap(waiters);
    }
    for (auto& [ex, weak] : wake) {
      asio::post(ex, [weak = std::move(weak)] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }

  asio::awaitable<Result<std::shared_ptr<ClientSession>>> Wait() {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    while (true) {
      {
        std::lock_guard lock(mu);
        if (done) co_return result;
        waiters.emplace_back(ex, timer);
      }
      timer->expires_after(std::chrono::milliseconds(50));
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

ClientPool::ClientPool(DialFunc dial, SessionOptions options)
    : dial_(std::move(dial)), options_(options) {}

ClientPool::~ClientPool() { Close(); }

size_t ClientPool::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void ClientPool::Close(Error reason) {
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close(reason);
}

asio::awaitable<Result<std::shared_ptr<ClientSession>>> ClientPool::Session(Context ctx) {
  std::shared_ptr<PendingDial> pending;
  bool dialler = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [](const auto& s) { return !s->Alive(); });
    for (auto& s : sessions_) {
      if (s->CanTakeNewStream()) co_return s;
    }
    if (!dialing_) {
      dialing_ = std::make_shared<PendingDial>();
      dialler = true;
    }
    pending = dialing_;
  }
  if (!dialler) co_return co_await pending->Wait();
  Result<std::shared_ptr<ClientSession>> result;
  auto conn = co_await dial_(ctx);
  if (!conn.ok()) {
    result = conn.error();
  } else {
    result = ClientSession::New(*conn, options_);
  }
  {
    std::lock_guard lock(mu_);
    if (result.ok()) sessions_.push_back(*result);
    dialing_.reset();
  }
  pending->Finish(result);
  co_return result;
}

asio::awaitable<Result<StreamPtr>> ClientPool::OpenStream(Context ctx, Request request) {
  // A session chosen may fill up or fail before the stream is opened on it; try a few times.
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto session = co_await Session(ctx);
    if (!session.ok()) co_return session.error();
    auto stream = co_await (*session)->OpenStream(request);
    if (stream.ok()) co_return stream;
    last = stream.error();
    if ((*session)->Alive() && (*session)->CanTakeNewStream()) break;
  }
  co_return last;
}

}  // namespace tarvex::common::http2
