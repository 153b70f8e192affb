/*
 * Runs client and server HTTP/2 sessions against each other over loopback TCP, in cleartext and
 * over TLS, with the client pool and the preface sniffer tested as well. `Server` lives on its own
 * thread and answers by path, recording how held streams and sessions ended; client sessions
 * mostly run on a second `Loop`. `RunOn` drives the test coroutine on the calling thread, so
 * stream calls usually cross executors. Results from the server arrive later, so tests poll for
 * them with `WaitFor`.
 */
#include "tarvex/common/http2/http2.h"
#include "tarvex/common/http2/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::http2 {
namespace {

using namespace std::chrono_literals;

// An io_context on a thread of its own.
class Loop {
 public:
  // The work guard has to exist before the thread starts, or `run` could return at once for lack
  // of work. The member order below ensures this.
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() { Stop(); }
  // Stops the thread; the context and its objects stay until destruction.
  void Stop() {
    // `stop` makes `run` return even with operations pending; their handlers are destroyed with
    // the context. The `joinable` test allows a second call, as when `~Loop` follows `~Server`.
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  adapter::Executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs `task` on the calling thread. `run` returns once the context has no work left, which
// includes detached tasks spawned on it, so the future is ready by then and `get` passes on a
// result or an exception.
template <class T>
T RunOn(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The error goes into `ec`, so a cancelled wait ends the sleep early instead of throwing.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Polls `done` for up to 20 s.
asio::awaitable<bool> WaitFor(std::function<bool()> done) {
  // 2000 rounds of 10 ms make the 20 s. The call after the loop looks once more after the last
  // sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await Sleep(10ms);
  }
  co_return done();
}

// Byte i is i * 131 + seed modulo 256: seed 1 starts 1, 132, 7. As 131 is odd, 256 neighbouring
// bytes all differ, so lost or shifted data shows unless the shift is a multiple of 256, and seeds
// tell streams apart.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed);
  return v;
}

// The loop has no exit but an error, so a normal end also comes back as one. Callers must check
// for ErrEOF to tell a complete body from a broken one.
asio::awaitable<std::pair<std::vector<uint8_t>, Error>> ReadAll(adapter::Stream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(50000);
  while (true) {
    auto n = co_await s.ReadSome(buf);
    if (!n.ok()) co_return std::pair(out, n.error());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// An HTTP/2 server on loopback: "/echo" answers 200 and echoes the body, then trailers;
// "/hold" answers 200 and records how its body read ends.
class Server {
 public:
  explicit Server(SessionOptions options = {}, tls::ServerConfigPtr tls = nullptr)
      : options_(options), tls_(std::move(tls)) {
    // Port 0 lets the system choose a free port, which `addr` reports to the client.
    auto l =
        adapter::TcpListener::Listen(loop_.executor(), Destination(*ParseAddr("127.0.0.1"), 0));
    listener_ = *l;
    auto self = this;
    // The handler holds a plain pointer to this object, so no handler may run once the members are
    // gone. The destructor ensures that by stopping the thread.
    handler_ = [self](StreamPtr st) -> asio::awaitable<void> {
      co_await self->Handle(std::move(st));
    };
    auto accept = [self]() -> asio::awaitable<void> {
      while (true) {
        auto c = co_await self->listener_->Accept();
        // Closing the listener makes `Accept` fail, which is how this loop ends.
        if (!c.ok()) co_return;
        auto serve = [self, conn = *c]() -> asio::awaitable<void> {
          adapter::StreamPtr s = conn;
          if (self->tls_) {
            auto t = co_await tls::ServerHandshake(Context(), s, self->tls_);
            if (!t.ok()) co_return;
            s = *t;
          }
          auto session = ServerSession::New(s, self->handler_, self->options_);
          if (!session.ok()) co_return;
          {
            // Locked only for the append. Holding the mutex across `Serve` would keep it for the
            // life of the session and block the other handlers and the destructor.
            std::lock_guard lock(self->mu_);
            self->sessions_.push_back(*session);
          }
          Status st = co_await (*session)->Serve();
          std::lock_guard lock(self->mu_);
          self->serve_results_.push_back(st.ok() ? "ok" : st.error().message());
        };
        // Runs on the connection's own executor, where its session must live. The closure is
        // handed over uncalled, so asio keeps its captures alive as long as the coroutine runs.
        asio::co_spawn((*c)->GetExecutor(), std::move(serve), asio::detached);
      }
    };
    asio::co_spawn(loop_.executor(), std::move(accept), asio::detached);
  }
  // The order matters: no new connections first, then the open sessions are closed, then the
  // thread stops so that nothing touches the members any more. The lock is released before `Stop`,
  // since the thread may need it to finish.
  ~Server() {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      for (auto& s : sessions_) s->Close();
    }
    loop_.Stop();
    sessions_.clear();  // while their executor's context still exists
  }
  Destination addr() const { return listener_->LocalAddr(); }
  // Returns a copy made under the lock, because the server thread may append while the test looks
  // at the result.
  std::vector<std::string> hold_results() {
    std::lock_guard lock(mu_);
    return hold_results_;
  }
  std::vector<std::string> serve_results() {
    std::lock_guard lock(mu_);
    return serve_results_;
  }

 private:
  // Answers one request. The head goes out before the body is read, so a client can have its
  // response while still sending.
  asio::awaitable<void> Handle(StreamPtr s) {
    const Request& r = s->request();
    Response resp;
    resp.status = 200;
    // Method and authority are sent back as ordinary headers, which lets the client check how its
    // request head arrived.
    resp.headers.push_back(Header{"x-method", r.method});
    resp.headers.push_back(Header{"x-authority", r.authority});
    if (const std::string* v = FindHeader(r.headers, "x-test")) {
      resp.headers.push_back({"x-test", *v});
    }
    EXPECT_TRUE((co_await s->Respond(resp)).ok());
    if (r.path == "/bye") {
      // Reads to the end, answers, and lets the stream go without ending it.
      co_await ReadAll(*s);
      (void)co_await s->Write(tarvex::testing::Bytes("bye"));
      co_return;
    }
    if (r.path == "/hold") {
      // Reads until the stream fails or ends, then records size and reason together, as in "5
      // http2: stream reset: CANCEL". The lock is taken after the last suspension.
      auto [data, err] = co_await ReadAll(*s);
      std::lock_guard lock(mu_);
      hold_results_.push_back(std::to_string(data.size()) + " " + err.message());
      co_return;
    }
    std::vector<uint8_t> buf(70000);
    while (true) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) break;
      // The next read waits for this write, so a client that is slow to take the echo also slows
      // down its own upload.
      if (!(co_await s->Write(std::span(buf.data(), *n))).ok()) co_return;
    }
    Headers trailers;
    trailers.push_back(Header{"x-trailer", "done"});
    co_await s->CloseWriteWithTrailers(std::move(trailers));
  }

