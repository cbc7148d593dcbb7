#pragma once
// The desktop program: the window, the tray and the start-up behind them.

namespace quaverlin::program {

// Runs until the user quits; the exit status. `argv` is handed to the
// running instance when there is one.
int run_desktop(int argc, char** argv);

}  // namespace quaverlin::program
