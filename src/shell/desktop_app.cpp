#include "shell/desktop_app.hpp"

#include <gtk/gtk.h>

#include <vector>

#include "logging/logger.hpp"
#include "shell/app_context.hpp"
#include "shell/app_menu.hpp"
#include "shell/application_id.hpp"
#include "shell/deep_link.hpp"
#include "shell/deep_link_inbox.hpp"
#include "shell/exit_flow.hpp"
#include "shell/main_window.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {
namespace {

auto log() { return logging::logger("quaverlin_lib::shell"); }

gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(command_line)) {
    on_second_instance(shell, args);
  } else if (args.size() > 1) {
    if (auto link = first_deep_link(std::span(args).subspan(1))) shell.start_links.push_back(*link);
  }
  return 0;
}

void add_action(Shell& shell, const char* name, void (*activate)(GSimpleAction*, GVariant*, gpointer)) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(activate), &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.application), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace

std::optional<int> hand_over_to_running_instance(GtkApplication*& application, int argc, char** argv) {
  // Unique per data folder: a start with QUAVERLIN_DATA_DIR set elsewhere
  // opens a workspace of its own instead of bringing this one forward.
  const std::string id = application_id();
  application = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    // Without a session bus there is no uniqueness; the data folder's lock still refuses a second instance.
    log()->warn("Could not register on the session bus: {}", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return std::nullopt;
  }
  if (!g_application_get_is_remote(G_APPLICATION(application))) return std::nullopt;
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  application = nullptr;
  return status;
}

void on_second_instance(Shell& shell, std::span<const std::string> args) {
  present_main_window(shell);
  auto link_text = first_deep_link(args);
  if (!link_text) return;
  log()->info("Second start handed over a deep link");
  if (auto link = parse_deep_link(*link_text)) dispatch_deep_link(shell.state, shell.deep_links, std::move(*link));
}

void install_app_actions(Shell& shell) {
  add_action(shell, "show", +[](GSimpleAction*, GVariant*, gpointer data) {
    present_main_window(*static_cast<Shell*>(data));
  });
  // The desktop's own Quit (the dock's or the top bar's menu): busy agents
  // make it ask first, as closing the window does. Only the tray's Quit item
  // ends the program without asking.
  add_action(shell, "quit", +[](GSimpleAction*, GVariant*, gpointer data) {
    handle_quit_request(*static_cast<Shell*>(data));
  });
}

int run_shell(Shell& shell, int argc, char** argv) {
  g_signal_connect(shell.application, "command-line", G_CALLBACK(on_command_line), &shell);
  install_app_actions(shell);
  install_app_menu(shell);
  create_main_window(shell, shell.started);
  // The main loop holds the application while the window is hidden in the tray.
  g_application_hold(G_APPLICATION(shell.application));
  g_application_run(G_APPLICATION(shell.application), argc, argv);
  return shell.exit_code;
}

}  // namespace quaverlin::shell
