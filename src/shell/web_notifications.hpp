#pragma once
// The main window's page and desktop notifications: the front end's own page
// is granted the Notification API (from the start, so that
// `Notification.permission` reads "granted"), every other permission request
// is denied, and the page's notifications are shown through the program's own
// desktop notifications; clicking one brings the window forward and reaches
// the page's click handler.

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quaverlin::shell {

struct Shell;

// Connects the handlers (main thread, once per view).
void connect_web_notifications(Shell& shell, WebKitWebContext* context, WebKitWebView* view);

}  // namespace quaverlin::shell
