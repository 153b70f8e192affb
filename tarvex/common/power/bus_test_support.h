#pragma once

// Test helpers: a private message bus (dbus-daemon) and a client that owns the logind name and
// sends its sleep signals.

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tarvex/common/error.h"

namespace tarvex::common::power::testing {

// A dbus-daemon of the session kind, started for the test and stopped with the object.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const char* argv[] = {"/usr/bin/dbus-daemon", "--session",       "--nofork",
                          "--nopidfile",          "--print-address", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The bus goes with the test, even when the test dies.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when dbus-daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A bus client; with `OwnLogindName` it stands in for logind.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~BusClient() {
    if (connection_ != nullptr) {
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  bool ok() const { return connection_ != nullptr; }

  // Asks for the name org.freedesktop.login1; true when this client is its primary owner.
  bool OwnLogindName() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
  }

  bool EmitPrepareForSleep(bool going_to_sleep) {
    bool sent = g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep", g_variant_new("(b)", going_to_sleep ? TRUE : FALSE), nullptr);
    return sent && g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// `gdbus emit` of PrepareForSleep on the bus at `address`: a sender that owns no name.
inline bool GdbusEmit(const std::string& address, bool going_to_sleep) {
  std::string command = "gdbus emit --address '" + address +
                        "' --object-path /org/freedesktop/login1 --signal "
                        "org.freedesktop.login1.Manager.PrepareForSleep " +
                        (going_to_sleep ? "true" : "false") + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace tarvex::common::power::testing
