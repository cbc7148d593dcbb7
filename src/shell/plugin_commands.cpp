/*
 * Carries out the page's plugin commands and answers them through an InvokeReply, whose second
 * argument is JSON text for results and errors alike. run_plugin_command first tries the modules
 * with their own runners (http, path, clerk, menu), then the resource close, and last the table of
 * handlers by full key. Quick commands answer before they return; dialogs, HTTP sends and updater
 * commands move the reply out so that it can be answered later. Handlers act on the GTK window
 * directly and check for a missing one first.
 */
#include "shell/plugin_commands.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <map>

#include "app/app_state.hpp"
#include "app/version.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "shell/app_context.hpp"
#include "shell/clerk_plugin.hpp"
#include "shell/deep_link_inbox.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/exit_flow.hpp"
#include "shell/file_dialog.hpp"
#include "shell/http_plugin.hpp"
#include "shell/main_thread.hpp"
#include "shell/menu_plugin.hpp"
#include "shell/path_plugin.hpp"
#include "shell/shell.hpp"
#include "shell/ui_settings_commands.hpp"
#include "shell/updater_commands.hpp"

namespace quaverlin::shell {
namespace {

using Handler = std::function<void(Shell&, const json::Value&, const Admission&, InvokeReply&)>;

// Error texts go through here because the page receives JSON: a quote or line break in the text
// has to be escaped.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_quoted(out, text);
  return out;
}

void answer(InvokeReply& reply, const json::Value& value) { reply(true, json::to_string(value)); }
void fail(InvokeReply& reply, std::string_view text) { reply(false, json_string(text)); }

// A missing key and a value of another type both come out as empty text, so a caller that needs
// the argument has to test for empty, as reveal_item_in_dir does.
std::string string_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// False while the window has no GdkWindow, which GTK creates only on realising the widget.
bool window_flag(Shell& shell, GdkWindowState flag) {
  if (shell.window == nullptr) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell.window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

json::Value size_value(int width, int height) {
  json::Object size;
  size["width"] = json::Value(width);
  size["height"] = json::Value(height);
  return json::Value(std::move(size));
}

void open_uri(const std::string& uri, InvokeReply& reply) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    fail(reply, "Failed to open " + uri + ": " + text);
    return;
  }
  reply(true, "null");
}

// Returns at once; the reply comes from the response signal when the user chooses. OK and Yes
// answer true, while other responses, closing the dialog among them, answer false.
void message_dialog(Shell& shell, const json::Value& args, InvokeReply& reply, GtkButtonsType buttons) {
  const std::string title = string_arg(args, "title");
  const std::string message = string_arg(args, "message");
  // Without a title the message becomes the main text. Both texts pass through "%s", since GTK
  // treats this argument as a printf format and a percent sign from the page would otherwise be
  // read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(shell.window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, buttons,
                                             "%s", title.empty() ? message.c_str() : title.c_str());
  if (!title.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  // The reply moves to the heap because the dialog outlives this call; the signal closure owns it
  // from here and its release callback below deletes it.
  auto* held = new InvokeReply(std::move(reply));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto& answer_to = *static_cast<InvokeReply*>(data);
        if (answer_to) answer_to(true, (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES) ? "true" : "false");
        // Clearing the reply before the dialog goes marks it as answered, so the release callback
        // doesn't answer a second time.
        answer_to = nullptr;
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      held, [](gpointer data, GClosure*) {
        auto* answer_to = static_cast<InvokeReply*>(data);
        // The reply is still set here when the dialog is destroyed without a response, for
        // instance together with its parent window; the page then gets false instead of waiting
        // forever.
        if (*answer_to) (*answer_to)(true, "false");
        delete answer_to;
      },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

void answer_result(InvokeReply& reply, const Result<json::Value>& result) {
  if (result) answer(reply, *result);
  else fail(reply, result.error().text());
}

// Menu items of the front end's menus are actions of the application: choosing
// one sends "menu:item" with its id.
constexpr const char* kFrontMenuAction = "front-menu";

// Adds the one action that the front menu items share, told apart by their string target. It runs
// before a menu is shown, and repeat calls return early because the action is already there. The
// signal handler keeps a plain pointer to shell, so shell must outlive the action.
void ensure_front_menu_action(Shell& shell) {
  if (shell.application == nullptr ||
      g_action_map_lookup_action(G_ACTION_MAP(shell.application), kFrontMenuAction) != nullptr) {
    return;
  }
  GSimpleAction* action = g_simple_action_new(kFrontMenuAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                     json::Object payload;
                     payload["id"] = json::Value(g_variant_get_string(parameter, nullptr));
                     static_cast<Shell*>(data)->state.events().emit_json("menu:item",
                                                                         json::to_string(json::Value(std::move(payload))));
                   }),
                   &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.application), G_ACTION(action));
  g_object_unref(action);
}

