/*
 * Passes notifications to the desktop through the GApplication held in `shell`, where the id given
 * when sending is also the one that replaces or withdraws a notification. Without an application
 * both calls do nothing.
 */
#include "shell/desktop_notification.hpp"

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace quaverlin::shell {

void send_desktop_notification(Shell& shell, const std::string& id, const std::string& title, const std::string& body,
                               const std::string& clicked_action) {
  if (shell.application == nullptr) return;
  GNotification* notification = g_notification_new(title.c_str());
  g_notification_set_body(notification, body.c_str());
  if (!clicked_action.empty()) {
    // The floating variant is taken over by the call, so only the notification itself is
    // unreferenced below.
    g_notification_set_default_action_and_target_value(notification, clicked_action.c_str(),
                                                       g_variant_new_string(id.c_str()));
  }
  g_application_send_notification(G_APPLICATION(shell.application), id.empty() ? nullptr : id.c_str(), notification);
  g_object_unref(notification);
}

void withdraw_desktop_notification(Shell& shell, const std::string& id) {
  if (shell.application == nullptr || id.empty()) return;
  g_application_withdraw_notification(G_APPLICATION(shell.application), id.c_str());
}

}  // namespace quaverlin::shell
