#pragma once
// The window "main": a GTK window of the configured size and minimum holding
// the web view that shows the front end, with the command bridge installed.

#include <chrono>

namespace quaverlin::shell {

struct Shell;

// Creates the window and starts loading the front end (main thread).
void create_main_window(Shell& shell, std::chrono::steady_clock::time_point started);

}  // namespace quaverlin::shell