  SessionOptions options_;
  tls::ServerConfigPtr tls_;
  ServerSession::Handler handler_;
  std::shared_ptr<adapter::TcpListener> listener_;
  // Guards the three vectors below, which the server thread fills and the test thread reads.
  std::mutex mu_;
  std::vector<std::shared_ptr<ServerSession>> sessions_;
  std::vector<std::string> hold_results_;
  std::vector<std::string> serve_results_;
  Loop loop_;  // last: its thread stops before the members above go
};

Request EchoRequest(std::string path = "/echo") {
  Request r;
  r.method = "PUT";
  r.authority = "example.test";
  r.path = std::move(path);
  return r;
}

// Sends `data` on a new stream, half-closes, and checks the echo and trailers.
asio::awaitable<void> EchoOnce(std::shared_ptr<ClientSession> session, std::vector<uint8_t> data,
                               std::atomic<int>* ok) {
  auto opened = co_await session->OpenStream(EchoRequest());
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().message();
    co_return;
  }
  StreamPtr s = *opened;
  // Writing runs as a task beside the reading below. With a body larger than the windows, a client
  // that sent everything before reading would stall, because the echo coming back would fill its
  // receive window.
  auto writer = [s, &data]() -> asio::awaitable<void> {
    // A body of 1,048,577 bytes goes out as ten writes of 100,000 and a last one of 48,577.
    for (size_t off = 0; off < data.size(); off += 100000) {
      size_t n = std::min<size_t>(100000, data.size() - off);
      EXPECT_TRUE((co_await s->Write(std::span(data.data() + off, n))).ok());
    }
    EXPECT_TRUE((co_await s->CloseWrite()).ok());
  };
  asio::co_spawn(co_await asio::this_coro::executor, std::move(writer), asio::detached);
  auto resp = co_await s->ReadResponse();
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  if (resp.ok()) {
    EXPECT_EQ(resp->status, 200);
    // Asked for in mixed case although the server sends "x-method", so this also tests that the
    // lookup ignores case.
    const std::string* method = FindHeader(resp->headers, "X-Method");
    EXPECT_TRUE(method && *method == "PUT");
  }
  auto [got, err] = co_await ReadAll(*s);
  EXPECT_TRUE(err.Is(adapter::ErrEOF())) << err.message();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of bytes.
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  // Read only now, because the trailers are valid once the body has ended with ErrEOF.
  const std::string* trailer = FindHeader(s->trailers(), "x-trailer");
  EXPECT_TRUE(trailer && *trailer == "done");
  if (got == data) ++*ok;
}

