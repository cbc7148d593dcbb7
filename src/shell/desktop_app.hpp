#pragma once
// The GTK application around the shell: uniqueness on the session bus (a
// second start hands its command line to the running instance and ends), the
// window, the menu, the application actions ("show", "quit") and the main loop.

#include <optional>
#include <span>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace quaverlin::shell {

struct Shell;

// Creates the application and registers it on the session bus under the id
// of this data folder (application_id). When another instance runs on it,
// this start's arguments are handed to it and its exit status
// is returned; otherwise nothing, and `application` holds the primary instance.
std::optional<int> hand_over_to_running_instance(GtkApplication*& application, int argc, char** argv);

// The second start's callback: the window comes forward and the first deep
// link among `args` (the program path included) is dispatched.
void on_second_instance(Shell& shell, std::span<const std::string> args);

// The application's actions on `shell.application`: "show" brings the
// window forward; "quit" ends the program, asking first while agents are
// busy (handle_quit_request).
void install_app_actions(Shell& shell);

// Builds the window, menu and actions, and runs the main loop until an exit
// request goes through. Returns the exit code.
int run_shell(Shell& shell, int argc, char** argv);

}  // namespace quaverlin::shell
