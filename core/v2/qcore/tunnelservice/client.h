#pragma once

// The client of the privileged tunnel helper.
//
// `NewSession` launches the helper (by default `pkexec` on the protected release's
// "QuarnVPNHelper" with "--pipe %s --owner %d --owner-start %d"), connects to the Unix socket
// it makes in the owner's runtime folder, proves the socket is the one it expects (owner-only
// folder and socket, and by `SO_PEERCRED` served by the very process launched) and speaks gRPC
// on that checked socket. Every request carries "quarn-protocol" "2" and "quarn-build"; every
// answer's headers are checked. Every failure is "Windows TUN helper operation failed", with no
// cause and nothing of the helper's answers.
//
// The helper runs as root, so the core cannot end it: a close asks it to `Exit`, waits, and
// when it still runs keeps ownership (the session stays, for a later close).
//
// Thread safety: `Start`, `Stop` and the health probes are serialised by the session's lock;
// `Healthy` and `Close` may come from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/v2/wininstall/driver.h"
#include "core/v2/wininstall/owner.h"
#include "core/v2/wininstall/release.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "v2/qcore/tunnelservice/tunnel.pb.h"

namespace grpc {
class Channel;
}
namespace tunnelservice {
class TunnelService;
}

namespace core::v2::qcore::tunnelservice {

inline constexpr std::string_view kProtocol = "2";
inline constexpr std::string_view kDriverVersion = wininstall::kDriverVersion;
// The digest of the release's "wintun.sys" that the helper must report: the helper's own
// digest table.
inline constexpr std::string_view kWintunSysSha256 = wininstall::kWintunSysSha256;
inline constexpr size_t kMaxRequestBytes = 4096;

// Response headers, names in lower case.
using Headers = std::multimap<std::string, std::string>;

// Each of the effective-setting headers has exactly one value, the expected one.
bool VerifyEffective(const Headers& headers, uint16_t port, std::string_view build);
// Driver origin "preexisting" or "installed", version "0.14.0.0", digest the compiled-in one.
bool VerifyDriverEvidence(const Headers& headers);
// The canonical encoding of the request; fails above 4096 bytes.
tarvex::Result<std::string> CanonicalRequest(const ::tunnelservice::TunnelStartRequest& request);
// The "QUARN_SECURITY " line written after a verified start (without the line break).
std::string SecurityLine(std::string_view build, std::string_view driver_origin,
                         pid_t helper_pid, pid_t owner_pid, int32_t port);

// The release's image checks of a process: `VerifyProcess` wants the release's "QuarnVPNHelper"
// with the identity recorded when the release was opened, `VerifyOwner` its "QuarnVPN".
// "protected Windows installation validation failed" otherwise.
tarvex::Status VerifyProcess(const wininstall::Locked& release,
                             const wininstall::OwnerProcess& process);
tarvex::Status VerifyOwner(const wininstall::Locked& release,
                           const wininstall::OwnerProcess& process);

// The launched helper: held by a pidfd, with the release whose files stay open while it runs.
class OwnedProcess {
 public:
  OwnedProcess(wininstall::OwnerProcess process, wininstall::Locked release)
      : process_(std::move(process)), release_(std::move(release)) {}
  bool Alive();
  pid_t pid() const { return process_.pid(); }
  // `VerifyProcess` when the helper came from a release folder (a stand-in has none).
  tarvex::Status VerifyImage();
  // Ends the process when asked and it runs (SIGKILL; a helper of another user refuses, and
  // stays owned with the error), waits for it, then lets go of the release.
  tarvex::Status Close(bool terminate);

 private:
  std::mutex mu_;
  wininstall::OwnerProcess process_;
  wininstall::Locked release_;
  bool closed_ = false;
};

// Starts the helper for the endpoint `pipe` with the owner's pid and start time.
using Launcher = std::function<tarvex::Result<std::unique_ptr<OwnedProcess>>(
    const tarvex::Context& ctx, const std::string& pipe)>;
// pkexec from the protected release folder (the running program must be the release's).
Launcher PkexecLauncher();

// Connects to `pipe` after `InspectPipe` with `owner_uid` and proves by `SO_PEERCRED` that
// `helper` serves it. Returns the connected socket.
tarvex::Result<int> DialPipe(const std::string& pipe, uid_t owner_uid, OwnedProcess& helper);

struct SessionOptions {
  Launcher launcher;                   // null: `PkexecLauncher()`
  uid_t owner_uid = static_cast<uid_t>(-1);  // -1: the effective uid, which must be an account's
  std::string build;                   // empty: this build's identifier
  std::chrono::milliseconds dial_limit = std::chrono::seconds(45);
};

class Session;
struct NewSessionResult {
  std::unique_ptr<Session> session;
  tarvex::Status status;
};

class Session {
 public:
  ~Session();
  tarvex::Status Start(const tarvex::Context& ctx,
                       const ::tunnelservice::TunnelStartRequest& request);
  tarvex::Status Stop(const tarvex::Context& ctx);
  bool Healthy(const tarvex::Context& ctx);
  tarvex::Status Close(const tarvex::Context& ctx);

  pid_t helper_pid() const { return process_->pid(); }

 private:
  friend NewSessionResult NewSession(const tarvex::Context&, std::function<void()>,
                                     SessionOptions);
  Session(std::unique_ptr<OwnedProcess> process, std::function<void()> on_crash,
          std::string build);
  // One unary call with the metadata; the message and the headers.
  tarvex::Result<std::string> Invoke(const char* method, const std::string& request,
                                     Headers* headers, std::chrono::milliseconds limit);
  void HealthLoop();
  void ReportCrash();

  std::mutex state_mu_;
  std::unique_ptr<OwnedProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::function<void()> on_crash_;
  std::once_flag crash_once_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stop_health_{false};
  std::thread health_;
  std::string build_;
  int fd_ = -1;
};

// Launches, connects and checks a fresh helper (first `Status` "stopped", effective settings
// with port 0). A session may come back beside the error when its helper could not be ended.
NewSessionResult NewSession(const tarvex::Context& ctx, std::function<void()> on_crash,
                            SessionOptions options = {});

// The endpoint name for the owner's runtime folder: "/run/user/<uid>/QuarnVPN-helper-<pid>-<ns>.sock".
std::string PipeName(uid_t uid, pid_t pid, uint64_t nanoseconds);

}  // namespace core::v2::qcore::tunnelservice
