/*
 * Exchanges one-byte commands with a local server over a new stream socket for each call. A dialer
 * yields a connected descriptor with send and receive timeouts already set; Connection then owns
 * it and closes it when the call returns. The command is written first, and the reply is read
 * piece by piece, because each part decides whether more bytes follow. Once connected, the first
 * step that fails ends the call with its error.
 */
#include "tarvex/experimental/facade/commandclient/command_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "tarvex/common/errors.h"
#include "tarvex/experimental/facade/facade.h"

namespace tarvex::experimental::facade::commandclient {

namespace {

// The number stays in the error code while its text goes after the last colon, so ENOENT reads
// "...: connect: No such file or directory".
Error ErrnoError(const std::string& what, int err) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, what + ": " + ec.message());
}

// Closes the connection on every path.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A single send may take only part of the data, so the loop moves on by what was taken.
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default end
  // the process.
  Status Write(const uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        // The signal arrived before any byte moved, so the same range is tried again.
        if (errno == EINTR) continue;
        return IOError("write", errno);
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return Ok();
  }

  Result<uint8_t> ReadByte() {
    uint8_t b;
    TVX_RETURN_IF_ERROR(Read(&b, 1));
    return b;
  }

  // Fills exactly `size` bytes or fails. With size 0 it returns Ok without touching the socket,
  // which an empty error text relies on.
  Status Read(uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::recv(fd_, data, size, 0);
      // The loop never asks for 0 bytes, so 0 can only mean that the peer has closed its sending
      // side.
      if (n == 0) return ErrEOF();
      if (n < 0) {
        if (errno == EINTR) continue;
        return IOError("read", errno);
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return Ok();
  }

  // An unsigned LEB128 number of at most 64 bits.
  Result<uint64_t> ReadUvarint() {
    uint64_t value = 0;
    // Each byte adds 7 bits, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Ten bytes at
    // most, with shifts 0 to 63.
    for (int shift = 0; shift < 64; shift += 7) {
      TVX_ASSIGN_OR_RETURN(uint8_t b, ReadByte());
      // At shift 63 only one bit of the value is left, so the tenth byte may only be 0 or 1. A
      // larger payload or a continuation bit ends in the overflow error.
      if (shift == 63 && b > 1) break;
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return Error::New("command reply: length overflows a 64-bit integer");
  }

 private:
  static Error IOError(const char* what, int err) {
    // A socket timeout set with SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN; it is reported as
    // ETIMEDOUT so that callers can tell what happened.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return Error::FromCode(std::error_code(ETIMEDOUT, std::generic_category()),
                             std::string(what) + " command channel: i/o timeout");
    }
    return ErrnoError(std::string(what) + " command channel", err);
  }

  int fd_;
};

// The limit applies to each send or recv on its own, not to the whole exchange.
Status SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kIOTimeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return ErrnoError("command channel timeouts", errno);
  }
  return Ok();
}

// Only this user's processes, or the system's, may answer for the system proxy.
Status CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return ErrnoError("command server credentials", errno);
  }
  // A client with effective uid 1000 accepts servers of uid 1000 and 0 and refuses uid 65534.
  if (cred.uid != ::geteuid() && cred.uid != 0) {
    return Error::New("command server runs as another user: uid " + std::to_string(cred.uid));
  }
  return Ok();
}

Result<int> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The `>=` keeps at least one zero byte of `addr` behind the name as its terminator, and it
  // keeps the memcpy below within `sun_path`.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error::New("dial unix " + path + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("dial unix " + path + ": socket", errno);
  // Holds the first failure; later steps are skipped and the descriptor is closed in one place.
  // The error is built before that close, which could change errno.
  Status status;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    status = ErrnoError("dial unix " + path + ": connect", errno);
  }
  // The peer is checked before the descriptor is handed out, so no command byte reaches a refused
  // server.
  if (status.ok()) status = CheckPeer(fd);
  if (status.ok()) status = SetTimeouts(fd);
  if (!status.ok()) {
    ::close(fd);
    return status.error();
  }
  return fd;
}