// Builds the GTK model for the menu resource rid, recursing into submenus; the caller owns the
// returned reference and must unref it. Items collect in section until a separator starts a new
// one: Open, Separator, Quit gives two sections of one item each. An unknown rid, or a depth past
// kMaxDepth, gives a menu without items, which also ends the recursion if menus contain each
// other.
GMenu* menu_model(const MenuResources& menus, std::uint64_t rid, std::size_t depth) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  const MenuNode* node = menus.find(rid);
  for (std::uint64_t child : node != nullptr && depth <= MenuResources::kMaxDepth ? node->children
                                                                                   : std::vector<std::uint64_t>{}) {
    const MenuNode* item = menus.find(child);
    if (item == nullptr) continue;
    if (item->kind == "Predefined" && item->predefined == "Separator") {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    } else if (item->kind == "Submenu" || item->kind == "Menu") {
      GMenu* inner = menu_model(menus, child, depth + 1);
      g_menu_append_submenu(section, item->text.c_str(), G_MENU_MODEL(inner));
      g_object_unref(inner);
    } else {
      // The check state is drawn into the label, as the shared action has no state of its own; a
      // later change shows only once the model is built again.
      const std::string label = item->kind == "Check" && item->checked ? "\u2713 " + item->text : item->text;
      GMenuItem* entry = g_menu_item_new(label.c_str(), nullptr);
      // Only an enabled item is tied to the action, so a disabled one can't send menu:item. The
      // target variant is floating and the item takes it over, hence no unref.
      if (item->enabled) {
        g_menu_item_set_action_and_target_value(entry, (std::string("app.") + kFrontMenuAction).c_str(),
                                                g_variant_new_string(item->id.c_str()));
      }
      if (!item->accelerator.empty()) g_menu_item_set_attribute(entry, "accel", "s", item->accelerator.c_str());
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
  }
  // No separator follows the last group, so it is appended here; a menu without separators is this
  // one section.
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
  return menu;
}

// The bar and popup commands need GTK and are handled here; every other menu command goes on to
// shell.menus->run.
void menu_command(Shell& shell, std::string_view command, const json::Value& args, InvokeReply& reply) {
  if (command == "set_as_app_menu" || command == "set_as_window_menu") {
    auto previous = shell.menus->set_as_bar(args);
    // The bar is dereferenced only after set_as_bar succeeded. On failure the menubar on screen
    // stays as it was and the error is the answer.
    if (previous && shell.application != nullptr) {
      ensure_front_menu_action(shell);
      GMenu* bar = menu_model(*shell.menus, *shell.menus->bar(), 0);
      gtk_application_set_menubar(shell.application, G_MENU_MODEL(bar));
      g_object_unref(bar);
    }
    answer_result(reply, previous);
    return;
  }
  if (command == "popup") {
    const json::Value* rid = args.find("rid");
    // The rid is checked here because menu_model would turn an unknown one into an empty popup
    // rather than an error.
    if (rid == nullptr || rid->kind() != json::Kind::unsigned_integer || shell.menus->find(rid->as_unsigned()) == nullptr) {
      fail(reply, "unknown menu resource");
      return;
    }
    if (shell.window != nullptr) {
      ensure_front_menu_action(shell);
      GMenu* model = menu_model(*shell.menus, rid->as_unsigned(), 0);
      GtkWidget* popup = gtk_menu_new_from_model(G_MENU_MODEL(model));
      g_object_unref(model);
      // The model's "app." actions are looked up through the widget the popup is attached to, so
      // without this the items would have nothing to activate.
      gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(shell.window), nullptr);
      g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* self, gpointer) {
                         // GTK emits deactivate before it activates the chosen item. Destroying
                         // the menu at once would lose the choice, so that waits for an idle turn.
                         g_idle_add_once([](gpointer menu) { gtk_widget_destroy(GTK_WIDGET(menu)); }, self);
                       }),
                       nullptr);
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    reply(true, "null");
    return;
  }
  answer_result(reply, shell.menus->run(command, args));
}