// Dials on `net`, so the session's work happens there while callers may run elsewhere. Without
// `tls` the session starts directly on the TCP stream.
asio::awaitable<Result<std::shared_ptr<ClientSession>>> Connect(adapter::Executor net,
                                                                Destination addr,
                                                                SessionOptions options = {},
                                                                tls::ConfigPtr tls = nullptr) {
  auto tcp = co_await adapter::DialTcp(net, addr);
  if (!tcp.ok()) co_return tcp.error();
  adapter::StreamPtr conn = *tcp;
  if (tls) {
    auto t = co_await tls::ClientHandshake(Context(), conn, tls);
    if (!t.ok()) co_return t.error();
    // Both ends offer only "h2", so another value here would mean that ALPN was not negotiated.
    EXPECT_EQ((*t)->ConnectionState().negotiated_protocol, "h2");
    conn = *t;
  }
  co_return ClientSession::New(conn, options);
}

// Many streams at once on one connection, used from another thread than the session's, with
// one stream far larger than the windows.
asio::awaitable<void> ConcurrentEcho(Server& server, adapter::Executor net,
                                     tls::ConfigPtr tls = nullptr) {
  auto session = co_await Connect(net, server.addr(), {}, tls);
  EXPECT_TRUE(session.ok()) << session.error().message();
  if (!session.ok()) co_return;
  std::atomic<int> ok{0};
  auto ex = co_await asio::this_coro::executor;
  constexpr int kStreams = 16;
  for (int i = 0; i < kStreams; ++i) {
    // Stream 0 carries 24 MiB, more than the 4 MiB stream window and the 16 MiB connection window,
    // so it finishes only if windows are given back as data is read. The others carry 1 MiB plus i
    // bytes, a different length for each.
    size_t size = i == 0 ? (24u << 20) : (1u << 20) + i;
    asio::co_spawn(ex, EchoOnce(*session, Pattern(size, static_cast<uint8_t>(i)), &ok),
                   asio::detached);
  }
  // The tasks hold a pointer to `ok` in this frame, so the frame has to wait for them.
  EXPECT_TRUE(co_await WaitFor([&] { return ok.load() == kStreams; }));
  EXPECT_TRUE((*session)->Alive());
  EXPECT_TRUE((*session)->CanTakeNewStream());
  (*session)->Close();
  // Returns at once after a success. After a timeout, `Close` has failed the remaining streams,
  // and this gives their tasks time to end before `ok` goes away.
  co_await WaitFor([&] { return ok.load() == kStreams; });
}

