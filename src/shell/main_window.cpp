/*
 * Builds the GTK window around a WebKit view and joins the page in it to the native side.
 * create_main_window connects callbacks that get a pointer to the one Shell, so that Shell must
 * outlive the window. A call from the page enters at on_invoke, is parsed and routed, and is
 * answered through a reply object kept alive until then. Navigation passes through
 * on_decide_policy, the first finished load starts the paint timing in on_load_changed, and a
 * close request goes to the exit flow.
 */
#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "logging/logger.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge_script.hpp"
#include "shell/exit_flow.hpp"
#include "shell/front_end_source.hpp"
#include "shell/icon_image.hpp"
#include "shell/invoke_router.hpp"
#include "shell/shell.hpp"
#include "shell/web_notifications.hpp"
#include "shell/web_permissions.hpp"

namespace quaverlin::shell {
namespace {

auto log() { return logging::logger("quaverlin_lib::shell"); }

// A null address counts as not local, so a view that has loaded nothing yet is treated as remote.
bool is_local_uri(const char* uri) { return uri != nullptr && is_front_end_uri(uri); }

// The origin comes from the address the view shows at the time of the call, not from the message,
// so nothing a page writes in its message changes it.
Caller caller_of(WebKitWebView* view) {
  Caller caller;
  caller.window_label = std::string(kMainWindow.label);
  caller.webview_label = std::string(kMainWindow.label);
  caller.origin = is_local_uri(webkit_web_view_get_uri(view)) ? Origin::local : Origin::remote;
  return caller;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // The answer may come after this handler has returned, when the signal's own hold on the reply
  // and the context is gone. Both are referenced here and released by `answer`.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  // Must run exactly once on every path: it gives back the two references taken above. Copies of
  // the lambda share the same raw pointers, so a second call would release them twice.
  auto answer = [reply, context](bool ok, std::string json) {
    const std::string text = invoke_answer_text(ok, json);
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (!jsc_value_is_string(value)) {
    // The answer is JSON text, hence the quotes inside the string.
    answer(false, "\"invalid invoke message\"");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto request = parse_invoke_message(text);
  g_free(text);
  if (!request) {
    std::string quoted = "\"" + request.error() + "\"";
    answer(false, quoted);
    return TRUE;
  }
  // TRUE below tells WebKit that the message is taken care of here, even when the answer is still
  // to come.
  route_invoke(shell, caller_of(shell.web_view), std::move(*request), std::move(answer));
  return TRUE;
}

// Pages outside the front end never load in the main window: links open in
// the default browser instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about a response, are left to WebKit's default by returning
  // FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation can load in the view. A request for a new window falls through to the
  // refusal below even when its address is local.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const std::string_view target = uri != nullptr ? uri : "";
  if (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:")) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* shell = static_cast<Shell*>(data);
  log()->info("Main window loaded {}", webkit_web_view_get_uri(view));
  if (shell->first_paint.load()) return;
  // Two animation frames after the load, the page has been drawn.
  static constexpr const char* kAfterPaint =
      "new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))";
  webkit_web_view_evaluate_javascript(
      view, kAfterPaint, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* owner = static_cast<Shell*>(user);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        // Two loads may both finish before the first script answers, and both then pass the check
        // above. The exchange lets just one of them write the time.
        if (owner->first_paint.exchange(true)) return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - owner->started);
        log()->info("Main window first paint {} ms after start", elapsed.count());
      },
      shell);
}

// The pixels are not copied: the GBytes points into the icon's own buffer, which must therefore
// stay in place as long as a pixbuf uses it. Rows have no padding, so an icon 32 pixels wide has a
// row stride of 128 bytes. The caller owns the returned reference.
GdkPixbuf* icon_pixbuf() {
  const IconImage& icon = application_icon();
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

void create_main_window(Shell& shell, std::chrono::steady_clock::time_point started) {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_asset_scheme(context, front_end());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame only, so embedded frames do not get it.
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  const std::string handler(kInvokeHandlerName);
  // Connected before the handler is registered, so no message can arrive unheard. The signal
  // detail must be the same name that is registered.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_invoke), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  // The content manager can only be given to a view at construction, hence g_object_new with
  // properties. The view keeps its own reference, so the local one is dropped.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  GtkWidget* window = gtk_application_window_new(shell.application);
  const std::string title(kMainWindow.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWindow.width, kMainWindow.height);
  gtk_window_set_resizable(GTK_WINDOW(window), kMainWindow.resizable);
  GdkGeometry limits{};
  // GDK_HINT_MIN_SIZE makes GTK read only the two minimum fields; the zeros in the rest have no
  // effect.
  limits.min_width = kMainWindow.min_width;
  limits.min_height = kMainWindow.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  // The window takes over the view here, so `shell.web_view` is a borrowed pointer that lasts as
  // long as the window.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     handle_close_request(*static_cast<Shell*>(data));
                     return TRUE;  // the flow decides; the window is never destroyed by a close
                   }),
                   &shell);
  // Both pointers are borrowed, so they are cleared when the widgets go; later code then finds
  // null instead of a freed widget.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& owner = *static_cast<Shell*>(data);
                     owner.window = nullptr;
                     owner.web_view = nullptr;
                   }),
                   &shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  connect_web_notifications(shell, context, view);
  // Set before the load starts, because the paint timing subtracts it.
  shell.started = started;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);

  // Stored before the load begins: on_invoke reads `shell.web_view` to find the caller's origin.
  shell.window = GTK_WINDOW(window);
  shell.web_view = view;
  const std::string start = std::string(kAssetOrigin) + "/" + std::string(kMainWindow.url);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
}

}  // namespace quaverlin::shell
