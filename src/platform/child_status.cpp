/*
 * Peeks at a child with waitid and converts the siginfo_t it fills into an ExitStatus, exit code
 * first, signal second.
 */
#include "platform/child_status.hpp"

#include <sys/wait.h>

#include <cerrno>

namespace quaverlin::platform {

ExitStatus exit_status_of(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
  // Here si_status holds the signal number, not an exit code: a child ended by SIGKILL gives
  // {nullopt, 9}.
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return ExitStatus{std::nullopt, info.si_status};
  return ExitStatus{};
}

std::optional<ExitStatus> ended_child_status(pid_t pid) noexcept {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  // Still running: the kernel leaves si_pid zero.
  if (info.si_pid != pid) {
    // A successful waitid leaves errno as it was, so a stale ECHILD could pass for a reaped child.
    errno = 0;
    return std::nullopt;
  }
  return exit_status_of(info);
}

}  // namespace quaverlin::platform
