/*
 * Runs a small HTTP listener for debug pages and keeps the process-wide debug settings beside it.
 * ApplyDebugOptions takes down any running server, checks and starts the new one, then stores the
 * settings; CurrentDebugSettings hands out a copy. A server owns one event loop and one thread:
 * its accept coroutine spawns a coroutine per connection, which reads a request head, has the
 * answer built and writes it. Settings and server pointer share one mutex, which is released
 * before a server is destroyed because destruction joins its thread.
 */
#include "tarvex/box/debug.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/humanize/humanize.h"
#include "tarvex/common/netip.h"
#include "tarvex/log/std_logger.h"

namespace tarvex::box {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Stack memory has no figure of its own here: threads times the default stack size is the
// most it can be.
uint64_t StackEstimate(uint64_t threads) {
  // When the soft limit is unlimited or can't be read, 8 MiB per thread stands in, so 10 threads
  // give 80 MiB.
  rlimit limit{};
  uint64_t per_thread = 8 << 20;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    per_thread = limit.rlim_cur;
  }
  return threads * per_thread;
}

// The kernel ends each argument with a NUL byte; turning those into newlines makes "a\0-b\0" read
// as two lines. If the file can't be opened the result is empty.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : raw) {
    if (c == '\0') c = '\n';
  }
  return raw;
}

// Picks the answer by path, and for the gc and memory pages by method too: a POST to either falls
// through to the 404. The exact pprof paths have to be tested before the prefix match, or the
// index and cmdline pages would answer 501.
http::response<http::string_body> Answer(const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  std::string target(request.target());
  // The query is cut off before matching, so "/debug/memory?x=1" is treated as "/debug/memory".
  if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
  auto text = [&](http::status status, std::string body, std::string type = "text/plain") {
    response.result(status);
    response.set(http::field::content_type, type);
    response.body() = std::move(body);
    // Comes after the body is set, because the content length is taken from the body's size.
    response.prepare_payload();
  };
  if (target == "/debug/gc" && request.method() == http::verb::get) {
    response.result(http::status::no_content);
    response.prepare_payload();
    // Detached, so the server's single thread can send the 204 without waiting for the release to
    // finish.
    std::thread([] { common::conntrack::ReleaseMemory(); }).detach();
  } else if (target == "/debug/memory" && request.method() == http::verb::get) {
    auto figures = common::conntrack::ReadMemoryFigures();
    uint64_t threads = common::conntrack::ThreadCount();
    nlohmann::ordered_json body;
    body["heap"] = common::humanize::MemoryBytes(figures.heap_in_use);
    body["stack"] = common::humanize::MemoryBytes(StackEstimate(threads));
    body["idle"] = common::humanize::MemoryBytes(figures.heap_idle);
    body["threads"] = threads;
    body["rss"] = -1;
    text(http::status::ok, body.dump(2), "application/json");
  } else if (target == "/debug/pprof") {
    response.result(http::status::moved_permanently);
    response.set(http::field::location, "/debug/pprof/");
    response.prepare_payload();
  } else if (target == "/debug/pprof/") {
    text(http::status::ok, "cmdline\nprofile\nsymbol\ntrace\n");
  } else if (target == "/debug/pprof/cmdline") {
    text(http::status::ok, CommandLine());
  } else if (target.rfind("/debug/pprof/", 0) == 0) {
    text(http::status::not_implemented, "profiling is not included in this build\n");
  } else {
    text(http::status::not_found, "404 page not found\n");
  }
  return response;
}

// Handles one request and ends. The buffer, parser and response live in the coroutine frame, which
// keeps them valid while the asynchronous read and write refer to them.
asio::awaitable<void> Serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(4096);
  // A head beyond 8192 bytes makes the read fail, and the connection then closes without an
  // answer.
  parser.header_limit(8192);
  // The answers depend on the head alone: a body is never read (the connection ends after the
  // answer), so none of it is held.
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto response = Answer(parser.get());
  (void)co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Holds the acceptor by reference, so the acceptor must outlive the running loop; the server's
// destructor ensures this by joining the thread before closing it.
asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An aborted wait or a closed descriptor is how the loop ends when the acceptor is closed,
      // so neither is logged as an error.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        log::Error("serve debug HTTP server: ", ec.message());
      }
      co_return;
    }
    // Spawned rather than awaited, so a slow client doesn't hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