TEST(Http2Test, ConcurrentStreamsEchoWithTrailersOverCleartext) {
  Server server;
  // Declared after the server and so destroyed before it. By then `RunOn` has returned and the
  // client session is gone, which has to happen while its executor still exists.
  Loop net;
  RunOn(ConcurrentEcho(server, net.executor()));
}

TEST(Http2Test, ConcurrentStreamsOverTLSWithALPN) {
  tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto server_opts = pki.ServerOptions();
  server_opts.alpn = option::Listable<std::string>{std::vector<std::string>{"h2"}};
  auto server_tls = tls::NewSTDServer(Context(), nullptr, server_opts);
  ASSERT_TRUE(server_tls.ok()) << server_tls.error().message();
  auto client_opts = pki.ClientOptions();
  client_opts.alpn = option::Listable<std::string>{std::vector<std::string>{"h2"}};
  // The port in this address is not dialled; `Connect` uses the one the server reports.
  auto client_tls = tls::NewSTDClient(Context(), "127.0.0.1:443", client_opts);
  ASSERT_TRUE(client_tls.ok()) << client_tls.error().message();
  Server server({}, *server_tls);
  Loop net;
  RunOn(ConcurrentEcho(server, net.executor(), *client_tls));
}

TEST(Http2Test, StreamResetAndSessionClose) {
  Server server;
  Loop net;
  // The closure is a temporary that lives until `RunOn` returns, so the coroutine can use its
  // captures across suspensions.
  RunOn([&]() -> asio::awaitable<void> {
    auto session = co_await Connect(net.executor(), server.addr());
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    // A stream closed before its end resets: the server's read fails with CANCEL.
    auto held = co_await (*session)->OpenStream(EchoRequest("/hold"));
    EXPECT_TRUE(held.ok());
    EXPECT_TRUE((co_await (*held)->Write(tarvex::testing::Bytes("hello"))).ok());
    // The head comes from the handler, so having it proves that the server is already working on
    // the stream when the reset arrives.
    EXPECT_TRUE((co_await (*held)->ReadResponse()).ok());
    (*held)->Close();
    auto after = co_await (*held)->ReadSome(std::span<uint8_t>());
    // After our own `Close` the reader sees ErrClosed, while the peer sees a reset.
    EXPECT_TRUE(after.error().Is(adapter::ErrClosed()));
    EXPECT_TRUE(co_await WaitFor([&] { return !server.hold_results().empty(); }));
    // The 5 is the length of "hello": data sent before the reset is still delivered, followed by
    // the error.
    EXPECT_EQ(server.hold_results().at(0), "5 http2: stream reset: CANCEL");

    // A stream the server lets go after the client's end ends cleanly, without a reset.
    auto bye = co_await (*session)->OpenStream(EchoRequest("/bye"));
    EXPECT_TRUE(bye.ok());
    EXPECT_TRUE((co_await (*bye)->CloseWrite()).ok());
    auto [said, said_end] = co_await ReadAll(**bye);
    EXPECT_EQ(std::string(said.begin(), said.end()), "bye");
    EXPECT_TRUE(said_end.Is(adapter::ErrEOF())) << said_end.message();

    // A stream without body: END_STREAM with the head; the echo ends at once.
    Request bare = EchoRequest();
    bare.end_stream = true;
    auto empty = co_await (*session)->OpenStream(bare);
    EXPECT_TRUE(empty.ok());
    auto [data, end] = co_await ReadAll(**empty);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(end.Is(adapter::ErrEOF())) << end.message();
    // The side was already ended with the request head, so there is no body left to write to.
    EXPECT_FALSE((co_await (*empty)->Write(tarvex::testing::Bytes("x"))).ok());

    // Closing the session fails the reads of its open streams, and no stream opens after.
    auto open = co_await (*session)->OpenStream(EchoRequest("/hold"));
    EXPECT_TRUE(open.ok());
    EXPECT_TRUE((co_await (*open)->ReadResponse()).ok());
    (*session)->Close(Error::New("forced close"));
    std::vector<uint8_t> buf(10);
    auto r = co_await (*open)->ReadSome(buf);
    // The reason given to `Close` reaches the reader unchanged.
    EXPECT_EQ(r.error().message(), "forced close");
    EXPECT_FALSE((*session)->Alive());
    EXPECT_FALSE((*session)->CanTakeNewStream());
    EXPECT_FALSE((co_await (*session)->OpenStream(EchoRequest())).ok());
  }());
}

