#pragma once
// What closing the main window and quitting mean: while a tray icon exists
// and either `appearance.close_to_tray` is on or the web remote runs, the
// window only hides; busy agents make the close ask first; otherwise the
// program ends. The desktop's own Quit asks first too while agents are busy,
// and otherwise ends the program. A quit from the tray never asks and is
// never refused.

#include <climits>
#include <string>
#include <vector>

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::shell {

struct Shell;

enum class CloseAction {
  hide,     // keep running in the tray
  confirm,  // ask with the "Active Sessions" dialog
  exit,     // end the program
};

CloseAction decide_close(bool keep_running, bool has_tray, bool has_busy_sessions);

// The exit request of the shell's restart cannot be refused.
inline constexpr int kRestartExitCode = INT_MAX;

// Whether an exit request is refused (the program stays in the tray).
bool refuse_exit(bool quit_requested, bool keep_running, bool has_tray, int code);

// The dialog's text for the busy agents' lines.
std::string exit_dialog_message(const std::vector<std::string>& busy_lines);

// The web remote runs, or the settings keep the program in the tray.
bool keep_running(app::AppState& state);

// The main window's close request (main thread).
void handle_close_request(Shell& shell);

// The desktop's own Quit of the program (its "quit" action; main thread):
// with agents busy it asks as the close request does; otherwise, or once the
// user chose "Exit", the program ends even when a tray icon would keep it.
void handle_quit_request(Shell& shell);

}  // namespace quaverlin::shell