class DebugServer {
 public:
  // Returns null after logging when the address can't be parsed or the socket can't be set up. It
  // doesn't check for loopback itself; the caller must have done so.
  static std::unique_ptr<DebugServer> Listen(const std::string& listen) {
    auto destination = ParseDestination(listen);
    std::unique_ptr<DebugServer> server(new DebugServer());
    boost::system::error_code ec;
    if (!destination.ok()) {
      log::Error("serve debug HTTP server: ", destination.error());
      return nullptr;
    }
    std::vector<tcp::endpoint> endpoints;
    if (destination->IsIP()) {
      endpoints.emplace_back(asio::ip::make_address(destination->addr.ToString()),
                             destination->port);
    } else {
      endpoints.emplace_back(asio::ip::address_v4::loopback(), destination->port);
    }
    auto& acceptor = server->acceptor_;
    acceptor.open(endpoints[0].protocol(), ec);
    // Has to precede bind to take effect; it lets a restarted listener take a port on which old
    // connections still linger. Each step is skipped once one has failed, so ec keeps the first
    // error.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoints[0], ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log::Error("serve debug HTTP server: listen tcp ", listen, ": ", ec.message());
      return nullptr;
    }
    // Queued before the thread starts, because run() returns at once when the loop has no work.
    asio::co_spawn(server->io_, Accept(acceptor), asio::detached);
    server->thread_ = std::thread([io = &server->io_] { io->run(); });
    return server;
  }

  // Stops the loop first, so that nothing runs while the acceptor closes; connections still
  // being served go with the loop's pending work.
  ~DebugServer() {
    io_.stop();
    // Not joinable when Listen gave up before starting the thread.
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  DebugServer() : acceptor_(io_) {}

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct DebugState {
  std::mutex mu;
  DebugSettings settings;
  std::unique_ptr<DebugServer> server;
};

DebugState& State() {
  // Allocated once and not destroyed, so it stays usable while other static objects are torn down
  // at exit.
  static auto* state = new DebugState();
  return *state;
}

}  // namespace

bool IsLoopbackListen(const std::string& listen) {
  auto destination = ParseDestination(listen);
  if (!destination.ok()) return false;
  if (destination->IsIP()) return destination->addr.Unmap().IsLoopback();
  return destination->fqdn == "localhost";
}

Status ApplyDebugOptions(const option::DebugOptions* options) {
  static const option::DebugOptions kNone;
  const option::DebugOptions& o = options != nullptr ? *options : kNone;
  auto& state = State();
  std::unique_ptr<DebugServer> old;
  Status result;
  {
    std::lock_guard lock(state.mu);
    old = std::move(state.server);
    state.settings.listen.clear();
  }
  // Also has to come before Listen, so that the old port is free when the new options name the
  // same address.
  old.reset();  // outside the lock: it joins the server's thread
  if (!o.listen.empty()) {
    if (!IsLoopbackListen(o.listen)) {
      // The error is only kept here: the remaining settings are still applied before it is
      // returned.
      result = Error::New("debug listener refused: " + o.listen + " is not a loopback address");
    } else {
      auto server = DebugServer::Listen(o.listen);
      std::lock_guard lock(state.mu);
      // A failed start leaves the address empty and the result without an error.
      if (server) state.settings.listen = o.listen;
      state.server = std::move(server);
    }
  }
  std::lock_guard lock(state.mu);
  // Assigned unconditionally, so each call replaces the earlier knobs; the memory limit and killer
  // switch below keep their earlier state when the options don't give them.
  state.settings.gc_percent = o.gc_percent;
  state.settings.max_stack = o.max_stack;
  state.settings.max_threads = o.max_threads;
  state.settings.panic_on_fault = o.panic_on_fault;
  state.settings.trace_back = o.trace_back;
  // A limit of 1000 bytes stores a soft limit of 666, while the guard receives the full 1000.
  if (o.memory_limit.value() != 0) {
    state.settings.soft_memory_limit =
        static_cast<uint64_t>(static_cast<double>(o.memory_limit.value()) / 1.5);
    common::conntrack::SetMemoryLimit(o.memory_limit.value());
  }
  if (o.oom_killer) common::conntrack::SetKillerEnabled(*o.oom_killer);
  return result;
}

DebugSettings CurrentDebugSettings() {
  auto& state = State();
  std::lock_guard lock(state.mu);
  return state.settings;
}

void StopDebugServer() {
  auto& state = State();
  // Declared outside the locked block, so the server is destroyed, and its thread joined, after
  // the mutex is released.
  std::unique_ptr<DebugServer> old;
  {
    std::lock_guard lock(state.mu);
    old = std::move(state.server);
    state.settings.listen.clear();
  }
}

}  // namespace tarvex::box
