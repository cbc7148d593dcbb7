#pragma once
// What `git fsck --strict` finds wrong in a repository, for scenarios that
// must leave every repository they touch sound. Dangling objects are no
// fault, and neither is a worktree whose HEAD sits on a session line (git
// expects worktree HEADs under refs/heads).

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quaverlin::testing {

inline std::vector<std::string> git_fsck_problems(const std::filesystem::path& git_dir) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"--git-dir", git_dir.string(), "fsck", "--strict", "--no-progress"};
  auto out = platform::run_process(spec);
  if (!out) return {"cannot run git fsck: " + out.error().text()};
  std::vector<std::string> problems;
  std::istringstream lines(out->stdout_text + out->stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("dangling ")) continue;
    if (line.starts_with("error: worktrees/") &&
        line.find("/HEAD points to something strange (refs/quaverlin/sessions/") != std::string::npos) {
      continue;
    }
    problems.push_back(line);
  }
  return problems;
}

}  // namespace quaverlin::testing