// fetch opens a request and answers its rid; the other commands name the request by that rid. The
// command scope is handed over only at fetch, so the later steps rely on the request having been
// admitted there.
void http_command(Shell& shell, std::string_view command, const json::Value& args, const Admission& admission,
                  InvokeReply& reply) {
  HttpRequests& requests = *shell.http_requests;
  if (command == "fetch") {
    auto rid = requests.open(args, admission.command_scope);
    if (rid) answer(reply, json::Value(*rid));
    else fail(reply, rid.error().text());
    return;
  }
  auto rid = rid_argument(args);
  if (!rid) {
    fail(reply, rid.error().text());
    return;
  }
  if (command == "fetch_send") {
    // Runs off the main thread so that the network wait doesn't hold up GTK; the answer goes back
    // through post_to_main. The lambda takes copies of the http_requests handle and the id, not
    // references to requests or shell, because this function may have returned by the time it
    // runs.
    shell.state.runtime().spawn_detached("front end HTTP request",
                                         [held = shell.http_requests, id = *rid, reply = std::move(reply)] {
                                           auto sent = held->send(id);
                                           post_to_main([reply, sent = std::move(sent)]() mutable {
                                             answer_result(reply, sent);
                                           });
                                         });
    return;
  }
  if (command == "fetch_read_body") {
    answer_result(reply, requests.read_body(*rid));
  } else if (command == "fetch_cancel") {
    requests.cancel(*rid);
    reply(true, "null");
  } else if (command == "fetch_cancel_body") {
    requests.cancel_body(*rid);
    reply(true, "null");
  } else {
    fail(reply, "unknown HTTP command");
  }
}

