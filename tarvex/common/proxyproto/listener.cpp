/*
 * Wraps a listener so that each accepted connection has its PROXY header read before a caller sees
 * it. The first Accept starts one AcceptLoop, which accepts from the inner listener and starts a
 * ReadOne per connection, so a slow client does not hold up the others until the limit is reached.
 * ReadOne runs ReadHeader and hands the stream or error to a waiting Accept through ready_.
 * tokens_ limits how many connections are between those two points, and pending_ lets Close reach
 * the ones still reading. The coroutines may run on different threads, so mu_ guards the shared
 * flags and the map.
 */
#include "tarvex/common/proxyproto/listener.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/proxyproto/header.h"

namespace tarvex::common::proxyproto {

namespace {

using ErrorCode = boost::system::error_code;
constexpr size_t kReadBufferSize = 4096;

class TemporaryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "proxyproto"; }
  std::string message(int) const override { return "proxy protocol header read failed"; }
};

const std::error_category& Temporary() {
  // Error categories compare by address, so NewError and IsTemporary must share this one instance.
  static const TemporaryCategory category;
  return category;
}

// The connection after its header: the header's addresses in place of the socket's.
class HeaderStream final : public adapter::PassthroughStream {
 public:
  HeaderStream(adapter::StreamPtr inner, Destination local, Destination remote)
      : PassthroughStream(std::move(inner)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~HeaderStream() override { lower_->Close(); }

  // Stream implementation.
  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }

 private:
  Destination local_, remote_;
};

using Delivery = Result<adapter::StreamPtr>;
using ReadyChannel = asio::experimental::concurrent_channel<void(ErrorCode, Delivery)>;
using TokenChannel = asio::experimental::concurrent_channel<void(ErrorCode)>;

class ProxyListener final : public adapter::Listener,
                            public std::enable_shared_from_this<ProxyListener> {
 public:
  ProxyListener(adapter::ListenerPtr inner, bool accept_no_header,
                std::chrono::milliseconds timeout)
      : inner_(std::move(inner)),
        accept_no_header_(accept_no_header),
        timeout_(timeout),
        ready_(inner_->GetExecutor(), 0),
        tokens_(inner_->GetExecutor(), kMaxPendingHeaders) {}
  ~ProxyListener() override { Close(); }

  // Listener implementation.
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }

  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    // Keeps the listener alive across the wait below; it must therefore be owned by a shared_ptr,
    // as NewListener arranges.
    auto self = shared_from_this();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return adapter::ErrClosed();
      if (!started_) {
        started_ = true;
        asio::co_spawn(asio::make_strand(inner_->GetExecutor()), AcceptLoop(self), asio::detached);
      }
    }
    auto [ec, delivery] = co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return adapter::ErrClosed();
    co_return std::move(delivery);
  }

  void Close() override {
    // Filled under the lock but closed outside it, so nothing set off by the closes can block on
    // mu_ while this call holds it.
    std::map<uint64_t, adapter::StreamPtr> pending;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      pending.swap(pending_);
    }
    inner_->Close();
    // Closing ready_ ends the waiting Accept calls with ErrClosed and makes a ReadOne about to
    // deliver close its stream; closing tokens_ ends an AcceptLoop waiting at the limit.
    ready_.close();
    tokens_.close();
    for (auto& [id, conn] : pending) conn->Close();
  }

  Destination LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<ProxyListener> self) {
    for (;;) {
      // One token per connection whose header is being read: waits while the limit is reached.
      auto [token_ec] =
          co_await self->tokens_.async_send(ErrorCode(), asio::as_tuple(asio::use_awaitable));
      if (token_ec) co_return;
      auto accepted = co_await self->inner_->Accept();
      if (!accepted.ok()) {
        self->ReleaseToken();
        if (accepted.error().Is(adapter::ErrClosed())) {
          self->Close();
          co_return;
        }
        // Passed on unchanged; the caller decides whether to go on.
        auto [ec] = co_await self->ready_.async_send(ErrorCode(), Delivery(accepted.error()),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        continue;
      }
      adapter::StreamPtr conn = std::move(accepted).value();
      uint64_t id = 0;
      {
        std::lock_guard lock(self->mu_);
        // Checked under the same lock as the insert: either Close finds the entry in pending_, or
        // this sees closed_ and closes the connection itself.
        if (self->closed_) {
          conn->Close();
          co_return;
        }
        id = ++self->next_id_;
        self->pending_.emplace(id, conn);
      }
      asio::co_spawn(conn->GetExecutor(), ReadOne(self, conn, id), asio::detached);
    }
  }

  static asio::awaitable<void> ReadOne(std::shared_ptr<ProxyListener> self, adapter::StreamPtr conn,
                                       uint64_t id) {
    auto result = co_await ReadHeader(conn, self->accept_no_header_, self->timeout_);
    {
      std::lock_guard lock(self->mu_);
      // From here Close no longer reaches the connection through pending_; if it runs now, the
      // failed send below closes the stream instead.
      self->pending_.erase(id);
    }
    // Any failure gets the temporary code and keeps its message, so a caller can drop this one
    // connection and accept again.
    Delivery delivery =
        result.ok() ? Delivery(std::move(result).value()) : Delivery(NewError(result.error()));
    // Held only until a caller of `Accept` takes it.
    adapter::StreamPtr held = delivery.ok() ? *delivery : nullptr;
    auto [ec] = co_await self->ready_.async_send(ErrorCode(), std::move(delivery),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec && held) held->Close();
    // Released only after delivery, so connections read but not yet taken by Accept count towards
    // the limit too.
    self->ReleaseToken();
  }

  void ReleaseToken() {
    // A token in use is an entry in the channel's buffer; taking one out lets a send waiting in
    // AcceptLoop go ahead.
    tokens_.try_receive([](ErrorCode) {});
  }

  // Declared first because the two channels are built from its executor.
  adapter::ListenerPtr inner_;
  const bool accept_no_header_;
  const std::chrono::milliseconds timeout_;
  // Capacity 0, so a send finishes only when an Accept takes the value or the channel closes.
  ReadyChannel ready_;
  TokenChannel tokens_;

  std::mutex mu_;
  bool started_ = false;                            // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  uint64_t next_id_ = 0;                            // guarded by mu_
  std::map<uint64_t, adapter::StreamPtr> pending_;  // guarded by mu_
};

}  // namespace

