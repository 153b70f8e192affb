#pragma once

// The owner-only endpoint of the helper and its caller checks.
//
// On this system the endpoint is a Unix stream socket in the owner's runtime folder:
// "/run/user/<uid>/QuarnVPN-helper-<pid>-<ns>.sock" (the owner's process id and the Unix time
// in nanoseconds at which the core prepared the start). The folder must belong to the owner
// (mode 0700, no extended access list) below root-owned folders; the socket is made mode 0600
// and given to the owner's uid before it listens, so only the owner's user (and root) can
// connect. Every accepted connection re-checks the folder and the socket file, then takes the
// peer's credentials (`SO_PEERCRED`): its pid and uid must be the owner's, with the owner alive
// before and after the comparison.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/v2/wininstall/owner.h"
#include "core/v2/wininstall/verified_open.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace core::v2::wininstall {

// Whether `name` is an endpoint name of the exact form above (each number one or more decimal
// digits) that fits a socket address.
bool ValidEndpoint(std::string_view name);

// What the socket and its folder must look like, recorded when the listener was made.
struct PipeIdentity {
  std::string folder;  // "/run/user/<uid>"
  std::string name;    // the socket's file name in it
  uid_t owner_uid = 0;
  FileInfo folder_info;
  FileInfo socket_info;
};

// Checks the endpoint `name` as its client sees it: a valid name in the runtime folder of
// `owner_uid`, the folder the owner's (0700, no extended access list, reached without links
// below root's folders), the socket file the owner's (a socket with one link, 0600, no extended
// access list). Returns what it found. A socket file that cannot be examined fails with
// "pipe descriptor read failed"; any other mismatch with `ErrHelperOperation()`.
tarvex::Result<PipeIdentity> InspectPipe(std::string_view name, uid_t owner_uid);

// `InspectPipe` again, and the folder and socket are still the very ones recorded in `pipe`.
tarvex::Status VerifyPipe(const PipeIdentity& pipe);

// The connected peer is the owner: owner alive, peer pid and uid equal to the owner's, owner
// still alive afterwards. `ErrHelperOperation()` otherwise.
tarvex::Status VerifyClient(int connection, const OwnerProcess& owner, uid_t owner_uid);

// The listener handed to the helper's RPC server.
//
// Thread safety: `Accept` calls run one after another (one lock held throughout each); `Close`
// may come from any thread, also from inside `Accept`, and runs once.
class VerifiedListener {
 public:
  ~VerifiedListener();
  VerifiedListener(const VerifiedListener&) = delete;
  VerifiedListener& operator=(const VerifiedListener&) = delete;

  // The next connection of the owner. A client that fails the identity check is disconnected
  // (one log line "Windows helper: rejected client identity" at most every 5 s) and, after a
  // 50 ms pause, the next one is awaited. A failed accept, a failed pipe check or an owner gone
  // closes the whole listener and fails with `ErrHelperOperation()`, as does any call after
  // `Close`.
  tarvex::Result<UniqueFd> Accept();
  // Closes the listener once (later calls return no error): wakes a waiting `Accept` and
  // removes the socket file.
  tarvex::Status Close();
  // The endpoint name.
  const std::string& Addr() const { return name_; }

 private:
  friend tarvex::Result<std::unique_ptr<VerifiedListener>> ListenPipe(std::string_view, uid_t,
                                                                      const OwnerProcess&);
  VerifiedListener(std::string name, UniqueFd listen_fd, UniqueFd folder_fd, UniqueFd done_fd,
                   PipeIdentity identity, const OwnerProcess& owner);
  bool IsDone() const;
  // Waits `d` or until `Close`; true when closed.
  bool WaitDone(std::chrono::milliseconds d) const;

  const std::string name_;
  UniqueFd listen_fd_;
  UniqueFd folder_fd_;
  UniqueFd done_fd_;  // an eventfd, readable once closed
  const PipeIdentity identity_;
  const OwnerProcess& owner_;
  std::once_flag close_once_;
  tarvex::Status close_result_;
  std::mutex accept_mu_;
  std::chrono::steady_clock::time_point last_log_{};
  bool logged_ = false;
};

// Makes the listener for `name`, owned by `owner_uid` (which must pass `VerifyOwnerAccount`
// and be the uid of the runtime folder in the name) and bound to `owner`. `ErrHelperOperation()`
// on any failure.
tarvex::Result<std::unique_ptr<VerifiedListener>> ListenPipe(std::string_view name, uid_t owner_uid,
                                                             const OwnerProcess& owner);

// The owner watch: every 250 ms until `ctx` ends; when the owner is no longer alive, calls
// `exit` once and returns.
void WaitOwner(const tarvex::Context& ctx, const OwnerProcess& owner,
               const std::function<void()>& exit);

// Sleeps `d` or until `ctx` is done; true when `ctx` is done.
bool SleepOrDone(const tarvex::Context& ctx, std::chrono::milliseconds d);

}  // namespace core::v2::wininstall
