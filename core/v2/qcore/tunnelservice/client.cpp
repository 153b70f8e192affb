/*
 * Runs a privileged helper process and drives it over gRPC on one Unix socket. `NewSession`
 * launches it, redials with `DialPipe` until the socket answers, checks a first `Status` and then
 * starts the health thread. From there `Start`, `Stop` and that thread's probes take `state_mu_`,
 * so a probe compares the helper's answer with an `active_` that matches it. `Close` joins the
 * health thread before it drops the channel, then waits for the process and ends it if needed.
 * `OwnedProcess` has its own lock and stays open until its `Close` succeeds.
 */
#include "core/v2/qcore/tunnelservice/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/errors.h"
#include "core/v2/wininstall/pipe.h"
#include "v2/qcore/tunnelservice/tunnel_service.grpc.pb.h"

extern char** environ;

namespace core::v2::qcore::tunnelservice {
namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;

constexpr auto kHealthEvery = std::chrono::milliseconds(250);
// Also bounds how long a health probe can hold the session's lock and so delay a Start or Stop.
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kExitGrace = std::chrono::seconds(5);
// Counted from the SIGKILL, after kExitGrace has already given the helper time to leave by itself.
constexpr auto kTerminateWait = std::chrono::seconds(25);
constexpr auto kCallLimit = std::chrono::seconds(10);

Error Failed() { return wininstall::ErrHelperOperation(); }

// The two dial failures after which the helper may still be making its socket.
constexpr char kNotOpen[] = "pipe native open failed";
constexpr char kNotReadable[] = "pipe descriptor read failed";
// Compared by text, so rewording either message where it is raised would turn NewSession's redial
// into a final failure.
bool StillComing(const Error& e) {
  return e.message() == kNotOpen || e.message() == kNotReadable;
}

// Exactly one value for `key`, equal to `want`.
bool One(const Headers& h, const std::string& key, std::string_view want) {
  // Headers is a multimap so that a repeated header stays visible: two entries make std::next(b)
  // differ from e even when both hold `want`.
  auto [b, e] = h.equal_range(key);
  return b != e && std::next(b) == e && b->second == want;
}

// Waits until the process ends or `limit` passes; true when it ended.
bool WaitEnd(OwnedProcess& p, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (p.Alive()) {
    // The deadline is looked at after Alive, so a limit of zero still gives true for a process
    // that has already ended.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The time a step may take: with a cap of 10 s, a deadline 3 s away gives 3 s, a passed deadline
// gives 0 and no deadline gives the full 10 s.
std::chrono::milliseconds Remaining(const tarvex::Context& ctx, std::chrono::milliseconds cap) {
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - tarvex::Context::Clock::now());
    if (left < cap) return std::max(left, std::chrono::milliseconds(0));
  }
  return cap;
}

}  // namespace

// The port tells the two uses apart: NewSession passes 0 for a helper that has started nothing,
// Session::Start passes the requested server port.
bool VerifyEffective(const Headers& headers, uint16_t port, std::string_view build) {
  return One(headers, "quarn-protocol", kProtocol) && One(headers, "quarn-build", build) &&
         One(headers, "quarn-strict-route", "true") && One(headers, "quarn-ipv6", "disabled") &&
         One(headers, "quarn-stack", "gvisor") && One(headers, "quarn-bind", "127.0.0.1") &&
         One(headers, "quarn-port", std::to_string(port));
}

bool VerifyDriverEvidence(const Headers& headers) {
  return (One(headers, "quarn-driver-origin", "preexisting") ||
          One(headers, "quarn-driver-origin", "installed")) &&
         One(headers, "quarn-driver-version", kDriverVersion) &&
         One(headers, "quarn-driver-sha256", kWintunSysSha256);
}

Result<std::string> CanonicalRequest(const ::tunnelservice::TunnelStartRequest& request) {
  // Fields in ascending order, zero values left out, nothing unknown: protobuf's own encoding
  // of a message built here.
  std::string out;
  if (!request.SerializeToString(&out) || out.size() > kMaxRequestBytes) return Failed();
  return out;
}

