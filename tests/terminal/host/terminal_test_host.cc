// A stand-in for the application: it starts one terminal, prints the shell's
// pid and waits to be killed. By default the shell leaves a background and a
// foreground child in its own group; with the argument "job-control" an
// interactive bash is told to start `sleep 1000 &`, which job control puts
// into a process group of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "terminal/pty_manager.hpp"

int main(int argc, char** argv) {
  const bool job_control = argc > 1 && std::string_view{argv[1]} == "job-control";
  quaverlin::terminal::PtyManager manager;
  quaverlin::terminal::PtySpawnRequest request;
  request.session_id = "host-terminal";
  if (job_control) {
    request.command = "bash";
    request.command_line.program = "/bin/bash";
    request.command_line.args = {"--norc", "--noprofile", "-i"};
  } else {
    request.command = "sh";
    request.command_line.program = "/bin/sh";
    request.command_line.args = {"-c", "sleep 600 & sleep 601; echo never"};
  }
  request.command_line.cwd = "/";
  request.command_line.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
  request.agent_type = "shell";
  if (auto spawned = manager.spawn(request); !spawned) {
    std::fprintf(stderr, "%s\n", spawned.error().text().c_str());
    return 1;
  }
  if (job_control) {
    if (auto typed = manager.write("host-terminal", "sleep 1000 &\n", true); !typed) {
      std::fprintf(stderr, "%s\n", typed.error().text().c_str());
      return 1;
    }
  }
  std::printf("%d\n", static_cast<int>(*manager.child_pid("host-terminal")));
  std::fflush(stdout);
  while (true) ::pause();
}
