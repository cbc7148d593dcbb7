#pragma once
// A program named codex, running (a sleep) with the given Codex home, as the
// migration sees a Codex process that uses that home.

#include <chrono>
#include <filesystem>
#include <thread>

#include "error/app_error.hpp"
#include "migration/codex_history.hpp"
#include "platform/child_process.hpp"

namespace quaverlin::migration::testing {

// Copies /bin/sleep to `bin_folder`/codex and runs it for 30 seconds. The
// spawn returns once the child execs, which may be before the kernel has
// given it the program's name: this waits for the name.
inline error::Result<platform::ChildProcess> start_codex_on(const std::filesystem::path& bin_folder,
                                                            const std::filesystem::path& codex_home) {
  namespace fs = std::filesystem;
  const auto codex = bin_folder / "codex";
  fs::create_directories(bin_folder);
  fs::copy_file("/bin/sleep", codex, fs::copy_options::overwrite_existing);
  fs::permissions(codex, fs::perms::owner_all);
  platform::ProcessSpec spec;
  spec.program = codex.string();
  spec.args = {"30"};
  spec.env["CODEX_HOME"] = codex_home.string();
  auto running = platform::ChildProcess::spawn(
      spec, {.in = platform::Stdio::null(), .out = platform::Stdio::null(), .err = platform::Stdio::null()});
  if (!running) return running;
  const auto named_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!codex_process_uses_home(codex_home) && std::chrono::steady_clock::now() < named_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return running;
}

}  // namespace quaverlin::migration::testing
