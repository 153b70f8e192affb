#pragma once

// Data protected for the current user: AES-256-GCM under a per-user key kept in an owner-only
// key file. The protection is as strong as that file's permissions: any process of the same
// user (or root) can read the key.
//
// Protected form: "QDP1", a 12-byte nonce, the cipher text and the 16-byte tag. The key file
// holds 32 random bytes; it is made (mode 0600, folder 0700) by the first protection and must
// be a regular file of the current user with no access for others.
//
// Thread safety: calls may run at once; the key file is made with an exclusive create.

#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace core::v2::qcore {

// $XDG_CONFIG_HOME/quarnvpn/data-protection.key, else $HOME/.config/quarnvpn/...
tarvex::Result<std::string> DefaultDataProtectionKeyPath();
// Tests point the key elsewhere; an empty path goes back to the default.
void SetDataProtectionKeyPath(std::string path);

// Protects `data`, or with `unprotect` opens data protected before. Empty input fails with
// "empty recovery journal"; damaged or foreign input fails.
tarvex::Result<std::string> ProtectProxyData(std::string_view data, bool unprotect);

}  // namespace core::v2::qcore