// Built on the first call and kept for the life of the process. std::less<> lets find take a
// string_view key without building a string. Each handler must answer once or move the reply out
// of r; otherwise the page's call stays pending.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"plugin:app|version", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(app::kAppVersion));
       }},
      {"plugin:app|name", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(kProductName));
       }},
      {"plugin:app|identifier", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(kIdentifier));
       }},
      {"plugin:app|shell_version", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version())));
       }},
      {"plugin:app|bundle_type", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value("deb"));
       }},
      {"plugin:app|register_listener", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         r(true, "null");
       }},
      {"plugin:app|remove_listener", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         r(true, "null");
       }},
      // Listening is kept by the page's bridge; the shell delivers every event.
      {"plugin:event|listen", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) { r(true, "0"); }},
      {"plugin:event|unlisten", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) { r(true, "null"); }},
      {"plugin:event|emit", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         const std::string event = string_arg(a, "event");
         const json::Value* payload = a.find("payload");
         const std::string text = payload != nullptr ? json::to_string(*payload) : "null";
         logging::logger("quaverlin_lib::shell::invoke")->debug("front end emitted {}: {}", event, text);
         s.state.events().emit_local_json(event, text);
         r(true, "null");
       }},
      {"plugin:window|close", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         // Answered first, since the close may tear down the window and the page with it.
         r(true, "null");
         handle_close_request(s);
       }},
      {"plugin:window|maximize", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         if (s.window != nullptr) gtk_window_maximize(s.window);
         r(true, "null");
       }},
      {"plugin:window|unmaximize", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         if (s.window != nullptr) gtk_window_unmaximize(s.window);
         r(true, "null");
       }},
      {"plugin:window|internal_toggle_maximize", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         if (s.window != nullptr) {
           if (gtk_window_is_maximized(s.window)) gtk_window_unmaximize(s.window);
           else gtk_window_maximize(s.window);
         }
         r(true, "null");
       }},
      {"plugin:window|set_decorations", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         const json::Value* on = a.find("value");
         if (s.window != nullptr && on != nullptr && on->is_bool()) gtk_window_set_decorated(s.window, on->as_bool());
         r(true, "null");
       }},
      {"plugin:window|start_dragging", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         gint x = 0, y = 0;
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
         if (s.window != nullptr && pointer != nullptr) {
           // The command carries no mouse event, so the position is read from the pointer device
           // and the drag is started as if by button 1 with no event time.
           gdk_device_get_position(pointer, nullptr, &x, &y);
           gtk_window_begin_move_drag(s.window, 1, x, y, GDK_CURRENT_TIME);
         }
         r(true, "null");
       }},
      {"plugin:window|is_maximized", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(s.window != nullptr && gtk_window_is_maximized(s.window)));
       }},
      {"plugin:window|is_minimized", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(window_flag(s, GDK_WINDOW_STATE_ICONIFIED)));
       }},
      {"plugin:window|is_fullscreen", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(window_flag(s, GDK_WINDOW_STATE_FULLSCREEN)));
       }},
      {"plugin:window|is_focused", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(s.window != nullptr && gtk_window_is_active(s.window)));
       }},
      {"plugin:window|is_visible", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(s.window != nullptr && gtk_widget_get_visible(GTK_WIDGET(s.window))));
       }},
      {"plugin:window|is_decorated", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(s.window != nullptr && gtk_window_get_decorated(s.window)));
       }},
      {"plugin:window|is_resizable", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(s.window != nullptr && gtk_window_get_resizable(s.window)));
       }},
      {"plugin:window|title", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         const char* title = s.window != nullptr ? gtk_window_get_title(s.window) : nullptr;
         answer(r, json::Value(title != nullptr ? title : ""));
       }},
      {"plugin:window|scale_factor", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         answer(r, json::Value(s.window != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(s.window)) : 1));
       }},
      {"plugin:window|inner_size", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         int width = 0, height = 0;
         if (s.window != nullptr) gtk_window_get_size(s.window, &width, &height);
         // GTK sizes are in logical pixels and the page gets device pixels: 800 x 600 at scale 2
         // answers 1600 x 1200, and a missing window answers 0 x 0.
         const int scale = s.window != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(s.window)) : 1;
         answer(r, size_value(width * scale, height * scale));
       }},
      {"plugin:window|outer_size", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         int width = 0, height = 0;
         if (s.window != nullptr) gtk_window_get_size(s.window, &width, &height);
         const int scale = s.window != nullptr ? gtk_widget_get_scale_factor(GTK_WIDGET(s.window)) : 1;
         answer(r, size_value(width * scale, height * scale));
       }},
      {"plugin:process|exit", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         // code may be any JSON number: 300 exits with 255, -1 with 0 and 2.9 with 2. A missing
         // code or one of another type exits with 0.
         const json::Value* code = a.find("code");
         // The reply goes out before the exit begins, as there may be no page left to answer
         // afterwards.
         r(true, "null");
         s.state.quit_requested().store(true);
         // An exit status is a byte: a page's number is clamped before the conversion.
         request_exit(s, code != nullptr && code->is_number() ? static_cast<int>(std::clamp(code->as_double(), 0.0, 255.0))
                                                               : 0);
       }},
      {"plugin:process|restart", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         r(true, "null");
         s.restart_requested.store(true);
         request_exit(s, kRestartExitCode);
       }},
      {"plugin:opener|open_url", [](Shell&, const json::Value& a, const Admission& admission, InvokeReply& r) {
         const std::string url = string_arg(a, "url");
         // A scope that is null grants nothing, so with neither scope present every URL is
         // refused.
         const bool allowed = (admission.command_scope != nullptr && url_in_scope(*admission.command_scope, url)) ||
                              (admission.global_scope != nullptr && url_in_scope(*admission.global_scope, url));
         if (!allowed) {
           fail(r, "Not allowed to open url " + url);
           return;
         }
         open_uri(url, r);
       }},
      {"plugin:opener|reveal_item_in_dir", [](Shell&, const json::Value& a, const Admission&, InvokeReply& r) {
         const std::string path = string_arg(a, "path");
         if (path.empty() || path.front() != '/') {
           fail(r, "Not an absolute path: " + path);
           return;
         }
         // Opens the containing folder, not the item: "/music/a.flac" opens "/music". GLib
         // allocates both strings, so the URI is copied into text before they are freed.
         gchar* folder = g_path_get_dirname(path.c_str());
         gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
         std::string text = uri != nullptr ? uri : "";
         g_free(uri);
         g_free(folder);
         open_uri(text, r);
       }},
      {"plugin:deep-link|get_current", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         // No links answers null rather than an empty array, so the page has to expect either null
         // or a list with at least one link.
         if (s.start_links.empty()) {
           r(true, "null");
           return;
         }
         json::Array links;
         for (const auto& link : s.start_links) links.emplace_back(link);
         answer(r, json::Value(std::move(links)));
       }},
      {"plugin:dialog|message", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         message_dialog(s, a, r, GTK_BUTTONS_OK);
       }},
      {"plugin:dialog|ask", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         message_dialog(s, a, r, GTK_BUTTONS_YES_NO);
       }},
      {"plugin:dialog|confirm", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         message_dialog(s, a, r, GTK_BUTTONS_OK_CANCEL);
       }},
      {"plugin:dialog|open", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         // The reply moves into the dialog code, so r must not be used after this call.
         run_open_dialog(s, a, std::move(r));
       }},
      {"plugin:notification|is_permission_granted", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         r(true, "true");
       }},
      {"plugin:notification|request_permission", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         r(true, "\"granted\"");
       }},
      {"plugin:notification|permission_state", [](Shell&, const json::Value&, const Admission&, InvokeReply& r) {
         r(true, "\"granted\"");
       }},
      {"plugin:notification|notify", [](Shell& s, const json::Value& a, const Admission&, InvokeReply& r) {
         const json::Value* options = a.find("options");
         // The texts may sit under options or directly in the arguments. Both arms are const
         // lvalues, so source refers to the original value without a copy.
         const json::Value& source = options != nullptr ? *options : a;
         send_desktop_notification(s, {}, string_arg(source, "title"), string_arg(source, "body"));
         r(true, "null");
       }},
      {"plugin:updater|check", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         updater_check_for_front_end(s, std::move(r));
       }},
      {"plugin:updater|download_and_install", [](Shell& s, const json::Value&, const Admission&, InvokeReply& r) {
         updater_install_for_front_end(s, std::move(r));
       }},
  };
  return table;
}

}  // namespace

