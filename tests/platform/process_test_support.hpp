#pragma once
// Small observations of processes for the platform tests.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quaverlin::platform::test {

// Running or stopped; false once ended (a zombie counts as ended) or gone.
bool process_running(pid_t pid);

// Waits up to `limit` for the process to end.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The parent pid the kernel reports for `pid`, or -1.
pid_t parent_of(pid_t pid);

// The program name the kernel reports for `pid` ("sleep"), or "".
std::string command_of(pid_t pid);

}  // namespace quaverlin::platform::test
