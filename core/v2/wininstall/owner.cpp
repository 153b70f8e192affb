/*
 * Ties a process id to a pidfd and reads the process's start time and effective uid from /proc.
 * Because /proc is addressed by number, each read is bracketed by two liveness checks on the
 * pidfd; a number reused in between fails the second one. The text parsers take plain strings and
 * do no file access, and failures to open, read or parse a process's data all become
 * `ErrHelperOperation()`. The account check is separate and takes the uid as an argument.
 */
#include "core/v2/wininstall/owner.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {

namespace {

using tarvex::Result;
using tarvex::Status;

// Linux shows this uid for users that have no mapping in the current user namespace, so it does
// not identify one account.
constexpr uid_t kOverflowUid = 65534;
constexpr uid_t kDefaultUidMin = 1000;

// A /proc file of the process; small enough to read whole.
Result<std::string> ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return ErrHelperOperation();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ErrHelperOperation();
  return text;
}

bool ParseUid(std::string_view text, uid_t* out) {
  uint64_t value = 0;
  // 4294967295 still passes here, although it equals the invalid uid; `VerifyOwnerAccount` refuses
  // it.
  if (!ParseDecimal(text, &value) || value > std::numeric_limits<uid_t>::max()) return false;
  *out = static_cast<uid_t>(value);
  return true;
}

}  // namespace

bool ParseDecimal(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // A value past 64 bits, such as 18446744073709551616, gives an error code and leaves `*out`
  // unchanged.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<OwnerProcess> OwnerProcess::Open(uint64_t pid) {
  // Checked before the cast, which could otherwise turn a large number into another process's id:
  // 4294967297 would become 1.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
    return ErrHelperOperation();
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return ErrHelperOperation();
  OwnerProcess owner;
  owner.pid_ = static_cast<pid_t>(pid);
  owner.pidfd_.Reset(fd);
  return owner;
}

bool ProcessAlive(const OwnerProcess& process) {
  if (process.pidfd() < 0) return false;
  pollfd p{process.pidfd(), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  // With a zero timeout, 0 means no event yet, so the process runs. Exit makes the pidfd readable
  // and gives 1; a poll error gives -1 and also counts as not alive.
  return r == 0;
}

Result<uint64_t> ParseStartTime(std::string_view line) {
  // Searches from the end because the name may contain ")": in "42 (a) b) S 1" the fields resume
  // after the second one.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return ErrHelperOperation();
  std::string_view rest = line.substr(close + 1);
  // Fields from the third (the state) on; the start time is the 22nd field.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = rest.size();
    if (end == pos) break;
    // The pid and the name are fields 1 and 2, so the first token here, the state, becomes 3.
    ++field;
    if (field == 22) {
      uint64_t value = 0;
      if (!ParseDecimal(rest.substr(pos, end - pos), &value)) return ErrHelperOperation();
      return value;
    }
    pos = end;
  }
  return ErrHelperOperation();
}

Result<uint64_t> ProcessCreation(const OwnerProcess& process) {
  if (!ProcessAlive(process)) return ErrHelperOperation();
  auto text = ReadProcFile(process.pid(), "stat");
  // Still alive after the read: the /proc entry read was the held process's own.
  if (!text.ok() || !ProcessAlive(process)) return ErrHelperOperation();
  return ParseStartTime(*text);
}

Result<uid_t> ProcessUid(const OwnerProcess& process) {
  if (!ProcessAlive(process)) return ErrHelperOperation();
  auto text = ReadProcFile(process.pid(), "status");
  if (!text.ok() || !ProcessAlive(process)) return ErrHelperOperation();
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::string real, effective;
    // The line lists the real uid first and the effective one second; only the second is used.
    fields >> real >> effective;
    uid_t uid = 0;
    if (!ParseUid(effective, &uid)) return ErrHelperOperation();
    return uid;
  }
  return ErrHelperOperation();
}

uid_t UidMinFrom(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  uid_t uid_min = kDefaultUidMin;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key != "UID_MIN") continue;
    uid_t parsed = 0;
    // The last valid entry wins; an unparsable one keeps the value found so far.
    if (ParseUid(value, &parsed)) uid_min = parsed;
  }
  return uid_min;
}

Status VerifyOwnerAccount(uid_t uid, const std::string& login_defs) {
  std::ifstream in(login_defs);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  uid_t uid_min = UidMinFrom(text);
  // With 0 replaced, the minimum is at least 1, so root can never pass as owner.
  if (uid_min == 0) uid_min = kDefaultUidMin;
  if (uid < uid_min || uid == kOverflowUid || uid == static_cast<uid_t>(-1)) {
    return ErrHelperOperation();
  }
  return tarvex::Ok();
}

}  // namespace core::v2::wininstall
