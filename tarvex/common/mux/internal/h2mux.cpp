/*
 * Carries multiplexed streams as HTTP/2 CONNECT requests. On the client, opening sends the request
 * and returns at once, and the first read checks the answer. On the server, a background task
 * serves the connection, and a handler answers each CONNECT with 200 and pushes the stream into a
 * channel that Accept pops from. Both sides wrap the connection in a strand first. The client
 * counts its open streams itself, since a closed stream may still be draining in the background.
 */
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/channel.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/http2/http2.h"
#include "tarvex/common/mux/internal/session.h"

namespace tarvex::common::mux::internal {

namespace http2 = common::http2;

namespace {

// The HTTP/2 sessions need a strand: the connection is seen through one.
class StrandStream final : public adapter::OpaqueStream,
                           public std::enable_shared_from_this<StrandStream> {
 public:
  explicit StrandStream(adapter::StreamPtr lower)
      : OpaqueStream(std::move(lower)), strand_(asio::make_strand(lower_->GetExecutor())) {}
  // Reads and writes are forwarded unchanged, so serialisation depends on users running their
  // coroutines on this executor.
  adapter::Executor GetExecutor() override { return strand_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await lower_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await lower_->Write(buf);
  }

 private:
  adapter::Executor strand_;
};

// A client stream: the response head is awaited at the first read.
//
// Closing: a stream reset (RST_STREAM) is what ends an HTTP/2 stream early, and HTTP/2 servers
// count resets from clients against a budget (a defence against rapid-reset floods), so a busy
// session of short streams would be refused. Unless a read is pending, `Close` therefore ends
// the stream gently: it sends END_STREAM when not yet sent and reads what the server still
// sends, up to its END_STREAM, before letting go; a stream the server keeps open longer than
// `kDrainLimit` is reset after all.
class ClientStream final : public adapter::OpaqueStream,
                           public std::enable_shared_from_this<ClientStream> {
 public:
  // Each stream counts itself here and is uncounted once in Close. The counter is shared because a
  // stream may outlive its session object.
  ClientStream(http2::StreamPtr stream, std::shared_ptr<std::atomic<size_t>> open)
      : OpaqueStream(stream), stream_(stream), open_(std::move(open)) {
    ++*open_;
  }
  ~ClientStream() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    // Tells Close that a read is in progress, in which case it must not start Drain, whose own
    // read would compete with this one.
    reading_ = true;
    auto n = co_await Read(buf);
    reading_ = false;
    if (!n.ok() && n.error().Is(adapter::ErrEOF())) eof_ = true;
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await stream_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override {
    auto self = shared_from_this();
    // Set before the wait, so a Close that arrives during it does not have Drain send END_STREAM a
    // second time.
    write_closed_ = true;
    co_return co_await stream_->CloseWrite();
  }
  void Close() override {
    // The destructor also calls Close. Without this guard a second call would decrement the count
    // twice, and an unsigned count at 0 would wrap around.
    if (closing_.exchange(true)) return;
    --*open_;
    if (reading_ || (eof_ && write_closed_)) {
      stream_->Close();
      return;
    }
    // Drain gets its own stream reference because this object may be in its destructor. If the
    // server has finished but the local side has not, the flags are true and false: it sends
    // END_STREAM and skips reading. With only the local side finished, they are false and true.
    asio::co_spawn(stream_->GetExecutor(), Drain(stream_, !write_closed_, !eof_), asio::detached);
  }

 private:
  static constexpr std::chrono::seconds kDrainLimit{30};

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) {
    // Writes do not pass through here, so request bytes can go out before the server has answered.
    // A refusal therefore surfaces at the first read, not when the stream is opened.
    if (!response_read_) {
      auto response = co_await stream_->ReadResponse();
      if (!response.ok()) co_return response.error();
      if (response->status != 200) {
        co_return Error::New("unexpected status: " + std::to_string(response->status));
      }
      response_read_ = true;
    }
    co_return co_await stream_->ReadSome(buf);
  }

  static asio::awaitable<void> Drain(http2::StreamPtr stream, bool end, bool read) {
    if (end) (void)co_await stream->CloseWrite();
    if (read) {
      asio::steady_timer limit(co_await asio::this_coro::executor, kDrainLimit);
      // On expiry the stream is closed, which is meant to fail the pending read and end the loop.
      // If the loop ends first, destroying the timer completes the handler with an error and it
      // does nothing.
      limit.async_wait([stream](boost::system::error_code ec) {
        if (!ec) stream->Close();
      });
      // The bytes are read only to reach the end of the stream; their content is thrown away.
      std::vector<uint8_t> sink(16 * 1024);
      for (;;) {
        auto n = co_await stream->ReadSome(sink);
        if (!n.ok()) break;
      }
    }
    stream->Close();
  }

  http2::StreamPtr stream_;
  std::shared_ptr<std::atomic<size_t>> open_;  // the session's count of streams not closed
  bool response_read_ = false;
  std::atomic<bool> reading_{false};
  std::atomic<bool> eof_{false};
  std::atomic<bool> write_closed_{false};
  std::atomic<bool> closing_{false};
};

class ClientSession final : public Session {
 public:
  explicit ClientSession(std::shared_ptr<http2::ClientSession> session)
      : session_(std::move(session)) {}
  ~ClientSession() override { session_->Close(); }