// The verification flags are constants, not results, so call this after the checks have passed, as
// Session::Start does.
std::string SecurityLine(std::string_view build, std::string_view driver_origin,
                         pid_t helper_pid, pid_t owner_pid, int32_t port) {
  // nlohmann's object keeps its keys sorted.
  nlohmann::json j = {{"bind", "127.0.0.1"},
                      {"build", std::string(build)},
                      {"driverOrigin", std::string(driver_origin)},
                      {"driverSha256", std::string(kWintunSysSha256)},
                      {"driverVersion", std::string(kDriverVersion)},
                      {"event", "WINDOWS_TUN_VERIFIED"},
                      {"helperPid", helper_pid},
                      {"ipv6", false},
                      {"ownerPid", owner_pid},
                      {"pipeAclVerified", true},
                      {"pipePidAuthenticated", true},
                      {"port", port},
                      {"protocol", std::string(kProtocol)},
                      {"releaseIdentityVerified", true},
                      {"stack", "gvisor"},
                      {"strictRoute", true}};
  return "QUARN_SECURITY " + j.dump();
}

// Pid and time keep the names of different processes and attempts apart. With uid 1000, pid 4242
// and time 17 the result is /run/user/1000/QuarnVPN-helper-4242-17.sock. At full width of the
// three numbers it has 73 bytes, within the 108 of Linux's sun_path.
std::string PipeName(uid_t uid, pid_t pid, uint64_t nanoseconds) {
  return "/run/user/" + std::to_string(uid) + "/QuarnVPN-helper-" + std::to_string(pid) + "-" +
         std::to_string(nanoseconds) + ".sock";
}

tarvex::Status VerifyProcess(const wininstall::Locked& release,
                             const wininstall::OwnerProcess& process) {
  return release.VerifyImage(process, wininstall::kHelperName, release.identity());
}

tarvex::Status VerifyOwner(const wininstall::Locked& release,
                           const wininstall::OwnerProcess& process) {
  return release.VerifyImage(process, wininstall::kAppName, release.app_identity());
}

tarvex::Status OwnedProcess::VerifyImage() {
  std::lock_guard lock(mu_);
  // Close has let go of the release the image would be compared with.
  if (closed_) return Failed();
  if (release_.Dir().empty()) return Ok();
  return VerifyProcess(release_, process_);
}

bool OwnedProcess::Alive() {
  std::lock_guard lock(mu_);
  return !closed_ && wininstall::ProcessAlive(process_);
}