// A tunnel client resets a stream for every cancelled connection: far more resets than the
// library's rapid-reset guard allows (1000) must not tear the session down.
TEST(Http2Test, ManyStreamResetsKeepTheSession) {
  Server server;
  Loop net;
  RunOn([&]() -> asio::awaitable<void> {
    auto session = co_await Connect(net.executor(), server.addr());
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    // 1500 lies above the library's burst of 1000 and below the session's own default of 10000.
    for (int i = 0; i < 1500; ++i) {
      auto held = co_await (*session)->OpenStream(EchoRequest("/hold"));
      if (!held.ok()) {
        ADD_FAILURE() << "stream " << i << ": " << held.error().message();
        co_return;
      }
      // Waiting for the head means the server has accepted the stream before it is reset. It also
      // keeps one stream open at a time, so the limit on concurrent streams plays no part.
      auto head = co_await (*held)->ReadResponse();
      if (!head.ok()) {
        ADD_FAILURE() << "stream " << i << ": " << head.error().message();
        co_return;
      }
      (*held)->Close();
    }
    auto echo = co_await (*session)->OpenStream(EchoRequest());
    EXPECT_TRUE(echo.ok());
    if (!echo.ok()) co_return;
    EXPECT_TRUE((co_await (*echo)->Write(tarvex::testing::Bytes("still here"))).ok());
    EXPECT_TRUE((co_await (*echo)->CloseWrite()).ok());
    auto [data, end] = co_await ReadAll(**echo);
    EXPECT_EQ(std::string(data.begin(), data.end()), "still here");
    EXPECT_TRUE((*session)->Alive());
  }());
}

TEST(Http2Test, OversizedHeadersResetOnlyTheirStream) {
  SessionOptions options;
  // Set only on the server. The client keeps its default and therefore sends the large block.
  options.max_header_list_size = 4096;
  Server server(options);
  Loop net;
  RunOn([&]() -> asio::awaitable<void> {
    auto session = co_await Connect(net.executor(), server.addr());
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    Request big = EchoRequest();
    // This field alone counts 6 + 8000 + 32 = 8038 against the bound of 4096; the "small" one
    // below counts 43.
    big.headers.push_back(Header{"X-Test", std::string(8000, 'a')});
    auto s = co_await (*session)->OpenStream(big);
    // Opening succeeds because it only queues the head. The refusal becomes visible when the
    // response is awaited.
    EXPECT_TRUE(s.ok());
    auto resp = co_await (*s)->ReadResponse();
    EXPECT_FALSE(resp.ok());
    // The connection still works, and a header within the bound reaches the server.
    Request fine = EchoRequest();
    fine.headers.push_back(Header{"X-Test", "small"});
    auto s2 = co_await (*session)->OpenStream(fine);
    EXPECT_TRUE(s2.ok());
    auto resp2 = co_await (*s2)->ReadResponse();
    EXPECT_TRUE(resp2.ok()) << resp2.error().message();
    if (resp2.ok()) EXPECT_EQ(*FindHeader(resp2->headers, "x-test"), "small");
    EXPECT_TRUE((*session)->Alive());
  }());
}