  asio::awaitable<Result<adapter::StreamPtr>> Open() override {
    http2::Request request;
    request.method = "CONNECT";
    request.authority = "localhost";
    // In HTTP/2 a plain CONNECT request carries an authority but no path.
    request.path.clear();
    auto stream = co_await session_->OpenStream(std::move(request));
    if (!stream.ok()) co_return stream.error();
    co_return adapter::StreamPtr(std::make_shared<ClientStream>(std::move(stream).value(), open_));
  }
  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    co_return Error::New("h2mux: client sessions accept no streams");
  }
  // Counts streams not yet closed by their users; those still draining are already left out.
  size_t NumStreams() const override { return open_->load(); }
  bool IsClosed() const override { return !session_->Alive(); }
  bool CanTakeNewRequest() const override { return session_->CanTakeNewStream(); }
  void Close() override { session_->Close(); }

 private:
  std::shared_ptr<http2::ClientSession> session_;
  std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
};

constexpr size_t kAcceptBacklog = 1024;

// Shared by the serving task, the session object and, weakly, the request handler, so it lasts
// until both the task and the session object have let go.
struct ServerState {
  common::Channel<http2::StreamPtr> accepted{kAcceptBacklog};
  std::shared_ptr<http2::ServerSession> session;
  std::atomic<bool> ended{false};
};

asio::awaitable<void> HandleRequest(std::shared_ptr<ServerState> state, http2::StreamPtr stream) {
  // The handler holds only a weak reference, so the state may be gone by the time a request
  // arrives; the stream is then closed unanswered.
  if (!state) {
    stream->Close();
    co_return;
  }
  if (stream->request().method != "CONNECT") {
    http2::Response response;
    response.status = 405;
    (void)co_await stream->Respond(std::move(response), true);
    co_return;
  }
  http2::Response response;
  response.status = 200;
  // The 200 goes out before the stream is queued, so Accept returns streams that are ready for
  // data and the client's first read need not wait for Accept.
  if (!(co_await stream->Respond(std::move(response))).ok()) co_return;
  // The push does not wait: a full or closed channel closes the stream, although the client has
  // already been told 200.
  if (!state->accepted.TryPush(stream)) stream->Close();
}

// Holds the state by value, which keeps the session alive while it serves, even after the
// ServerSession object is gone.
asio::awaitable<void> Serve(std::shared_ptr<ServerState> state) {
  (void)co_await state->session->Serve();
  // Set before the channel closes, so an Accept ended by that closing finds IsClosed() already
  // true.
  state->ended = true;
  state->accepted.Close();
}

class ServerSession final : public Session {
 public:
  explicit ServerSession(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ~ServerSession() override { state_->session->Close(); }

  asio::awaitable<Result<adapter::StreamPtr>> Open() override {
    co_return Error::New("h2mux: server sessions open no streams");
  }
  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    auto stream = co_await common::AsyncPop(state_->accepted);
    // No value means that the channel was closed, not that it was empty for the moment.
    if (!stream) co_return ErrSessionClosed();
    co_return adapter::StreamPtr(std::move(*stream));
  }
  size_t NumStreams() const override { return state_->session->ActiveStreams(); }
  bool IsClosed() const override { return state_->ended.load(); }
  bool CanTakeNewRequest() const override { return false; }
  void Close() override {
    state_->session->Close();
    // Closing the channel here ends a waiting Accept without waiting for Serve to return. ended is
    // set only by Serve, so IsClosed() may still be false right after this call.
    state_->accepted.Close();
  }

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace

Result<SessionPtr> NewH2MuxClientSession(adapter::StreamPtr conn) {
  TVX_ASSIGN_OR_RETURN(auto session,
                       http2::ClientSession::New(std::make_shared<StrandStream>(std::move(conn))));
  return SessionPtr(std::make_shared<ClientSession>(std::move(session)));
}

Result<SessionPtr> NewH2MuxServerSession(adapter::StreamPtr conn) {
  auto state = std::make_shared<ServerState>();
  // A strong reference in the handler would form a cycle from the state to its session to the
  // handler and back, and none of them would be freed.
  std::weak_ptr<ServerState> weak = state;
  auto handler = [weak](http2::StreamPtr stream) {
    return HandleRequest(weak.lock(), std::move(stream));
  };
  auto strand_conn = std::make_shared<StrandStream>(std::move(conn));
  // Taken before strand_conn is moved into the session, as the pointer is empty afterwards.
  auto executor = strand_conn->GetExecutor();
  TVX_ASSIGN_OR_RETURN(state->session,
                       http2::ServerSession::New(std::move(strand_conn), std::move(handler)));
  // Spawned only after state->session is set, since Serve uses it at once. If creating the session
  // fails, the function has already returned and no task is left behind.
  asio::co_spawn(executor, Serve(state), asio::detached);
  return SessionPtr(std::make_shared<ServerSession>(std::move(state)));
}

}  // namespace tarvex::common::mux::internal
