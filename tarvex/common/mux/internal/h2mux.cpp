#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "tarvex/common/channel.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/http2/http2.h"
#include "tarvex/common/mux/internal/session.h"
#include "tarvex/outbound/socks/io.h"

namespace tarvex::mux::internal {

namespace http2 = common::http2;

namespace {

// The HTTP/2 sessions need a strand: the connection is seen through one.
class StrandStream final : public socks::LayeredStream,
                           public std::enable_shared_from_this<StrandStream> {
 public:
  explicit StrandStream(adapter::StreamPtr lower)
      : LayeredStream(std::move(lower)), strand_(asio::make_strand(lower_->GetExecutor())) {}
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
class ClientStream final : public socks::LayeredStream,
                           public std::enable_shared_from_this<ClientStream> {
 public:
  explicit ClientStream(http2::StreamPtr stream) : LayeredStream(stream), stream_(stream) {}
  ~ClientStream() override { stream_->Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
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
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await stream_->Write(buf);
  }

 private:
  http2::StreamPtr stream_;
  bool response_read_ = false;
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
    request.path.clear();
    auto stream = co_await session_->OpenStream(std::move(request));
    if (!stream.ok()) co_return stream.error();
    co_return adapter::StreamPtr(std::make_shared<ClientStream>(std::move(stream).value()));
  }
  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    co_return Error::New("h2mux: client sessions accept no streams");
  }
  size_t NumStreams() const override { return session_->ActiveStreams(); }
  bool IsClosed() const override { return !session_->Alive(); }
  bool CanTakeNewRequest() const override { return session_->CanTakeNewStream(); }
  void Close() override { session_->Close(); }

 private:
  std::shared_ptr<http2::ClientSession> session_;
};

constexpr size_t kAcceptBacklog = 1024;

struct ServerState {
  common::Channel<http2::StreamPtr> accepted{kAcceptBacklog};
  std::shared_ptr<http2::ServerSession> session;
  std::atomic<bool> ended{false};
};

asio::awaitable<void> HandleRequest(std::shared_ptr<ServerState> state, http2::StreamPtr stream) {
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
  if (!(co_await stream->Respond(std::move(response))).ok()) co_return;
  if (!state->accepted.TryPush(stream)) stream->Close();
}

asio::awaitable<void> Serve(std::shared_ptr<ServerState> state) {
  (void)co_await state->session->Serve();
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
    if (!stream) co_return Error::New("session closed");
    co_return adapter::StreamPtr(std::move(*stream));
  }
  size_t NumStreams() const override { return state_->session->ActiveStreams(); }
  bool IsClosed() const override { return state_->ended.load(); }
  bool CanTakeNewRequest() const override { return false; }
  void Close() override {
    state_->session->Close();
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
  std::weak_ptr<ServerState> weak = state;
  auto handler = [weak](http2::StreamPtr stream) {
    return HandleRequest(weak.lock(), std::move(stream));
  };
  auto strand_conn = std::make_shared<StrandStream>(std::move(conn));
  auto executor = strand_conn->GetExecutor();
  TVX_ASSIGN_OR_RETURN(state->session,
                       http2::ServerSession::New(std::move(strand_conn), std::move(handler)));
  asio::co_spawn(executor, Serve(state), asio::detached);
  return SessionPtr(std::make_shared<ServerSession>(std::move(state)));
}

}  // namespace tarvex::mux::internal
