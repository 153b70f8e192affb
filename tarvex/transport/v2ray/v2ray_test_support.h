/*
 * Gives a test both ends of a connection on 127.0.0.1. `Served` runs a server transport on its own
 * thread, where the handler the transport was built with sends back what it reads; the test side
 * dials `addr()` through `TcpDialer`, then uses `RoundTrip` to send a `Pattern` and collect the
 * echo. Because handler and test run on different threads, the handler's records are kept under a
 * mutex.
 */
#pragma once

// Test support for the stream transports (tests only): a dialer over loopback TCP, an echo
// handler that records refusals, and a served transport on a free port.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/adapter/transport.h"

namespace tarvex::transport::v2ray::testing {

namespace asio = boost::asio;

// Runs a shell command; returns its standard output, and its wait status in `status`.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  // A failed `popen` gives an empty string and leaves `status` untouched, so a caller that reads
  // it should preset it.
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  // This is the raw wait status, not the exit code: on Linux an exit code of 3 arrives as 768.
  if (status != nullptr) *status = st;
  return out;
}

// Ignores the context and the network name; the destination is all it uses.
class TcpDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination dest) override {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await adapter::DialTcp(ex, dest);
    if (!s.ok()) co_return s.error();
    co_return adapter::StreamPtr(*s);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no packets");
  }
};

// Echoes every stream; keeps the errors and sources it was given.
class EchoHandler final : public adapter::V2RayServerTransportHandler {
 public:
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata md) override {
    {
      std::lock_guard lock(mu_);
      sources_.push_back(md.source);
    }
    std::vector<uint8_t> buf(65536);
    // A read or write error, end of stream included, just ends the loop. It isn't recorded, so
    // `errors()` shows only what came through `NewError`.
    while (true) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) break;
      if (!(co_await conn->Write(std::span(buf.data(), *n))).ok()) break;
    }
    conn->Close();
    co_return Ok();
  }
  void NewError(const Context&, const Error& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error.message());
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<Destination> sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<Destination> sources_;
};

// Serves `server` on a loopback port of `io` (on a thread of its own); stops on destruction.
class Served {
 public:
  explicit Served(std::shared_ptr<adapter::V2RayServerTransport> server)
      : server_(std::move(server)), work_(asio::make_work_guard(io_)) {
    // Port 0 lets the system pick a free port, which is read back before the thread starts, so
    // `port()` needs no lock.
    auto listener =
        adapter::TcpListener::Listen(io_.get_executor(), Destination(*ParseAddr("127.0.0.1"), 0));
    port_ = (*listener)->LocalAddr().port;
    auto srv = server_;
    auto l = *listener;
    auto task = [srv, l]() -> asio::awaitable<void> { co_await srv->Serve(l); };
    asio::co_spawn(io_, std::move(task), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server is closed while the loop still runs. `stop` then ends `run` even with streams open,
  // and the join has to come last because the thread uses `io_`, which is destroyed after this
  // body.
  ~Served() {
    (void)server_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  Destination addr() const { return Destination(*ParseAddr("127.0.0.1"), port_); }

 private:
  std::shared_ptr<adapter::V2RayServerTransport> server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Bytes run 7, 138, 13 (269 mod 256) and so on. As 131 is odd, all 256 values occur before the
// sequence repeats, so a shift in the data shows up unless it is a multiple of 256.
inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// Writes `data` and reads as many bytes back.
inline asio::awaitable<Result<std::vector<uint8_t>>> RoundTrip(adapter::Stream& s,
                                                               std::vector<uint8_t> data) {
  auto st = co_await s.Write(data);
  if (!st.ok()) co_return st.error();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  // `got` may end up longer than `data` if surplus bytes arrive in the last read; they are kept,
  // so the caller's comparison fails.
  while (got.size() < data.size()) {
    auto n = co_await s.ReadSome(buf);
    if (!n.ok()) co_return n.error();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return got;
}

}  // namespace tarvex::transport::v2ray::testing