// A peer that accepts and reads but never answers.
TEST(Http2Test, PingTimeoutFailsASilentConnection) {
  Loop loop;
  auto listener =
      *adapter::TcpListener::Listen(loop.executor(), Destination(*ParseAddr("127.0.0.1"), 0));
  auto sink = [listener]() -> asio::awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c.ok()) co_return;
    adapter::StreamPtr conn = *c;
    std::vector<uint8_t> buf(4096);
    // The bytes are read and dropped, so TCP stays healthy and only the missing PING reply can
    // reveal the silent peer.
    while ((co_await conn->ReadSome(buf)).ok()) {
    }
  };
  asio::co_spawn(loop.executor(), std::move(sink), asio::detached);
  RunOn([&]() -> asio::awaitable<void> {
    SessionOptions options;
    // After 100 ms of silence a PING goes out, and 300 ms later the session gives up, so the
    // pending response fails after roughly 400 ms.
    options.ping_interval = 100ms;
    options.ping_timeout = 300ms;
    auto session = co_await Connect(loop.executor(), listener->LocalAddr(), options);
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    auto s = co_await (*session)->OpenStream(EchoRequest());
    EXPECT_TRUE(s.ok());
    auto resp = co_await (*s)->ReadResponse();
    EXPECT_EQ(resp.error().message(), "http2: ping timeout");
    EXPECT_FALSE((*session)->Alive());
  }());
  listener->Close();
}

TEST(Http2Test, PingsKeepAnIdleSessionAndServerIdleTimeoutEndsIt) {
  SessionOptions server_options;
  // Shorter than the 2000 ms sleep below, so the session survives that sleep only if an open
  // stream holds off the idle timeout.
  server_options.idle_timeout = 1500ms;
  Server server(server_options);
  Loop net;
  RunOn([&]() -> asio::awaitable<void> {
    SessionOptions options;
    options.ping_interval = 100ms;
    options.ping_timeout = 2000ms;
    auto session = co_await Connect(net.executor(), server.addr(), options);
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    // Answered pings keep the client's side up while a stream is open.
    auto s = co_await (*session)->OpenStream(EchoRequest("/hold"));
    EXPECT_TRUE(s.ok());
    co_await Sleep(2000ms);
    EXPECT_TRUE((*session)->Alive());
    (*s)->Close();
    // With no stream open the server closes the connection after its idle time.
    EXPECT_TRUE(co_await WaitFor([&] { return !(*session)->Alive(); }));
  }());
}

TEST(Http2Test, ServerRefusesHttp1AndGarbage) {
  Server server;
  RunOn([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Plain TCP on the test's own context: no client session is involved, so the server sees
    // exactly the bytes written here.
    auto tcp = co_await adapter::DialTcp(ex, server.addr());
    EXPECT_TRUE(tcp.ok());
    if (!tcp.ok()) co_return;
    adapter::StreamPtr conn = *tcp;
    EXPECT_TRUE(
        (co_await conn->Write(tarvex::testing::Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))).ok());
    auto [data, end] = co_await ReadAll(*conn);
    // `ReadAll` returns only on an error, so coming back at all shows that the connection ended.
    // Which error it was is left open.
    EXPECT_FALSE(end.ok());  // the server closed the connection
    // The session records how it ended after the connection is gone.
    EXPECT_TRUE(co_await WaitFor([&] { return !server.serve_results().empty(); }));
  }());
  EXPECT_EQ(server.serve_results().size(), 1u);
}

