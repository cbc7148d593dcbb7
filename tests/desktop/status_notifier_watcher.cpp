/*
 * Plays the part of a desktop panel on a given session bus, so that a program under test can
 * register its tray icon and a test can inspect it. A thread runs a GLib main loop that answers
 * D-Bus calls and records each registered item, while the test thread waits for items and queries
 * them. The two share items_ and ready_ under mutex_ and signal changes through one condition
 * variable. An item has to be registered before its properties can be read.
 */
#include "status_notifier_watcher.hpp"

#include <condition_variable>

namespace quaverlin::shell::test {
namespace {

// GDBus checks incoming calls against this description before passing them on, so the handlers see
// only these members, with arguments of the declared types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Blocks until run() has tried to export the object and request the name, or 10 s have passed. A
// failed connection is not reported here; item_property then returns nothing.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address) : address_(bus_address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  ready_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  // The quit is queued on the loop's own context, which run() owns. It therefore takes effect even
  // if the loop has not started yet, where a direct g_main_loop_quit would be lost.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // run() uses loop_ and context_ until it returns, so they are released only after the join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void StatusNotifierWatcher::run() {
  // GDBus delivers calls for an exported object on the context that is thread-default at
  // registration, so this must come first for the handlers to run in this loop.
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{&StatusNotifierWatcher::on_method, &StatusNotifierWatcher::on_property,
                                           nullptr, {}};
  if (connection_ != nullptr) {
    // The object is exported before the name is requested, so a client that sees the name appear
    // also finds the object.
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  {
    // Set even after a failure, so the constructor does not wait in vain. The lock also makes
    // connection_ visible to the test thread.
    std::lock_guard guard(mutex_);
    ready_ = true;
  }
  ready_changed_.notify_all();
  g_main_loop_run(loop_);
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(context_);
}

void StatusNotifierWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                      gpointer self) {
  auto& watcher = *static_cast<StatusNotifierWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" lends a pointer into parameters without copying, hence the std::string copies below.
    g_variant_get(parameters, "(&s)", &service);
    // An item names its object path (its bus name is the sender) or its bus name.
    std::string path = service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem";
    // From sender ":1.7", "/my/item" is stored as (":1.7", "/my/item"); the argument ":1.9" is
    // stored as (":1.9", "/StatusNotifierItem").
    std::string name = service != nullptr && service[0] != '/' ? service : sender;
    {
      std::lock_guard guard(watcher.mutex_);
      watcher.items_.emplace_back(name, path);
    }
    watcher.ready_changed_.notify_all();
  }
  // The other declared method, RegisterStatusNotifierHost, needs no action but still gets this
  // empty reply, without which its caller would wait until it timed out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Only RegisteredStatusNotifierItems gets this far; it is reported as an empty list whatever
  // items_ holds.
  return g_variant_new_strv(nullptr, 0);
}

std::optional<std::string> StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ready_changed_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
  // Bus name and path are joined without a separator, as in ":1.7/StatusNotifierItem". With
  // several items, the first to register is used.
  return items_.front().first + items_.front().second;
}

std::optional<std::string> StatusNotifierWatcher::item_property(const std::string& name) {
  std::pair<std::string, std::string> item;
  {
    std::lock_guard guard(mutex_);
    if (items_.empty() || connection_ == nullptr) return std::nullopt;
    // The item is copied so that the lock is free during the call below, which can block for 5 s
    // while on_method may need the mutex.
    item = items_.front();
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // A property of another type gives an empty result, the same as a failed call.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
  // Unpacking "v" gave a reference of its own, so value and reply are both released.
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

}  // namespace quaverlin::shell::test