// Holds the lock through the wait, so Alive and VerifyImage can block for up to kTerminateWait.
// `closed_` is set on success alone: after an error the call can be repeated, after success it
// returns at once.
Status OwnedProcess::Close(bool terminate) {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  if (terminate && wininstall::ProcessAlive(process_)) {
    // Signalling through the pidfd reaches the process that was opened, even if its pid number has
    // since been reused.
    if (::syscall(SYS_pidfd_send_signal, process_.pidfd(), SIGKILL, nullptr, 0) != 0) {
      return Failed();  // a helper of another user: it stays owned
    }
    auto until = std::chrono::steady_clock::now() + kTerminateWait;
    while (wininstall::ProcessAlive(process_)) {
      if (std::chrono::steady_clock::now() >= until) return Failed();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A helper started as our own child is reaped here.
  ::waitpid(process_.pid(), nullptr, WNOHANG);
  closed_ = true;
  release_.Close();
  return Ok();
}

Launcher PkexecLauncher() {
  return [](const tarvex::Context&, const std::string& pipe)
             -> Result<std::unique_ptr<OwnedProcess>> {
    if (!wininstall::ValidEndpoint(pipe)) return Failed();
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Failed();
    // readlink adds no terminator, which is why it was given one byte less than the buffer holds.
    self[n] = '\0';
    auto release = wininstall::OpenRelease(self, true);
    if (!release.ok()) return Failed();
    auto me = wininstall::OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
    if (!me.ok()) return Failed();
    // The start time goes along with the pid because a pid alone can be reused by a later process.
    auto start = wininstall::ProcessCreation(*me);
    if (!start.ok()) return Failed();
    std::string helper = release->Dir() + "/" + std::string(wininstall::kHelperName);
    std::vector<std::string> args = {"/usr/bin/pkexec", helper, "--pipe", pipe,
                                     "--owner", std::to_string(::getpid()), "--owner-start",
                                     std::to_string(*start)};
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so `args` must be complete before this loop
    // and stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return Failed();
    // DialPipe later compares this pid with the socket's peer, so the helper must end up running
    // in the spawned process itself.
    auto process = wininstall::OwnerProcess::Open(static_cast<uint64_t>(pid));
    if (!process.ok()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return Failed();
    }
    return std::make_unique<OwnedProcess>(std::move(*process), std::move(*release));
  };
}

Result<int> DialPipe(const std::string& pipe, uid_t owner_uid, OwnedProcess& helper) {
  if (!wininstall::ValidEndpoint(pipe) || !helper.Alive()) return Failed();
  // An InspectPipe error is passed on unchanged, so that StillComing can recognise a socket that
  // is not there yet.
  TVX_ASSIGN_OR_RETURN(wininstall::PipeIdentity identity, wininstall::InspectPipe(pipe, owner_uid));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed and at most one byte less than the field is copied, so the path stays
  // terminated.
  std::memcpy(addr.sun_path, pipe.data(), std::min(pipe.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Error::New(kNotOpen);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // The path was inspected before the connect and could have changed in between, so the identity
  // is checked again now. Alive follows the pid comparison because a matching number proves
  // nothing once the helper has ended. On success the caller owns the descriptor.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.pid != helper.pid() || !helper.Alive() || !wininstall::VerifyPipe(identity).ok() ||
      !helper.VerifyImage().ok()) {
    ::close(fd);
    return Failed();
  }
  return fd;
}

Session::Session(std::unique_ptr<OwnedProcess> process, std::function<void()> on_crash,
                 std::string build)
    : process_(std::move(process)), on_crash_(std::move(on_crash)), build_(std::move(build)) {}

// Stops the health thread but neither asks the helper to exit nor ends it; that is Close's work.
// It must not run on the health thread, for instance inside `on_crash_`, as a thread cannot join
// itself.
Session::~Session() {
  stop_health_ = true;
  if (health_.joinable()) health_.join();
}

Result<std::string> Session::Invoke(const char* method, const std::string& request,
                                    Headers* headers, std::chrono::milliseconds limit) {
  if (!channel_) return Failed();
  ::tunnelservice::TunnelService::Stub stub(channel_);
  grpc::ClientContext context;
  context.AddMetadata("quarn-protocol", std::string(kProtocol));
  context.AddMetadata("quarn-build", build_);
  context.set_deadline(std::chrono::system_clock::now() + limit);
  ::tunnelservice::TunnelResponse response;
  // Starts out as OK, so a method name other than the four below would return an empty message
  // without any call being made.
  grpc::Status status;
  std::string_view m = method;
  if (m == "Start") {
    ::tunnelservice::TunnelStartRequest start;
    if (!start.ParseFromString(request)) return Failed();
    status = stub.Start(&context, start, &response);
  } else {
    ::qcommon::Empty empty;
    if (m == "Stop") status = stub.Stop(&context, empty, &response);
    if (m == "Status") status = stub.Status(&context, empty, &response);
    if (m == "Exit") status = stub.Exit(&context, empty, &response);
  }
  if (!status.ok()) return Failed();
  // Filled after a successful call; on failure the caller's map keeps what it had.
  if (headers != nullptr) {
    headers->clear();
    for (const auto& [k, v] : context.GetServerInitialMetadata()) {
      std::string key(k.data(), k.size());
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers->emplace(std::move(key), std::string(v.data(), v.size()));
    }
  }
  return response.message();
}

Status Session::Start(const tarvex::Context& ctx,
                      const ::tunnelservice::TunnelStartRequest& request) {
  std::lock_guard lock(state_mu_);
  TVX_ASSIGN_OR_RETURN(std::string bytes, CanonicalRequest(request));
  Headers headers;
  auto message = Invoke("Start", bytes, &headers, Remaining(ctx, kCallLimit));
  // The range is tested before the cast to 16 bits, where 65536 would turn into 0.
  if (!message.ok() || *message != "running" ||
      request.server_port() < 0 || request.server_port() > 65535 ||
      !VerifyEffective(headers, static_cast<uint16_t>(request.server_port()), build_) ||
      !VerifyDriverEvidence(headers)) {
    return Failed();
  }
  // From here the health loop takes any answer but "running" for a crash.
  active_ = true;
  if (!process_->Alive()) return Failed();
  // The lookup cannot miss: VerifyDriverEvidence has required exactly one such header.
  std::string line = SecurityLine(build_, headers.find("quarn-driver-origin")->second,
                                  process_->pid(), ::getpid(), request.server_port());
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  return Ok();
}

Status Session::Stop(const tarvex::Context& ctx) {
  std::lock_guard lock(state_mu_);
  // Cleared before the call, so the health loop accepts "stopped" afterwards even if the reply to
  // this call is lost.
  active_ = false;
  auto message = Invoke("Stop", {}, nullptr, Remaining(ctx, kCallLimit));
  if (!message.ok() || *message != "stopped") return Failed();
  return Ok();
}

bool Session::Healthy(const tarvex::Context& ctx) {
  // Takes no session lock, so it does not queue behind a Start or Stop; a bad result is returned
  // without calling `on_crash_`.
  if (!channel_ || !process_->Alive()) return false;
  auto message = Invoke("Status", {}, nullptr, Remaining(ctx, kProbeLimit));
  return message.ok() && (*message == "stopped" || *message == "running");
}

void Session::ReportCrash() {
  std::call_once(crash_once_, [this] {
    if (on_crash_) on_crash_();
  });
}

void Session::HealthLoop() {
  while (!stop_health_) {
    // The 250 ms pause is cut into 25 sleeps of 10 ms, so a closing session does not wait for the
    // whole pause.
    for (auto waited = std::chrono::milliseconds(0); waited < kHealthEvery && !stop_health_;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stop_health_) return;
    if (!process_->Alive()) return ReportCrash();
    bool crashed;
    {
      // The lock ends with this block, before ReportCrash, so the callback can call Stop without
      // deadlocking on it.
      std::lock_guard lock(state_mu_);
      auto message = Invoke("Status", {}, nullptr, kProbeLimit);
      // The stop flag is read again because a probe that fails while the session is closing is no
      // crash.
      crashed = !stop_health_ && (!message.ok() || (active_ && *message != "running"));
    }
    if (crashed) return ReportCrash();
  }
}

Status Session::Close(const tarvex::Context& ctx) {
  stop_health_ = true;
  // Close may be called from `on_crash_`, which runs on the health thread; the join is then left
  // to the destructor.
  if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) health_.join();
  if (channel_) (void)Invoke("Exit", {}, nullptr, Remaining(ctx, kCallLimit));
  channel_.reset();  // the channel owns the socket and closes it
  WaitEnd(*process_, std::min(Remaining(ctx, kExitGrace),
                              std::chrono::milliseconds(kExitGrace)));
  // The outcome rests on the process, not on the reply to Exit. Without a context deadline the
  // steps may take 10 s for Exit, 5 s of grace and 25 s after the kill.
  return process_->Close(true);
}

NewSessionResult NewSession(const tarvex::Context& ctx, std::function<void()> on_crash,
                            SessionOptions options) {
  uid_t uid = options.owner_uid == static_cast<uid_t>(-1) ? ::geteuid() : options.owner_uid;
  if (!wininstall::VerifyOwnerAccount(uid).ok()) return {nullptr, Failed()};
  const std::string build =
      options.build.empty() ? std::string(qcommon::kBuildIdentifier) : options.build;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string pipe = PipeName(uid, ::getpid(), now);
  Launcher launcher = options.launcher ? options.launcher : PkexecLauncher();
  // One launch (one elevation prompt) at a time in the process.
  static std::timed_mutex launch_slot;
  std::unique_lock slot(launch_slot, std::defer_lock);
  // Time spent waiting here is not taken off the dial limit, which is measured afresh after the
  // launch; a context deadline bounds both.
  if (!slot.try_lock_for(Remaining(ctx, options.dial_limit))) return {nullptr, Failed()};
  auto launched = launcher(ctx, pipe);
  slot.unlock();
  if (!launched.ok()) return {nullptr, Failed()};
  std::unique_ptr<Session> session(new Session(std::move(*launched), std::move(on_crash), build));

  // The helper makes its socket once it runs: redial until it is there, the context ends or the
  // helper does.
  auto until = std::chrono::steady_clock::now() + Remaining(ctx, options.dial_limit);
  Result<int> fd = Failed();
  for (;;) {
    fd = DialPipe(pipe, uid, *session->process_);
    if (fd.ok() || !StillComing(fd.error()) || !session->process_->Alive() ||
        std::chrono::steady_clock::now() >= until) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Status ready = Failed();
  if (fd.ok()) {
    grpc::ChannelArguments args;
    // Without retries a request is not sent twice. The channel below takes over the connected
    // descriptor and has no address to dial again.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    session->channel_ = grpc::CreateCustomInsecureChannelFromFd("windows-helper", *fd, args);
    Headers headers;
    auto message = session->Invoke("Status", {}, &headers,
                                   Remaining(ctx, std::chrono::milliseconds(kCallLimit)));
    if (message.ok() && *message == "stopped" && VerifyEffective(headers, 0, build)) {
      ready = Ok();
    }
  }
  if (ready.ok()) {
    // The thread keeps a plain pointer, which stays valid when the unique_ptr is moved out, since
    // the session itself does not move; the destructor joins the thread.
    session->health_ = std::thread([s = session.get()] { s->HealthLoop(); });
    return {std::move(session), Ok()};
  }
  session->channel_.reset();
  if (!session->process_->Close(true).ok()) return {std::move(session), Failed()};
  return {nullptr, Failed()};
}

}  // namespace core::v2::qcore::tunnelservice
