#include "tarvex/common/power/power.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace tarvex::common::power {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

Error GError(std::string_view what, ::GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return Error::Wrap(what, Error::New(std::move(text)));
}

class Listener final : public adapter::Service {
 public:
  Listener(std::function<void(int)> handler, GDBusConnection* connection)
      : handler_(std::move(handler)),
        connection_(connection),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {}

  ~Listener() override {
    (void)Close();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(connection_);
  }

  Status Start() override {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || closed_) return Ok();
    // Subscriptions deliver in the thread-default context of the thread that makes them, so
    // they are made on the listener's thread; Start waits until they are in place.
    std::promise<Status> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    return started.get();
  }

  Status Close() override {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return Ok();
    g_main_loop_quit(loop_);
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // from the handler: the loop ends once it returns
    } else {
      thread.join();
    }
    return Ok();
  }

 private:
  void Run(std::promise<Status>& ready) {
    g_main_context_push_thread_default(context_);
    // Follow the owner first, then read it, so that no change falls between the two.
    guint owner_sub = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kLogindName, G_DBUS_SIGNAL_FLAGS_NONE, &Listener::OnOwnerChanged,
        this, nullptr);
    ::GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kLogindName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      const char* owner = nullptr;
      g_variant_get(reply, "(&s)", &owner);
      owner_ = owner;
      g_variant_unref(reply);
    } else {
      g_error_free(error);  // no owner yet: logind may come later
    }
    // The bus delivers only the name owner's signals for this match; OnSleep checks again.
    guint sleep_sub = g_dbus_connection_signal_subscribe(
        connection_, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Listener::OnSleep, this, nullptr);
    // A subscription sends its match rule without waiting for the bus. The bus handles one
    // connection's messages in order, so one round trip puts the rule in place before Start
    // returns, and a signal sent right after Start is not missed.
    GVariant* id = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
    ready.set_value(Ok());

    g_main_loop_run(loop_);

    g_dbus_connection_signal_unsubscribe(connection_, sleep_sub);
    g_dbus_connection_signal_unsubscribe(connection_, owner_sub);
    // Let pending dispatches of the removed subscriptions finish before the object can go.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  static void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, kLogindName) != 0) return;
    static_cast<Listener*>(data)->owner_ = new_owner;
  }

  static void OnSleep(GDBusConnection*, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    if (self->owner_.empty() || g_strcmp0(sender, self->owner_.c_str()) != 0) return;
    if (g_strcmp0(path, kLogindPath) != 0 || g_strcmp0(interface, kLogindManager) != 0) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
    }
    self->handler_(going_to_sleep ? kEventSuspend : kEventResumeAutomatic);
  }

  const std::function<void(int)> handler_;
  GDBusConnection* const connection_;
  GMainContext* const context_;
  GMainLoop* const loop_;
  // Read and written on the listener's thread only.
  std::string owner_;

  std::mutex mu_;
  std::thread thread_;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<adapter::Service>> NewListener(std::function<void(int event)> handler,
                                                      std::string bus_address) {
  ::GError* error = nullptr;
  if (bus_address.empty()) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) return GError("connect to the system bus", error);
    bus_address = address;
    g_free(address);
  }
  // A connection of our own: the shared bus singleton would dispatch in other contexts.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return GError("connect to the system bus", error);
  return std::shared_ptr<adapter::Service>(
      std::make_shared<Listener>(std::move(handler), connection));
}

}  // namespace tarvex::common::power
