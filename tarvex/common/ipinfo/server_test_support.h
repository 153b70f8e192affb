#pragma once

// For tests only: a python3 HTTP server on loopback whose answers the test sets per path
// (status, delay before answering, JSON body, announced length), which counts the requests in
// flight, and a
// dialer that sends every connection to it whatever host was asked for.

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <string>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::common::ipinfo::testing {

namespace asio = boost::asio;

inline constexpr char kServerScript[] = R"PY(
import json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port = int(sys.argv[1]); routes = json.load(open(sys.argv[2]))
lock = threading.Lock(); state = {"now": 0, "max": 0, "total": 0, "methods": []}
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def answer(self, head):
        if self.path == "/__stats":
            body = json.dumps(state).encode()
            self.send_response(200); self.send_header("Content-Length", str(len(body)))
            self.end_headers(); self.wfile.write(body); return
        r = routes.get(self.path, routes.get("*", {}))
        with lock:
            state["now"] += 1; state["total"] += 1; state["methods"].append(self.command)
            state["max"] = max(state["max"], state["now"])
        try:
            time.sleep(r.get("delay_ms", 0) / 1000.0)
            body = r.get("body", "").encode()
            self.send_response(r.get("status", 200))
            for k, v in r.get("headers", {}).items(): self.send_header(k, v)
            self.send_header("Content-Length", str(r.get("length", len(body))))
            self.end_headers()
            if not head: self.wfile.write(body)
        finally:
            with lock: state["now"] -= 1
    def do_GET(self): self.answer(False)
    def do_HEAD(self): self.answer(True)
s = ThreadingHTTPServer(("127.0.0.1", port), H); s.daemon_threads = True
s.request_queue_size = 128
s.serve_forever()
)PY";

struct Route {
  int status = 200;
  int delay_ms = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  // The Content-Length announced; -1: the body's own. A longer one leaves the answer cut short.
  int length = -1;
};

class TestServer {
 public:
  // `routes` by path; "*" answers every other path.
  explicit TestServer(const std::map<std::string, Route>& routes)
      : port_(tarvex::testing::FreePort()) {
    tarvex::testing::WriteText(dir_.File("server.py"), kServerScript);
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [path, r] : routes) {
      j[path] = {
          {"status", r.status}, {"delay_ms", r.delay_ms}, {"body", r.body}, {"headers", r.headers}};
      if (r.length >= 0) j[path]["length"] = r.length;
    }
    tarvex::testing::WriteText(dir_.File("routes.json"), j.dump());
    process_ = std::make_unique<tarvex::testing::Process>(
        std::vector<std::string>{"python3", dir_.File("server.py"), std::to_string(port_),
                                 dir_.File("routes.json")},
        dir_.File("server.log"));
    // A loaded machine can take a while to start python.
    ready_ = tarvex::testing::WaitForPort(port_, std::chrono::seconds(30));
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  void Stop() { process_->Stop(); }
  std::string Output() const { return process_->Output(); }

 private:
  tarvex::testing::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<tarvex::testing::Process> process_;
  bool ready_ = false;
};

// Dials 127.0.0.1:`port` for every destination.
class LoopbackDialer : public adapter::Dialer {
 public:
  explicit LoopbackDialer(uint16_t port) : port(port) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination destination) override {
    ++dials;
    last_destination = destination.ToString();
    auto executor = co_await asio::this_coro::executor;
    auto conn = co_await adapter::DialTcp(executor, Destination(IPAddr::V4(127, 0, 0, 1), port));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no packets here");
  }

  std::atomic<uint16_t> port;
  std::atomic<int> dials{0};
  std::string last_destination;
};

}  // namespace tarvex::common::ipinfo::testing
