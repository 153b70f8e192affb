/*
 * Runs a gRPC server and an HTTPS front for it until a signal arrives or the HTTPS side ends. A
 * gRPC-Web POST passes an origin check and a path check, then reaches the core over an in-process
 * channel while answer frames are written back; GET and HEAD are answered from the pages folder.
 * The calling thread waits for signals while a second one serves HTTPS and afterwards stops the
 * gRPC server. Both threads touch the set of open streams, which is cancelled before the web
 * server is shut down.
 */
#include "core/cmd/extension.h"

#include <google/protobuf/descriptor.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/cmd/grpc_web.h"
#include "core/cmd/https_server.h"
#include "core/cmd/print.h"
#include "core/cmd/static_files.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/qcore/mtls.h"
#include "core/v2/qcore/setup.h"
#include "core/v2/sensitivelog/stdlog.h"

namespace core::cmd {
namespace {

namespace asio = boost::asio;
namespace qcore = ::core::v2::qcore;
using ::core::v2::sensitivelog::StdLog;

constexpr char kGrpcListen[] = "127.0.0.1:12345";
constexpr char kWebHost[] = "127.0.0.1";
constexpr uint16_t kWebPort = 12346;
constexpr char kCertFile[] = "data/cert/server-cert.pem";
constexpr char kKeyFile[] = "data/cert/server-key.pem";
constexpr char kPagesFolder[] = "./extension/html/";

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

// Whether "/package.Service/Method" streams in either direction.
bool IsStreamingMethod(std::string_view method) {
  // The descriptor pool knows methods by dotted name, so "/pkg.Svc/Do" is looked up as
  // "pkg.Svc.Do". The caller must have checked that the path holds a slash after the leading one,
  // since the position found is used directly as an index.
  std::string name(method.substr(1));
  name[name.rfind('/')] = '.';
  const auto* found = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  return found != nullptr && (found->server_streaming() || found->client_streaming());
}

// The streaming calls in progress. A stream keeps its connection busy for as long as the core
// sends, so shutting the web side down cancels them (and every one that starts later); single
// calls run to their end.
class OpenStreams {
 public:
  void Enter(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    // Covers a handler that gets here after CancelAll has walked the set: its call is cancelled
    // from the outset. The context is inserted all the same, so Leave has one case to handle.
    if (closed_) ctx->TryCancel();
    live_.insert(ctx);
  }
  // Has to run before the context is destroyed, because the set holds raw pointers; the shared
  // lock makes it wait while CancelAll is using them.
  void Leave(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    live_.erase(ctx);
  }
  void CancelAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* ctx : live_) ctx->TryCancel();
  }

 private:
  std::mutex mu_;
  std::set<grpc::ClientContext*> live_;
  bool closed_ = false;
};

// The one route of the HTTPS side.
class ExtensionRoute {
 public:
  ExtensionRoute(std::string allow_origin, std::shared_ptr<grpc::Channel> channel)
      : allow_origin_(std::move(allow_origin)), channel_(std::move(channel)) {}

