#pragma once
// What the git shim lets through. Agents run git through the shim, which hands
// read-only inspection and a few working-tree commands to the real git and
// refuses everything that commits, moves branches, HEAD or other refs,
// rewrites history, talks to remotes, writes the repository configuration or
// manages worktrees: those belong to the application, which keeps the
// session's history in refs of its own.
//
// This is a guard against accidents, not a security boundary: an agent that
// means to can always run the real git by its full path.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quaverlin::git_shim {

struct ShimDecision {
  bool allowed = true;
  std::string subcommand;  // as passed, for the refusal text
  std::string_view hint;   // when refused
};

// Decides from the arguments after the program name.
[[nodiscard]] ShimDecision decide_git_command(std::span<const std::string> args);

// "Quaverlin: 'git <sub>' is not allowed in a Quaverlin workspace.\n\n<hint>\n"
[[nodiscard]] std::string refusal_text(const ShimDecision& decision);

// The shim's exit status for a refusal.
inline constexpr int kRefusedStatus = 2;

}  // namespace quaverlin::git_shim
