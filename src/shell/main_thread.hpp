#pragma once
// Running work on the GTK main thread, where the window, the web view, the
// tray and the dialogs live. Callable from any thread.

#include <functional>

namespace quaverlin::shell {

// Queues `work` for the main loop; it runs once, in posting order. Work
// posted after the main loop ended never runs; it is released with the
// process.
void post_to_main(std::function<void()> work);

}  // namespace quaverlin::shell
