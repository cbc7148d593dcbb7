#pragma once
// The preparation of a new session worktree: the project's init commands and
// the agent skills of the worktree's "skills-lock.json". Both run code that
// comes with the repository, so both run only under the project's code
// consent; without it the session's log says which setting grants it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environments/log_line.hpp"
#include "events/event_emitter.hpp"
#include "project_config/project_config.hpp"
#include "records/record.hpp"

namespace quaverlin::session_registry {

struct InitCommandsRun {
  std::filesystem::path worktree;
  std::string session_id;
  project_config::ProjectConfig config;
  bool consent = false;
  std::shared_ptr<events::EventEmitter> app;  // "session:log" goes here when set
  // Keeps each failure line in the session's buffer of recent lines.
  std::function<void(const environments::LogLine&)> keep_line;
  std::chrono::seconds limit{300};
};

// Runs the configuration's "init" commands one after the other in the
// worktree (`sh -c`), and reports each failure as a "session:log" line (and
// to `keep_line`).
// Returns the failure lines, in order.
std::vector<environments::LogLine> run_init_commands(const InitCommandsRun& run);

struct SkillsInstallRun {
  std::filesystem::path worktree;
  bool consent = false;
  bool telemetry_enabled = true;
  std::string session_id;
  std::shared_ptr<events::EventEmitter> app;
  std::chrono::seconds limit{120};
};

// The pinned skills tool's "install -y" then "update -y" when the worktree
// holds "skills-lock.json"; nothing without the tool's checked install.
// Returns the number of runs started.
int run_skills_install(const SkillsInstallRun& run);

// "exit code: N", or "0x%08x" for a code with the highest bit set.
std::string exit_status_text(int code);

}  // namespace quaverlin::session_registry
