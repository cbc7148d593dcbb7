#pragma once
// The commands a project's sessions run and the files copied into every new
// session worktree.

#include <string>

#include "records/record.hpp"

namespace quaverlin::project_config {

// The two command types the system acts on; any other text is kept and run by neither.
inline constexpr std::string_view kStartupCommandType = "startup";
inline constexpr std::string_view kInitCommandType = "init";

struct ProjectConfigCommand {
  std::string name;
  std::string command;
  // "startup": runs when a session's environment starts; "init": runs once
  // in the worktree of a new session. Compared exactly.
  std::string type;
  // A "startup" command with one running instance shared by all sessions.
  bool shared = false;
  friend bool operator==(const ProjectConfigCommand&, const ProjectConfigCommand&) = default;
};

constexpr auto describe(records::tag<ProjectConfigCommand>) {
  using R = ProjectConfigCommand;
  return records::record<R>("ProjectConfigCommand",
      records::field("name", &R::name),
      records::field("command", &R::command),
      records::field("type", &R::type),
      records::field("shared", &R::shared).defaulted().skip_if_false());
}

struct ProjectConfigCopyPattern {
  std::string pattern;
  // The pattern names a folder rather than files.
  bool directory = false;
  friend bool operator==(const ProjectConfigCopyPattern&, const ProjectConfigCopyPattern&) = default;
};

// `directory` is written when true: leaving it out would turn every folder
// pattern into a file pattern the next time the configuration is saved.
constexpr auto describe(records::tag<ProjectConfigCopyPattern>) {
  using R = ProjectConfigCopyPattern;
  return records::record<R>("ProjectConfigCopyPattern",
      records::field("pattern", &R::pattern),
      records::field("directory", &R::directory).defaulted().skip_if_false());
}

}  // namespace quaverlin::project_config