Result<int> DialTCP() {
  const std::string name = "dial tcp 127.0.0.1:" + std::to_string(kCommandTCPPort);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address must be in network byte order.
  addr.sin_port = htons(kCommandTCPPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(name + ": socket", errno);
  Status status;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    status = ErrnoError(name + ": connect", errno);
  }
  if (status.ok()) status = SetTimeouts(fd);
  if (!status.ok()) {
    ::close(fd);
    return status.error();
  }
  return fd;
}

}  // namespace

Endpoint DefaultEndpoint() {
  // Read anew at each call, so a later Setup changes where the next dial goes.
  Settings settings = CurrentSettings();
  Endpoint endpoint;
  endpoint.tcp = settings.command_over_tcp;
  if (!endpoint.tcp) {
    // With an empty base folder the bare name is relative to the current directory; joining with
    // "/" would point at the root folder instead.
    endpoint.socket_path = settings.base_folder.empty()
                               ? std::string(kCommandSocketName)
                               : settings.base_folder + "/" + kCommandSocketName;
  }
  return endpoint;
}

Result<int> Dial(const Endpoint& endpoint) {
  return endpoint.tcp ? DialTCP() : DialUnix(endpoint.socket_path);
}

CommandClient::CommandClient() : dialer_([] { return Dial(DefaultEndpoint()); }) {}

CommandClient::CommandClient(Dialer dialer) : dialer_(std::move(dialer)) {}

Result<SystemProxyStatus> CommandClient::GetSystemProxyStatus() {
  // Only gives the variable a value; the first attempt overwrites it.
  Result<int> fd = Error::New("command: no connect attempt");
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    fd = dialer_();
    // Every dial error is retried alike, including a refused peer.
    if (fd.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * attempt));
  }
  if (!fd.ok()) return fd.error();
  // From here every early return closes the descriptor through `conn`.
  Connection conn(*fd);
  const uint8_t command = kCommandGetSystemProxyStatus;
  TVX_RETURN_IF_ERROR(conn.Write(&command, 1));
  SystemProxyStatus status;
  TVX_ASSIGN_OR_RETURN(uint8_t available, conn.ReadByte());
  status.available = available != 0;
  // The second byte exists only after a nonzero first one. Reading it regardless would end in
  // "EOF" or a timeout when the system proxy is not available.
  if (status.available) {
    TVX_ASSIGN_OR_RETURN(uint8_t enabled, conn.ReadByte());
    status.enabled = enabled != 0;
  }
  return status;
}

Status CommandClient::SetSystemProxyEnabled(bool enabled) {
  TVX_ASSIGN_OR_RETURN(int fd, dialer_());
  Connection conn(fd);
  const uint8_t request[2] = {kCommandSetSystemProxyEnabled, static_cast<uint8_t>(enabled ? 1 : 0)};
  TVX_RETURN_IF_ERROR(conn.Write(request, 1));
  TVX_RETURN_IF_ERROR(conn.Write(request + 1, 1));
  TVX_ASSIGN_OR_RETURN(uint8_t failed, conn.ReadByte());
  // Any nonzero byte counts as a failure and is followed by a length and a text.
  if (failed == 0) return Ok();
  TVX_ASSIGN_OR_RETURN(uint64_t length, conn.ReadUvarint());
  // Checked before the string is allocated, so the announced length cannot force a huge
  // allocation. 65536 still passes; 65537 does not.
  if (length > kMaxErrorTextLength) {
    return Error::New("command reply: error text too long: " + std::to_string(length) + " bytes");
  }
  std::string text(static_cast<size_t>(length), '\0');
  TVX_RETURN_IF_ERROR(conn.Read(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  // A failure without a text still reads as a failure.
  if (text.empty()) return Error::New("command server reported a failure");
  return Error::New(std::move(text));
}

}  // namespace tarvex::experimental::facade::commandclient
