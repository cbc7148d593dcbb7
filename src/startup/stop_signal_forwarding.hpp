#pragma once
// The headless program takes its stop signals (SIGINT, SIGTERM, SIGHUP) in
// its main thread alone, by blocking them everywhere and waiting for them
// there. A thread that a library starts while the program loads (before
// main can block anything) still has them unblocked, and a signal the kernel
// hands to that thread would end the process without a shutdown. With this
// handler installed, such a delivery is passed on to the waiting thread.

namespace quaverlin::startup {

// Installs the forwarding handler for the three stop signals; the calling
// thread is the one that receives them (it must keep them blocked).
void forward_stop_signals_to_this_thread();

}  // namespace quaverlin::startup
