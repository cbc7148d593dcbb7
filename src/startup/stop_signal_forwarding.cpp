/*
 * Passes SIGINT, SIGTERM and SIGHUP on to one chosen thread with tgkill; an atomic thread id is
 * all that the installer and the handler share.
 */
#include "startup/stop_signal_forwarding.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace quaverlin::startup {
namespace {

std::atomic<pid_t> receiver{0};

// Runs in whatever thread the kernel chose: system calls only.
void forward(int signal) {
  const pid_t target = receiver.load();
  if (target != 0) ::syscall(SYS_tgkill, ::getpid(), target, signal);
}

}  // namespace

void forward_stop_signals_to_this_thread() {
  // Stored before the handlers go in, so the first delivery already finds a target.
  receiver.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  struct sigaction action {};
  action.sa_handler = forward;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace quaverlin::startup
