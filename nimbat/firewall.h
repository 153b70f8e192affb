#pragma once

// The firewall rule that lets connections from the TUN device reach the program's own
// listeners.

#include "tarvex/common/error.h"

namespace nimbat {

// Adds, unless a rule of that name exists, the inbound TCP allow rule "nimbat (" + path + ")"
// for the program at `path`: the path the program was started with (its first command-line
// argument), made absolute. Enabled, for the profiles in force, no edge traversal, every other
// field empty. Succeeds also when the rule already existed. Fails with the path's error or the
// firewall layer's (winfw/winfw.h) unchanged.
tarvex::Status FixWindowsFirewall();

}  // namespace nimbat
