#pragma once
// A StatusNotifierWatcher on the test's session bus, as a desktop's panel
// runs one: it records the tray items that register with it and reads their
// properties.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::shell::test {

class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& bus_address);
  ~StatusNotifierWatcher();

  // The first item to register ("<bus name><object path>"), once it has.
  std::optional<std::string> wait_for_item(std::chrono::milliseconds limit);
  // A string property of the registered item's org.kde.StatusNotifierItem.
  std::optional<std::string> item_property(const std::string& name);

 private:
  void run();
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;  // bus name, object path
  std::thread thread_;
  bool ready_ = false;
  std::condition_variable ready_changed_;
};

}  // namespace quaverlin::shell::test
