#pragma once
// What a new or imported project's request asks to be in its configuration
// (branch names, startup and init commands), committed on the configuration
// branch; and pushing one named branch of a project to origin.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::projects {

// The message of the commit an import's configuration is saved with.
inline constexpr std::string_view kImportConfigMessage = "Save import config";

struct CommandSpec {
  std::string name;
  std::string command;
  bool shared = false;
  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

constexpr auto describe(records::tag<CommandSpec>) {
  using R = CommandSpec;
  return records::record<R>("CommandSpec", records::field("name", &R::name), records::field("command", &R::command),
                            records::field("shared", &R::shared));
}

struct ImportConfigRequest {
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  std::optional<std::vector<CommandSpec>> startup_commands;
  std::optional<std::vector<CommandSpec>> init_commands;
};

// Loads the project's configuration (the default when it has none), sets the
// given branches (with the built-in branch strategies when it had no git
// section) and, when any command is given, replaces its commands with them
// (startup first); commits it as "Save import config" on the configuration
// branch. Nothing is pushed; no commit when the branch already holds it.
Result<void> save_import_config(const std::filesystem::path& project, const ImportConfigRequest& request);

// Pushes `branch` to origin: the branch HEAD is on never forced, another
// existing branch as it is, a missing one created at HEAD's commit first.
Result<void> push_named_branch(const std::filesystem::path& project, const std::string& branch,
                               const environment::ForgeTokenLookup& tokens);

}  // namespace quaverlin::projects
