// Stand-in for the tunnel helper: "helper-standin --pipe PATH --owner PID --owner-start TICKS".
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/qcore/tunnelservice/client.h"
#include "v2/qcore/tunnelservice/tunnel_service.grpc.pb.h"

namespace {

namespace ts = core::v2::qcore::tunnelservice;

// An unset variable gives "good". Each special mode is compared by name where it applies, so an
// unknown or empty value also behaves like "good".
std::string Mode() {
  const char* m = std::getenv("QUARN_STANDIN_MODE");
  return m != nullptr ? m : "good";
}

// Start and Stop switch `running_` and Status reports it. gRPC may run calls on several threads at
// once, hence the atomics; `mode_` is set once, in the constructor.
class Service final : public ::tunnelservice::TunnelService::Service {
 public:
  explicit Service(std::string mode) : mode_(std::move(mode)) {}
  // Set by the Exit call and polled by Serve, so the server is shut down outside the call that
  // asks for it.
  std::atomic<bool> exit_requested{false};

  grpc::Status Start(grpc::ServerContext* c, const ::tunnelservice::TunnelStartRequest* r,
                     ::tunnelservice::TunnelResponse* out) override {
    if (!Checked(c)) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "metadata");
    running_ = true;
    // The headers repeat the requested port: a start with port 2080 answers quarn-port "2080", and
    // `port_` keeps it for later Status calls.
    Effective(c, r->server_port());
    c->AddInitialMetadata("quarn-driver-origin", "preexisting");
    c->AddInitialMetadata("quarn-driver-version",
                          mode_ == "driver-version" ? "0.13.0.0" : std::string(ts::kDriverVersion));
    c->AddInitialMetadata("quarn-driver-sha256", std::string(ts::kWintunSysSha256));
    out->set_message("running");
    return grpc::Status::OK;
  }
  grpc::Status Stop(grpc::ServerContext* c, const ::qcommon::Empty*,
                    ::tunnelservice::TunnelResponse* out) override {
    if (!Checked(c)) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "metadata");
    running_ = false;
    // Zero changes the header only: after a start on 2080, Stop sends quarn-port "0" while `port_`
    // stays 2080.
    Effective(c, 0);
    out->set_message("stopped");
    return grpc::Status::OK;
  }
  grpc::Status Status(grpc::ServerContext* c, const ::qcommon::Empty*,
                      ::tunnelservice::TunnelResponse* out) override {
    if (!Checked(c)) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "metadata");
    Effective(c, running_ ? port_.load() : 0);
    // In "status-running" mode a stopped service says "running" while its port header still holds
    // "0".
    out->set_message(running_ || mode_ == "status-running" ? "running" : "stopped");
    return grpc::Status::OK;
  }
  grpc::Status Exit(grpc::ServerContext* c, const ::qcommon::Empty*,
                    ::tunnelservice::TunnelResponse* out) override {
    out->set_message("stopped");
    exit_requested = true;
    return grpc::Status::OK;
  }

 private:
  // The client's metadata: protocol "2" and a build identifier.
  static bool Checked(grpc::ServerContext* c) {
    const auto& m = c->client_metadata();
    auto p = m.find("quarn-protocol");
    // A missing or repeated quarn-build fails the count; its value is not compared.
    return p != m.end() && p->second == "2" && m.count("quarn-build") == 1;
  }
  // Must run before the handler returns, because initial metadata leaves with the reply.
  void Effective(grpc::ServerContext* c, int port) {
    if (port != 0) port_ = port;
    std::string build(core::v2::qcommon::kBuildIdentifier);
    if (mode_ == "other-build") build = std::string(64, '0');
    c->AddInitialMetadata("quarn-protocol", "2");
    c->AddInitialMetadata("quarn-build", build);
    c->AddInitialMetadata("quarn-strict-route", "true");
    c->AddInitialMetadata("quarn-ipv6", "disabled");
    c->AddInitialMetadata("quarn-stack", "gvisor");
    // gRPC metadata may repeat a key, so the client receives both entries.
    if (mode_ == "header-twice") c->AddInitialMetadata("quarn-stack", "gvisor");
    c->AddInitialMetadata("quarn-bind", "127.0.0.1");
    c->AddInitialMetadata("quarn-port", mode_ == "port-nonzero" ? "1" : std::to_string(port));
  }

  std::string mode_;
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
};

// Returns 2 when the server cannot start and 0 after Exit. The umask must be set before
// BuildAndStart creates the socket: 0777 without 0177 leaves 0600, without 0111 it leaves 0666.
int Serve(const std::string& pipe, const std::string& mode) {
  // The socket is born 0600, or open to everyone in that mode.
  ::umask(mode == "open-to-others" ? 0111 : 0177);
  // Declared before the server, which keeps only a pointer to it, so it is destroyed after the
  // server.
  Service service(mode);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + pipe, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 2;
  while (!service.exit_requested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The deadline gives the Exit reply up to a second to finish; calls still open then are
  // cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  ::unlink(pipe.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe;
  // Words are read in pairs and only --pipe is kept. A final --pipe without a value is never
  // looked at, so it ends in the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pipe") == 0) pipe = argv[i + 1];
  }
  if (pipe.empty()) {
    std::fprintf(stderr, "usage: helper-standin --pipe PATH --owner PID --owner-start TICKS\n");
    return 2;
  }
  const std::string mode = Mode();
  if (mode == "decoy") {
    // Another process serves the socket; this one, the launched one, only waits.
    pid_t child = ::fork();
    // The child is killed when its parent dies, so no server outlives the launched process. The
    // fork comes before any gRPC object exists, as gRPC's threads would not be carried into the
    // child.
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::_exit(Serve(pipe, "good"));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
  }
  return Serve(pipe, mode);
}
