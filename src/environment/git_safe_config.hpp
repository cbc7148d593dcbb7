#pragma once
// What keeps git from running the programs a repository's own configuration
// names (fsmonitor, hooks, filters, diff and merge drivers, ssh and proxy
// commands, credential helpers, signing programs...) when the repository's
// code is not allowed. git reads the repository's configuration (with the
// files it includes) after the user's, and the command line's settings after
// both: so every such key the repository sets is set again at the command
// line's precedence, to the user's own value where the user's (system or
// global) configuration has one, else to a value that runs nothing. Keys
// git reads from the repository but that no listing can vet (hooks are files,
// submodules have configurations of their own) are switched off outright.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::environment {

struct GitConfigEntry {
  std::string scope;  // "system", "global", "local", "worktree", "command", ...
  std::string key;    // section and name lower case, subsection as written
  std::optional<std::string> value;  // none for a key written without "="
  std::string origin;  // "file:<path>", "command line:"...; empty when not asked
  friend bool operator==(const GitConfigEntry&, const GitConfigEntry&) = default;
};

// The entries of `git config --list --show-scope -z`, in git's order.
std::vector<GitConfigEntry> parse_config_listing(std::string_view listing);
// The same of `git config --list --show-scope --show-origin -z`.
std::vector<GitConfigEntry> parse_config_listing_with_origins(std::string_view listing);

using GitConfigSetting = std::pair<std::string, std::string>;

struct SafeGitConfig {
  std::vector<GitConfigSetting> settings;     // in the order git must read them
  std::map<std::string, std::string> env;     // variables to set for the run
  // A key naming a program that no later setting replaces (git takes a
  // remote's first upload-pack or receive-pack program): git must not run on
  // the repository at all, as any command may fetch (a partial clone's
  // missing objects).
  std::optional<std::string> unreplaceable;
  friend bool operator==(const SafeGitConfig&, const SafeGitConfig&) = default;
};

// The settings for a run on the repository whose configuration `entries`
// lists. `proxy_command_in_env` tells whether the application's environment
// already names a proxy command for git:// (which then wins over any key).
SafeGitConfig safe_git_config(const std::vector<GitConfigEntry>& entries, bool proxy_command_in_env);

// The value of GIT_CONFIG_PARAMETERS that adds `settings` after `existing`
// (the application's own value, kept): git reads it after every file, and
// passes it on to the git processes it starts for the same repository or
// its submodules.
std::string git_config_parameters(std::string_view existing, const std::vector<GitConfigSetting>& settings);

}  // namespace quaverlin::environment
