/*
 * Passes a program's arguments to an instance already listening on a Unix socket. HandOverTo
 * connects, checks the listener's user, sends one length-prefixed JSON frame and waits for a
 * one-byte answer, with a single deadline shared by all waits. Failures up to the connection give
 * kNoInstance, later ones kRefused. The folder and UTF-8 checks stand apart from that exchange.
 */
#include "host/handover_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so every early return in HandOverTo closes it; copying is deleted because
// two owners would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative timeout as "wait forever"; a passed deadline still
  // gets one immediate check.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    // An error or hang-up reported without the requested event counts as failure. A signal
    // restarts the wait with only the time that is left.
    if (n > 0) return (p.revents & events) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The JSON of the frame; texts that are not valid UTF-8 are replaced, never thrown over.
std::string Json(const std::vector<std::string>& arguments) {
  const nlohmann::json object{{"v", 1}, {"args", arguments}};
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t JsonStringSize(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace

bool IsStrictUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    // Lead bytes c0 and c1 could only begin overlong forms, and those above f4 only codes past
    // U+10FFFF, so both fall through to the refusal.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3f);
    }
    // Catches what the lead byte alone can't: e0 80 80 decodes to 0 (overlong), ed a0 80 to d800
    // (a surrogate), f4 90 80 80 to 110000 (too large).
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a private folder is refused. The mode must
  // be exactly 0700.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

std::optional<std::string> PrivateRuntimeFolderFromEnvironment() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (!value || value[0] != '/') return std::nullopt;
  // Trailing slashes are cut before the check, since lstat would follow a link whose path ends in
  // one; "/" itself stays.
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!IsPrivateFolder(folder)) return std::nullopt;
  return folder;
}

std::string EncodeHandOverFrame(const std::vector<std::string>& arguments) {
  std::string json = Json(arguments);
  if (json.size() > kMaxFrameBytes) {
    // Arguments that don't fit become empty texts, so the rest keep their positions. The empty
    // frame is 17 bytes; "ab" adds 4 with its quotes and 1 for a comma, giving 22 where the real
    // size is 21, as the first element has no comma. The estimate thus never falls short.
    std::vector<std::string> fitted;
    size_t used = Json({}).size();
    for (const std::string& argument : arguments) {
      const size_t cost = JsonStringSize(argument) + 1;
      if (used + cost <= kMaxFrameBytes) {
        fitted.push_back(argument);
        used += cost;
      } else {
        fitted.emplace_back();
        // Two quotes and a comma. This is added without a limit check, so very many arguments can
        // still overflow; the frame then falls back to an empty list.
        used += 3;
      }
    }
    json = Json(fitted);
    if (json.size() > kMaxFrameBytes) json = Json({});
  }
  // The length goes out high byte first and counts only the JSON: 300 becomes 00 00 01 2c.
  const uint32_t length = static_cast<uint32_t>(json.size());
  std::string frame;
  frame.reserve(4 + json.size());
  frame += static_cast<char>((length >> 24) & 0xff);
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += json;
  return frame;
}

HandOverResult HandOverTo(const std::string& socket_path, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, which leaves room for the terminating zero that the zeroed
  // address supplies.
  if (socket_path.size() >= sizeof(address.sun_path)) return HandOverResult::kNoInstance;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return HandOverResult::kNoInstance;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return HandOverResult::kNoInstance;
    if (!WaitFor(socket.get(), POLLOUT, deadline)) return HandOverResult::kNoInstance;
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return HandOverResult::kNoInstance;
  }
  // The listener must be this user's: links are handed to no one else.
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::getuid()) {
    return HandOverResult::kRefused;
  }

  const std::string frame = EncodeHandOverFrame(arguments);
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
    // process by default. A send may take only part of the frame, hence the offset.
    const ssize_t n = ::send(socket.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(socket.get(), POLLOUT, deadline)) {
      continue;
    }
    return HandOverResult::kRefused;
  }
  while (WaitFor(socket.get(), POLLIN, deadline)) {
    char answer = 0;
    const ssize_t n = ::recv(socket.get(), &answer, 1, 0);
    if (n == 1) {
      return answer == kAcknowledgement ? HandOverResult::kDelivered : HandOverResult::kRefused;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The peer closed without answering, or the read failed. Like a timeout, this gives kRefused
    // even though the whole frame was sent, so that result doesn't prove the arguments went
    // unread.
    break;
  }
  return HandOverResult::kRefused;
}

}  // namespace host
