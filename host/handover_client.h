#pragma once

// The later start's side of the hand-over, free of Qt so that a later start that only hands its
// link over loads nothing but the C and C++ runtimes: strict UTF-8, the private runtime folder
// from the environment, the frame and the client's round trip over the local socket.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr size_t kMaxFrameBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kHandOverLimit{2000};
inline constexpr const char* kSocketName = "QuarnVPN.sock";
inline constexpr const char* kLockName = "QuarnVPNMutex.lock";
inline constexpr char kAcknowledgement = '\x06';

// Strict UTF-8: no overlong forms, surrogates, bytes past U+10FFFF or truncated sequences.
bool IsStrictUtf8(std::string_view text);

// Whether `path` is a folder owned by this user with mode 0700.
bool IsPrivateFolder(const std::string& path);

// $XDG_RUNTIME_DIR when it is absolute and private; nothing otherwise.
std::optional<std::string> PrivateRuntimeFolderFromEnvironment();

// The frame of UTF-8 `arguments`: a 4-byte big-endian length, then the JSON
// {"v":1,"args":[...]}. Arguments that would make the JSON longer than the limit are sent as
// empty texts in their places.
std::string EncodeHandOverFrame(const std::vector<std::string>& arguments);

enum class HandOverResult { kDelivered, kNoInstance, kRefused };

// Connects to `socket_path`, checks that the listener is this user's (SO_PEERCRED), sends the
// frame and waits for the one-byte acknowledgement, all within `limit`.
HandOverResult HandOverTo(const std::string& socket_path, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = kHandOverLimit);

}  // namespace host