// A URL passes when an allowed entry matches and no denied one does, so a denial wins over any
// allowance within the same scope. Empty lists allow nothing.
bool url_in_scope(const ScopeSet& scope, std::string_view url) {
  auto matches = [&](const std::vector<json::Value>& values) {
    for (const auto& value : values) {
      const json::Value* pattern = value.find("url");
      // Entries without a text url are skipped: they neither allow nor deny.
      if (pattern != nullptr && pattern->is_string() && label_matches(pattern->as_string(), url)) return true;
    }
    return false;
  };
  return !matches(scope.denied) && matches(scope.allowed);
}

// Modules are matched by prefix before the table is searched, so a key under one of those four
// never reaches a table handler, and an unknown command there is left to the module's own runner.
void run_plugin_command(Shell& shell, std::string_view key, const json::Value& args, const Admission& admission,
                        InvokeReply reply) {
  // For the module "path" and its join command, "join" is what remains. The returned view points
  // into key, so it is valid only while the text behind key is.
  const auto module_and_command = [&](std::string_view module) -> std::optional<std::string_view> {
    const std::string prefix = std::string(kPluginPrefix) + std::string(module) + "|";
    if (!key.starts_with(prefix)) return std::nullopt;
    return key.substr(prefix.size());
  };
  if (auto command = module_and_command("http")) {
    http_command(shell, *command, args, admission, reply);
    return;
  }
  if (auto command = module_and_command("path")) {
    answer_result(reply, run_path_command(*command, args, system_base_folders()));
    return;
  }
  if (auto command = module_and_command("clerk")) {
    auto store = clerk_store_path();
    if (!store) fail(reply, store.error().text());
    else answer_result(reply, run_clerk_command(*command, args, *store));
    return;
  }
  if (auto command = module_and_command("menu")) {
    menu_command(shell, *command, args, reply);
    return;
  }
  if (key == "plugin:resources|close") {
    const json::Value* rid = args.find("rid");
    if (rid != nullptr && rid->kind() == json::Kind::unsigned_integer) shell.menus->close(rid->as_unsigned());
    reply(true, "null");
    return;
  }
  const auto& table = handlers();
  auto found = table.find(key);
  if (found == table.end()) {
    fail(reply, std::string(key) + " is not available in this desktop shell");
    return;
  }
  found->second(shell, args, admission, reply);
}

}  // namespace quaverlin::shell
