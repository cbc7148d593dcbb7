#pragma once
// The git command line, for what the git library doesn't do (rebase, the
// credential helpers). Always the real git, never the shim the agents see,
// and always marked as the application's own run so that the substrate guard
// hook lets its ref changes through.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "platform/process.hpp"

namespace quaverlin::environment {

struct GitRun {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set over the application's own
  std::optional<std::string> stdin_text;   // without it standard input is empty
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> output_limit;  // per stream; else the process runner's
  // Asked now and then while git runs; false ends it (see ProcessSpec).
  std::function<bool()> keep_running;
  std::chrono::milliseconds watch_interval{500};
};

// The first git on PATH outside the shim folders (git_shim_folder.hpp): the
// agents', the home folder's "shims", and any folder whose `git` is a shim.
std::optional<std::filesystem::path> find_real_git();

// Runs the real git and waits for it. A git that can't be found or started
// is an io error; a git that runs and fails is not an error: look at success().
// In the top of a work tree, what git would write through in its git folder
// goes first (prepare_work_tree_for_git); what cannot go fails the run.
// On a repository whose code is not allowed (git_code_policy.hpp) git runs
// with every program the repository's configuration names switched off
// (git_safe_config.hpp). The options before git's command are limited to
// those that say where git works and how it reads paths (-C, -c, --git-dir,
// --work-tree, the pathspec flags...): any other is refused before git runs.
Result<platform::ProcessOutput> run_git(const GitRun& run);

// Output of git as the user sees it: invalid UTF-8 replaced, trimmed.
std::string git_output_text(std::string_view bytes);

}  // namespace quaverlin::environment
