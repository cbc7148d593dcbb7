/*
 * Ties the main window and the end of the main loop together: an exit request either hides the
 * window and leaves the loop running, or records the exit code and quits the application.
 */
#include "shell/shell.hpp"

#include "shell/http_plugin.hpp"
#include "shell/menu_plugin.hpp"

#include <gtk/gtk.h>

#include "app/app_state.hpp"
#include "shell/deep_link_inbox.hpp"
#include "shell/exit_flow.hpp"
#include "shell/tray.hpp"

namespace quaverlin::shell {

Shell::Shell(app::AppState& s)
    : state(s), http_requests(std::make_shared<HttpRequests>()), menus(std::make_unique<MenuResources>()) {}
// Defined here because the unique_ptr members need the complete types to delete, and the header
// only declares them.
Shell::~Shell() = default;

void present_main_window(Shell& shell) {
  if (shell.window == nullptr) return;
  gtk_window_deiconify(shell.window);
  gtk_widget_show(GTK_WIDGET(shell.window));
  gtk_window_present(shell.window);
}

void request_exit(Shell& shell, int code) {
  bool has_tray = false;
  {
    std::lock_guard guard(shell.tray_mutex);
    has_tray = shell.tray != nullptr;
  }
  if (refuse_exit(shell.state.quit_requested().load(), keep_running(shell.state), has_tray, code)) {
    if (shell.window != nullptr) gtk_widget_hide(GTK_WIDGET(shell.window));
    return;
  }
  // The restart code is a signal inside the program, so the process reports 0 for it.
  shell.exit_code = code == kRestartExitCode ? 0 : code;
  shell.exiting.store(true);
  if (shell.application != nullptr) g_application_quit(G_APPLICATION(shell.application));
}

}  // namespace quaverlin::shell
