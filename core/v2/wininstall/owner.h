#pragma once

// The helper's owner: the process that started it, held by a pidfd for the helper's whole
// life, so that a reused process id cannot stand in for it. Its creation identity is the start
// time of /proc/PID/stat (field 22, clock ticks since boot), the unit of "-owner-start"; its
// user is its effective uid.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/v2/wininstall/verified_open.h"
#include "tarvex/common/error.h"

namespace core::v2::wininstall {

class OwnerProcess {
 public:
  // An empty owner: never alive.
  OwnerProcess() = default;
  // Holds `pid` through a pidfd; `ErrHelperOperation()` when it cannot be opened (no such
  // process, or a pid outside the range).
  static tarvex::Result<OwnerProcess> Open(uint64_t pid);

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

 private:
  pid_t pid_ = 0;
  UniqueFd pidfd_;
};

// Whether the process is still running (its pidfd not yet readable); false for an empty owner.
bool ProcessAlive(const OwnerProcess& process);

// The process's start time in clock ticks since boot, read while it is known to be alive.
tarvex::Result<uint64_t> ProcessCreation(const OwnerProcess& process);

// The process's effective uid, read while it is known to be alive.
tarvex::Result<uid_t> ProcessUid(const OwnerProcess& process);

// The start time field of a /proc/PID/stat line (the 22nd field; the command name in
// parentheses may hold spaces and parentheses).
tarvex::Result<uint64_t> ParseStartTime(std::string_view stat_line);

// Whether `uid` is an ordinary login account that may own the helper: at least UID_MIN of
// `login_defs` (1000 when the file or the key is missing), not the overflow user 65534 and not
// the invalid uid. `ErrHelperOperation()` otherwise.
tarvex::Status VerifyOwnerAccount(uid_t uid, const std::string& login_defs = "/etc/login.defs");

// Plain decimal digits (no sign, base prefix or space) that fit 64 bits.
bool ParseDecimal(std::string_view text, uint64_t* out);

// The UID_MIN of a login.defs text (1000 when absent or unreadable).
uid_t UidMinFrom(std::string_view login_defs_text);

}  // namespace core::v2::wininstall
