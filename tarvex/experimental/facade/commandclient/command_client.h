#pragma once

// The client side of the facade's local command channel: one-byte commands to read and switch
// the system proxy, over the socket file "command.sock" in the facade's base folder, or over
// TCP to 127.0.0.1:8964 when the facade was set up with `command_over_tcp`.
//
// Wire format (one connection per call, closed on every path):
//   status: client sends 11; server answers one byte `available` (0 false) and, only when it is
//           true, one byte `enabled`.
//   switch: client sends 12 and 1 or 0; server answers one byte (0 success) and, on failure,
//           an unsigned LEB128 length and that many bytes of error text.
//
// No command server exists in this release, so both calls fail at the connect step.
//
// The peer of the socket file must run as this user (or as root); error texts longer than
// 64 KiB are refused, and a server that stops answering for 10 s ends the call.
//
// Thread safety: calls keep no shared state and may run concurrently.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tarvex/common/error.h"

namespace tarvex::experimental::facade::commandclient {

inline constexpr uint8_t kCommandGetSystemProxyStatus = 11;
inline constexpr uint8_t kCommandSetSystemProxyEnabled = 12;
inline constexpr uint16_t kCommandTCPPort = 8964;
inline constexpr char kCommandSocketName[] = "command.sock";
inline constexpr size_t kMaxErrorTextLength = 64 * 1024;
inline constexpr std::chrono::seconds kIOTimeout{10};
inline constexpr int kConnectTries = 10;

struct SystemProxyStatus {
  bool available = false;
  bool enabled = false;
};

// Where the command server listens.
struct Endpoint {
  bool tcp = false;
  // The socket file (when not `tcp`).
  std::string socket_path;
};

// The endpoint that the facade's settings name.
Endpoint DefaultEndpoint();

// Connects to `endpoint` and gives the connected descriptor, which the caller owns. Failures:
// "dial unix <path>: connect: <reason>", "dial tcp 127.0.0.1:8964: connect: <reason>", and
// "command server runs as another user: uid <n>".
Result<int> Dial(const Endpoint& endpoint);

class CommandClient {
 public:
  using Dialer = std::function<Result<int>()>;

  // Dials `DefaultEndpoint()` at each call.
  CommandClient();
  // Dials through `dialer` (tests).
  explicit CommandClient(Dialer dialer);

  // Up to 10 connect attempts, waiting 100 ms + 50 ms per attempt made before after each failed
  // one (3.25 s in all); the last connect error after the tenth. Then the status exchange; a
  // reply cut short fails with "EOF".
  Result<SystemProxyStatus> GetSystemProxyStatus();
  // One connect attempt. A failure the server reports becomes an error with its text.
  Status SetSystemProxyEnabled(bool enabled);

 private:
  Dialer dialer_;
};

}  // namespace tarvex::experimental::facade::commandclient
