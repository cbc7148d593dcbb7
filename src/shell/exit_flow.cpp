/*
 * Decides whether closing or quitting hides the window, asks or ends the program, and carries that
 * out. A close request gathers the tray state, the keep-running setting and the busy sessions, and
 * decide_close picks the action; a quit request looks at the busy sessions only. Both share one
 * dialog, whose "Exit" sets `quit_requested` before requesting the exit, since refuse_exit lets an
 * exit through once that is set.
 */
#include "shell/exit_flow.hpp"

#include <gtk/gtk.h>

#include "app/app_state.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {

// Hiding is tested before busy sessions, because a hidden window ends no agent and needs no
// question. With keep true, no tray and busy sessions, the result is confirm.
CloseAction decide_close(bool keep, bool has_tray, bool has_busy_sessions) {
  if (keep && has_tray) return CloseAction::hide;
  if (has_busy_sessions) return CloseAction::confirm;
  return CloseAction::exit;
}

bool refuse_exit(bool quit_requested, bool keep, bool has_tray, int code) {
  if (quit_requested || code == kRestartExitCode) return false;
  return keep && has_tray;
}

std::string exit_dialog_message(const std::vector<std::string>& busy_lines) {
  std::string message = "The following sessions have work in progress:\n\n";
  for (std::size_t i = 0; i < busy_lines.size(); ++i) {
    if (i > 0) message += '\n';
    message += "  \u2022 ";
    message += busy_lines[i];
  }
  message += "\n\nExit anyway? Their agents will be terminated.";
  return message;
}

bool keep_running(app::AppState& state) {
  if (state.web_remote_server().running()) return true;
  return state.settings()->current().appearance.close_to_tray;
}

namespace {

std::vector<std::string> busy_lines(Shell& shell) {
  return shell.busy_sessions ? shell.busy_sessions() : std::vector<std::string>{};
}

// The "Active Sessions" dialog: "Exit" ends the program, agents and all.
void ask_before_exit(Shell& shell, const std::vector<std::string>& busy) {
  GtkWidget* dialog = gtk_message_dialog_new(shell.window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", "Active Sessions");
  // The text goes through "%s" because a busy line may hold a percent sign, which would otherwise
  // be read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", exit_dialog_message(busy).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Exit", GTK_RESPONSE_ACCEPT, nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     gtk_widget_destroy(GTK_WIDGET(self));
                     // Another response, such as Cancel or closing the dialog, leaves the program
                     // running.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       auto& owner = *static_cast<Shell*>(data);
                       // The user chose to end the busy agents: nothing keeps the program now.
                       owner.state.quit_requested().store(true);
                       request_exit(owner, 0);
                     }
                   }),
                   &shell);
  gtk_widget_show_all(dialog);
}

}  // namespace

void handle_close_request(Shell& shell) {
  bool has_tray = false;
  {
    // The lock covers only the pointer test and is released before the session callback and the
    // GTK calls run.
    std::lock_guard guard(shell.tray_mutex);
    has_tray = shell.tray != nullptr;
  }
  const auto busy = busy_lines(shell);
  switch (decide_close(keep_running(shell.state), has_tray, !busy.empty())) {
    case CloseAction::hide:
      if (shell.window != nullptr) gtk_widget_hide(GTK_WIDGET(shell.window));
      return;
    case CloseAction::confirm:
      ask_before_exit(shell, busy);
      return;
    case CloseAction::exit:
      // `quit_requested` is left alone: this case means that keep or the tray was missing, and
      // refuse_exit needs both to refuse.
      request_exit(shell, 0);
      return;
  }
}

void handle_quit_request(Shell& shell) {
  const auto busy = busy_lines(shell);
  if (!busy.empty()) {
    ask_before_exit(shell, busy);
    return;
  }
  // A quit the user asked for: the tray does not keep the program.
  shell.state.quit_requested().store(true);
  request_exit(shell, 0);
}

}  // namespace quaverlin::shell