Error NewError(const Error& cause) {
  return Error::FromCode(std::error_code(1, Temporary()), cause.message());
}

bool IsTemporary(const Error& error) { return error.Is(std::error_code(1, Temporary())); }

asio::awaitable<Result<adapter::StreamPtr>> ReadHeader(adapter::StreamPtr conn,
                                                       bool accept_no_header,
                                                       std::chrono::milliseconds timeout) {
  conn = adapter::WithReadDeadline(std::move(conn));
  // Set once for the whole header, not per read, so a client sending one byte at a time cannot
  // stretch it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::vector<uint8_t> data;
  data.reserve(kReadBufferSize);
  std::vector<uint8_t> chunk(kReadBufferSize);
  ParseResult parsed;
  for (;;) {
    // Parsed from the start each time, beginning with no bytes, which gives kNeedMore. The largest
    // version 2 header is 16 + 65535 = 65551 bytes, so data stays below that plus one chunk.
    parsed = Parse(data);
    if (parsed.status != ParseStatus::kNeedMore) break;
    auto n = co_await conn->ReadSome(chunk);
    if (!n.ok()) {
      conn->Close();
      co_return Error::Wrap("proxy protocol: read header", n.error());
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
  }
  // The deadline was for the header alone and must not cut off the traffic that follows.
  conn->SetReadDeadline(std::nullopt);
  switch (parsed.status) {
    case ParseStatus::kInvalid:
      conn->Close();
      co_return parsed.error;
    case ParseStatus::kNoHeader:
      if (!accept_no_header) {
        conn->Close();
        co_return Error::New("proxy protocol: no header");
      }
      co_return adapter::NewBufferedStream(std::move(conn), std::move(data));
    default:
      break;
  }
  // One read may run past the header: with 46 bytes in data and a 43-byte header, the last 3
  // belong to the application.
  std::vector<uint8_t> rest(data.begin() + static_cast<ptrdiff_t>(parsed.header.length),
                            data.end());
  Destination local = conn->LocalAddr();
  Destination remote = conn->RemoteAddr();
  if (!parsed.header.local) {
    // The header's destination is this end of the connection and its source the far end.
    local = parsed.header.destination;
    remote = parsed.header.source;
  }
  auto buffered = adapter::NewBufferedStream(std::move(conn), std::move(rest));
  co_return adapter::StreamPtr(
      std::make_shared<HeaderStream>(std::move(buffered), std::move(local), std::move(remote)));
}

adapter::ListenerPtr NewListener(adapter::ListenerPtr inner, bool accept_no_header,
                                 std::chrono::milliseconds header_timeout) {
  return std::make_shared<ProxyListener>(std::move(inner), accept_no_header, header_timeout);
}

}  // namespace tarvex::common::proxyproto
