#pragma once
// Reading how a child of this process ended without collecting it: the
// zombie stays, so its pid goes to no other process until its owner reaps it.

#include <signal.h>
#include <sys/types.h>

#include <optional>

#include "platform/process_spec.hpp"

namespace quaverlin::platform {

// The status a wait for a child reported in `info` (CLD_EXITED, CLD_KILLED,
// CLD_DUMPED); an empty status for any other code.
ExitStatus exit_status_of(const siginfo_t& info) noexcept;

// How `pid`, a child of this process, ended, leaving it unreaped; nothing
// while it runs, or when it is no unreaped child of ours (see errno then:
// ECHILD when reaped already or never ours, 0 when it still runs).
std::optional<ExitStatus> ended_child_status(pid_t pid) noexcept;

}  // namespace quaverlin::platform
