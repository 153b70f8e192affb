#pragma once

// The host program's start-up: single instance with link hand-over, the window with the
// application's root, the application's start-up and its event loop.
//
// Exit codes: 0 after a hand-over to the running instance (or a start that found it still
// starting), 0 when the window was destroyed, 1 when the root did not load or is no window (or
// the application's start-up failed).

namespace host {

inline constexpr const char* kVersion = "0.1.0-beta.1+1";

int RunHost(int argc, char** argv);

}  // namespace host

// The entry the launcher calls once it has found no running instance to hand over to.
extern "C" int quarnvpn_host_main(int argc, char** argv);