TEST(Http2Test, PoolSharesSessionsUpToTheServerLimitAndRedialsAfterClose) {
  SessionOptions server_options;
  server_options.max_concurrent_streams = 2;
  Server server(server_options);
  Loop net;
  // Counts the calls of the dial function, which is how the test tells a shared session from a new
  // connection.
  std::atomic<int> dials{0};
  auto addr = server.addr();
  ClientPool pool(
      [&](Context) -> asio::awaitable<Result<adapter::StreamPtr>> {
        ++dials;
        auto tcp = co_await adapter::DialTcp(net.executor(), addr);
        if (!tcp.ok()) co_return tcp.error();
        co_return adapter::StreamPtr(*tcp);
      },
      {});
  RunOn([&]() -> asio::awaitable<void> {
    // Two streams at once on a fresh pool: one dial.
    std::vector<StreamPtr> streams;
    std::atomic<int> opened{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      // Both tasks start on an empty pool, so the second asks for a stream while the first
      // connection may still be in progress and has to share it.
      auto open = [&]() -> asio::awaitable<void> {
        auto s = co_await pool.OpenStream(Context(), EchoRequest("/hold"));
        EXPECT_TRUE(s.ok());
        // The tasks share the single thread of `RunOn`, so the vector needs no lock.
        if (s.ok()) streams.push_back(*s);
        // Counted on failure too, so the wait below ends promptly and the failed EXPECT tells the
        // cause.
        ++opened;
      };
      asio::co_spawn(ex, std::move(open), asio::detached);
    }
    EXPECT_TRUE(co_await WaitFor([&] { return opened.load() == 2; }));
    EXPECT_EQ(dials.load(), 1);
    // A server sends its SETTINGS before other frames, so once a response is here the client also
    // knows the limit of two streams.
    for (auto& s : streams) EXPECT_TRUE((co_await s->ReadResponse()).ok());
    // The server allows two streams per connection: a third one dials again.
    auto third = co_await pool.OpenStream(Context(), EchoRequest("/hold"));
    EXPECT_TRUE(third.ok());
    EXPECT_EQ(dials.load(), 2);
    EXPECT_EQ(pool.Sessions(), 2u);
    // Close fails the open streams with the reason, and the pool dials anew.
    pool.Close(Error::New("pool closed"));
    std::vector<uint8_t> buf(8);
    auto r = co_await streams[0]->ReadSome(buf);
    EXPECT_EQ(r.error().message(), "pool closed");
    auto again = co_await pool.OpenStream(Context(), EchoRequest());
    EXPECT_TRUE(again.ok());
    if (again.ok()) EXPECT_TRUE((co_await (*again)->ReadResponse()).ok());
    // One dial for the shared session, one for the third stream and one after the close.
    EXPECT_EQ(dials.load(), 3);
  }());
}

TEST(Http2Test, SniffPreface) {
  struct Case {
    std::vector<std::string> chunks;
    bool http2;
  };
  std::string preface(kClientPreface);
  // The second row splits the 24 bytes into 8, 10 and 6. The fourth matches for 11 bytes and
  // differs at the version digit, and the last differs at its second byte, so the answer must come
  // without waiting for more input.
  std::vector<Case> cases = {
      {{preface + "rest"}, true},
      {{"PRI * HT", "TP/2.0\r\n\r\n", "SM\r\n\r\n"}, true},
      {{"GET / HTTP/1.1\r\n\r\n"}, false},
      {{"PRI * HTTP/1.1\r\n"}, false},
      {{"P", "U"}, false},
  };
  for (const auto& c : cases) {
    RunOn([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = adapter::MakePipe(ex);
      std::string all;
      for (const auto& chunk : c.chunks) {
        // The writes finish before anything reads, so the pipe has to buffer the chunks.
        EXPECT_TRUE((co_await a->Write(tarvex::testing::Bytes(chunk))).ok());
        all += chunk;
      }
      auto sniff = co_await SniffPreface(*b);
      EXPECT_TRUE(sniff.ok());
      if (!sniff.ok()) co_return;
      EXPECT_EQ(sniff->http2, c.http2) << all;
      std::string read(sniff->read.begin(), sniff->read.end());
      // Whatever was read must be an exact prefix of what was sent, so putting it back restores
      // the stream. How much the sniffer reads is not fixed.
      EXPECT_EQ(all.substr(0, read.size()), read);
    }());
  }
}

}  // namespace
}  // namespace tarvex::common::http2
