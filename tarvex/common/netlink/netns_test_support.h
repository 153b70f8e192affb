#pragma once

// Test helpers: a network namespace of the test's own, and `ip` commands run inside it.
//
// `ScopedNetns` moves the calling thread into a fresh network namespace (the tests run as root)
// with its loopback up, and moves it back when it goes; threads and processes started from that
// thread meanwhile live in the new namespace.

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tarvex/common/error.h"

namespace tarvex::common::netlink::testing {

// Runs `ip <args>` and returns its output; a failure carries the output.
inline Result<std::string> Ip(const std::string& args) {
  std::string command = "ip " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return Error::New("popen failed");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return Error::New("ip " + args + ": " + out);
  return out;
}

// Adds an Ethernet-type link `name` and sets it up: a dummy link where the kernel has them,
// else one end of a veth pair (its peer "<name>p" is set up too, so the link is running).
inline Status AddLink(const std::string& name) {
  if (Ip("link add " + name + " type dummy").ok()) {
    return Ip("link set " + name + " up").error();
  }
  if (auto r = Ip("link add " + name + " type veth peer name " + name + "p"); !r.ok()) {
    return r.error();
  }
  if (auto r = Ip("link set " + name + "p up"); !r.ok()) return r.error();
  return Ip("link set " + name + " up").error();
}

// Two links with default routes of different metrics: d1 (10.1.0.2/24, metric 100) and d2
// (10.2.0.2/24, metric 200).
inline Status AddTwoDefaultLinks() {
  for (const char* name : {"d1", "d2"}) TVX_RETURN_IF_ERROR(AddLink(name));
  for (const char* args :
       {"addr add 10.1.0.2/24 dev d1", "addr add 10.2.0.2/24 dev d2",
        "route add default dev d1 metric 100", "route add default dev d2 metric 200"}) {
    if (auto r = Ip(args); !r.ok()) return r.error();
  }
  return Ok();
}

class ScopedNetns {
 public:
  ScopedNetns() {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = Error::New("cannot make a network namespace (the tests need root)");
      return;
    }
    error_ = Ip("link set lo up").error();
  }
  ~ScopedNetns() {
    if (old_ >= 0) {
      (void)::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  // Empty when the namespace is ready.
  const Error& error() const { return error_; }

 private:
  int old_ = -1;
  Error error_;
};

}  // namespace tarvex::common::netlink::testing
