// Starts a terminal whose shell leaves a background and a foreground child,
// prints the shell's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "terminal/pty_manager.hpp"

extern char** environ;

int main() {
  quaverlin::terminal::PtyManager manager;
  quaverlin::terminal::PtySpawnRequest request;
  request.session_id = "host-terminal";
  request.command = "sh";
  request.command_line.program = "/bin/sh";
  request.command_line.args = {"-c", "sleep 600 & sleep 601; echo never"};
  request.command_line.cwd = "/";
  request.command_line.env = {{"PATH", "/usr/bin:/bin"}};
  request.agent_type = "shell";
  if (auto spawned = manager.spawn(request); !spawned) {
    std::fprintf(stderr, "%s\n", spawned.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(*manager.child_pid("host-terminal")));
  std::fflush(stdout);
  while (true) ::pause();
}
