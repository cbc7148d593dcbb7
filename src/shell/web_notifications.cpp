/*
 * Grants the front end's page the Notification API and shows its notifications on the desktop. The
 * permission is set when the web context asks for it, and later requests are answered one by one.
 * A shown notification is kept in shown() under its desktop id, which is how a click finds its way
 * back to the page; closing removes it from both places. The handlers hold a plain pointer to the
 * Shell, which must outlive the view and the application's action.
 */
#include "shell/web_notifications.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "shell/app_context.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/shell.hpp"
#include "shell/web_permissions.hpp"

namespace quaverlin::shell {
namespace {

constexpr const char* kClickedAction = "web-notification-clicked";

// The page's notifications on the desktop, by id, until the page or the user
// closes them (main thread only).
std::map<std::string, WebKitNotification*>& shown() {
  static std::map<std::string, WebKitNotification*> notifications;
  return notifications;
}

// WebKit's notification 7 becomes "web-7"; showing, closing and clicking must all use this same
// form to find the entry.
std::string id_of(WebKitNotification* notification) {
  return "web-" + std::to_string(webkit_notification_get_id(notification));
}

// Returning TRUE tells WebKit that the request has been answered. A view without an address counts
// as an empty one, which is denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const WebPermission permission =
      WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) ? WebPermission::notification : WebPermission::other;
  const char* uri = webkit_web_view_get_uri(view);
  if (allows_web_permission(permission, uri != nullptr ? uri : "")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_initialize_permissions(WebKitWebContext* context, gpointer) {
  const std::string origin_uri = std::string(kAssetOrigin) + "/";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(origin_uri.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  // Frees the list's cells only; the origin is a separate reference, released on the next line.
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

void on_notification_closed(WebKitNotification* notification, gpointer data) {
  const std::string id = id_of(notification);
  withdraw_desktop_notification(*static_cast<Shell*>(data), id);
  // The reference is dropped only if an entry held one, and the entry goes first so that the map
  // never points to a released object.
  if (auto found = shown().find(id); found != shown().end()) {
    shown().erase(found);
    g_object_unref(notification);
  }
}

// TRUE is returned even when the page is refused, so that WebKit does not show the notification by
// its own means.
gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!allows_web_permission(WebPermission::notification, uri != nullptr ? uri : "")) return TRUE;
  const std::string id = id_of(notification);
  // A notification shown again under the same id keeps its one reference and one "closed" handler,
  // but its current text is still sent below.
  if (!shown().contains(id)) {
    shown()[id] = WEBKIT_NOTIFICATION(g_object_ref(notification));
    g_signal_connect(notification, "closed", G_CALLBACK(on_notification_closed), &shell);
  }
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  send_desktop_notification(shell, id, title != nullptr ? title : "", body != nullptr ? body : "",
                            std::string("app.") + kClickedAction);
  return TRUE;
}

// The window comes forward in any case; the page hears of the click only while its notification is
// still in shown().
void on_clicked(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  present_main_window(shell);
  if (parameter == nullptr) return;
  const std::string id = g_variant_get_string(parameter, nullptr);
  if (auto found = shown().find(id); found != shown().end()) webkit_notification_clicked(found->second);
}

}  // namespace

void connect_web_notifications(Shell& shell, WebKitWebContext* context, WebKitWebView* view) {
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_permissions), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), &shell);
  // The action belongs to the application, not to the view, so a call for a further view connects
  // its signals and leaves the existing action alone.
  if (shell.application == nullptr ||
      g_action_map_lookup_action(G_ACTION_MAP(shell.application), kClickedAction) != nullptr) {
    return;
  }
  GSimpleAction* action = g_simple_action_new(kClickedAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(on_clicked), &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.application), G_ACTION(action));
  // The action map holds its own reference, so the one from g_simple_action_new is given up.
  g_object_unref(action);
}

}  // namespace quaverlin::shell