  void Handle(const HttpsRequest& request, HttpsResponse& response) {
    // Set before any branch, so the preflight answer and the refusals carry the headers too.
    AllowCors(request, response);
    if (request.method == "OPTIONS") return response.Send(200, "", "");
    if (request.method == "POST" && IsGrpcWebContentType(request.Header("Content-Type"))) {
      return GrpcWeb(request, response);
    }
    if (request.method != "GET" && request.method != "HEAD") {
      return response.Send(405, "method not allowed");
    }
    auto file = ResolveStaticFile(kPagesFolder, request.target);
    if (!file.ok()) return response.Send(404, "404 page not found");
    std::FILE* in = std::fopen(file->c_str(), "rb");
    if (in == nullptr) return response.Send(404, "404 page not found");
    std::string body;
    char chunk[64 << 10];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), in)) > 0;) body.append(chunk, n);
    std::fclose(in);
    response.Send(200, std::move(body), StaticContentType(*file));
  }

  OpenStreams& streams() { return streams_; }

 private:
  // Only the configured origin is named as allowed (none when it is empty), so a browser
  // hands the answers to pages of that origin alone.
  void AllowCors(const HttpsRequest& request, HttpsResponse& response) const {
    if (!allow_origin_.empty() && request.Header("Origin") == allow_origin_) {
      response.SetHeader("Access-Control-Allow-Origin", allow_origin_);
    }
    response.SetHeader("Vary", "Origin");
    response.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  }

  // Calls from a web page run only for the configured origin and for the pages served here; a
  // client that is no web page sends no origin.
  bool Admitted(const std::string& origin) const {
    const std::string port = ":" + std::to_string(kWebPort);
    return origin.empty() || (!allow_origin_.empty() && origin == allow_origin_) ||
           origin == "https://localhost" + port || origin == "https://127.0.0.1" + port;
  }

  void GrpcWeb(const HttpsRequest& request, HttpsResponse& response) {
    if (!Admitted(request.Header("Origin"))) return response.Send(403, "origin not allowed");
    std::string method = request.target.substr(0, request.target.find('?'));
    size_t slash = method.find('/', 1);
    // The shortest path accepted is "/a/b"; "//b" lacks a service and "/a/" a method.
    // IsStreamingMethod relies on this.
    if (method.size() < 4 || method[0] != '/' || slash == std::string::npos || slash == 1 ||
        slash + 1 == method.size()) {
      return response.Send(404, "404 page not found");
    }
    std::string content_type = request.Header("Content-Type");
    content_type.resize(std::min(content_type.size(), content_type.find(';')));
    grpc::ClientContext ctx;
    const bool streaming = IsStreamingMethod(method);
    if (streaming) streams_.Enter(&ctx);
    auto emit = [&](std::string frame) {
      // The 200 waits for the first frame, because a body that cannot be decoded produces none and
      // can then still be answered with the 400 below.
      if (!response.started() && !response.Start(200, content_type)) return false;
      return response.Write(frame);
    };
    tarvex::Status called = CallGrpcWeb(channel_, method, content_type, request.body, emit, &ctx);
    if (streaming) streams_.Leave(&ctx);
    if (!called.ok()) response.Send(400, called.error().message());
  }

  const std::string allow_origin_;
  const std::shared_ptr<grpc::Channel> channel_;
  OpenStreams streams_;
};

// The HTTPS side until a signal or its own end; then the gRPC server is stopped.
void RunWebserver(const std::shared_ptr<qcore::LocalGrpcServer>& grpc_server,
                  const std::string& allow_origin) {
  ExtensionRoute route(allow_origin, qcore::GrpcServerInProcessChannel(*grpc_server));
  HttpsServer web([&route](const HttpsRequest& request, HttpsResponse& response) {
    route.Handle(request, response);
  });
  StdLog("Serving grpc-web from https://localhost:" + std::to_string(kWebPort) + "/");

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  int received = 0;
  // A cancelled wait arrives with an error code and leaves received at 0, which is how the end of
  // the HTTPS side is told from a signal.
  signals.async_wait([&received](const boost::system::error_code& ec, int signal) {
    if (!ec) received = signal;
  });
  std::thread web_task([&] {
    (void)qcore::GenerateCertificateFile(kCertFile, kKeyFile, /*keep_existing=*/true);
    tarvex::Status served = web.Serve(kWebHost, kWebPort, kCertFile, kKeyFile);
    if (!served.ok()) {
      Print("Web server (gRPC-web) shutdown with error: " + served.error().message());
    }
    qcore::StopGrpcServerNow(grpc_server);
    // Posted, not called directly, since a signal_set must not be used from two threads at once.
    // Cancelling ends the last pending work, so io.run() returns; after a signal it has returned
    // already and this handler never runs.
    asio::post(io, [&signals] { signals.cancel(); });
  });
  io.run();
  if (received == 0) {
    StdLog("gRPC-web server terminated unexpectedly");
  } else {
    StdLog("Received signal: " + std::string(SignalName(received)) + ", shutting down servers...");
  }
  route.streams().CancelAll();
  web.Shutdown();
  // The thread holds references to locals of this function, so it must end before they do.
  web_task.join();
  StdLog("Server shutdown complete");
}

tarvex::Status StartExtensionServer(const std::string& allow_origin) {
  auto grpc_server = qcore::StartGrpcServer(kGrpcListen, "core");
  if (!grpc_server.ok()) return grpc_server.error();
  Print("Waiting for CTRL+C to stop\n");
  // How the web side ended is only logged or printed, so the status returned reports the gRPC
  // start alone.
  RunWebserver(*grpc_server, allow_origin);
  return tarvex::Ok();
}

}  // namespace

tarvex::Status StartTestExtensionServer(const std::string& allow_origin) {
  ::qcore::SetupRequest request;
  request.set_base_path("./tmp");
  request.set_working_dir("./");
  request.set_temp_dir("./tmp");
  request.set_mode(::qcore::OLD);
  (void)qcore::Setup(request);  // a failing setup leaves the methods to answer from its state
  return StartExtensionServer(allow_origin);
}

}  // namespace core::cmd
