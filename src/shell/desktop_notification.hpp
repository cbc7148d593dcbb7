#pragma once
// Desktop notifications of the program (GNotification through the
// application): those of `plugin:notification|notify` and those the front
// end's page raises with the web Notification API.

#include <string>

namespace quaverlin::shell {

struct Shell;

// Shows a notification; one with the same non-empty `id` replaces it. When
// `clicked_action` names an application action ("app.<name>"), clicking the
// notification activates it with `id` as its parameter.
void send_desktop_notification(Shell& shell, const std::string& id, const std::string& title, const std::string& body,
                               const std::string& clicked_action = {});

// Removes the notification `id` from the desktop.
void withdraw_desktop_notification(Shell& shell, const std::string& id);

}  // namespace quaverlin::shell
