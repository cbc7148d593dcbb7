#pragma once
// What to start and how it ended: the records shared by run_process and
// ChildProcess.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quaverlin::platform {

struct ProcessSpec {
  // A path (anything containing '/') or a bare name looked up on the PATH the
  // child will get; a relative path or PATH entry is taken in `cwd`, where the
  // child starts. Never passed through a shell.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // The child's environment: this process's own (or nothing when env_clear),
  // without the names in env_remove, with env set over it.
  bool env_clear = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;
  // run_process only: written to the child's standard input, which is then
  // closed; without it the child reads /dev/null.
  std::optional<std::string> stdin_text;
  // run_process only: when it runs out the child's group gets SIGTERM, then
  // SIGKILL after terminate_grace.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds terminate_grace{2000};
  // run_process only: the most bytes kept of each of standard output and
  // standard error. A program that prints more is ended like one that ran out
  // of time, and its output comes back cut at the limit and marked so.
  std::size_t output_limit = 256 * 1024 * 1024;
  // run_process only: asked every `watch_interval` while the program runs;
  // false ends it as running out of time does (its group gets SIGTERM, then
  // SIGKILL after terminate_grace) and the output comes back marked stopped.
  // For limits only the caller can measure, such as what a program writes.
  std::function<bool()> keep_running;
  std::chrono::milliseconds watch_interval{500};
  // The child leads a new process group, so that signals reach everything it
  // starts in turn. Off only for a child that must stay in the application's
  // group.
  bool own_process_group = true;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  [[nodiscard]] bool success() const { return code == 0; }
  // "exit code 1", "killed by signal 9 (Killed)".
  [[nodiscard]] std::string describe() const;
};

// The child's environment as "NAME=value" entries, in name order.
std::vector<std::string> child_environment(const ProcessSpec& spec);

}  // namespace quaverlin::platform
